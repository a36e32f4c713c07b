// The record of a run: kept in memory for the picture, and written to the
// CSV and the JSON lines as it happens, so that a run cut short keeps its
// rows.
#include "record.h"

#include <string.h>

const char *MarkName(MarkKind kind) {
    switch (kind) {
    case MARK_JOINED: return "joined";
    case MARK_CANCEL: return "cancel";
    case MARK_SLOW: return "slow";
    case MARK_STOPPED: return "stopped";
    case MARK_VANISHED: return "vanished";
    case MARK_ENDED: return "ended";
    }
    return "?";
}

static void IsoAt(const Recording &r, DWORD tick, char *out, size_t size);

void StartRecording(Recording &r, DWORD now, FILE *csv, FILE *json, uint32_t capacity) {
    r.startTick = now;
    // The clock at the tick `now`, not at this call: the dated columns and
    // other programs' times count from the same moment as the ticks.
    GetSystemTimeAsFileTime(&r.startTime);
    ULARGE_INTEGER at;
    at.LowPart = r.startTime.dwLowDateTime;
    at.HighPart = r.startTime.dwHighDateTime;
    DWORD since = GetTickCount() - now;
    at.QuadPart -= since < 60000 ? (uint64_t)since * 10000u : 0; // a made-up tick (a test's) moves nothing
    r.startTime.dwLowDateTime = at.LowPart;
    r.startTime.dwHighDateTime = at.HighPart;
    r.seriesCount = r.sampleCount = r.markCount = r.spanCount = 0;
    r.lineShortest = 0;
    r.capacity = capacity;
    r.haveLastLine = false;
    r.fullTick = 0;
    r.tolerancePercent = DEFAULT_TOLERANCE_PERCENT;
    r.csvPath = r.jsonPath = nullptr;
    r.csv = csv;
    r.json = json;
    if (json) {
        // The run's start on the clock that other programs share.
        ULARGE_INTEGER t;
        t.LowPart = r.startTime.dwLowDateTime;
        t.HighPart = r.startTime.dwHighDateTime;
        char iso[32];
        IsoAt(r, now, iso, sizeof iso);
        fprintf(json, "{\"time\":\"%s\",\"seconds\":0.000,\"type\":\"start\",\"unix_ms\":%llu,\"capacity_Bps\":%lu}\n",
                iso, (unsigned long long)((t.QuadPart - 116444736000000000ull) / 10000u), (unsigned long)capacity);
        fflush(json);
    }
    if (csv) {
        fputs("time,seconds,row,client_id,client,operations,total_bytes,rate_Bps,budget_Bps,capacity_Bps,event\n",
              csv);
        fflush(csv);
    }
}

uint32_t AddSeries(Recording &r, const char *name) {
    uint32_t series = r.seriesCount;
    if (series >= NOT_DRAWN - 1) return NOT_DRAWN;
    if (series < MAX_NAMED) {
        strncpy(r.names[series], name, MAX_NAME - 1);
        r.names[series][MAX_NAME - 1] = 0;
    }
    if (series < MAX_SERIES) {
        r.haveLast[series] = false;
        r.shortest[series] = 0;
    }
    r.seriesCount++;
    return series;
}

static const char *NameOf(const Recording &r, uint32_t series) {
    return series < MAX_NAMED && series < r.seriesCount ? r.names[series] : "(unnamed)";
}

// "2026-12-31T14:22:28.076Z" at a tick, from the clock read when the
// recording began.
static void IsoAt(const Recording &r, DWORD tick, char *out, size_t size) {
    ULARGE_INTEGER t;
    t.LowPart = r.startTime.dwLowDateTime;
    t.HighPart = r.startTime.dwHighDateTime;
    t.QuadPart += (uint64_t)(DWORD)(tick - r.startTick) * 10000u;
    FILETIME ft;
    ft.dwLowDateTime = t.LowPart;
    ft.dwHighDateTime = t.HighPart;
    SYSTEMTIME s;
    FileTimeToSystemTime(&ft, &s);
    _snprintf(out, size, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", s.wYear, s.wMonth, s.wDay, s.wHour, s.wMinute,
              s.wSecond, s.wMilliseconds);
    out[size - 1] = 0;
}

static void SecondsAt(const Recording &r, DWORD tick, char *out, size_t size) {
    DWORD ms = tick - r.startTick;
    _snprintf(out, size, "%lu.%03lu", (unsigned long)(ms / 1000), (unsigned long)(ms % 1000));
    out[size - 1] = 0;
}

// A quoted CSV field. Spreadsheets evaluate a field that begins with one
// of = + - @ as a formula; a leading quote keeps it text.
static void CsvText(FILE *out, const char *text) {
    fputc('"', out);
    if (*text == '=' || *text == '+' || *text == '-' || *text == '@') fputc('\'', out);
    for (const char *p = text; *p; p++) {
        if (*p == '"') fputc('"', out);
        fputc(*p, out);
    }
    fputc('"', out);
}

// A JSON string; names hold printable ASCII only, but events may quote
// anything that reached them.
static void JsonText(FILE *out, const char *text) {
    fputc('"', out);
    for (const unsigned char *p = (const unsigned char *)text; *p; p++) {
        if (*p == '"' || *p == '\\') fprintf(out, "\\%c", *p);
        else if (*p < 0x20 || *p >= 0x7F) fprintf(out, "\\u%04x", *p);
        else fputc(*p, out);
    }
    fputc('"', out);
}

