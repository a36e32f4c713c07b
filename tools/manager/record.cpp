// The record of a run: kept in memory for the picture, and written to the
// CSV and the JSON lines as it happens, so that a run cut short keeps its
// rows.
#include "record.h"

#include <stdlib.h>
#include <string.h>

namespace {

// The signed difference keeps the order right when the tick count wraps, as long as the two ticks
// lie less than 2^31 ms (about 24.8 days) apart. With a = 0xFFFFFFF0 and b = 0x10, a - b is -32 as
// signed, so a comes before b.
bool Before(DWORD a, DWORD b)
{
    return static_cast<int32_t>(a - b) < 0;
}

bool After(DWORD a, DWORD b)
{
    return static_cast<int32_t>(a - b) > 0;
}

// "2026-12-31T14:22:28.076Z" at a tick, from the clock read when the
// recording began.
void IsoAt(const Recording &r, DWORD tick, char *out, size_t size)
{
    ULARGE_INTEGER t;
    t.LowPart = r.startTime.dwLowDateTime;
    t.HighPart = r.startTime.dwHighDateTime;
    // A FILETIME counts units of 100 ns, so each millisecond adds 10000. The cast takes the
    // difference in 32 bits first, which gives the right elapsed time across a wrap of the tick
    // count; tick must not lie before startTick.
    t.QuadPart += static_cast<uint64_t>(static_cast<DWORD>(tick - r.startTick)) * 10000u;
    FILETIME ft;
    ft.dwLowDateTime = t.LowPart;
    ft.dwHighDateTime = t.HighPart;
    SYSTEMTIME s;
    FileTimeToSystemTime(&ft, &s);
    _snprintf(out, size, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", s.wYear, s.wMonth, s.wDay, s.wHour, s.wMinute,
              s.wSecond, s.wMilliseconds);
    // _snprintf leaves no terminator when the text fills the buffer, so it is set here.
    out[size - 1] = 0;
}

// Seconds since the start with three decimals, as both files print them: 28076 ms becomes
// "28.076".
void SecondsAt(const Recording &r, DWORD tick, char *out, size_t size)
{
    DWORD ms = tick - r.startTick;
    _snprintf(out, size, "%lu.%03lu", static_cast<unsigned long>(ms / 1000), static_cast<unsigned long>(ms % 1000));
    out[size - 1] = 0;
}

const char *NameOf(const Recording &r, uint32_t series)
{
    return series < MAX_NAMED && series < r.seriesCount ? r.names[series] : "(unnamed)";
}

// A quoted CSV field. Spreadsheets evaluate a field that begins with one
// of = + - @ as a formula; a leading quote keeps it text.
void CsvText(FILE *out, const char *text)
{
    fputc('"', out);
    if (*text == '=' || *text == '+' || *text == '-' || *text == '@')
        fputc('\'', out);
    for (const char *p = text; *p; p++) {
        // A quote inside a quoted field is doubled, so a"b is written as "a""b".
        if (*p == '"')
            fputc('"', out);
        fputc(*p, out);
    }
    fputc('"', out);
}

// A JSON string; names hold printable ASCII only, but events may quote
// anything that reached them.
void JsonText(FILE *out, const char *text)
{
    fputc('"', out);
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++) {
        if (*p == '"' || *p == '\\')
            fprintf(out, "\\%c", *p);
        else if (*p < 0x20 || *p >= 0x7F)
            fprintf(out, "\\u%04x", *p);
        else
            fputc(*p, out);
    }
    fputc('"', out);
}

