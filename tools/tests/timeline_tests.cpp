// The record of a run in-process: the picture's SVG read back as XML, and
// the CSV's rows.
#include <windows.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "manager/record.h"
#include "manager_support.h"
#include "support/test_support.h"

namespace {

std::vector<std::pair<double, double>> PointsOf(const std::string &points) {
    std::vector<std::pair<double, double>> out;
    const char *p = points.c_str();
    double x, y;
    int used;
    while (sscanf(p, "%lf,%lf%n", &x, &y, &used) == 2) {
        out.push_back({x, y});
        p += used;
    }
    return out;
}

// The straight map a*v + b that takes values to coordinates, fitted on the
// first and the last pair; false when one map does not take every value to
// its coordinate (to the writer's one decimal).
bool Fit(const std::vector<double> &values, const std::vector<double> &coords, double *a, double *b) {
    if (values.size() != coords.size() || values.size() < 2 || values.front() == values.back()) return false;
    *a = (coords.back() - coords.front()) / (values.back() - values.front());
    *b = coords.front() - *a * values.front();
    for (size_t i = 0; i < values.size(); i++)
        if (fabs(*a * values[i] + *b - coords[i]) > 0.15) return false;
    return true;
}

double Attr(const XmlElement &e, const char *key) { return atof(e.Get(key).c_str()); }

std::vector<XmlElement> Picture(const Recording &r, const char *tag) {
    std::string path = ExeDir() + "\\" + tag + ".svg";
    std::vector<XmlElement> elements;
    if (!WriteTimelineFile(r, path.c_str())) return elements;
    std::string svg = ReadText(path);
    std::string why;
    EXPECT_TRUE(ParseXml(svg, &elements, &why)) << why;
    return elements;
}

// A client over budget until a cut, and one that freezes for 6 s: each
// rate a step over the interval it averages, the frozen stretch a gap with
// a slow band, both panels on one scale, a marker at each join, cut and end.
TEST(Timeline, DrawsStepsGapsOneScaleAndMarkers) {
    static Recording r;
    StartRecording(r, 10000, nullptr);
    ASSERT_EQ(AddSeries(r, "busy"), 0u);
    ASSERT_EQ(AddSeries(r, "frozen"), 1u);
    for (uint32_t s = 0; s < 2; s++) RecordMark(r, Mark{10000, s, MARK_JOINED}, Sample{});
    struct Row { DWORD tick; uint32_t series, rate, budget; };
    const Row rows[] = {
        {11000, 0, 3000, 4000}, {11010, 1, 1000, 2000}, {12000, 0, 5000, 4000}, {12010, 1, 1200, 2000},
        {13000, 0, 5200, 4000}, {14000, 0, 3500, 4000}, {18010, 1, 800, 2000},  {19010, 1, 900, 2000},
    };
    uint32_t latest[2] = {};
    for (const Row &row : rows) {
        if (row.tick == 12500) continue;
        RecordSample(r, Sample{row.tick, row.series, 1, 0, row.rate, row.budget, 8000});
        latest[row.series] = row.rate;
        RecordSample(r, Sample{row.tick, NO_SERIES, 0, 0, latest[0] + latest[1], 0, 8000});
    }
    RecordMark(r, Mark{12500, 1, MARK_SLOW}, Sample{});
    RecordMark(r, Mark{13100, 0, MARK_CANCEL}, Sample{});
    RecordMark(r, Mark{13200, 0, MARK_ENDED}, Sample{});
    RecordLine(r, false, 15000);
    RecordLine(r, true, 16000);
    FlushRecording(r, 20000, true);
    std::vector<XmlElement> elements = Picture(r, "timeline-steps");
    ASSERT_FALSE(elements.empty());

    // One scale for both clients' panels, high enough for every rate.
    std::vector<const XmlElement *> panels;
    for (const XmlElement &e : elements)
        if (e.Get("class") == "panel" && !e.Get("data-client").empty()) panels.push_back(&e);
    ASSERT_EQ(panels.size(), 2u);
    EXPECT_EQ(panels[0]->Get("data-ymax"), panels[1]->Get("data-ymax"));
    EXPECT_GE(Attr(*panels[0], "data-ymax"), 5200);

    // Steps: each sample a level stretch from the sample before (or the
    // join) to its own tick; the frozen client's 6 s sample is not drawn.
    double ax = 0, bx = 0;
    std::vector<double> allTicks, allXs;
    const struct { uint32_t series; std::vector<std::vector<uint32_t>> runs; } expected[] = {
        {0, {{0, 2, 4, 5}}},
        {1, {{1, 3}, {7}}},
    };
    for (const auto &want : expected) {
        const XmlElement &panel = *panels[want.series];
        double top = Attr(panel, "data-top"), bottom = Attr(panel, "data-bottom"), ymax = Attr(panel, "data-ymax");
        auto lines = Having(elements, "polyline", "rate", std::to_string(want.series));
        ASSERT_EQ(lines.size(), want.runs.size()) << "rate stretches of client " << want.series;
        for (size_t k = 0; k < lines.size(); k++) {
            auto points = PointsOf(lines[k]->Get("points"));
            ASSERT_EQ(points.size(), 2 * want.runs[k].size()) << "client " << want.series << ": " << lines[k]->Get("points");
            std::vector<double> ticks, xs;
            for (size_t i = 0; i < want.runs[k].size(); i++) {
                const Row &row = rows[want.runs[k][i]];
                DWORD from = 10000;
                for (uint32_t j = 0; j < want.runs[k][i]; j++)
                    if (rows[j].series == row.series) from = rows[j].tick;
                ticks.push_back(from), ticks.push_back(row.tick);
                xs.push_back(points[2 * i].first), xs.push_back(points[2 * i + 1].first);
                for (int end = 0; end < 2; end++)
                    EXPECT_NEAR(points[2 * i + end].second, bottom - row.rate / ymax * (bottom - top), 0.15)
                        << "client " << want.series << " at " << row.tick << ": not its rate on the shared scale";
            }
            allTicks.insert(allTicks.end(), ticks.begin(), ticks.end());
            allXs.insert(allXs.end(), xs.begin(), xs.end());
        }
    }
    // One map from time to x for every step of both clients.
    std::vector<size_t> order(allTicks.size());
    for (size_t i = 0; i < order.size(); i++) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return allTicks[a] < allTicks[b]; });
    std::vector<double> ticks, xs;
    for (size_t i : order) ticks.push_back(allTicks[i]), xs.push_back(allXs[i]);
    ASSERT_TRUE(Fit(ticks, xs, &ax, &bx)) << "x does not follow the samples' spans";
    ASSERT_GT(ax, 0);
    auto x = [&](DWORD tick) { return ax * tick + bx; };

    // Over budget: busy's two samples above 4000, nothing for frozen.
    auto over = Having(elements, "rect", "over", "0");
    ASSERT_EQ(over.size(), 2u);
    EXPECT_NEAR(Attr(*over[0], "x"), x(11000), 0.15);
    EXPECT_NEAR(Attr(*over[1], "x") + Attr(*over[1], "width"), x(13000), 0.15);
    EXPECT_TRUE(Having(elements, "rect", "over", "1").empty());
    auto band = Having(elements, "rect", "slow-band", "1");
    ASSERT_EQ(band.size(), 1u);
    EXPECT_NEAR(Attr(*band[0], "x"), x(12500), 0.15);
    EXPECT_NEAR(Attr(*band[0], "x") + Attr(*band[0], "width"), x(18010), 0.15) << "the band ends at the next answer";

    auto cuts = Having(elements, "path", "cancel", "");
    ASSERT_EQ(cuts.size(), 1u);
    EXPECT_EQ(cuts[0]->Get("data-client"), "0");
    double cx = 0, cy = 0;
    ASSERT_EQ(sscanf(cuts[0]->Get("d").c_str(), "M%lf %lf", &cx, &cy), 2);
    EXPECT_NEAR(cx, x(13100), 0.15);
    for (const char *client : {"0", "1"}) {
        auto joined = Having(elements, "path", "joined", client);
        ASSERT_EQ(joined.size(), 1u) << client;
        ASSERT_EQ(sscanf(joined[0]->Get("d").c_str(), "M%lf", &cx), 1);
        EXPECT_NEAR(cx, x(10000), 0.15);
    }
    auto ended = Having(elements, "circle", "ended", "0");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_NEAR(Attr(*ended[0], "cx"), x(13200), 0.15);
    EXPECT_EQ(Having(elements, "rect", "line-down", "").size(), 3u) << "one line-down span in each of the three panels";

    // Who used the line: just before 12010, both clients stacked at the
    // levels their own panels draw there.
    double stacked = 0;
    uint32_t parts = 0;
    for (const XmlElement *e : Having(elements, "rect", "stack", ""))
        if (!e->Get("data-client").empty() && Attr(*e, "x") < x(12005) && Attr(*e, "x") + Attr(*e, "width") > x(12005))
            stacked += Attr(*e, "height"), parts++;
    const XmlElement *linePanel = nullptr;
    for (const XmlElement &e : elements)
        if (e.Get("class") == "panel" && e.Get("data-client").empty()) linePanel = &e;
    ASSERT_TRUE(linePanel);
    double span = Attr(*linePanel, "data-bottom") - Attr(*linePanel, "data-top");
    EXPECT_EQ(parts, 2u);
    EXPECT_NEAR(stacked, (5200 + 1200) / Attr(*linePanel, "data-ymax") * span, 0.3);
}

