// The record of a run: kept in memory for the picture at the end, and
// written to the CSV as it happens, so that a run cut short keeps its rows.
#include "record.h"

#include <string.h>

const char *MarkName(MarkKind kind) {
    switch (kind) {
    case MARK_JOINED: return "joined";
    case MARK_CANCEL: return "cancel";
    case MARK_SLOW: return "slow";
    case MARK_STOPPED: return "stopped";
    case MARK_VANISHED: return "vanished";
    }
    return "?";
}

void StartRecording(Recording &r, DWORD now, FILE *csv) {
    r.startTick = now;
    GetLocalTime(&r.startTime);
    r.seriesCount = r.sampleCount = r.markCount = r.spanCount = 0;
    r.csv = csv;
    if (csv) {
        fputs("time,client,operations,total_bytes,rate_Bps,budget_Bps,capacity_Bps,event\n", csv);
        fflush(csv);
    }
}

uint32_t AddSeries(Recording &r, const char *name) {
    if (r.seriesCount >= MAX_SERIES) return NOT_DRAWN;
    strncpy(r.names[r.seriesCount], name, MAX_NAME - 1);
    r.names[r.seriesCount][MAX_NAME - 1] = 0;
    return r.seriesCount++;
}

// The local clock at a tick, from the clock read when the recording began.
static void ClockAt(const Recording &r, DWORD tick, char *out, size_t size) {
    FILETIME ft;
    SystemTimeToFileTime(&r.startTime, &ft);
    ULARGE_INTEGER t;
    t.LowPart = ft.dwLowDateTime;
    t.HighPart = ft.dwHighDateTime;
    t.QuadPart += (uint64_t)(DWORD)(tick - r.startTick) * 10000u;
    ft.dwLowDateTime = t.LowPart;
    ft.dwHighDateTime = t.HighPart;
    SYSTEMTIME s;
    FileTimeToSystemTime(&ft, &s);
    _snprintf(out, size, "%02u:%02u:%02u.%03u", s.wHour, s.wMinute, s.wSecond, s.wMilliseconds);
    out[size - 1] = 0;
}

static void CsvRow(Recording &r, const Sample &s, const char *event) {
    if (!r.csv) return;
    char clock[16];
    ClockAt(r, s.tick, clock, sizeof clock);
    const char *name = s.series == NO_SERIES ? "(line)" : s.series < r.seriesCount ? r.names[s.series] : "(more)";
    fprintf(r.csv, "%s,\"", clock);
    for (const char *p = name; *p; p++) {
        if (*p == '"') fputc('"', r.csv);
        fputc(*p, r.csv);
    }
    fprintf(r.csv, "\",%lu,%lu,%lu,%lu,%lu,%s\n", (unsigned long)s.ops, (unsigned long)s.total,
            (unsigned long)s.rate, (unsigned long)s.budget, (unsigned long)s.capacity, event);
    fflush(r.csv);
}

// The line's use changes at each client's report; reports of one round come
// together, so a line sample close after the last one replaces it, and the
// picture shows one step per round rather than one per client.
constexpr DWORD SAME_MOMENT_MS = 500;

void RecordSample(Recording &r, const Sample &s) {
    CsvRow(r, s, "sample");
    if (s.series == NOT_DRAWN) return;
    if (s.series == NO_SERIES) {
        for (uint32_t i = r.sampleCount; i-- > 0;) {
            if (r.samples[i].series != NO_SERIES) continue;
            if (s.tick - r.samples[i].tick < SAME_MOMENT_MS) {
                r.samples[i] = s;
                return;
            }
            break;
        }
    }
    if (r.sampleCount < MAX_SAMPLES) r.samples[r.sampleCount++] = s;
}

void RecordMark(Recording &r, const Mark &k, const Sample &at) {
    CsvRow(r, at, MarkName(k.kind));
    if (k.series != NOT_DRAWN && r.markCount < MAX_MARKS) r.marks[r.markCount++] = k;
}

void RecordLine(Recording &r, bool up, DWORD now) {
    Sample s = {now, NO_SERIES, 0, 0, 0, 0, 0};
    CsvRow(r, s, up ? "line-up" : "line-down");
    if (up) {
        if (r.spanCount && !r.spans[r.spanCount - 1].ended) {
            r.spans[r.spanCount - 1].upTick = now;
            r.spans[r.spanCount - 1].ended = true;
        }
    } else if (r.spanCount < MAX_LINE_SPANS && (!r.spanCount || r.spans[r.spanCount - 1].ended)) {
        r.spans[r.spanCount++] = LineSpan{now, now, false};
    }
}