// Writes one sample or mark to whichever of the two files is open, and keeps nothing in memory.
// Samples, marks and line changes all pass through here, so a new column has to be added here and
// in the header that StartRecording writes.
void Row(Recording &r, const Sample &s, const char *event)
{
    bool line = s.series == NO_SERIES;
    // A capacity of 0 means that the row carries none; the latest one noted stands in.
    uint32_t capacity = s.capacity ? s.capacity : r.capacity;
    char iso[32];
    char seconds[24];
    IsoAt(r, s.tick, iso, sizeof iso);
    SecondsAt(r, s.tick, seconds, sizeof seconds);
    if (r.csv) {
        fprintf(r.csv, "%s,%s,%s,", iso, seconds, line ? "line" : "client");
        if (!line) {
            fprintf(r.csv, "%lu,", static_cast<unsigned long>(s.series) + 1);
            CsvText(r.csv, NameOf(r, s.series));
        } else {
            // A line row leaves client_id and client empty. With the comma before ops, this gives
            // "line,,,0", which keeps the later columns in place.
            fputc(',', r.csv);
        }
        fprintf(r.csv, ",%lu,%lu,%lu,%lu,%lu,%s\n", static_cast<unsigned long>(s.ops),
                static_cast<unsigned long>(s.total), static_cast<unsigned long>(s.rate),
                static_cast<unsigned long>(s.budget), static_cast<unsigned long>(capacity), event);
        fflush(r.csv);
    }
    if (r.json) {
        fprintf(r.json, "{\"time\":\"%s\",\"seconds\":%s,\"type\":\"%s\",\"event\":\"%s\"", iso, seconds,
                !strcmp(event, "sample") ? "sample" : "mark", event);
        if (line) {
            fputs(",\"row\":\"line\"", r.json);
        } else {
            fprintf(r.json, ",\"row\":\"client\",\"client_id\":%lu,\"client\":", static_cast<unsigned long>(s.series) + 1);
            JsonText(r.json, NameOf(r, s.series));
            fprintf(r.json, ",\"operations\":%lu,\"total_bytes\":%lu,\"budget_Bps\":%lu", static_cast<unsigned long>(s.ops),
                    static_cast<unsigned long>(s.total), static_cast<unsigned long>(s.budget));
        }
        // A sample's rate averages over an interval, so its start is written too; a mark is a
        // single moment and has no from_seconds.
        if (!strcmp(event, "sample")) {
            char from[24];
            SecondsAt(r, s.fromTick, from, sizeof from);
            fprintf(r.json, ",\"from_seconds\":%s", from);
        }
        fprintf(r.json, ",\"rate_Bps\":%lu,\"capacity_Bps\":%lu}\n", static_cast<unsigned long>(s.rate),
                static_cast<unsigned long>(capacity));
        fflush(r.json);
    }
}

void Keep(Recording &r, const Sample &s)
{
    if (r.sampleCount >= MAX_SAMPLES) {
        // The tick of the first sample that found no room. The | 1 keeps it from being 0, which
        // means "not full"; later samples leave it as it is.
        if (!r.fullTick)
            r.fullTick = s.tick | 1;
        return;
    }
    r.samples[r.sampleCount++] = s;
    // The count after the increment is the index plus one, which leaves 0 free to mean "no sample
    // yet". Line rows carry NO_SERIES and fail the test.
    if (s.series < MAX_SERIES)
        r.lastSample[s.series] = r.sampleCount;
}

// The capacity's changes in time, so that the picture draws it from the
// run's start and each line row carries the one of its step's end.
void NoteCapacity(Recording &r, DWORD tick, uint32_t capacity)
{
    if (!capacity)
        return;
    r.capacity = capacity;
    if (r.capacityCount && r.capacities[r.capacityCount - 1].capacity == capacity)
        return;
    // A change at or before the latest one's tick replaces its value instead of adding an entry:
    // 50 and then 80, both at tick 1000, leave one entry of 80. The ticks thus rise strictly, and
    // CapacityAt relies on that to stop early.
    if (r.capacityCount && !After(tick, r.capacities[r.capacityCount - 1].tick)) {
        r.capacities[r.capacityCount - 1].capacity = capacity;
        return;
    }
    if (r.capacityCount < MAX_CAPACITIES)
        r.capacities[r.capacityCount++] = CapacityChange{tick, capacity};
    else
        r.capacities[MAX_CAPACITIES - 1].capacity = capacity;
}

// True when one down span covers the whole of [from, to]. That is enough for the line's steps,
// since they are cut at both ends of each span and so lie wholly inside or outside one. A span
// still open counts as reaching to.
bool LineDownOver(const Recording &r, DWORD from, DWORD to)
{
    for (uint32_t i = 0; i < r.spanCount; i++) {
        const LineSpan &s = r.spans[i];
        if (!After(s.downTick, from) && (!s.ended || !Before(s.upTick, to)))
            return true;
    }
    return false;
}

int CompareTicks(const void *a, const void *b)
{
    DWORD x = *static_cast<const DWORD *>(a);
    DWORD y = *static_cast<const DWORD *>(b);
    // Compared rather than subtracted, because the difference of two DWORDs may not fit in an int.
    return x < y ? -1 : x > y ? 1 : 0;
}

