// The record of a run behind --csv, --json and --timeline: each client's
// samples, the marks of what happened to it, the line's use and its down
// spans.
#pragma once
#include <windows.h>
#include <stdint.h>
#include <stdio.h>

#include "manager.h"

constexpr uint32_t MAX_SERIES = 128;   // clients per run drawn; later ones go to the CSV only
constexpr uint32_t MAX_NAMED = 4096;   // clients per run whose names the rows keep
constexpr uint32_t MAX_SAMPLES = 20000;
constexpr uint32_t MAX_MARKS = 2048;
constexpr uint32_t MAX_LINE_SPANS = 256;
constexpr uint32_t NO_SERIES = 0xFFFFFFFF; // the line as a whole
constexpr uint32_t NOT_DRAWN = 0xFFFFFFFE; // a row that never started: no series at all

// A sample that averages over more than this many times its client's
// shortest interval spans a stretch without answers: drawn as a gap.
constexpr uint32_t GAP_FACTOR = 2;

enum MarkKind : uint32_t { MARK_JOINED, MARK_CANCEL, MARK_SLOW, MARK_STOPPED, MARK_VANISHED, MARK_ENDED };

struct Sample {
    DWORD tick;
    uint32_t series;   // a client's series (its id less one), or NO_SERIES for the line as a whole
    uint32_t ops;
    uint32_t total;
    uint32_t rate;     // for the line: the clients' summed rates
    uint32_t budget;   // for the line: 0
    uint32_t capacity;
    DWORD fromTick = 0; // the rate averages over [fromTick, tick]; set by RecordSample
};

struct Mark {
    DWORD tick;
    uint32_t series;
    MarkKind kind;
    uint32_t total = 0; // the client's byte total then; set by RecordMark
};

struct LineSpan {
    DWORD downTick;
    DWORD upTick;
    bool ended; // false: still down at the end
};

struct Recording {
    DWORD startTick;
    FILETIME startTime; // the clock at startTick, for the dated columns and the axis label
    char names[MAX_NAMED][MAX_NAME];
    uint32_t seriesCount; // clients ever added; the first MAX_SERIES are drawn
    DWORD lastTick[MAX_SERIES];  // each drawn series' latest sample, or its join
    bool haveLast[MAX_SERIES];
    DWORD shortest[MAX_SERIES];  // each drawn series' shortest sample span, 0 while none
    DWORD lineShortest;          // the same for the line's rounds
    Sample samples[MAX_SAMPLES];
    uint32_t sampleCount; // past MAX_SAMPLES, samples go to the CSV only
    Mark marks[MAX_MARKS];
    uint32_t markCount;
    LineSpan spans[MAX_LINE_SPANS];
    uint32_t spanCount;
    uint32_t capacity;    // the latest capacity seen, for the rows that carry none
    uint32_t tolerancePercent; // a sample over its budget by more is over (shaded)
    DWORD lastLineTick;   // the line's latest round
    bool haveLastLine;
    DWORD fullTick;       // when the samples reached MAX_SAMPLES (| 1), 0 before
    FILE *csv;
    FILE *json;
    const char *csvPath;  // for a write error's message
    const char *jsonPath;
};

void StartRecording(Recording &r, DWORD now, FILE *csv, FILE *json = nullptr, uint32_t capacity = 0);
// The new client's series; the first MAX_SERIES are drawn, every one keeps
// an id of its own (series + 1) in the rows.
uint32_t AddSeries(Recording &r, const char *name);
void RecordSample(Recording &r, const Sample &s);
void RecordMark(Recording &r, const Mark &k, const Sample &at);
void RecordLine(Recording &r, bool up, DWORD now);
// An event line as the console shows it, for --json.
void RecordEvent(Recording &r, DWORD now, const char *text);
// Says a write error of the CSV or the JSON lines.
void FlushRecording(Recording &r, DWORD now, bool final = false);
const char *MarkName(MarkKind kind);

// The SVG picture of a run: one panel for the line and one per client.
// False when the file could not be written in full.
bool WriteTimeline(const Recording &r, FILE *out);
// The picture written to a temporary file beside path and renamed over it,
// so that a reader (or a manager killed meanwhile) never sees half of one.
bool WriteTimelineFile(const Recording &r, const char *path);
