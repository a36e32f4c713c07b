// The picture of a run as SVG: a panel for the line (the clients' summed
// rates against the capacity) and one per client (its rate against its
// budget, with a marker at each cancel order), the spans while the line was
// down shaded across all of them. A few hundred lines of text, no library.
#include "record.h"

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

// The rate axis of one panel; returns its top value.
double RateAxis(FILE *out, double top, double bottom, uint32_t highest) {
    double step = NiceStep(highest > 0 ? highest * 1.1 : 100, 4);
    double ymax = step;
    while (ymax < highest * 1.05) ymax += step;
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
    return ymax;
}

// One polyline through a series' samples: their rate, or their budget
// (the capacity for the line's panel).
void Series(FILE *out, const Recording &r, const Frame &f, uint32_t series, bool budget, const char *cls,
            double top, double bottom, double ymax) {
    fprintf(out, "<polyline class=\"%s\"", cls);
    if (series != NO_SERIES) fprintf(out, " data-client=\"%lu\"", (unsigned long)series);
    fputs(" points=\"", out);
    bool first = true;
    for (uint32_t i = 0; i < r.sampleCount; i++) {
        const Sample &s = r.samples[i];
        if (s.series != series) continue;
        uint32_t v = series == NO_SERIES && budget ? s.capacity : budget ? s.budget : s.rate;
        fprintf(out, "%s%.1f,%.1f", first ? "" : " ", X(f, s.tick), bottom - v / ymax * (bottom - top));
        first = false;
    }
    fputs("\"/>\n", out);
}

uint32_t Highest(const Recording &r, uint32_t series) {
    uint32_t h = 0;
    for (uint32_t i = 0; i < r.sampleCount; i++) {
        const Sample &s = r.samples[i];
        if (s.series != series) continue;
        uint32_t b = series == NO_SERIES ? s.capacity : s.budget;
        if (s.rate > h) h = s.rate;
        if (b > h) h = b;
    }
    return h;
}

void Spans(FILE *out, const Recording &r, const Frame &f, double top, double bottom, bool labelled) {
    for (uint32_t i = 0; i < r.spanCount; i++) {
        const LineSpan &s = r.spans[i];
        double x1 = X(f, s.downTick);
        double x2 = s.ended ? X(f, s.upTick) : LEFT + PLOT_W;
        fprintf(out, "<rect class=\"line-down\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\"/>\n", x1, top,
                x2 > x1 ? x2 - x1 : 0, bottom - top);
        if (labelled)
            fprintf(out, "<text class=\"note\" x=\"%.1f\" y=\"%.1f\">line down</text>\n", x1 + 4, top + 12);
    }
}

void Marks(FILE *out, const Recording &r, const Frame &f, uint32_t series, double top, double bottom) {
    for (uint32_t i = 0; i < r.markCount; i++) {
        const Mark &k = r.marks[i];
        if (k.series != series) continue;
        double x = X(f, k.tick);
        if (k.kind == MARK_CANCEL)
            fprintf(out,
                    "<path class=\"cancel\" data-client=\"%lu\" d=\"M%.1f %.1f L%.1f %.1f M%.1f %.1f l-6 -10 h12 z\"/>\n",
                    (unsigned long)series, x, bottom, x, top + 10, x, top + 10);
        else if (k.kind == MARK_SLOW)
            fprintf(out, "<circle class=\"slow\" data-client=\"%lu\" cx=\"%.1f\" cy=\"%.1f\" r=\"4\"/>\n",
                    (unsigned long)series, x, top + 6);
        else if (k.kind == MARK_STOPPED || k.kind == MARK_VANISHED)
            fprintf(out, "<text class=\"note\" x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%s</text>\n", x - 3,
                    top + 12, MarkName(k.kind));
    }
}

uint32_t CountMarks(const Recording &r, uint32_t series, MarkKind kind) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < r.markCount; i++)
        if (r.marks[i].series == series && r.marks[i].kind == kind) n++;
    return n;
}

