// The record of a run behind --csv, --json and --timeline: each client's
// samples, the marks of what happened to it, the line's steps and its down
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
constexpr uint32_t MAX_CAPACITIES = 1024; // changes of the capacity kept; past them the last stands
constexpr uint32_t NO_SERIES = 0xFFFFFFFF; // the line as a whole
constexpr uint32_t NOT_DRAWN = 0xFFFFFFFE; // a row that never started: no series at all

// A sample that averages over more than this many times its client's
// shortest interval before it, or over more than LATE_MS, spans a stretch
// without answers: drawn as a gap.
constexpr uint32_t GAP_FACTOR = 2;
constexpr DWORD LATE_MS = 30000;

enum MarkKind : uint32_t { MARK_JOINED, MARK_CANCEL, MARK_SLOW, MARK_STOPPED, MARK_VANISHED, MARK_ENDED };

struct Sample {
    DWORD tick;
    uint32_t series;   // a client's series (its id less one), or NO_SERIES for the line as a whole
    uint32_t ops;
    uint32_t total;
    uint32_t rate;     // for the line: the clients' summed rates over its step
    uint32_t budget;   // for the line: 0
    uint32_t capacity;
    DWORD fromTick = 0; // the rate averages over [fromTick, tick]; set by RecordSample
    bool gap = false;   // a stretch without answers, left out of the picture; set by RecordSample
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

struct CapacityChange {
    DWORD tick;
    uint32_t capacity;
};

struct Recording {
    DWORD startTick;
    FILETIME startTime; // the clock at startTick, for the dated columns and the axis label
    char names[MAX_NAMED][MAX_NAME];
    uint32_t seriesCount; // clients ever added; the first MAX_SERIES are drawn
    DWORD lastTick[MAX_SERIES];  // each drawn series' latest sample, or its join
    bool haveLast[MAX_SERIES];
    DWORD shortest[MAX_SERIES];  // each drawn series' shortest sample span, 0 while none
    uint32_t lastSample[MAX_SERIES]; // index + 1 of each drawn series' latest kept sample, 0 while none
    bool left[MAX_SERIES];       // stopped or vanished
    MarkKind leftKind[MAX_SERIES];
    DWORD leftTick[MAX_SERIES];
    uint32_t leftTotal[MAX_SERIES]; // the byte total that a stop carried
    Sample samples[MAX_SAMPLES];
    uint32_t sampleCount; // past MAX_SAMPLES, samples go to the CSV only
    Mark marks[MAX_MARKS];
    uint32_t markCount;
    LineSpan spans[MAX_LINE_SPANS];
    uint32_t spanCount;
    CapacityChange capacities[MAX_CAPACITIES];
    uint32_t capacityCount;
    uint32_t capacity;    // the latest capacity seen, for the rows that carry none
    uint32_t tolerancePercent; // a sample over its budget by more is over (shaded)
    DWORD lastLineTick;   // the line's latest row
    bool haveLastLine;
    bool byRounds;        // the line's rows are the manager's steps (RecordRound), not given
    bool lineStarted;     // the line's steps have begun, at lineFrom
    DWORD lineFrom;       // where the line's next step begins
    uint32_t lineCursor[MAX_SERIES]; // where each series' samples are read for the line's next step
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
// A client's sample; a sample of NO_SERIES is a line row as given.
void RecordSample(Recording &r, const Sample &s);
// The manager's sampling round: the line's steps whose clients' samples are
// all in, each a row. Past MAX_SAMPLES, the clients' summed latest rates
// (use) instead, while someone is in the table.
void RecordRound(Recording &r, DWORD now, bool clientsIn, uint32_t use, uint32_t capacity);
void RecordMark(Recording &r, const Mark &k, const Sample &at);
void RecordLine(Recording &r, bool up, DWORD now);
// An event line as the console shows it, for --json.
void RecordEvent(Recording &r, DWORD now, const char *text);
// Says a write error of the CSV or the JSON lines; the final one also
// closes the line's last steps.
void FlushRecording(Recording &r, DWORD now, bool final = false);
const char *MarkName(MarkKind kind);

// What the picture draws, shared with the line's rows.
constexpr uint32_t MAX_PIECES = 8;
struct Piece {
    DWORD from;
    DWORD to;
};
// The parts of [from, to] while the line was up, in order; at most
// MAX_PIECES, the last one running to the end if more would be needed.
uint32_t UpPieces(const Recording &r, DWORD from, DWORD to, Piece *pieces);
// A sample's rate over the part of its interval when the line was up.
uint32_t UpRate(const Recording &r, const Sample &s);
// A client's last stretch, from its last sample to its stop, whose total
// the stop carries.
bool LastStretch(const Recording &r, uint32_t series, Sample *last);
// What series draws over [from, to], a stretch with no boundary of its
// samples inside: the rate of its sample that spans it (or of its last
// stretch) where the line was up, 0 in a gap or where it has none. cursor
// starts at 0 and only moves on, for stretches taken in time order.
uint32_t LevelOver(const Recording &r, uint32_t series, DWORD from, DWORD to, uint32_t *cursor);
// The capacity at tick: the latest change at or before it.
uint32_t CapacityAt(const Recording &r, DWORD tick);
uint32_t SeriesDrawn(const Recording &r);

// The SVG picture of a run: one panel for the line and one per client.
// False when the file could not be written in full.
bool WriteTimeline(const Recording &r, FILE *out);
// The picture written to a temporary file beside path and renamed over it,
// so that a reader (or a manager killed meanwhile) never sees half of one.
bool WriteTimelineFile(const Recording &r, const char *path);
// The colour of each drawn series, "hsl(...)", fixed by its name.
void SeriesColours(const Recording &r, char (*colours)[32]);