// A sample whose interval the line was down for part of: its bytes came
// while the line was up, so its step covers only that part, at the rate
// those bytes make there. The stretch from the last sample to the stop is
// drawn from the stop's total, and a client's lines take its colour in the
// stack.
TEST(Timeline, StepsLeaveOutTheLineDownAndReachTheStop) {
    static Recording r;
    StartRecording(r, 10000, nullptr);
    ASSERT_EQ(AddSeries(r, "busy"), 0u);
    RecordMark(r, Mark{10000, 0, MARK_JOINED}, Sample{});
    RecordSample(r, Sample{13000, 0, 1, 9000, 3000, 2000, 8000});
    RecordRound(r, 13000, true, 3000, 8000);
    RecordLine(r, false, 14000);
    RecordLine(r, true, 15000);
    RecordSample(r, Sample{16000, 0, 1, 15000, 2000, 2000, 8000}); // 6000 B in the 2 s the line was up
    RecordRound(r, 16000, true, 2000, 8000);
    RecordMark(r, Mark{17000, 0, MARK_STOPPED}, Sample{17000, 0, 0, 16500, 2000, 2000, 8000});
    FlushRecording(r, 17000, true);
    std::vector<XmlElement> elements = Picture(r, "timeline-down");
    ASSERT_FALSE(elements.empty());
    const XmlElement *panel = nullptr;
    for (const XmlElement &e : elements)
        if (e.Get("class") == "panel" && e.Get("data-client") == "0") panel = &e;
    ASSERT_TRUE(panel);
    double top = Attr(*panel, "data-top"), bottom = Attr(*panel, "data-bottom"), ymax = Attr(*panel, "data-ymax");
    auto x = [](double tick) { return 78 + (tick - 10000) / 7000 * (960 - 78 - 24); };
    auto y = [&](double rate) { return bottom - rate / ymax * (bottom - top); };
    // (from, to, rate) of every level drawn, in order.
    const double want[][3] = {{10000, 13000, 3000}, {13000, 14000, 3000}, {15000, 16000, 3000}, {16000, 17000, 1500}};
    std::vector<std::pair<double, double>> points;
    auto lines = Having(elements, "polyline", "rate", "0");
    ASSERT_EQ(lines.size(), 2u) << "one break, where the line was down";
    for (const XmlElement *line : lines)
        for (auto p : PointsOf(line->Get("points"))) points.push_back(p);
    ASSERT_EQ(points.size(), 2 * (sizeof want / sizeof want[0]));
    for (size_t i = 0; i < points.size(); i++) {
        const double *w = want[i / 2];
        EXPECT_NEAR(points[i].first, x(w[i % 2]), 0.15) << "point " << i;
        EXPECT_NEAR(points[i].second, y(w[2]), 0.15) << "point " << i << ": not " << w[2] << " B/s";
    }
    // Over budget on each side of the outage, never across it.
    for (const XmlElement *e : Having(elements, "rect", "over", "0"))
        EXPECT_FALSE(Attr(*e, "x") < x(15000) - 0.15 && Attr(*e, "x") + Attr(*e, "width") > x(14000) + 0.15)
            << "over budget drawn across the line's outage at x " << Attr(*e, "x");
    auto stack = Having(elements, "rect", "stack", "0");
    ASSERT_FALSE(stack.empty());
    for (const XmlElement *e : stack)
        EXPECT_FALSE(Attr(*e, "x") < x(15000) - 0.15 && Attr(*e, "x") + Attr(*e, "width") > x(14000) + 0.15)
            << "a share of the line drawn while it was down";
    EXPECT_NEAR(Attr(*stack.back(), "x") + Attr(*stack.back(), "width"), x(17000), 0.15) << "the stack stops short";
    EXPECT_NE(lines[0]->Get("style").find(stack[0]->Get("fill")), std::string::npos)
        << lines[0]->Get("style") << " is not the stack's " << stack[0]->Get("fill");
}