// A boundary of the line's steps: a sample's ends, a stop, the line going
// down or up. Counted from the start, so that they sort as times.
constexpr uint32_t MAX_EDGES = 16384;
// One scratch array for all calls of CloseLineSteps, filled anew by each, so two calls must not
// overlap.
DWORD edges[MAX_EDGES];

// Writes and keeps a row for each step of the line from lineFrom on that
// every client still in has samples for: a client's step is known once its
// sample that spans it has come, or once it has been silent so long that
// the sample to come will be a gap. The final call closes them all.
void CloseLineSteps(Recording &r, DWORD now, bool final)
{
    uint32_t drawn = SeriesDrawn(r);
    DWORD until = now;
    // Finds how far the line is settled: the earliest last tick among the clients still waited
    // for. With last ticks of 9500 and 9200, the steps close up to 9200.
    for (uint32_t s = 0; s < drawn; s++) {
        if (!r.haveLast[s] || r.left[s])
            continue;
        // The same limit as the gap test in RecordSample. With a shortest span of 1000 ms the
        // bound is 2000 ms; a client silent for longer will deliver a gap, which counts as 0, so
        // it need not hold the line back.
        DWORD bound = LATE_MS;
        if (r.shortest[s] && GAP_FACTOR * r.shortest[s] < bound)
            bound = GAP_FACTOR * r.shortest[s];
        if (!final && now - r.lastTick[s] <= bound && Before(r.lastTick[s], until))
            until = r.lastTick[s];
    }
    uint32_t n = 0;
    auto add = [&](DWORD tick) {
        if ((r.lineStarted && !After(tick, r.lineFrom)) || After(tick, until))
            return;
        if (n == MAX_EDGES) {
            // The rest of them on a later round.
            if (Before(tick, until))
                until = tick;
            return;
        }
        edges[n++] = tick - r.startTick;
    };
    for (uint32_t i = 0; i < r.sampleCount; i++) {
        const Sample &c = r.samples[i];
        // The line's own rows are kept among the samples too, and NO_SERIES drops them here;
        // otherwise they would serve as boundaries for new steps.
        if (c.series >= drawn)
            continue;
        add(c.fromTick);
        add(c.tick);
    }
    for (uint32_t s = 0; s < drawn; s++) {
        // A stop carries a total, so the stretch up to it has a rate and needs an end. A client
        // that vanished has no such stretch and counts as 0 after its last sample.
        if (r.left[s] && r.leftKind[s] == MARK_STOPPED)
            add(r.leftTick[s]);
    }
    for (uint32_t i = 0; i < r.spanCount; i++) {
        add(r.spans[i].downTick);
        if (r.spans[i].ended)
            add(r.spans[i].upTick);
    }
    qsort(edges, n, sizeof edges[0], CompareTicks);
    for (uint32_t i = 0; i < n; i++) {
        DWORD to = edges[i] + r.startTick;
        // until may have been lowered after some of these edges were taken, so they are checked
        // again.
        if (After(to, until))
            break;
        // The first boundary opens the line without a row. Edges at 0, 1000 and 1500 give two
        // rows, [0, 1000] and [1000, 1500].
        if (!r.lineStarted) {
            r.lineStarted = true;
            r.lineFrom = to;
            continue;
        }
        // Clients often share a boundary; the repeats would make steps of no length.
        if (!After(to, r.lineFrom))
            continue;
        // Summed in 64 bits and capped below: two clients at 3000000000 each give 4294967295, not
        // a small wrapped number.
        uint64_t sum = 0;
        if (!LineDownOver(r, r.lineFrom, to)) {
            for (uint32_t s = 0; s < drawn; s++)
                sum += LevelOver(r, s, r.lineFrom, to, &r.lineCursor[s]);
        }
        Sample step = {to, NO_SERIES, 0, 0, sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(sum), 0,
                       CapacityAt(r, to)};
        step.fromTick = r.lineFrom;
        r.lineFrom = to;
        r.lastLineTick = to;
        r.haveLastLine = true;
        Row(r, step, "sample");
        Keep(r, step);
    }
}

} // namespace

// These words go into the event field of both files. None of them may be "sample", by which Row
// tells samples from marks.
const char *MarkName(MarkKind kind)
{
    switch (kind) {
    case MARK_JOINED:
        return "joined";
    case MARK_CANCEL:
        return "cancel";
    case MARK_SLOW:
        return "slow";
    case MARK_STOPPED:
        return "stopped";
    case MARK_VANISHED:
        return "vanished";
    case MARK_ENDED:
        return "ended";
    }
    return "?";
}