void Panel(FILE *out, const Recording &r, const Frame &f, uint32_t series, double top) {
    double bottom = top + PANEL;
    fputs("<g class=\"panel\">\n", out);
    fprintf(out, "<text class=\"title\" x=\"%.1f\" y=\"%.1f\">", LEFT, top - 8);
    if (series == NO_SERIES) {
        fputs("line: the clients' summed rates against the capacity", out);
    } else {
        Escaped(out, r.names[series]);
        uint32_t cancels = CountMarks(r, series, MARK_CANCEL);
        fprintf(out, " (%lu cancel order%s)", (unsigned long)cancels, cancels == 1 ? "" : "s");
    }
    fputs("</text>\n", out);
    if (series != NO_SERIES)
        fprintf(out,
                "<text class=\"note\" x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">each point: the average rate "
                "since the sample before</text>\n",
                LEFT + PLOT_W, top - 8);
    Spans(out, r, f, top, bottom, series == NO_SERIES);
    double ymax = RateAxis(out, top, bottom, Highest(r, series));
    bool line = series == NO_SERIES;
    Series(out, r, f, series, true, line ? "capacity" : "budget", top, bottom, ymax);
    Series(out, r, f, series, false, line ? "use" : "rate", top, bottom, ymax);
    if (!line) Marks(out, r, f, series, top, bottom);
    TimeAxis(out, f, bottom);
    fputs("</g>\n", out);
}

void Legend(FILE *out) {
    struct Key { const char *cls; const char *shape; const char *label; };
    static const Key keys[] = {
        {"rate", "line", "rate"}, {"budget", "line", "budget"}, {"use", "line", "line use"},
        {"capacity", "line", "capacity"}, {"cancel", "mark", "cancel order"}, {"slow", "dot", "slow client"},
        {"line-down", "box", "line down"},
    };
    double x = LEFT;
    double y = 44;
    fputs("<g class=\"legend\">\n", out);
    for (const Key &k : keys) {
        if (!strcmp(k.shape, "line"))
            fprintf(out, "<line class=\"%s\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>", k.cls, x, y - 4,
                    x + 24, y - 4);
        else if (!strcmp(k.shape, "mark"))
            fprintf(out, "<path class=\"cancel-key\" d=\"M%.1f %.1f l-6 -10 h12 z\"/>", x + 12, y);
        else if (!strcmp(k.shape, "dot"))
            fprintf(out, "<circle class=\"%s\" cx=\"%.1f\" cy=\"%.1f\" r=\"4\"/>", k.cls, x + 12, y - 4);
        else
            fprintf(out, "<rect class=\"%s key\" x=\"%.1f\" y=\"%.1f\" width=\"24\" height=\"10\"/>", k.cls, x, y - 9);
        fprintf(out, "<text x=\"%.1f\" y=\"%.1f\">%s</text>\n", x + 30, y, k.label);
        x += 30 + 8 * strlen(k.label) + 20;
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

    uint32_t panels = 1 + r.seriesCount;
    double height = TOP + GAP + panels * (PANEL + GAP);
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
          ".use { stroke: #2a8f3a; }\n"
          ".capacity { stroke: #555; stroke-dasharray: 6 4; stroke-width: 1.5; }\n"
          ".cancel { stroke: #c62828; fill: #c62828; stroke-width: 1.5; }\n"
          ".cancel-key { fill: #c62828; }\n"
          ".slow { fill: #ef8c00; }\n"
          ".line-down { fill: #9e9e9e; fill-opacity: 0.3; }\n"
          "</style>\n"
          "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n",
          out);
    fprintf(out,
            "<text class=\"title\" x=\"%.1f\" y=\"20\">kovMngr.EXE: each client's rate against its budget, "
            "from %02u:%02u:%02u</text>\n",
            LEFT, r.startTime.wHour, r.startTime.wMinute, r.startTime.wSecond);
    Legend(out);
    double top = TOP + GAP;
    Panel(out, r, f, NO_SERIES, top);
    for (uint32_t s = 0; s < r.seriesCount; s++) {
        top += PANEL + GAP;
        Panel(out, r, f, s, top);
    }
    fputs("</svg>\n", out);
    fflush(out);
    return !ferror(out);
}
