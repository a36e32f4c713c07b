// The record of a run behind --csv and --timeline: each client's samples,
// the marks of what happened to it, the line's use and its down spans.
#pragma once
#include <windows.h>
#include <stdint.h>
#include <stdio.h>

#include "manager.h"

constexpr uint32_t MAX_SERIES = 128;   // clients per run drawn; later ones go to the CSV only
constexpr uint32_t MAX_SAMPLES = 20000;
constexpr uint32_t MAX_MARKS = 2048;
constexpr uint32_t MAX_LINE_SPANS = 256;
constexpr uint32_t NO_SERIES = 0xFFFFFFFF; // the line as a whole
constexpr uint32_t NOT_DRAWN = 0xFFFFFFFE; // a client past MAX_SERIES: in the CSV only

enum MarkKind : uint32_t { MARK_JOINED, MARK_CANCEL, MARK_SLOW, MARK_STOPPED, MARK_VANISHED };

struct Sample {
    DWORD tick;
    uint32_t series;   // a client's series, or NO_SERIES for the line as a whole
    uint32_t ops;
    uint32_t total;
    uint32_t rate;     // for the line: the clients' summed rates
    uint32_t budget;   // for the line: 0
    uint32_t capacity;
};

struct Mark {
    DWORD tick;
    uint32_t series;
    MarkKind kind;
};

struct LineSpan {
    DWORD downTick;
    DWORD upTick;
    bool ended; // false: still down at the end
};

struct Recording {
    DWORD startTick;
    SYSTEMTIME startTime; // the local clock at startTick, for the axis label
    char names[MAX_SERIES][MAX_NAME];
    uint32_t seriesCount;
    Sample samples[MAX_SAMPLES];
    uint32_t sampleCount; // past MAX_SAMPLES, samples go to the CSV only
    Mark marks[MAX_MARKS];
    uint32_t markCount;
    LineSpan spans[MAX_LINE_SPANS];
    uint32_t spanCount;
    FILE *csv;
};

void StartRecording(Recording &r, DWORD now, FILE *csv);
// The new client's series, or NOT_DRAWN once MAX_SERIES are taken.
uint32_t AddSeries(Recording &r, const char *name);
void RecordSample(Recording &r, const Sample &s);
void RecordMark(Recording &r, const Mark &k, const Sample &at);
void RecordLine(Recording &r, bool up, DWORD now);
const char *MarkName(MarkKind kind);

// The SVG picture of a run: one panel for the line and one per client.
// False when the file could not be written in full.
bool WriteTimeline(const Recording &r, FILE *out);
