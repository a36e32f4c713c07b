// The picture of a run as SVG: a panel for the line (who used it, stacked,
// against the capacity) and one per client on one shared scale (its rate
// as steps against its budget, over-budget and slow stretches shaded,
// markers where it joined, a download ended and a cut was ordered), the
// spans while the line was down shaded across all of them. Every drawn
// series also carries its steps as data (data-steps="from:to:value ...",
// seconds and B/s), so that a reader can check the drawing against the
// CSV. A few hundred lines of text, no library.
#include "record.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr double WIDTH = 960;
constexpr double LEFT = 78;   // room for the rate labels
constexpr double RIGHT = 24;
constexpr double TOP = 40;    // title and legend
constexpr double PANEL = 150; // plot height of one panel
constexpr double GAP = 58;    // panel title above, time labels below
constexpr double PLOT_W = WIDTH - LEFT - RIGHT;
constexpr double NOTE_CHAR = 6.5; // the width of a letter of a note, at most
constexpr uint32_t PALETTE = MAX_SERIES;

struct Frame {
    DWORD t0;
    DWORD end;
    double seconds; // the time axis spans [0, seconds]
};

bool After(DWORD a, DWORD b)
{
    return static_cast<int32_t>(a - b) > 0;
}

void Escaped(FILE *out, const char *text)
{
    for (const char *p = text; *p; p++) {
        switch (*p) {
        case '&':
            fputs("&amp;", out);
            break;
        case '<':
            fputs("&lt;", out);
            break;
        case '>':
            fputs("&gt;", out);
            break;
        case '"':
            fputs("&quot;", out);
            break;
        case '\'':
            fputs("&apos;", out);
            break;
        default:
            fputc(*p, out);
        }
    }
}

// The palette: hues a golden angle apart stay apart for any number of
// entries, and three lightnesses in turn part neighbours further.
void PaletteColour(uint32_t slot, char *out, size_t size)
{
    static const int light[] = {42, 58, 32};
    _snprintf(out, size, "hsl(%d,70%%,%d%%)", static_cast<int>(slot * 137.508 + 210) % 360, light[slot % 3]);
    out[size - 1] = 0;
}

// FNV-1a of the name: the same name gets the same colour in every run.
uint32_t NameHash(const char *name)
{
    uint32_t h = 2166136261u;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++) {
        h ^= *p;
        h *= 16777619u;
    }
    return h;
}

double X(const Frame &f, DWORD tick)
{
    return LEFT + static_cast<double>(static_cast<DWORD>(tick - f.t0)) / 1000.0 / f.seconds * PLOT_W;
}

// A round step (1, 2, 2.5 or 5 times a power of ten) that cuts span into at
// most `most` parts.
double NiceStep(double span, int most)
{
    static const double steps[] = {1, 2, 2.5, 5};
    for (double scale = 0.1;; scale *= 10) {
        for (double s : steps) {
            if (span / (s * scale) <= most)
                return s * scale;
        }
    }
}