// Twenty clients: the line panel's key names each one that the stack
// draws, in the colour that its own panel draws its rate in, no two alike;
// the shading marks only what the budget rule counts as over; a picture
// past its sample cap says so.
TEST(Timeline, KeysEveryClientInItsOwnColourAndShadesWhatIsOver) {
    static Recording r;
    StartRecording(r, 10000, nullptr);
    const uint32_t clients = 20;
    for (uint32_t s = 0; s < clients; s++) {
        char name[32];
        _snprintf(name, sizeof name, "updater-service-%02u", (unsigned)s + 1);
        AddSeries(r, name);
        RecordMark(r, Mark{10000, s, MARK_JOINED}, Sample{});
    }
    // Client 0 at 101% of its budget, client 1 at 110%; the rest under.
    for (DWORD t = 11000; t <= 15000; t += 1000) {
        for (uint32_t s = 0; s < clients; s++)
            RecordSample(r, Sample{t, s, 1, 0, s == 0 ? 1010u : s == 1 ? 1100u : 500u, 1000, 40000});
        RecordSample(r, Sample{t + 500, NO_SERIES, 0, 0, 1010 + 1100 + 500 * (clients - 2), 0, 40000});
    }
    std::vector<XmlElement> e = Picture(r, "keys-test");
    ASSERT_FALSE(e.empty());
    std::vector<std::string> key(clients), stack(clients), rate(clients);
    std::vector<uint32_t> over(clients);
    for (const XmlElement &x : e) {
        std::string cls = x.Get("class"), id = x.Get("data-client");
        if (id.empty()) continue;
        uint32_t s = (uint32_t)atoi(id.c_str());
        ASSERT_LT(s, clients) << id;
        if (cls == "stack key") key[s] = x.Get("fill");
        else if (cls == "stack") stack[s] = x.Get("fill");
        else if (cls == "rate") rate[s] = x.Get("style");
        else if (cls == "over") over[s]++;
    }
    for (uint32_t s = 0; s < clients; s++) {
        EXPECT_NE(key[s], "") << "client " << s << " is not in the line panel's key";
        EXPECT_EQ(key[s], stack[s]) << "client " << s << ": the key's colour is not the stack's";
        EXPECT_EQ(rate[s], "stroke:" + stack[s]) << "client " << s << ": its panel is not in its stack colour";
        for (uint32_t k = 0; k < s; k++) EXPECT_NE(stack[k], stack[s]) << "clients " << k << " and " << s << " alike";
    }
    EXPECT_EQ(over[0], 0u) << "101% of the budget, within the tolerance, shaded over";
    EXPECT_EQ(over[1], 5u) << "110% of the budget not shaded on each sample";
    std::string svg = ReadText(ExeDir() + "\\keys-test.svg");
    for (uint32_t s = 0; s < clients; s++) {
        char name[32];
        _snprintf(name, sizeof name, "updater-service-%02u", (unsigned)s + 1);
        EXPECT_EQ(Count(svg, std::string(">") + name + "</text>"), 1u) << name << " is not in the key";
        EXPECT_EQ(Count(svg, std::string(">") + name + " (client"), 1u) << name << " has no panel";
    }
    EXPECT_EQ(svg.find("CSV only"), std::string::npos);
    while (r.sampleCount < MAX_SAMPLES) RecordSample(r, Sample{16000 + r.sampleCount, 2, 1, 0, 500, 1000, 40000});
    RecordSample(r, Sample{40000, 2, 1, 0, 500, 1000, 40000});
    Picture(r, "keys-test");
    EXPECT_NE(ReadText(ExeDir() + "\\keys-test.svg").find("CSV only"), std::string::npos)
        << "a picture past its cap does not say so";
}

