// picture_fixture.exe DIR: a small run made up sample by sample, as the
// manager records it, written as fixture.csv, fixture.jsonl and
// fixture.svg for picture_check.py. It holds what the picture has got wrong
// before: clients that sample out of phase and at intervals of their own (a
// stack drawn a round behind shows), a cut just before a client's stop at
// the panel's right edge (a note over the marker shows), two names of one
// colour slot (a colour by join order, or none for the second, shows), a
// line down across samples, a frozen client's gap and a capacity that
// changes.
#include <stdio.h>
#include <string>

#include "manager/record.h"

namespace {

Recording r;

struct Event {
    DWORD tick;
    uint32_t series; // NO_SERIES: a round of the line
    int kind;        // -1 a sample, else a MarkKind; for the line: 0 round, 1 down, 2 up
    uint32_t total;
    uint32_t rate;
};

constexpr uint32_t A = 0;
constexpr uint32_t B = 1;
constexpr uint32_t C = 2;
constexpr int SAMPLE = -1;

// The clients' budgets at 8000 B/s: appA 50%, appB 25%, mirror-82 10%.
uint32_t BudgetOf(uint32_t series, uint32_t capacity)
{
    static const uint32_t percent[] = {50, 25, 10};
    return capacity * percent[series] / 100;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: picture_fixture DIR\n");
        return 2;
    }
    std::string dir = argv[1];
    FILE *csv = fopen((dir + "/fixture.csv").c_str(), "w");
    FILE *json = fopen((dir + "/fixture.jsonl").c_str(), "w");
    if (!csv || !json) {
        fprintf(stderr, "picture_fixture: can not write in %s\n", dir.c_str());
        return 1;
    }
    StartRecording(r, 100000, csv, json, 8000);
    AddSeries(r, "appA");
    AddSeries(r, "appB");
    AddSeries(r, "mirror-82");
    // In time order. appA samples every 3 s from its join at 0.4 s, appB
    // every 2 s from 0.9 s, mirror-82 every 1 s from 1.2 s until it freezes
    // at 5.2 s and answers again at 12.2 s; the line is down from 7 s to
    // 9.5 s; appA is cut at 14.5 s and stops at 14.8 s, the last thing.
    const Event events[] = {
        {100400, A, MARK_JOINED, 0, 0},
        {100900, B, MARK_JOINED, 0, 0},
        {101000, NO_SERIES, 0, 0, 0},
        {101200, C, MARK_JOINED, 0, 0},
        {102000, NO_SERIES, 0, 0, 0},
        {102200, C, SAMPLE, 700, 700},
        {102900, B, SAMPLE, 5000, 2500},
        {103000, NO_SERIES, 0, 0, 0},
        {103200, C, SAMPLE, 1400, 700},
        {103400, A, SAMPLE, 12000, 4000},
        {103500, A, MARK_ENDED, 12000, 4000},
        {104000, NO_SERIES, 0, 0, 0},
        {104200, C, SAMPLE, 2300, 900},
        {104900, B, SAMPLE, 10000, 2500},
        {105000, NO_SERIES, 0, 0, 0},
        {105100, B, MARK_CANCEL, 10000, 2500},
        {105200, C, SAMPLE, 3200, 900},
        {105200, C, MARK_SLOW, 3200, 900},
        {106000, NO_SERIES, 0, 0, 0},
        {106400, A, SAMPLE, 27000, 5000},
        {106900, B, SAMPLE, 13000, 1500},
        {107000, NO_SERIES, 1, 0, 0},
        {107000, NO_SERIES, 0, 0, 0},
        {108000, NO_SERIES, 0, 0, 0},
        {108900, B, SAMPLE, 13000, 0},
        {109000, NO_SERIES, 0, 0, 0},
        {109400, A, SAMPLE, 30000, 1000},
        {109500, NO_SERIES, 2, 0, 0},
        {110000, NO_SERIES, 0, 0, 0},
        {110900, B, SAMPLE, 15100, 1050},
        {111000, NO_SERIES, 0, 0, 0},
        {112000, NO_SERIES, 0, 0, 0},
        {112200, C, SAMPLE, 5200, 285},
        {112400, A, SAMPLE, 42000, 4000},
        {112900, B, SAMPLE, 18300, 1600},
        {113000, NO_SERIES, 0, 0, 0},
        {113200, C, SAMPLE, 6000, 800},
        {114000, NO_SERIES, 0, 0, 0},
        {114200, C, SAMPLE, 6800, 800},
        {114200, C, MARK_STOPPED, 6800, 800},
        {114500, A, MARK_CANCEL, 48000, 4000},
        {114800, A, MARK_STOPPED, 49000, 4000},
    };
    uint32_t capacity = 8000;
    uint32_t latest[3] = {};
    for (const Event &e : events) {
        // The capacity learned higher from 10 s on.
        if (e.tick >= 110000)
            capacity = 9000;
        if (e.series == NO_SERIES) {
            if (e.kind == 1 || e.kind == 2) {
                RecordLine(r, e.kind == 2, e.tick);
            } else {
                RecordRound(r, e.tick, true, latest[0] + latest[1] + latest[2], capacity);
            }
            continue;
        }
        Sample s = {e.tick, e.series, 1, e.total, e.rate, BudgetOf(e.series, capacity), capacity};
        if (e.kind == SAMPLE) {
            latest[e.series] = e.rate;
            RecordSample(r, s);
        } else {
            RecordMark(r, Mark{e.tick, e.series, static_cast<MarkKind>(e.kind)}, s);
        }
    }
    FlushRecording(r, 114800, true);
    fclose(csv);
    fclose(json);
    if (!WriteTimelineFile(r, (dir + "/fixture.svg").c_str())) {
        fprintf(stderr, "picture_fixture: can not write the picture in %s\n", dir.c_str());
        return 1;
    }
    return 0;
}