void TimeAxis(FILE *out, const Frame &f, double bottom)
{
    double step = NiceStep(f.seconds, 10);
    fprintf(out, "<g class=\"axis\">\n<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>\n", LEFT, bottom,
            LEFT + PLOT_W, bottom);
    for (double s = 0; s <= f.seconds + 1e-6; s += step) {
        double x = LEFT + s / f.seconds * PLOT_W;
        fprintf(out, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>", x, bottom, x, bottom + 4);
        fprintf(out, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%g</text>\n", x, bottom + 16, s);
    }
    fprintf(out, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">time (s)</text>\n</g>\n", LEFT + PLOT_W,
            bottom + 30);
}

// The top of a rate axis that holds highest, on a round step.
double RateAxisTop(uint32_t highest)
{
    double step = NiceStep(highest > 0 ? highest * 1.1 : 100, 4);
    double ymax = step;
    while (ymax < highest * 1.05)
        ymax += step;
    return ymax;
}

// The rate axis of one panel, up to ymax.
void RateAxis(FILE *out, double top, double bottom, double ymax)
{
    double step = NiceStep(ymax, 4);
    fputs("<g class=\"axis\">\n", out);
    fprintf(out, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>\n", LEFT, top, LEFT, bottom);
    for (double v = 0; v <= ymax + 1e-6; v += step) {
        double y = bottom - v / ymax * (bottom - top);
        fprintf(out, "<line class=\"grid\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>", LEFT, y,
                LEFT + PLOT_W, y);
        fprintf(out, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%g</text>\n", LEFT - 6, y + 4, v);
    }
    fprintf(out, "<text transform=\"translate(%.1f %.1f) rotate(-90)\" text-anchor=\"middle\">B/s</text>\n</g>\n",
            LEFT - 58, (top + bottom) / 2);
}

struct Scale {
    double top;
    double bottom;
    double ymax;
};

double Y(const Scale &s, double v)
{
    return s.bottom - v / s.ymax * (s.bottom - s.top);
}

// One level of a drawn series over [from, to].
struct Level {
    DWORD from;
    DWORD to;
    uint32_t value;
};

// The levels of a series as its steps draw them, in time order: each
// sample over the interval it averages, where the line was up and at the
// rate its bytes make there (its budget over the whole interval); a
// client's last stretch up to its stop; the capacity from the run's start.
// Calls take(level) for each; returns how many.
template <typename Take>
uint32_t Levels(const Recording &r, const Frame &f, uint32_t series, bool budget, Take take)
{
    uint32_t n = 0;
    auto step = [&](const Sample &s) {
        if (budget) {
            take(Level{s.fromTick, s.tick, series == NO_SERIES ? s.capacity : s.budget});
            n++;
            return;
        }
        Piece pieces[MAX_PIECES];
        uint32_t count = UpPieces(r, s.fromTick, s.tick, pieces);
        uint32_t v = UpRate(r, s);
        for (uint32_t p = 0; p < count; p++) {
            take(Level{pieces[p].from, pieces[p].to, v});
            n++;
        }
    };
    if (series == NO_SERIES && budget) {
        // The capacity, from the start to the end, at each of its changes.
        DWORD from = f.t0;
        for (uint32_t i = 0; i <= r.capacityCount; i++) {
            DWORD to = i < r.capacityCount ? r.capacities[i].tick : f.end;
            if (After(to, f.end))
                to = f.end;
            if (After(to, from)) {
                take(Level{from, to, CapacityAt(r, from)});
                n++;
                from = to;
            }
        }
        return n;
    }
    for (uint32_t i = 0; i < r.sampleCount; i++) {
        const Sample &s = r.samples[i];
        if (s.series == series && !s.gap)
            step(s);
    }
    Sample last;
    if (LastStretch(r, series, &last))
        step(last);
    return n;
}

void StepData(FILE *out, const Recording &r, const Level &l)
{
    DWORD from = l.from - r.startTick;
    DWORD to = l.to - r.startTick;
    fprintf(out, "%lu.%03lu:%lu.%03lu:%lu ", static_cast<unsigned long>(from / 1000),
            static_cast<unsigned long>(from % 1000), static_cast<unsigned long>(to / 1000),
            static_cast<unsigned long>(to % 1000), static_cast<unsigned long>(l.value));
}

// A series' steps: its data, then one polyline per run of levels that
// follow each other without a break (a gap, the line down).
void Steps(FILE *out, const Recording &r, const Frame &f, uint32_t series, bool budget, const char *cls,
           const Scale &sc, const char *colour)
{
    fprintf(out, "<g class=\"series\" data-series=\"%s\"", cls);
    if (series != NO_SERIES)
        fprintf(out, " data-client=\"%lu\"", static_cast<unsigned long>(series));
    fputs(" data-steps=\"", out);
    Levels(r, f, series, budget, [&](const Level &l) { StepData(out, r, l); });
    fputs("\">\n", out);
    bool open = false;
    DWORD at = 0;
    Levels(r, f, series, budget, [&](const Level &l) {
        if (open && l.from != at) {
            fputs("\"/>\n", out);
            open = false;
        }
        if (!open) {
            fprintf(out, "<polyline class=\"%s\"", cls);
            // A client's lines in its colour in the line's stack.
            if (series != NO_SERIES)
                fprintf(out, " data-client=\"%lu\" style=\"stroke:%s\"", static_cast<unsigned long>(series), colour);
            fputs(" points=\"", out);
        }
        fprintf(out, "%s%.1f,%.1f %.1f,%.1f", open ? " " : "", X(f, l.from), Y(sc, l.value), X(f, l.to),
                Y(sc, l.value));
        open = true;
        at = l.to;
    });
    if (open)
        fputs("\"/>\n", out);
    fputs("</g>\n", out);
}

// The stretches where a client's rate was over, as the budget rule counts
// it (above its budget and the tolerance), the line up.
void OverBudget(FILE *out, const Recording &r, const Frame &f, uint32_t series, const Scale &sc)
{
    for (uint32_t i = 0; i < r.sampleCount; i++) {
        const Sample &s = r.samples[i];
        uint64_t limit = s.budget + static_cast<uint64_t>(s.budget) * r.tolerancePercent / 100u;
        if (s.series != series || s.gap || s.rate <= limit)
            continue;
        Piece pieces[MAX_PIECES];
        uint32_t n = UpPieces(r, s.fromTick, s.tick, pieces);
        for (uint32_t p = 0; p < n; p++) {
            double x1 = X(f, pieces[p].from);
            double x2 = X(f, pieces[p].to);
            fprintf(out,
                    "<rect class=\"over\" data-client=\"%lu\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" "
                    "height=\"%.1f\"/>\n",
                    static_cast<unsigned long>(series), x1, sc.top, x2 - x1, sc.bottom - sc.top);
        }
    }
}

// From each slow mark to the client's next sample (or the end): the
// stretch it was skipped.
void SlowBands(FILE *out, const Recording &r, const Frame &f, uint32_t series, const Scale &sc)
{
    for (uint32_t i = 0; i < r.markCount; i++) {
        const Mark &k = r.marks[i];
        if (k.series != series || k.kind != MARK_SLOW)
            continue;
        double x2 = LEFT + PLOT_W;
        for (uint32_t j = 0; j < r.sampleCount; j++) {
            const Sample &s = r.samples[j];
            if (s.series == series && After(s.tick, k.tick)) {
                x2 = X(f, s.tick);
                break;
            }
        }
        double x1 = X(f, k.tick);
        fprintf(out,
                "<rect class=\"slow-band\" data-client=\"%lu\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" "
                "height=\"%.1f\"/>\n",
                static_cast<unsigned long>(series), x1, sc.top, x2 > x1 ? x2 - x1 : 0, sc.bottom - sc.top);
    }
}

uint32_t HighestLine(const Recording &r)
{
    uint32_t h = 0;
    for (uint32_t i = 0; i < r.sampleCount; i++) {
        const Sample &s = r.samples[i];
        if (s.series == NO_SERIES && UpRate(r, s) > h)
            h = UpRate(r, s);
    }
    for (uint32_t i = 0; i < r.capacityCount; i++) {
        if (r.capacities[i].capacity > h)
            h = r.capacities[i].capacity;
    }
    if (r.capacity > h)
        h = r.capacity;
    return h;
}

// One scale for every client's panel, so that their rates compare at a glance.
uint32_t HighestClient(const Recording &r)
{
    uint32_t h = 0;
    for (uint32_t i = 0; i < r.sampleCount; i++) {
        const Sample &s = r.samples[i];
        if (s.series == NO_SERIES || s.gap)
            continue;
        if (UpRate(r, s) > h)
            h = UpRate(r, s);
        if (s.budget > h)
            h = s.budget;
    }
    for (uint32_t series = 0; series < SeriesDrawn(r); series++) {
        Sample last;
        if (LastStretch(r, series, &last) && UpRate(r, last) > h)
            h = UpRate(r, last);
    }
    return h;
}

// One band of the stack: a client's level over [from, to], on top of the
// levels below it.
struct Band {
    DWORD from;
    DWORD to;
    uint32_t level;
    uint32_t below;
    uint32_t series;
};

// Bands past this many are not drawn, and the picture says so: 128 clients
// at every step of a picture at its cap of samples would be a million boxes.
constexpr uint32_t MAX_BANDS = 1u << 16;
Band bands[MAX_BANDS];
Band sortedBands[MAX_BANDS];
uint32_t bandStart[MAX_SERIES + 1];

// Where a level of some series may change: the ends of every sample and
// of every line row, the stops, the line going down and up.
constexpr uint32_t MAX_EDGES = 2 * MAX_SAMPLES + MAX_SERIES + 2 * MAX_LINE_SPANS;
DWORD edges[MAX_EDGES];

int CompareTicks(const void *a, const void *b)
{
    DWORD x = *static_cast<const DWORD *>(a);
    DWORD y = *static_cast<const DWORD *>(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

// Who used the line: over the line's rows, each client's level as its own
// panel draws it there, stacked in the order they joined. The manager's
// rows step at every change of a client's level, so that the stack's height
// over a row is the row's use; a row given otherwise is cut where a level
// changes. A band that goes on at the same level on the same base is one box.
// Returns where it stopped short at MAX_BANDS, else 0.
DWORD Stack(FILE *out, const Recording &r, const Frame &f, const Scale &sc, const char (*colours)[32])
{
    DWORD cutShort = 0;
    uint32_t drawn = SeriesDrawn(r);
    uint32_t n = 0;
    for (uint32_t i = 0; i < r.sampleCount; i++) {
        const Sample &s = r.samples[i];
        if (s.series < drawn || s.series == NO_SERIES) {
            edges[n++] = s.fromTick - r.startTick;
            edges[n++] = s.tick - r.startTick;
        }
    }
    for (uint32_t s = 0; s < drawn; s++) {
        Sample last;
        if (LastStretch(r, s, &last))
            edges[n++] = last.tick - r.startTick;
    }
    for (uint32_t i = 0; i < r.spanCount; i++) {
        edges[n++] = r.spans[i].downTick - r.startTick;
        if (r.spans[i].ended)
            edges[n++] = r.spans[i].upTick - r.startTick;
    }
    qsort(edges, n, sizeof edges[0], CompareTicks);
    static uint32_t cursor[MAX_SERIES];
    static uint32_t open[MAX_SERIES]; // index + 1 of each series' latest band, 0 while none
    for (uint32_t s = 0; s < drawn; s++) {
        cursor[s] = 0;
        open[s] = 0;
    }
    uint32_t count = 0;
    uint32_t row = 0; // the line row under the stretch
    for (uint32_t e = 0; e + 1 < n; e++) {
        DWORD from = edges[e] + r.startTick;
        DWORD to = edges[e + 1] + r.startTick;
        if (from == to)
            continue;
        while (row < r.sampleCount && (r.samples[row].series != NO_SERIES || !After(r.samples[row].tick, from)))
            row++;
        if (row == r.sampleCount)
            break;
        Piece piece[MAX_PIECES];
        if (After(r.samples[row].fromTick, from) || UpPieces(r, from, to, piece) == 0)
            continue;
        uint64_t below = 0;
        if (count + drawn > MAX_BANDS) {
            // Whole steps only, so that no step is drawn short of its row.
            cutShort = from | 1;
            break;
        }
        for (uint32_t s = 0; s < drawn; s++) {
            uint32_t level = LevelOver(r, s, from, to, &cursor[s]);
            if (!level)
                continue;
            uint32_t base = below > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(below);
            Band *last = open[s] ? &bands[open[s] - 1] : nullptr;
            if (last && last->to == from && last->level == level && last->below == base) {
                last->to = to;
            } else {
                bands[count] = Band{from, to, level, base, s};
                open[s] = ++count;
            }
            below += level;
        }
    }
    // Each series' bands together, in time order, under its data.
    for (uint32_t s = 0; s <= drawn; s++)
        bandStart[s] = 0;
    for (uint32_t i = 0; i < count; i++)
        bandStart[bands[i].series + 1]++;
    for (uint32_t s = 0; s < drawn; s++)
        bandStart[s + 1] += bandStart[s];
    static uint32_t fill[MAX_SERIES];
    for (uint32_t s = 0; s < drawn; s++)
        fill[s] = bandStart[s];
    for (uint32_t i = 0; i < count; i++)
        sortedBands[fill[bands[i].series]++] = bands[i];
    for (uint32_t s = 0; s < drawn; s++) {
        if (bandStart[s] == bandStart[s + 1])
            continue;
        fprintf(out, "<g class=\"series\" data-series=\"stack\" data-client=\"%lu\" data-steps=\"",
                static_cast<unsigned long>(s));
        for (uint32_t i = bandStart[s]; i < bandStart[s + 1]; i++)
            StepData(out, r, Level{sortedBands[i].from, sortedBands[i].to, sortedBands[i].level});
        fputs("\">\n", out);
        for (uint32_t i = bandStart[s]; i < bandStart[s + 1]; i++) {
            const Band &b = sortedBands[i];
            double x1 = X(f, b.from);
            double x2 = X(f, b.to);
            double y1 = Y(sc, static_cast<double>(b.below) + b.level);
            double y2 = Y(sc, b.below);
            fprintf(out,
                    "<rect class=\"stack\" data-client=\"%lu\" fill=\"%s\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" "
                    "height=\"%.1f\"/>\n",
                    static_cast<unsigned long>(s), colours[s], x1, y1, x2 - x1, y2 - y1);
        }
        fputs("</g>\n", out);
    }
    return cutShort;
}

void Spans(FILE *out, const Recording &r, const Frame &f, const Scale &sc, bool labelled)
{
    for (uint32_t i = 0; i < r.spanCount; i++) {
        const LineSpan &s = r.spans[i];
        double x1 = X(f, s.downTick);
        double x2 = s.ended ? X(f, s.upTick) : LEFT + PLOT_W;
        fprintf(out, "<rect class=\"line-down\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\"/>\n", x1, sc.top,
                x2 > x1 ? x2 - x1 : 0, sc.bottom - sc.top);
        if (labelled)
            fprintf(out, "<text class=\"note\" x=\"%.1f\" y=\"%.1f\">line down</text>\n", x1 + 4, sc.top + 12);
    }
}

struct Box {
    double x1;
    double y1;
    double x2;
    double y2;
};

// Where a marker of the panel lies, as Marks draws it.
Box MarkBox(const Mark &k, double x, const Scale &sc)
{
    switch (k.kind) {
    case MARK_CANCEL:
        return Box{x - 6, sc.top, x + 6, sc.bottom};
    case MARK_JOINED:
        return Box{x, sc.bottom - 11, x + 6, sc.bottom - 1};
    case MARK_ENDED:
        return Box{x - 3.5, sc.bottom - 9.5, x + 3.5, sc.bottom - 2.5};
    case MARK_SLOW:
        return Box{x - 4, sc.top + 2, x + 4, sc.top + 10};
    default:
        return Box{x, sc.top, x, sc.top};
    }
}

bool Overlaps(const Box &a, const Box &b)
{
    return a.x1 < b.x2 && b.x1 < a.x2 && a.y1 < b.y2 && b.y1 < a.y2;
}

// Where a note of width w about the moment x goes in the panel: on the line
// of the top, ending just before x, else starting just after it, else lower
// down, moved along past every marker that it would cover. Returns its left
// end and baseline.
void PlaceNote(const Recording &r, const Frame &f, uint32_t series, const Scale &sc, double x, double w,
               double *left, double *baseline)
{
    *left = x - 3 - w;
    *baseline = sc.top + 12;
    for (double y = sc.top + 12; y <= sc.bottom - 2; y += 14) {
        for (int side = 0; side < 2; side++) {
            double at = side == 0 ? x - 3 - w : x + 3;
            for (uint32_t tries = 0; tries <= r.markCount; tries++) {
                Box note = {at, y - 10, at + w, y + 2};
                if (note.x1 < LEFT || note.x2 > LEFT + PLOT_W)
                    break;
                const Box *hit = nullptr;
                Box box;
                for (uint32_t i = 0; i < r.markCount && !hit; i++) {
                    const Mark &k = r.marks[i];
                    if (k.series != series || k.kind == MARK_STOPPED || k.kind == MARK_VANISHED)
                        continue;
                    box = MarkBox(k, X(f, k.tick), sc);
                    if (Overlaps(note, box))
                        hit = &box;
                }
                if (!hit) {
                    *left = at;
                    *baseline = y;
                    return;
                }
                at = side == 0 ? hit->x1 - 2 - w : hit->x2 + 2;
            }
        }
    }
}

void Marks(FILE *out, const Recording &r, const Frame &f, uint32_t series, const Scale &sc)
{
    for (uint32_t i = 0; i < r.markCount; i++) {
        const Mark &k = r.marks[i];
        if (k.series != series)
            continue;
        double x = X(f, k.tick);
        switch (k.kind) {
        case MARK_CANCEL:
            fprintf(out,
                    "<path class=\"cancel\" data-client=\"%lu\" d=\"M%.1f %.1f L%.1f %.1f M%.1f %.1f l-6 -10 h12 z\"/>\n",
                    static_cast<unsigned long>(series), x, sc.bottom, x, sc.top + 10, x, sc.top + 10);
            break;
        case MARK_JOINED:
            fprintf(out, "<path class=\"joined\" data-client=\"%lu\" d=\"M%.1f %.1f l6 -5 v10 z\"/>\n",
                    static_cast<unsigned long>(series), x, sc.bottom - 6);
            break;
        case MARK_ENDED:
            fprintf(out, "<circle class=\"ended\" data-client=\"%lu\" cx=\"%.1f\" cy=\"%.1f\" r=\"3.5\"/>\n",
                    static_cast<unsigned long>(series), x, sc.bottom - 6);
            break;
        case MARK_SLOW:
            fprintf(out, "<circle class=\"slow\" data-client=\"%lu\" cx=\"%.1f\" cy=\"%.1f\" r=\"4\"/>\n",
                    static_cast<unsigned long>(series), x, sc.top + 6);
            break;
        case MARK_STOPPED:
        case MARK_VANISHED: {
            const char *name = MarkName(k.kind);
            double w = NOTE_CHAR * strlen(name);
            double left = 0;
            double baseline = 0;
            PlaceNote(r, f, series, sc, x, w, &left, &baseline);
            fprintf(out, "<text class=\"note label\" data-client=\"%lu\" x=\"%.1f\" y=\"%.1f\">%s</text>\n",
                    static_cast<unsigned long>(series), left, baseline, name);
            break;
        }
        }
    }
}

uint32_t CountMarks(const Recording &r, uint32_t series, MarkKind kind)
{
    uint32_t n = 0;
    for (uint32_t i = 0; i < r.markCount; i++) {
        if (r.marks[i].series == series && r.marks[i].kind == kind)
            n++;
    }
    return n;
}

constexpr double KEY_ROW = 16;

// The line panel's key: every client that the stack draws, in its colour,
// in as many rows as their names take; with out null, only counted. Returns
// the rows.
uint32_t KeyRows(FILE *out, const Recording &r, double top, uint32_t allRows, const char (*colours)[32])
{
    uint32_t drawn = SeriesDrawn(r);
    uint32_t rows = drawn ? 1 : 0;
    double x = LEFT;
    for (uint32_t s = 0; s < drawn; s++) {
        double w = 14 + 7 * strlen(r.names[s]) + 14;
        if (x > LEFT && x + w > LEFT + PLOT_W) {
            x = LEFT;
            rows++;
        }
        if (out) {
            double y = top - 8 - static_cast<double>(allRows - rows) * KEY_ROW;
            fprintf(out,
                    "<rect class=\"stack key\" data-client=\"%lu\" fill=\"%s\" x=\"%.1f\" y=\"%.1f\" width=\"10\" "
                    "height=\"10\"/>",
                    static_cast<unsigned long>(s), colours[s], x, y - 9);
            fprintf(out, "<text class=\"key\" x=\"%.1f\" y=\"%.1f\">", x + 14, y);
            Escaped(out, r.names[s]);
            fputs("</text>\n", out);
        }
        x += w;
    }
    return rows;
}

double KeyHeight(const Recording &r)
{
    return KeyRows(nullptr, r, 0, 0, nullptr) * KEY_ROW;
}

void Panel(FILE *out, const Recording &r, const Frame &f, uint32_t series, double top, uint32_t highest,
           const char (*colours)[32])
{
    Scale sc = {top, top + PANEL, RateAxisTop(highest)};
    bool line = series == NO_SERIES;
    double keyHeight = line ? KeyHeight(r) : 0;
    fputs("<g class=\"panel\"", out);
    if (!line)
        fprintf(out, " data-client=\"%lu\"", static_cast<unsigned long>(series));
    // The scales, for whoever reads the picture back.
    fprintf(out,
            " data-top=\"%.1f\" data-bottom=\"%.1f\" data-ymax=\"%g\" data-left=\"%.1f\" data-right=\"%.1f\" "
            "data-seconds=\"%.3f\">\n",
            sc.top, sc.bottom, sc.ymax, LEFT, LEFT + PLOT_W, f.seconds);
    fprintf(out, "<text class=\"title\" x=\"%.1f\" y=\"%.1f\">", LEFT, top - 8 - keyHeight);
    if (line) {
        fputs("line: who used it, against the capacity", out);
    } else {
        Escaped(out, r.names[series]);
        uint32_t cancels = CountMarks(r, series, MARK_CANCEL);
        fprintf(out, " (client %lu, %lu cancel order%s)", static_cast<unsigned long>(series) + 1,
                static_cast<unsigned long>(cancels), cancels == 1 ? "" : "s");
    }
    fputs("</text>\n", out);
    if (line)
        KeyRows(out, r, top, KeyRows(nullptr, r, 0, 0, nullptr), colours);
    fprintf(out, "<text class=\"note\" x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%s</text>\n", LEFT + PLOT_W,
            top - 8 - keyHeight,
            line ? "each step: from one of the clients' samples to the next"
                 : "each step: the average rate over the interval it spans");
    if (line && r.fullTick) {
        fprintf(out,
                "<text class=\"note full\" x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">samples from %.1f s on are in "
                "the CSV only: the picture keeps %lu</text>\n",
                LEFT + PLOT_W, top + 12, static_cast<double>(static_cast<DWORD>(r.fullTick - r.startTick)) / 1000.0,
                static_cast<unsigned long>(MAX_SAMPLES));
    }
    Spans(out, r, f, sc, line);
    if (!line) {
        OverBudget(out, r, f, series, sc);
        SlowBands(out, r, f, series, sc);
    }
    RateAxis(out, sc.top, sc.bottom, sc.ymax);
    if (line) {
        DWORD cutShort = Stack(out, r, f, sc, colours);
        if (cutShort) {
            fprintf(out,
                    "<text class=\"note full\" x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">the stack from %.1f s on is "
                    "in the line rows of the CSV only: the picture draws %lu boxes</text>\n",
                    LEFT + PLOT_W, top + 26, static_cast<double>(static_cast<DWORD>(cutShort - r.startTick)) / 1000.0,
                    static_cast<unsigned long>(MAX_BANDS));
        }
    }
    const char *colour = line ? "" : colours[series];
    Steps(out, r, f, series, true, line ? "capacity" : "budget", sc, colour);
    Steps(out, r, f, series, false, line ? "use" : "rate", sc, colour);
    if (!line)
        Marks(out, r, f, series, sc);
    TimeAxis(out, f, sc.bottom);
    fputs("</g>\n", out);
}

void Legend(FILE *out)
{
    struct Key {
        const char *cls;
        const char *shape;
        const char *label;
    };
    static const Key keys[] = {
        {"rate", "line", "rate (the client's colour)"}, {"budget", "line", "budget"}, {"over", "box", "over budget"},
        {"capacity", "line", "capacity"}, {"cancel", "mark", "cut ordered"}, {"joined", "join", "joined"},
        {"ended", "dot", "call ended"}, {"slow-band", "box", "slow: no answers"}, {"line-down", "box", "line down"},
    };
    double x = LEFT;
    double y = 44;
    fputs("<g class=\"legend\">\n", out);
    for (const Key &k : keys) {
        if (x + 25 + 7 * strlen(k.label) > LEFT + PLOT_W) {
            // A second row.
            x = LEFT;
            y += 16;
        }
        if (!strcmp(k.shape, "line"))
            fprintf(out, "<line class=\"%s\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>", k.cls, x, y - 4,
                    x + 20, y - 4);
        else if (!strcmp(k.shape, "mark"))
            fprintf(out, "<path class=\"cancel-key\" d=\"M%.1f %.1f l-6 -10 h12 z\"/>", x + 10, y);
        else if (!strcmp(k.shape, "join"))
            fprintf(out, "<path class=\"joined\" d=\"M%.1f %.1f l6 -5 v10 z\"/>", x + 6, y - 4);
        else if (!strcmp(k.shape, "dot"))
            fprintf(out, "<circle class=\"%s\" cx=\"%.1f\" cy=\"%.1f\" r=\"4\"/>", k.cls, x + 10, y - 4);
        else
            fprintf(out, "<rect class=\"%s key\" x=\"%.1f\" y=\"%.1f\" width=\"20\" height=\"10\"/>", k.cls, x, y - 9);
        fprintf(out, "<text x=\"%.1f\" y=\"%.1f\">%s</text>\n", x + 25, y, k.label);
        x += 25 + 7 * strlen(k.label) + 16;
    }
    fputs("</g>\n", out);
}

} // namespace

// Each drawn series' palette slot is its name's hash; a client whose slot an
// earlier client of the run (one that joined before it) holds takes the next
// free slot after it.
void SeriesColours(const Recording &r, char (*colours)[32])
{
    bool taken[PALETTE] = {};
    uint32_t drawn = SeriesDrawn(r);
    for (uint32_t s = 0; s < drawn; s++) {
        uint32_t slot = NameHash(r.names[s]) % PALETTE;
        while (taken[slot])
            slot = (slot + 1) % PALETTE;
        taken[slot] = true;
        PaletteColour(slot, colours[s], sizeof colours[s]);
    }
}

bool WriteTimeline(const Recording &r, FILE *out)
{
    DWORD last = r.startTick;
    auto later = [&](DWORD t) {
        if (After(t, last))
            last = t;
    };
    for (uint32_t i = 0; i < r.sampleCount; i++)
        later(r.samples[i].tick);
    for (uint32_t i = 0; i < r.markCount; i++)
        later(r.marks[i].tick);
    for (uint32_t i = 0; i < r.spanCount; i++)
        later(r.spans[i].ended ? r.spans[i].upTick : r.spans[i].downTick);
    Frame f = {r.startTick, last, 1};
    double seconds = static_cast<double>(static_cast<DWORD>(last - r.startTick)) / 1000.0;
    if (seconds > f.seconds)
        f.seconds = seconds;
    else
        f.end = r.startTick + 1000;
    static char colours[MAX_SERIES][32];
    SeriesColours(r, colours);

    uint32_t drawn = SeriesDrawn(r);
    uint32_t panels = 1 + drawn;
    double height = TOP + GAP + panels * (PANEL + GAP) + KeyHeight(r);
    fprintf(out,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\">\n",
            WIDTH, height, WIDTH, height);
    fputs("<style>\n"
          "text { font: 12px sans-serif; fill: #222; }\n"
          ".title { font-weight: bold; font-size: 13px; }\n"
          ".note { fill: #666; font-size: 11px; }\n"
          ".axis line { stroke: #444; }\n"
          ".axis line.grid { stroke: #ddd; }\n"
          "polyline, .legend line { fill: none; stroke-width: 2; }\n"
          ".rate { stroke: #1f5fbf; }\n"
          ".budget { stroke: #1f5fbf; stroke-dasharray: 6 4; stroke-width: 1.5; }\n"
          ".use { stroke: #222; stroke-width: 1.5; }\n"
          ".capacity { stroke: #555; stroke-dasharray: 6 4; stroke-width: 1.5; }\n"
          ".stack { fill-opacity: 0.75; }\n"
          ".over { fill: #e53935; fill-opacity: 0.15; }\n"
          ".cancel { stroke: #c62828; fill: #c62828; stroke-width: 1.5; }\n"
          ".cancel-key { fill: #c62828; }\n"
          ".joined { fill: #2a8f3a; }\n"
          ".ended { fill: #555; }\n"
          ".slow { fill: #ef8c00; }\n"
          ".slow-band { fill: #ef8c00; fill-opacity: 0.25; }\n"
          ".line-down { fill: #9e9e9e; fill-opacity: 0.3; }\n"
          "</style>\n"
          "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n",
          out);
    SYSTEMTIME start;
    FileTimeToSystemTime(&r.startTime, &start);
    fprintf(out,
            "<text class=\"title\" x=\"%.1f\" y=\"20\">kovMngr.EXE: who used the line, and each client's rate "
            "against its budget; seconds since %04u-%02u-%02u %02u:%02u:%02u UTC</text>\n",
            LEFT, start.wYear, start.wMonth, start.wDay, start.wHour, start.wMinute, start.wSecond);
    Legend(out);
    double top = TOP + GAP + KeyHeight(r);
    Panel(out, r, f, NO_SERIES, top, HighestLine(r), colours);
    uint32_t highest = HighestClient(r);
    for (uint32_t s = 0; s < drawn; s++) {
        top += PANEL + GAP;
        Panel(out, r, f, s, top, highest, colours);
    }
    fputs("</svg>\n", out);
    fflush(out);
    return !ferror(out);
}

bool WriteTimelineFile(const Recording &r, const char *path)
{
    char temp[MAX_PATH * 3 + 8]; // UTF-8: up to three bytes a letter
    _snprintf(temp, sizeof temp, "%s.tmp", path);
    temp[sizeof temp - 1] = 0;
    FILE *out = OpenPath(temp, "wb");
    if (!out) {
        NoteWriteFailure("timeline", path, errno);
        return false;
    }
    bool written = WriteTimeline(r, out);
    int error = errno;
    written = fclose(out) == 0 && written;
    if (!written) {
        NoteWriteFailure("timeline", path, errno ? errno : error);
        DeletePath(temp);
        return false;
    }
    if (MovePath(temp, path))
        return true;
    NoteWriteFailure("timeline", path, EACCES);
    DeletePath(temp);
    return false;
}