// Must come before the other calls on r. The paths are cleared here, so they have to be set
// afterwards. What is held per client is not reset here but in AddSeries.
void StartRecording(Recording &r, DWORD now, FILE *csv, FILE *json, uint32_t capacity)
{
    r.startTick = now;
    // The clock at the tick `now`, not at this call: the dated columns and
    // other programs' times count from the same moment as the ticks.
    GetSystemTimeAsFileTime(&r.startTime);
    ULARGE_INTEGER at;
    at.LowPart = r.startTime.dwLowDateTime;
    at.HighPart = r.startTime.dwHighDateTime;
    DWORD since = GetTickCount() - now;
    // A made-up tick (a test's) moves nothing.
    if (since < 60000)
        at.QuadPart -= static_cast<uint64_t>(since) * 10000u;
    r.startTime.dwLowDateTime = at.LowPart;
    r.startTime.dwHighDateTime = at.HighPart;
    r.seriesCount = 0;
    r.sampleCount = 0;
    r.markCount = 0;
    r.spanCount = 0;
    r.capacityCount = 0;
    r.capacity = 0;
    NoteCapacity(r, now, capacity);
    r.haveLastLine = false;
    r.byRounds = false;
    r.lineStarted = false;
    r.fullTick = 0;
    r.tolerancePercent = DEFAULT_TOLERANCE_PERCENT;
    r.csvPath = nullptr;
    r.jsonPath = nullptr;
    r.csv = csv;
    r.json = json;
    if (json) {
        // The run's start on the clock that other programs share.
        ULARGE_INTEGER t;
        t.LowPart = r.startTime.dwLowDateTime;
        t.HighPart = r.startTime.dwHighDateTime;
        char iso[32];
        IsoAt(r, now, iso, sizeof iso);
        // The subtracted constant is the span from 1601, where FILETIME begins, to 1970, in units
        // of 100 ns; dividing by 10000 leaves milliseconds.
        fprintf(json, "{\"time\":\"%s\",\"seconds\":0.000,\"type\":\"start\",\"unix_ms\":%llu,\"capacity_Bps\":%lu}\n",
                iso, static_cast<unsigned long long>((t.QuadPart - 116444736000000000ull) / 10000u),
                static_cast<unsigned long>(capacity));
        fflush(json);
    }
    if (csv) {
        fputs("time,seconds,row,client_id,client,operations,total_bytes,rate_Bps,budget_Bps,capacity_Bps,event\n",
              csv);
        fflush(csv);
    }
}

uint32_t AddSeries(Recording &r, const char *name)
{
    uint32_t series = r.seriesCount;
    // Stops short of the two reserved values, so that a client's series cannot be taken for
    // NOT_DRAWN or NO_SERIES.
    if (series >= NOT_DRAWN - 1)
        return NOT_DRAWN;
    if (series < MAX_NAMED) {
        // strncpy adds no terminator to a name that fills the space, so the last byte is set
        // apart; longer names are cut.
        strncpy(r.names[series], name, MAX_NAME - 1);
        r.names[series][MAX_NAME - 1] = 0;
    }
    if (series < MAX_SERIES) {
        r.haveLast[series] = false;
        r.shortest[series] = 0;
        r.lastSample[series] = 0;
        r.left[series] = false;
        r.lineCursor[series] = 0;
    }
    r.seriesCount++;
    return series;
}

void RecordEvent(Recording &r, DWORD now, const char *text)
{
    if (!r.json)
        return;
    char iso[32];
    char seconds[24];
    IsoAt(r, now, iso, sizeof iso);
    SecondsAt(r, now, seconds, sizeof seconds);
    fprintf(r.json, "{\"time\":\"%s\",\"seconds\":%s,\"type\":\"event\",\"text\":", iso, seconds);
    JsonText(r.json, text);
    fputs("}\n", r.json);
    fflush(r.json);
}

void FlushRecording(Recording &r, DWORD now, bool final)
{
    // Once the samples are full, RecordRound writes the line's rows from the summed rates, and
    // there are no steps left to close.
    if (final && r.byRounds && !r.fullTick)
        CloseLineSteps(r, now, true);
    if (r.csv)
        CheckWritten(r.csv, "CSV", r.csvPath);
    if (r.json && r.json != stdout)
        CheckWritten(r.json, "JSON", r.jsonPath);
}