static void Row(Recording &r, const Sample &s, const char *event) {
    bool line = s.series == NO_SERIES;
    uint32_t capacity = s.capacity ? s.capacity : r.capacity;
    char iso[32], seconds[24];
    IsoAt(r, s.tick, iso, sizeof iso);
    SecondsAt(r, s.tick, seconds, sizeof seconds);
    if (r.csv) {
        fprintf(r.csv, "%s,%s,%s,", iso, seconds, line ? "line" : "client");
        if (!line) {
            fprintf(r.csv, "%lu,", (unsigned long)s.series + 1);
            CsvText(r.csv, NameOf(r, s.series));
        } else {
            fputc(',', r.csv);
        }
        fprintf(r.csv, ",%lu,%lu,%lu,%lu,%lu,%s\n", (unsigned long)s.ops, (unsigned long)s.total,
                (unsigned long)s.rate, (unsigned long)s.budget, (unsigned long)capacity, event);
        fflush(r.csv);
    }
    if (r.json) {
        fprintf(r.json, "{\"time\":\"%s\",\"seconds\":%s,\"type\":\"%s\",\"event\":\"%s\"", iso, seconds,
                !strcmp(event, "sample") ? "sample" : "mark", event);
        if (line) {
            fputs(",\"row\":\"line\"", r.json);
        } else {
            fprintf(r.json, ",\"row\":\"client\",\"client_id\":%lu,\"client\":", (unsigned long)s.series + 1);
            JsonText(r.json, NameOf(r, s.series));
            fprintf(r.json, ",\"operations\":%lu,\"total_bytes\":%lu,\"budget_Bps\":%lu", (unsigned long)s.ops,
                    (unsigned long)s.total, (unsigned long)s.budget);
        }
        if (!strcmp(event, "sample")) {
            char from[24];
            SecondsAt(r, s.fromTick, from, sizeof from);
            fprintf(r.json, ",\"from_seconds\":%s", from);
        }
        fprintf(r.json, ",\"rate_Bps\":%lu,\"capacity_Bps\":%lu}\n", (unsigned long)s.rate, (unsigned long)capacity);
        fflush(r.json);
    }
}

void RecordEvent(Recording &r, DWORD now, const char *text) {
    if (!r.json) return;
    char iso[32], seconds[24];
    IsoAt(r, now, iso, sizeof iso);
    SecondsAt(r, now, seconds, sizeof seconds);
    fprintf(r.json, "{\"time\":\"%s\",\"seconds\":%s,\"type\":\"event\",\"text\":", iso, seconds);
    JsonText(r.json, text);
    fputs("}\n", r.json);
    fflush(r.json);
}

static void Keep(Recording &r, const Sample &s) {
    DWORD span = s.tick - s.fromTick;
    if (s.series == NO_SERIES && span && (!r.lineShortest || span < r.lineShortest)) r.lineShortest = span;
    if (r.sampleCount < MAX_SAMPLES) r.samples[r.sampleCount++] = s;
    else if (!r.fullTick) r.fullTick = s.tick | 1;
}

void FlushRecording(Recording &r, DWORD, bool) {
    if (r.csv) CheckWritten(r.csv, "CSV", r.csvPath);
    if (r.json && r.json != stdout) CheckWritten(r.json, "JSON", r.jsonPath);
}

void RecordSample(Recording &r, const Sample &given) {
    Sample s = given;
    if (s.capacity) r.capacity = s.capacity;
    if (s.series == NO_SERIES) {
        // A round spans from the round before; the first from the earliest
        // of the clients' own spans.
        DWORD from = s.tick;
        if (r.haveLastLine) {
            from = r.lastLineTick;
        } else {
            for (uint32_t i = 0; i < r.sampleCount; i++)
                if ((int32_t)(r.samples[i].fromTick - from) < 0) from = r.samples[i].fromTick;
        }
        s.fromTick = from;
        r.lastLineTick = s.tick;
        r.haveLastLine = true;
        Row(r, s, "sample");
        Keep(r, s);
        return;
    }
    if (s.series < MAX_SERIES) {
        s.fromTick = r.haveLast[s.series] ? r.lastTick[s.series] : s.tick;
        DWORD span = s.tick - s.fromTick;
        if (span && (!r.shortest[s.series] || span < r.shortest[s.series])) r.shortest[s.series] = span;
        r.lastTick[s.series] = s.tick;
        r.haveLast[s.series] = true;
    } else {
        s.fromTick = s.tick;
    }
    Row(r, s, "sample");
    if (s.series < MAX_SERIES) Keep(r, s);
}

void RecordMark(Recording &r, const Mark &k, const Sample &at) {
    if (at.capacity) r.capacity = at.capacity;
    if (k.series == NOT_DRAWN) return;
    Sample s = at;
    s.tick = k.tick;
    s.series = k.series;
    Row(r, s, MarkName(k.kind));
    if (k.series < MAX_SERIES) {
        // A join is where the first rate's span begins.
        if (k.kind == MARK_JOINED) r.lastTick[k.series] = k.tick, r.haveLast[k.series] = true;
        if (r.markCount < MAX_MARKS) r.marks[r.markCount] = k, r.marks[r.markCount++].total = at.total;
    }
}

void RecordLine(Recording &r, bool up, DWORD now) {
    Sample s = {now, NO_SERIES, 0, 0, 0, 0, 0, now};
    Row(r, s, up ? "line-up" : "line-down");
    if (up) {
        if (r.spanCount && !r.spans[r.spanCount - 1].ended) {
            r.spans[r.spanCount - 1].upTick = now;
            r.spans[r.spanCount - 1].ended = true;
        }
    } else if (r.spanCount < MAX_LINE_SPANS && (!r.spanCount || r.spans[r.spanCount - 1].ended)) {
        r.spans[r.spanCount++] = LineSpan{now, now, false};
    }
}
