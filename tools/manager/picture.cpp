// The picture of a run as SVG: a panel for the line (who used it, stacked,
// against the capacity) and one per client on one shared scale (its rate
// as steps against its budget, over-budget and slow stretches shaded,
// markers where it joined, a download ended and a cut was ordered), the
// spans while the line was down shaded across all of them. A few hundred
// lines of text, no library.
#include "record.h"

#include <errno.h>
#include <string.h>

namespace {

constexpr double WIDTH = 960;
constexpr double LEFT = 78;   // room for the rate labels
constexpr double RIGHT = 24;
constexpr double TOP = 40;    // title and legend
constexpr double PANEL = 150; // plot height of one panel
constexpr double GAP = 58;    // panel title above, time labels below
constexpr double PLOT_W = WIDTH - LEFT - RIGHT;

struct Frame {
    DWORD t0;
    double seconds; // the time axis spans [0, seconds]
};

void Escaped(FILE *out, const char *text) {
    for (const char *p = text; *p; p++) {
        switch (*p) {
        case '&': fputs("&amp;", out); break;
        case '<': fputs("&lt;", out); break;
        case '>': fputs("&gt;", out); break;
        case '"': fputs("&quot;", out); break;
        case '\'': fputs("&apos;", out); break;
        default: fputc(*p, out);
        }
    }
}

// A colour of its own for each client, the same in the stack and in its
// panel: hues a golden angle apart stay apart for any number of clients,
// and three lightnesses in turn part neighbours further.
void Colour(uint32_t series, char *out, size_t size) {
    static const int light[] = {42, 58, 32};
    _snprintf(out, size, "hsl(%d,70%%,%d%%)", (int)((series * 137.508) + 210) % 360, light[series % 3]);
    out[size - 1] = 0;
}

uint32_t KeyRowsOf(const Recording &r);
double KeyHeight(const Recording &r);

double X(const Frame &f, DWORD tick) { return LEFT + (double)(DWORD)(tick - f.t0) / 1000.0 / f.seconds * PLOT_W; }

// A round step (1, 2, 2.5 or 5 times a power of ten) that cuts span into at
// most `most` parts.
double NiceStep(double span, int most) {
    static const double steps[] = {1, 2, 2.5, 5};
    for (double scale = 0.1;; scale *= 10)
        for (double s : steps)
            if (span / (s * scale) <= most) return s * scale;
}

void TimeAxis(FILE *out, const Frame &f, double bottom) {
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
double RateAxisTop(uint32_t highest) {
    double step = NiceStep(highest > 0 ? highest * 1.1 : 100, 4);
    double ymax = step;
    while (ymax < highest * 1.05) ymax += step;
    return ymax;
}

// The rate axis of one panel, up to ymax.
void RateAxis(FILE *out, double top, double bottom, double ymax) {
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
    double top, bottom, ymax;
};

double Y(const Scale &s, double v) { return s.bottom - v / s.ymax * (s.bottom - s.top); }

// A sample that spans a stretch without answers (a slow or frozen client)
// carries no rate worth drawing: its average hides the stall.
bool IsGap(const Recording &r, const Sample &s) {
    if (s.series >= MAX_SERIES && s.series != NO_SERIES) return false;
    DWORD shortest = s.series == NO_SERIES ? r.lineShortest : r.shortest[s.series];
    return shortest && (DWORD)(s.tick - s.fromTick) > GAP_FACTOR * shortest;
}

// The parts of [from, to] while the line was up, in order; at most
// MAX_PIECES, the last one running to the end if more would be needed.
constexpr uint32_t MAX_PIECES = 8;
struct Piece {
    DWORD from, to;
};

uint32_t UpPieces(const Recording &r, DWORD from, DWORD to, Piece *pieces) {
    uint32_t n = 0;
    DWORD at = from;
    for (uint32_t i = 0; i < r.spanCount && n < MAX_PIECES - 1; i++) {
        DWORD down = r.spans[i].downTick, up = r.spans[i].ended ? r.spans[i].upTick : to;
        if ((int32_t)(up - at) <= 0 || (int32_t)(down - to) >= 0) continue;
        if ((int32_t)(down - at) > 0) pieces[n++] = Piece{at, down};
        at = up;
    }
    if ((int32_t)(to - at) > 0) pieces[n++] = Piece{at, to};
    return n;
}

// A sample's rate over the part of its interval when the line was up: no
// byte came while it was down, so the average over the whole interval
// would claim a rate where there was none.
uint32_t UpRate(const Recording &r, const Sample &s) {
    Piece pieces[MAX_PIECES];
    uint32_t n = UpPieces(r, s.fromTick, s.tick, pieces);
    uint64_t up = 0;
    for (uint32_t i = 0; i < n; i++) up += (DWORD)(pieces[i].to - pieces[i].from);
    DWORD span = s.tick - s.fromTick;
    if (!up || up >= span) return s.rate;
    return (uint32_t)((uint64_t)s.rate * span / up);
}

// A client's last stretch, from its last sample to its stop, whose total
// the stop carries: the rate over it as a sample would give it.
bool LastStretch(const Recording &r, uint32_t series, Sample *last) {
    const Sample *prev = nullptr;
    for (uint32_t i = 0; i < r.sampleCount; i++)
        if (r.samples[i].series == series) prev = &r.samples[i];
    if (!prev || series == NO_SERIES) return false;
    for (uint32_t i = 0; i < r.markCount; i++) {
        const Mark &k = r.marks[i];
        if (k.series != series || k.kind != MARK_STOPPED || (int32_t)(k.tick - prev->tick) <= 0) continue;
        DWORD span = k.tick - prev->tick;
        *last = *prev;
        last->fromTick = prev->tick;
        last->tick = k.tick;
        last->total = k.total;
        last->rate = k.total > prev->total && span ? (uint32_t)((uint64_t)(k.total - prev->total) * 1000 / span) : 0;
        return true;
    }
    return false;
}

// Each sample as a step over the interval it averages: its rate, or its
// budget (the capacity for the line), one polyline per stretch without a gap
// or a span of the line down; a client's last stretch up to its stop too.
void Steps(FILE *out, const Recording &r, const Frame &f, uint32_t series, bool budget, const char *cls,
           const Scale &sc) {
    bool open = false;
    auto close = [&] {
        if (open) fputs("\"/>\n", out);
        open = false;
    };
    auto step = [&](const Sample &s) {
        uint32_t v = series == NO_SERIES && budget ? s.capacity : budget ? s.budget : UpRate(r, s);
        Piece pieces[MAX_PIECES];
        uint32_t n = budget ? 1 : UpPieces(r, s.fromTick, s.tick, pieces);
        if (budget) pieces[0] = Piece{s.fromTick, s.tick};
        if (!n) close();
        for (uint32_t p = 0; p < n; p++) {
            if (p > 0 || (open && !budget && pieces[0].from != s.fromTick)) close();
            if (!open) {
                fprintf(out, "<polyline class=\"%s\"", cls);
                // A client's lines in its colour in the line's stack.
                if (series != NO_SERIES) {
                    char colour[32];
                    Colour(series, colour, sizeof colour);
                    fprintf(out, " data-client=\"%lu\" style=\"stroke:%s\"", (unsigned long)series, colour);
                }
                fputs(" points=\"", out);
            }
            fprintf(out, "%s%.1f,%.1f %.1f,%.1f", open ? " " : "", X(f, pieces[p].from), Y(sc, v),
                    X(f, pieces[p].to), Y(sc, v));
            open = true;
        }
        if (!budget && n && pieces[n - 1].to != s.tick) close();
    };
    for (uint32_t i = 0; i < r.sampleCount; i++) {
        const Sample &s = r.samples[i];
        if (s.series != series) continue;
        if (IsGap(r, s)) {
            close();
            continue;
        }
        step(s);
    }
    Sample last;
    if (LastStretch(r, series, &last)) step(last);
    close();
}

// The stretches where a client's rate was over, as the budget rule counts
// it (above its budget and the tolerance), the line up.
void OverBudget(FILE *out, const Recording &r, const Frame &f, uint32_t series, const Scale &sc) {
    for (uint32_t i = 0; i < r.sampleCount; i++) {
        const Sample &s = r.samples[i];
        uint64_t limit = s.budget + (uint64_t)s.budget * r.tolerancePercent / 100u;
        if (s.series != series || IsGap(r, s) || s.rate <= limit) continue;
        Piece pieces[MAX_PIECES];
        uint32_t n = UpPieces(r, s.fromTick, s.tick, pieces);
        for (uint32_t p = 0; p < n; p++) {
            double x1 = X(f, pieces[p].from), x2 = X(f, pieces[p].to);
            fprintf(out,
                    "<rect class=\"over\" data-client=\"%lu\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" "
                    "height=\"%.1f\"/>\n",
                    (unsigned long)series, x1, sc.top, x2 - x1, sc.bottom - sc.top);
        }
    }
}

// From each slow mark to the client's next sample (or the end): the
// stretch it was skipped.
void SlowBands(FILE *out, const Recording &r, const Frame &f, uint32_t series, const Scale &sc) {
    for (uint32_t i = 0; i < r.markCount; i++) {
        const Mark &k = r.marks[i];
        if (k.series != series || k.kind != MARK_SLOW) continue;
        double x2 = LEFT + PLOT_W;
        for (uint32_t j = 0; j < r.sampleCount; j++) {
            const Sample &s = r.samples[j];
            if (s.series == series && (int32_t)(s.tick - k.tick) > 0) { x2 = X(f, s.tick); break; }
        }
        double x1 = X(f, k.tick);
        fprintf(out,
                "<rect class=\"slow-band\" data-client=\"%lu\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" "
                "height=\"%.1f\"/>\n",
                (unsigned long)series, x1, sc.top, x2 > x1 ? x2 - x1 : 0, sc.bottom - sc.top);
    }
}

uint32_t SeriesDrawn(const Recording &r) { return r.seriesCount < MAX_SERIES ? r.seriesCount : MAX_SERIES; }

uint32_t HighestLine(const Recording &r) {
    uint32_t h = 0;
    for (uint32_t i = 0; i < r.sampleCount; i++) {
        const Sample &s = r.samples[i];
        if (s.series != NO_SERIES) continue;
        if (UpRate(r, s) > h) h = UpRate(r, s);
        if (s.capacity > h) h = s.capacity;
    }
    return h;
}

// One scale for every client's panel, so that their rates compare at a glance.
uint32_t HighestClient(const Recording &r) {
    uint32_t h = 0;
    for (uint32_t i = 0; i < r.sampleCount; i++) {
        const Sample &s = r.samples[i];
        if (s.series == NO_SERIES || IsGap(r, s)) continue;
        if (UpRate(r, s) > h) h = UpRate(r, s);
        if (s.budget > h) h = s.budget;
    }
    for (uint32_t series = 0; series < SeriesDrawn(r); series++) {
        Sample last;
        if (LastStretch(r, series, &last) && last.rate > h) h = last.rate;
    }
    return h;
}

// One client's share of the line, from..to, on top of the shares below it,
// over the stretches the line was up.
void StackPieces(FILE *out, const Recording &r, const Frame &f, const Scale &sc, uint32_t s, DWORD from, DWORD to,
                 double below, uint32_t rate, const char *colour) {
    Piece pieces[MAX_PIECES];
    uint32_t n = UpPieces(r, from, to, pieces);
    for (uint32_t p = 0; p < n; p++) {
        double x1 = X(f, pieces[p].from), x2 = X(f, pieces[p].to);
        double y1 = Y(sc, below + rate), y2 = Y(sc, below);
        fprintf(out,
                "<rect class=\"stack\" data-client=\"%lu\" fill=\"%s\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" "
                "height=\"%.1f\"/>\n",
                (unsigned long)s, colour, x1, y1, x2 - x1, y2 - y1);
    }
}

// Who used the line: at each round, each client's latest rate stacked.
void Stack(FILE *out, const Recording &r, const Frame &f, const Scale &sc) {
    uint32_t drawn = SeriesDrawn(r);
    static uint32_t at[MAX_SERIES];   // each series' latest sample index + 1, 0: none yet
    static DWORD left[MAX_SERIES];
    static bool hasLeft[MAX_SERIES];
    for (uint32_t s = 0; s < drawn; s++) at[s] = 0, hasLeft[s] = false;
    for (uint32_t i = 0; i < r.markCount; i++) {
        const Mark &k = r.marks[i];
        if (k.series < drawn && (k.kind == MARK_STOPPED || k.kind == MARK_VANISHED))
            left[k.series] = k.tick, hasLeft[k.series] = true;
    }
    static uint32_t scan[MAX_SERIES];
    static char colour[MAX_SERIES][32];
    for (uint32_t s = 0; s < drawn; s++) scan[s] = 0, Colour(s, colour[s], sizeof colour[s]);
    for (uint32_t i = 0; i < r.sampleCount; i++) {
        const Sample &line = r.samples[i];
        if (line.series != NO_SERIES) continue;
        double sum = 0;
        for (uint32_t s = 0; s < drawn; s++) {
            for (; scan[s] < r.sampleCount; scan[s]++) {
                const Sample &c = r.samples[scan[s]];
                if (c.series != s) continue;
                if ((int32_t)(c.tick - line.tick) > 0) break;
                at[s] = scan[s] + 1;
            }
            if (!at[s] || (hasLeft[s] && (int32_t)(line.tick - left[s]) >= 0)) continue;
            const Sample &c = r.samples[at[s] - 1];
            // Each client's latest rate, as the round's use sums them.
            if (IsGap(r, line) || IsGap(r, c) || !c.rate) continue;
            uint32_t rate = UpRate(r, c);
            StackPieces(out, r, f, sc, s, line.fromTick, line.tick, sum, rate, colour[s]);
            sum += rate;
        }
    }
    // Each client's last stretch up to its stop, above the last round.
    DWORD lastRound = 0;
    bool haveRound = false;
    for (uint32_t i = 0; i < r.sampleCount; i++)
        if (r.samples[i].series == NO_SERIES) lastRound = r.samples[i].tick, haveRound = true;
    double sum = 0;
    for (uint32_t s = 0; haveRound && s < drawn; s++) {
        Sample last;
        if (!LastStretch(r, s, &last) || !last.rate || (int32_t)(last.tick - lastRound) <= 0) continue;
        DWORD from = (int32_t)(last.fromTick - lastRound) > 0 ? last.fromTick : lastRound;
        StackPieces(out, r, f, sc, s, from, last.tick, sum, UpRate(r, last), colour[s]);
        sum += UpRate(r, last);
    }
}

void Spans(FILE *out, const Recording &r, const Frame &f, const Scale &sc, bool labelled) {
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

void Marks(FILE *out, const Recording &r, const Frame &f, uint32_t series, const Scale &sc) {
    for (uint32_t i = 0; i < r.markCount; i++) {
        const Mark &k = r.marks[i];
        if (k.series != series) continue;
        double x = X(f, k.tick);
        switch (k.kind) {
        case MARK_CANCEL:
            fprintf(out,
                    "<path class=\"cancel\" data-client=\"%lu\" d=\"M%.1f %.1f L%.1f %.1f M%.1f %.1f l-6 -10 h12 z\"/>\n",
                    (unsigned long)series, x, sc.bottom, x, sc.top + 10, x, sc.top + 10);
            break;
        case MARK_JOINED:
            fprintf(out, "<path class=\"joined\" data-client=\"%lu\" d=\"M%.1f %.1f l6 -5 v10 z\"/>\n",
                    (unsigned long)series, x, sc.bottom - 6);
            break;
        case MARK_ENDED:
            fprintf(out, "<circle class=\"ended\" data-client=\"%lu\" cx=\"%.1f\" cy=\"%.1f\" r=\"3.5\"/>\n",
                    (unsigned long)series, x, sc.bottom - 6);
            break;
        case MARK_SLOW:
            fprintf(out, "<circle class=\"slow\" data-client=\"%lu\" cx=\"%.1f\" cy=\"%.1f\" r=\"4\"/>\n",
                    (unsigned long)series, x, sc.top + 6);
            break;
        case MARK_STOPPED:
        case MARK_VANISHED:
            fprintf(out, "<text class=\"note\" x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%s</text>\n", x - 3,
                    sc.top + 12, MarkName(k.kind));
            break;
        }
    }
}

uint32_t CountMarks(const Recording &r, uint32_t series, MarkKind kind) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < r.markCount; i++)
        if (r.marks[i].series == series && r.marks[i].kind == kind) n++;
    return n;
}

constexpr double KEY_ROW = 16;

// The line panel's key: every client that the stack draws, in its colour,
// in as many rows as their names take. Returns the rows.
uint32_t KeyRows(FILE *out, const Recording &r, double top) {
    uint32_t drawn = SeriesDrawn(r), rows = drawn ? 1 : 0;
    double x = LEFT;
    for (uint32_t s = 0; s < drawn; s++) {
        double w = 14 + 7 * strlen(r.names[s]) + 14;
        if (x > LEFT && x + w > LEFT + PLOT_W) x = LEFT, rows++;
        if (out) {
            char colour[32];
            Colour(s, colour, sizeof colour);
            double y = top - 8 - (double)(KeyRowsOf(r) - rows) * KEY_ROW;
            fprintf(out,
                    "<rect class=\"stack key\" data-client=\"%lu\" fill=\"%s\" x=\"%.1f\" y=\"%.1f\" width=\"10\" "
                    "height=\"10\"/>",
                    (unsigned long)s, colour, x, y - 9);
            fprintf(out, "<text class=\"key\" x=\"%.1f\" y=\"%.1f\">", x + 14, y);
            Escaped(out, r.names[s]);
            fputs("</text>\n", out);
        }
        x += w;
    }
    return rows;
}

uint32_t KeyRowsOf(const Recording &r) { return KeyRows(nullptr, r, 0); }
double KeyHeight(const Recording &r) { return KeyRowsOf(r) * KEY_ROW; }
void Key(FILE *out, const Recording &r, double top) { KeyRows(out, r, top); }

void Panel(FILE *out, const Recording &r, const Frame &f, uint32_t series, double top, uint32_t highest) {
    Scale sc = {top, top + PANEL, 1};
    bool line = series == NO_SERIES;
    fputs("<g class=\"panel\"", out);
    if (!line) fprintf(out, " data-client=\"%lu\"", (unsigned long)series);
    // The scale, for whoever reads the picture back.
    sc.ymax = RateAxisTop(highest);
    fprintf(out, " data-top=\"%.1f\" data-bottom=\"%.1f\" data-ymax=\"%g\">\n", sc.top, sc.bottom, sc.ymax);
    fprintf(out, "<text class=\"title\" x=\"%.1f\" y=\"%.1f\">", LEFT, top - 8 - (line ? KeyHeight(r) : 0));
    if (line) {
        fputs("line: who used it, against the capacity", out);
    } else {
        Escaped(out, r.names[series]);
        uint32_t cancels = CountMarks(r, series, MARK_CANCEL);
        fprintf(out, " (client %lu, %lu cancel order%s)", (unsigned long)series + 1, (unsigned long)cancels,
                cancels == 1 ? "" : "s");
    }
    fputs("</text>\n", out);
    if (line) Key(out, r, top);
    fprintf(out,
            "<text class=\"note\" x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%s</text>\n", LEFT + PLOT_W,
            top - 8 - (line ? KeyHeight(r) : 0),
            line ? "each step: one sampling round" : "each step: the average rate over the interval it spans");
    if (line && r.fullTick)
        fprintf(out,
                "<text class=\"note full\" x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">samples from %.1f s on are in "
                "the CSV only: the picture keeps %lu</text>\n",
                LEFT + PLOT_W, top + 12, (double)(DWORD)(r.fullTick - r.startTick) / 1000.0,
                (unsigned long)MAX_SAMPLES);
    Spans(out, r, f, sc, line);
    if (!line) {
        OverBudget(out, r, f, series, sc);
        SlowBands(out, r, f, series, sc);
    }
    RateAxis(out, sc.top, sc.bottom, sc.ymax);
    if (line) Stack(out, r, f, sc);
    Steps(out, r, f, series, true, line ? "capacity" : "budget", sc);
    Steps(out, r, f, series, false, line ? "use" : "rate", sc);
    if (!line) Marks(out, r, f, series, sc);
    TimeAxis(out, f, sc.bottom);
    fputs("</g>\n", out);
}

void Legend(FILE *out) {
    struct Key { const char *cls; const char *shape; const char *label; };
    static const Key keys[] = {
        {"rate", "line", "rate (the client's colour)"}, {"budget", "line", "budget"}, {"over", "box", "over budget"},
        {"capacity", "line", "capacity"}, {"cancel", "mark", "cut ordered"}, {"joined", "join", "joined"},
        {"ended", "dot", "call ended"}, {"slow-band", "box", "slow: no answers"}, {"line-down", "box", "line down"},
    };
    double x = LEFT;
    double y = 44;
    fputs("<g class=\"legend\">\n", out);
    for (const Key &k : keys) {
        if (x + 25 + 7 * strlen(k.label) > LEFT + PLOT_W) x = LEFT, y += 16; // a second row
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

bool WriteTimeline(const Recording &r, FILE *out) {
    Frame f = {r.startTick, 1};
    DWORD last = r.startTick;
    auto later = [&](DWORD t) {
        if ((int32_t)(t - last) > 0) last = t;
    };
    for (uint32_t i = 0; i < r.sampleCount; i++) later(r.samples[i].tick);
    for (uint32_t i = 0; i < r.markCount; i++) later(r.marks[i].tick);
    for (uint32_t i = 0; i < r.spanCount; i++) later(r.spans[i].ended ? r.spans[i].upTick : r.spans[i].downTick);
    double seconds = (double)(DWORD)(last - r.startTick) / 1000.0;
    if (seconds > f.seconds) f.seconds = seconds;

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
    Panel(out, r, f, NO_SERIES, top, HighestLine(r));
    uint32_t highest = HighestClient(r);
    for (uint32_t s = 0; s < drawn; s++) {
        top += PANEL + GAP;
        Panel(out, r, f, s, top, highest);
    }
    fputs("</svg>\n", out);
    fflush(out);
    return !ferror(out);
}

bool WriteTimelineFile(const Recording &r, const char *path) {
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
    if (MovePath(temp, path)) return true;
    NoteWriteFailure("timeline", path, EACCES);
    DeletePath(temp);
    return false;
}