void RecordSample(Recording &r, const Sample &given)
{
    Sample s = given;
    NoteCapacity(r, s.tick, s.capacity);
    if (s.series == NO_SERIES) {
        // A row as given spans from the row before; the first from the
        // earliest of the clients' own spans.
        DWORD from = s.tick;
        if (r.haveLastLine) {
            from = r.lastLineTick;
        } else {
            // Kept samples are searched for the earliest start only until the first line row
            // exists; from then on each row begins where the last one ended.
            for (uint32_t i = 0; i < r.sampleCount; i++) {
                if (Before(r.samples[i].fromTick, from))
                    from = r.samples[i].fromTick;
            }
        }
        s.fromTick = from;
        s.gap = false;
        r.lastLineTick = s.tick;
        r.haveLastLine = true;
        Row(r, s, "sample");
        Keep(r, s);
        return;
    }
    if (s.series < MAX_SERIES) {
        // Without a join or an earlier sample the span is empty, which yields neither a gap nor a
        // shortest span.
        s.fromTick = r.haveLast[s.series] ? r.lastTick[s.series] : s.tick;
        DWORD span = s.tick - s.fromTick;
        DWORD shortest = r.shortest[s.series];
        // Against the spans before it only, so that a sample once kept
        // stays what it was when the line's steps took it.
        s.gap = span > LATE_MS || (shortest && span > GAP_FACTOR * shortest);
        if (span && (!shortest || span < shortest))
            r.shortest[s.series] = span;
        r.lastTick[s.series] = s.tick;
        r.haveLast[s.series] = true;
    } else {
        // Clients past MAX_SERIES have no slot for a last tick, so their rows carry an empty span
        // and are written but not kept.
        s.fromTick = s.tick;
        s.gap = false;
    }
    Row(r, s, "sample");
    if (s.series < MAX_SERIES)
        Keep(r, s);
}

void RecordRound(Recording &r, DWORD now, bool clientsIn, uint32_t use, uint32_t capacity)
{
    NoteCapacity(r, now, capacity);
    r.byRounds = true;
    if (!r.fullTick) {
        CloseLineSteps(r, now, false);
        return;
    }
    if (clientsIn)
        RecordSample(r, Sample{now, NO_SERIES, 0, 0, use, 0, capacity});
}

void RecordMark(Recording &r, const Mark &k, const Sample &at)
{
    // Done before the return below, so that a row that never started still reports a change of
    // capacity.
    NoteCapacity(r, k.tick, at.capacity);
    if (k.series == NOT_DRAWN)
        return;
    Sample s = at;
    s.tick = k.tick;
    s.series = k.series;
    Row(r, s, MarkName(k.kind));
    if (k.series >= MAX_SERIES)
        return;
    if (k.kind == MARK_JOINED) {
        // A join is where the first rate's span begins.
        r.lastTick[k.series] = k.tick;
        r.haveLast[k.series] = true;
    }
    // The first departure stands; a later stop or vanish is written as a row but leaves the stored
    // tick and total alone.
    if ((k.kind == MARK_STOPPED || k.kind == MARK_VANISHED) && !r.left[k.series]) {
        r.left[k.series] = true;
        r.leftKind[k.series] = k.kind;
        r.leftTick[k.series] = k.tick;
        r.leftTotal[k.series] = at.total;
    }
    if (r.markCount < MAX_MARKS) {
        r.marks[r.markCount] = k;
        r.marks[r.markCount].total = at.total;
        r.markCount++;
    }
}

void RecordLine(Recording &r, bool up, DWORD now)
{
    // The capacity of 0 makes Row print the latest one noted.
    Sample s = {now, NO_SERIES, 0, 0, 0, 0, 0, now};
    Row(r, s, up ? "line-up" : "line-down");
    if (up) {
        if (r.spanCount && !r.spans[r.spanCount - 1].ended) {
            r.spans[r.spanCount - 1].upTick = now;
            r.spans[r.spanCount - 1].ended = true;
        }
    } else if (r.spanCount < MAX_LINE_SPANS && (!r.spanCount || r.spans[r.spanCount - 1].ended)) {
        // upTick is a placeholder until ended is set. A second "down" during an open span adds a
        // row but no span, so spans stay in time order and do not overlap.
        r.spans[r.spanCount++] = LineSpan{now, now, false};
    }
}