std::vector<std::vector<std::string>> CsvRows(const std::string &text) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    bool quoted = false;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') field += '"', i++;
            else if (c == '"') quoted = false;
            else field += c;
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            row.push_back(field), field.clear();
        } else if (c == '\n') {
            row.push_back(field), field.clear();
            rows.push_back(row), row.clear();
        } else if (c != '\r') {
            field += c;
        }
    }
    return rows;
}

// Each client by an id of its own, whatever its name and however many came
// before; the line's rows apart from any client's, one per round; fields
// that a spreadsheet would run as formulas kept as text.
TEST(Timeline, CsvNamesEachClientByIdAndTheLineApart) {
    static Recording r;
    std::string path = ExeDir() + "\\samples-test.csv";
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_TRUE(f);
    StartRecording(r, 50000, f, nullptr, 9000);
    const char *names[] = {"appA", "(line)", "appA", "=1+2", "-x", "@y", "+z"};
    for (const char *name : names) AddSeries(r, name);
    while (r.seriesCount < 130) AddSeries(r, "many");
    uint32_t last = AddSeries(r, "last");
    const struct { DWORD tick; uint32_t series; uint32_t rate; } samples[] = {
        {51000, 0, 100}, {51100, 1, 200}, {51200, 2, 300},   {51500, NO_SERIES, 600}, {52500, last, 50},
        {52600, 3, 1},   {52700, 4, 1},   {52800, 5, 1},     {52900, 6, 1},           {53000, NO_SERIES, 654},
    };
    for (const auto &s : samples) RecordSample(r, Sample{s.tick, s.series, 0, 0, s.rate, 0, 9000});
    RecordLine(r, false, 53500);
    FlushRecording(r, 60000, true);
    fclose(f);

    auto rows = CsvRows(ReadText(path));
    ASSERT_GE(rows.size(), 2u);
    const std::vector<std::string> header = {"time", "seconds", "row", "client_id", "client", "operations",
                                             "total_bytes", "rate_Bps", "budget_Bps", "capacity_Bps", "event"};
    EXPECT_EQ(rows[0], header);
    std::vector<std::vector<std::string>> lines, clients;
    for (size_t i = 1; i < rows.size(); i++) {
        ASSERT_EQ(rows[i].size(), header.size()) << "row " << i;
        const std::string &t = rows[i][0];
        EXPECT_TRUE(t.size() == 24 && t[4] == '-' && t[7] == '-' && t[10] == 'T' && t[13] == ':' && t[19] == '.' &&
                    t[23] == 'Z')
            << "not an ISO 8601 time: " << t;
        EXPECT_EQ(rows[i][9], "9000") << "capacity missing in row " << i;
        (rows[i][2] == "line" ? lines : clients).push_back(rows[i]);
    }
    // One line row per round, each written at its time, then the line going down.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0][7], "600");
    EXPECT_EQ(lines[0][1], "1.500") << "seconds since the start of the recording";
    for (size_t i = 2; i < rows.size(); i++)
        EXPECT_LE(atof(rows[i - 1][1].c_str()), atof(rows[i][1].c_str())) << "rows out of time order at " << i;
    EXPECT_EQ(lines[1][7], "654");
    EXPECT_EQ(lines[2][10], "line-down");
    for (const auto &l : lines) EXPECT_EQ(l[3] + l[4], "") << "a line row names no client";

    const struct { const char *id; const char *name; } want[] = {
        {"1", "appA"}, {"2", "(line)"}, {"3", "appA"}, {"131", "last"}, {"4", "'=1+2"}, {"5", "'-x"}, {"6", "'@y"}, {"7", "'+z"},
    };
    ASSERT_EQ(clients.size(), sizeof want / sizeof want[0]);
    for (size_t i = 0; i < clients.size(); i++) {
        EXPECT_EQ(clients[i][2], "client");
        EXPECT_EQ(clients[i][3], want[i].id) << want[i].name;
        EXPECT_EQ(clients[i][4], want[i].name);
    }
}

} // namespace