uint32_t SeriesDrawn(const Recording &r)
{
    return r.seriesCount < MAX_SERIES ? r.seriesCount : MAX_SERIES;
}

// Walks the down spans in time order, with at as the start of the next stretch that was up. From 0
// to 10000 with the line down from 3000 to 5000, the pieces are [0, 3000] and [5000, 10000]. If
// the line was down throughout, the result is 0.
uint32_t UpPieces(const Recording &r, DWORD from, DWORD to, Piece *pieces)
{
    uint32_t n = 0;
    DWORD at = from;
    // One place is held back for the piece that runs to the end.
    for (uint32_t i = 0; i < r.spanCount && n < MAX_PIECES - 1; i++) {
        DWORD down = r.spans[i].downTick;
        DWORD up = r.spans[i].ended ? r.spans[i].upTick : to;
        if (!After(up, at) || !Before(down, to))
            continue;
        if (After(down, at))
            pieces[n++] = Piece{at, down};
        at = up;
    }
    if (After(to, at))
        pieces[n++] = Piece{at, to};
    return n;
}

// No byte came while the line was down, so the average over the whole
// interval would claim a rate where there was none.
uint32_t UpRate(const Recording &r, const Sample &s)
{
    Piece pieces[MAX_PIECES];
    uint32_t n = UpPieces(r, s.fromTick, s.tick, pieces);
    uint64_t up = 0;
    for (uint32_t i = 0; i < n; i++)
        up += static_cast<DWORD>(pieces[i].to - pieces[i].from);
    DWORD span = s.tick - s.fromTick;
    // Covers an empty interval and one spent wholly down, where the division below would be by
    // zero, as well as the common case of a line that stayed up.
    if (!up || up >= span)
        return s.rate;
    // The same bytes spread over the time up: a rate of 600 over 10000 ms, 8000 of them up,
    // becomes 750.
    return static_cast<uint32_t>(static_cast<uint64_t>(s.rate) * span / up);
}

bool LastStretch(const Recording &r, uint32_t series, Sample *last)
{
    if (series >= MAX_SERIES || !r.lastSample[series] || !r.left[series] || r.leftKind[series] != MARK_STOPPED)
        return false;
    const Sample &prev = r.samples[r.lastSample[series] - 1];
    // A stop at the very tick of the last sample has no stretch; this also keeps span above 0 for
    // the division.
    if (!After(r.leftTick[series], prev.tick))
        return false;
    DWORD span = r.leftTick[series] - prev.tick;
    uint32_t total = r.leftTotal[series];
    *last = prev;
    last->fromTick = prev.tick;
    last->tick = r.leftTick[series];
    last->total = total;
    last->gap = false;
    last->rate = 0;
    // A total that rises from 5000 to 8000 in 1500 ms gives 2000 bytes per second; one that did
    // not rise gives 0.
    if (total > prev.total)
        last->rate = static_cast<uint32_t>(static_cast<uint64_t>(total - prev.total) * 1000 / span);
    return true;
}

uint32_t LevelOver(const Recording &r, uint32_t series, DWORD from, DWORD to, uint32_t *cursor)
{
    uint32_t i = *cursor;
    // Passes over other series and samples that end before to. If nothing is found, the cursor
    // rests at the end of the samples, where one added later is still seen.
    while (i < r.sampleCount && (r.samples[i].series != series || Before(r.samples[i].tick, to)))
        i++;
    *cursor = i;
    if (i < r.sampleCount) {
        const Sample &c = r.samples[i];
        // The sample found ends at or after to, but may begin after from, and then this client has
        // no rate for the stretch.
        if (After(c.fromTick, from) || c.gap)
            return 0;
        return UpRate(r, c);
    }
    Sample last;
    if (LastStretch(r, series, &last) && !After(last.fromTick, from) && !Before(last.tick, to))
        return UpRate(r, last);
    return 0;
}

uint32_t CapacityAt(const Recording &r, DWORD tick)
{
    // A tick before the first change gets the first capacity, so the start of the run is not left
    // without one.
    uint32_t capacity = r.capacityCount ? r.capacities[0].capacity : r.capacity;
    for (uint32_t i = 0; i < r.capacityCount; i++) {
        if (After(r.capacities[i].tick, tick))
            break;
        capacity = r.capacities[i].capacity;
    }
    return capacity;
}
