// The manager's client table in-process: the budget rule on exact timings,
// the learned capacity, starts, names and reports that no other process can
// deliver as a case needs them, summed events and what fits a column.
#include <windows.h>

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelupdm_protocol.h"
#include "manager_support.h"
#include "support/test_support.h"

namespace {

Client *RowOf(Manager &m, HWND w)
{
    for (Client &c : m.clients)
        if (c.used && c.window == w && c.state == CLIENT_ACTIVE)
            return &c;
    return nullptr;
}

uint32_t RowsUsed(const Manager &m)
{
    uint32_t n = 0;
    for (const Client &c : m.clients)
        n += c.used;
    return n;
}

// A report answering a query that went out to w's row just before.
void DeliverReport(Manager &m, HWND w, uint32_t total, DWORD now)
{
    if (Client *c = RowOf(m, w))
        c->asked = true;
    DeliverWord(m, w, MSG_BYTES_REPORT, total, now);
}

// A client on window w with ops running, queried each second, answers each
// query with a total that grows by rates[i] (plus jumps[i], if given); the
// samples (1-based) after which a cancel fell due.
std::vector<uint32_t> RunSamples(Manager &m, HWND w, int32_t threshold, uint32_t ops,
                                 const std::vector<uint32_t> &rates, const std::vector<uint32_t> &jumps = {})
{
    DWORD now = 100000;
    DeliverStart(m, w, w, threshold, now, "t", 1);
    for (uint32_t id = 1; id <= ops; id++)
        DeliverWord(m, w, MSG_OP_BEGIN, id, now);
    std::vector<uint32_t> cancels;
    Request out[MAX_REQUESTS];
    auto serve = [&](uint32_t sample) {
        uint32_t n = ServiceClients(m, now, out, MAX_REQUESTS);
        for (uint32_t k = 0; k < n; k++) {
            if (out[k].code == MSG_CANCEL_NEWEST)
                cancels.push_back(sample);
            OnRequestSent(m, out[k].window, out[k].code, true, 1, now); // delivered
        }
    };
    // Round k: what sample k-1 made due, with the next query; then the
    // client's answer, sample k (sample 0 is the base).
    uint32_t total = 0;
    for (size_t k = 0; k <= rates.size(); k++, now += 1000) {
        if (k > 0) {
            total += rates[k - 1] + (k - 1 < jumps.size() ? jumps[k - 1] : 0);
            serve(static_cast<uint32_t>(k) - 1);
        } else {
            serve(0);
        }
        DeliverWord(m, w, MSG_BYTES_REPORT, total, now);
    }
    serve(static_cast<uint32_t>(rates.size()));
    return cancels;
}

struct TableCase {
    const char *what;
    uint32_t overSamples;
    uint32_t opsRunning;
    std::vector<uint32_t> rates;       // bytes per second over each one-second sample
    std::vector<uint32_t> cancelAfter; // 1-based samples after which MSG_CANCEL_NEWEST is due
    uint32_t tolerance = DEFAULT_TOLERANCE_PERCENT;
};

const TableCase budgetCases[] = {
    {"over budget twice in a row", 2, 1, {4800, 4800}, {2}},
    {"one burst alone", 2, 1, {4800, 3000, 4800}, {}},
    {"exactly at budget", 2, 1, {4000, 4000, 4000}, {}},
    {"staying over: one order per two samples", 2, 1, {4800, 4800, 4800, 4800, 4800}, {2, 4}},
    {"over budget with nothing running", 2, 0, {9000, 9000, 9000}, {}},
    {"--over-samples 1: every sample over orders", 1, 1, {4800, 3000, 4800}, {1, 3}},
    {"--over-samples 3", 3, 1, {4800, 4800, 3000, 4800, 4800, 4800}, {6}},
    {"within the 5% tolerance", 2, 1, {4200, 4200, 4200}, {}},
    {"past the tolerance", 2, 1, {4201, 4201}, {2}},
    {"--tolerance 0", 2, 1, {4001, 4001}, {2}, 0},
    {"--tolerance 100", 2, 1, {8000, 8000, 8001, 8001}, {4}, 100},
};

TEST(ManagerTable, CancelsNewestOnlyWhenTheRateStaysOverBudget)
{
    HWND w = MakeWindow(CLIENT_CLASS_NAME); // a window that exists, so the table keeps the client
    ASSERT_TRUE(w);
    static Manager m; // large; one at a time
    for (const TableCase &tc : budgetCases) {
        m = Manager();
        m.capacity.given = 8000; // threshold 50: budget 4000 B/s
        m.options.overSamples = tc.overSamples;
        m.options.tolerancePercent = tc.tolerance;
        EXPECT_EQ(RunSamples(m, w, 50, tc.opsRunning, tc.rates), tc.cancelAfter) << tc.what;
        EXPECT_EQ(m.malformed + m.unknownCodes, 0u) << tc.what;
    }
    DestroyWindow(w);
}

// Without --capacity: the larger of the line's speed and the peak of the
// clients' summed rates.
struct LearnCase {
    const char *what;
    uint32_t given;    // --capacity, 0 for none
    int32_t lineSpeed; // bit/s from kovRate.dll; -1: no kovRate.dll
    int32_t threshold;
    std::vector<uint32_t> rates;
    std::vector<uint32_t> cancelAfter;
    uint32_t capacity; // at the end
};

const LearnCase learnCases[] = {
    {"alone at 100% faster than the line says", 0, 57600, 100, {20000, 20000, 20000, 20000}, {}, 20000},
    {"no kovRate.dll: the peak alone", 0, -1, 100, {20000, 20000, 20000}, {}, 20000},
    {"line down from the start", 0, 0, 100, {20000, 20000, 20000}, {}, 20000},
    {"half of a line that is faster than the client", 0, 57600, 50, {3000, 3000, 3000}, {}, 7200},
    {"half of a line, over it", 0, 57600, 50, {5000, 5000, 5000}, {2}, 7200},
    {"a given capacity is not learned past", 8000, 57600, 100, {20000, 20000, 20000, 20000}, {2, 4}, 8000},
};

TEST(ManagerTable, LearnsTheCapacityWhenNoneIsGiven)
{
    HWND w = MakeWindow(CLIENT_CLASS_NAME);
    ASSERT_TRUE(w);
    static Manager m;
    for (const LearnCase &lc : learnCases) {
        m = Manager();
        m.capacity.given = lc.given;
        if (lc.lineSpeed >= 0)
            OnLineSpeed(m, lc.lineSpeed, 100000);
        EXPECT_EQ(RunSamples(m, w, lc.threshold, 1, lc.rates), lc.cancelAfter) << lc.what;
        EXPECT_EQ(CapacityOf(m), lc.capacity) << lc.what;
    }
    // While the line is down the last speed stands: a capacity of 0 would cut everything.
    m = Manager();
    OnLineSpeed(m, 57600, 1000);
    OnLineSpeed(m, 0, 2000);
    EXPECT_EQ(CapacityOf(m), 7200u);
    DestroyWindow(w);
}

TEST(ManagerTable, TakesAStartOnlyFromTheClientWindowItNames)
{
    HWND a = MakeWindow(CLIENT_CLASS_NAME), b = MakeWindow(CLIENT_CLASS_NAME), other = MakeWindow("notAClient");
    ASSERT_TRUE(a && b && other);
    static Manager m;
    struct Case {
        const char *what;
        HWND sender;
        HWND named;
    };
    const Case refused[] = {
        {"another client window than the sender's", a, b},
        {"a window of another class", other, other},
        {"no window", a, nullptr},
        {"a window that does not exist", reinterpret_cast<HWND>(0x1234), reinterpret_cast<HWND>(0x1234)},
    };
    for (const Case &rc : refused) {
        m = Manager();
        DeliverStart(m, rc.sender, rc.named, 30, 1000);
        EXPECT_EQ(m.clientsSeen, 0u) << rc.what;
        EXPECT_GE(m.refused, 1u) << rc.what;
        EXPECT_EQ(RowsUsed(m), 0u) << rc.what;
        Request out[MAX_REQUESTS];
        EXPECT_EQ(ServiceClients(m, 1000, out, MAX_REQUESTS), 0u) << rc.what << ": a request would go out";
    }
    // A live client's window named by another client: still one row for it.
    m = Manager();
    DeliverStart(m, a, a, 30, 1000);
    DeliverStart(m, b, a, 30, 1000);
    uint32_t rowsForA = 0;
    for (const Client &c : m.clients)
        rowsForA += c.used && c.window == a;
    EXPECT_EQ(rowsForA, 1u);
    EXPECT_EQ(m.clientsSeen, 1u);
    DestroyWindow(a);
    DestroyWindow(b);
    DestroyWindow(other);
}

bool LastEventHas(const Manager &m, const char *text)
{
    return m.eventCount && strstr(m.events[(m.eventCount - 1) % MAX_EVENTS], text);
}

TEST(ManagerTable, NamesWaitApartAndNeverKeepAClientOut)
{
    std::vector<HWND> strays;
    for (uint32_t i = 0; i < MAX_CLIENTS; i++)
        strays.push_back(MakeWindow(CLIENT_CLASS_NAME));
    HWND plain = MakeWindow("notAClient"), real = MakeWindow(CLIENT_CLASS_NAME), late = MakeWindow(CLIENT_CLASS_NAME);
    ASSERT_TRUE(real && late && plain && strays.back());
    static Manager m;
    m = Manager();
    m.options.clientsPerProcess = MAX_CLIENTS; // every window here is of this process
    DWORD now = 1000;
    // Names from a client window of every row's worth, a plain window and
    // made-up handles: none takes a row, none counts as a client.
    for (HWND s : strays)
        Deliver(m, s, MSG_CLIENT_NAME, "stray", 6, now);
    Deliver(m, plain, MSG_CLIENT_NAME, "plain", 6, now);
    // Made-up handles that are no window now: on a busy prefix a guessed
    // value can be a real window (another test's), which is no stranger.
    uint32_t madeUp = 0;
    for (uintptr_t h = 0x00D00000u; madeUp < 100; h += 2) {
        if (IsWindow(reinterpret_cast<HWND>(h)))
            continue;
        Deliver(m, reinterpret_cast<HWND>(h), MSG_CLIENT_NAME, "x", 2, now);
        madeUp++;
    }
    EXPECT_EQ(RowsUsed(m), 0u);
    EXPECT_EQ(ActiveClients(m), 0u) << "a name holds off the idle exit and --expect";
    EXPECT_EQ(m.pendingCount, MAX_PENDING_NAMES);
    EXPECT_EQ(m.unstarted, MAX_CLIENTS - MAX_PENDING_NAMES) << "names pushed out, oldest first";
    EXPECT_EQ(m.refused, 101u) << "names from windows that are not client windows";

    DeliverStart(m, real, real, 30, now, "real");
    ASSERT_TRUE(RowOf(m, real)) << "a real client was kept out by names";
    EXPECT_STREQ(RowOf(m, real)->name, "real");
    EXPECT_EQ(m.clientsSeen, 1u);
    // A start whose name was pushed out still starts, unnamed.
    StartRecord start = {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(late)), 0, 30, 3};
    Deliver(m, late, MSG_CLIENT_NAME, "late", 5, now);
    for (uint32_t i = 0; i < MAX_PENDING_NAMES; i++)
        Deliver(m, strays[i], MSG_CLIENT_NAME, "again", 6, now);
    Deliver(m, late, MSG_START, &start, sizeof start, now);
    ASSERT_TRUE(RowOf(m, late));
    EXPECT_STREQ(RowOf(m, late)->name, "(unnamed)");

    // A name sent again buys no time: each expires NAME_WAIT_MS after its
    // first, and leaves nothing but the count.
    Request out[MAX_REQUESTS];
    uint32_t before = m.unstarted;
    for (HWND s : strays)
        Deliver(m, s, MSG_CLIENT_NAME, "stray", 6, now + NAME_WAIT_MS - 100);
    ServiceClients(m, now + NAME_WAIT_MS - 100, out, MAX_REQUESTS);
    ServiceClients(m, now + NAME_WAIT_MS + 1, out, MAX_REQUESTS);
    EXPECT_EQ(m.pendingCount, MAX_PENDING_NAMES) << "the names sent again at the end";
    EXPECT_GT(m.unstarted, before);
    ServiceClients(m, now + 2 * NAME_WAIT_MS, out, MAX_REQUESTS);
    EXPECT_EQ(m.pendingCount, 0u);
    EXPECT_EQ(RowsUsed(m), 2u) << "only the two clients have rows";
    for (HWND s : strays)
        DestroyWindow(s);
    DestroyWindow(real);
    DestroyWindow(late);
    DestroyWindow(plain);
}

TEST(ManagerTable, SaysWhenTheTableIsFull)
{
    std::vector<HWND> clients;
    for (uint32_t i = 0; i <= MAX_CLIENTS; i++)
        clients.push_back(MakeWindow(CLIENT_CLASS_NAME));
    ASSERT_TRUE(clients.back());
    static Manager m;
    m = Manager();
    m.options.clientsPerProcess = MAX_CLIENTS + 1; // the table fills before the process's share
    for (HWND c : clients)
        DeliverStart(m, c, c, 30, 1000);
    EXPECT_EQ(m.clientsSeen, MAX_CLIENTS);
    EXPECT_EQ(m.refused, 1u);
    EXPECT_TRUE(LastEventHas(m, "table full")) << "no event says why the client was refused";
    // One leaves; its row takes the next.
    DeliverWord(m, clients[0], MSG_STOP, 0, 2000);
    DeliverStart(m, clients.back(), clients.back(), 30, 2000);
    EXPECT_TRUE(RowOf(m, clients.back()));
    for (HWND c : clients)
        DestroyWindow(c);
}

// What a sender that is not the client can do in its name: reports that
// answer no query, and rates that no line carries, change nothing.
TEST(ManagerTable, TakesReportsOnlyAsAnswersAndOnlyWhatALineCarries)
{
    HWND w = MakeWindow(CLIENT_CLASS_NAME);
    ASSERT_TRUE(w);
    static Manager m;
    // Learned capacity from a 57600 bit/s line: 7200 B/s, threshold 50: 3600.
    // One absurd report among rates over budget: it is malformed, and the
    // cuts go on as before it.
    m = Manager();
    OnLineSpeed(m, 57600, 100000);
    std::vector<uint32_t> over(7, 6000);
    EXPECT_EQ(RunSamples(m, w, 50, 1, over, {0, 0, 2000000000u}), (std::vector<uint32_t>{2, 5, 7}));
    EXPECT_EQ(CapacityOf(m), 7200u) << "the absurd report reached the peak";
    EXPECT_EQ(m.malformed, 1u);
    EXPECT_EQ(PlausibleRate(m), ANY_LINE_BYTES);

    // Reports that answer no query: a flood of rising totals orders nothing.
    m = Manager();
    m.capacity.given = 5000;
    DWORD now = 100000;
    DeliverStart(m, w, w, 100, now, "victim", 1);
    DeliverWord(m, w, MSG_OP_BEGIN, 1, now);
    Request out[MAX_REQUESTS];
    uint32_t cancels = 0, total = 0;
    for (uint32_t i = 0; i < 20; i++, now += 500) {
        for (uint32_t k = ServiceClients(m, now, out, MAX_REQUESTS); k-- > 0;) {
            cancels += out[k].code == MSG_CANCEL_NEWEST;
            OnRequestSent(m, out[k].window, out[k].code, true, 1, now);
        }
        if (i % 2 == 0)
            DeliverWord(m, w, MSG_BYTES_REPORT, total += 333, now); // the client's answer
        for (uint32_t j = 0; j < 5; j++)
            DeliverWord(m, w, MSG_BYTES_REPORT, total + 9000 * (j + 1), now + 10 * j);
    }
    EXPECT_EQ(cancels, 0u) << "reports that answered no query got the client cut";
    EXPECT_LE(RowOf(m, w)->rate, 333u);
    EXPECT_EQ(m.unmatched, 100u);
    DestroyWindow(w);
}

TEST(ManagerTable, AClientThatVanishedHasNothingRunning)
{
    HWND w = MakeWindow(CLIENT_CLASS_NAME);
    ASSERT_TRUE(w);
    static Manager m;
    m = Manager();
    DeliverStart(m, w, w, 30, 1000);
    for (uint32_t id = 1; id <= 3; id++)
        DeliverWord(m, w, MSG_OP_BEGIN, id, 1000);
    DestroyWindow(w);
    Request out[MAX_REQUESTS];
    EXPECT_EQ(ServiceClients(m, 2000, out, MAX_REQUESTS), 0u);
    const Client *c = nullptr;
    for (const Client &row : m.clients)
        if (row.used && row.window == w)
            c = &row;
    ASSERT_TRUE(c);
    EXPECT_EQ(c->state, CLIENT_VANISHED);
    EXPECT_EQ(RunningOf(*c), 0u);
    EXPECT_EQ(c->opsBegun, 3u);
    EXPECT_EQ(LineUse(m), 0u);
}

TEST(ManagerTable, KeepsThresholdsAndRatesInRange)
{
    HWND w = MakeWindow(CLIENT_CLASS_NAME);
    ASSERT_TRUE(w);
    static Manager m;
    // Thresholds outside 1..100 get 30, at the start and when set later.
    const struct {
        int32_t threshold;
        uint32_t budget;
    } thresholds[] = {
        {59652324, 2400}, {-1, 2400}, {0, 2400}, {101, 2400}, {100, 8000}, {1, 80}, {INT32_MIN, 2400},
    };
    for (const auto &t : thresholds) {
        m = Manager();
        m.capacity.given = 8000;
        DeliverStart(m, w, w, t.threshold, 1000);
        Client *c = RowOf(m, w);
        ASSERT_TRUE(c) << t.threshold;
        EXPECT_EQ(BudgetOf(m, *c), t.budget) << "start with threshold " << t.threshold;
        DeliverWord(m, w, MSG_SET_THRESHOLD, 50, 1000);
        DeliverWord(m, w, MSG_SET_THRESHOLD, static_cast<uint32_t>(t.threshold), 1000);
        EXPECT_EQ(BudgetOf(m, *c), t.budget) << "MSG_SET_THRESHOLD " << t.threshold;
    }
    m = Manager();
    m.capacity.given = 0xFFFFFFFFu;
    DeliverStart(m, w, w, 100, 1000);
    EXPECT_EQ(BudgetOf(m, *RowOf(m, w)), 0xFFFFFFFFu);

    // Totals a second apart (or 300 ms for the last): the rate each gives.
    const struct {
        const char *what;
        uint32_t from, to;
        DWORD ms;
        bool rate;
        uint32_t expected;
    } totals[] = {
        {"a total that falls by one byte is a new base", 1000000, 999999, 1000, false, 0},
        {"a single wrap past 2^32", 0xFFFFF000u, 0x00000F00u, 1000, true, 0x1F00},
        {"a rate that no line carries is no rate", 0, 0x7FFFFFFFu, 300, false, 0},
        {"just under any line's bound", 0, ANY_LINE_BYTES, 1000, true, ANY_LINE_BYTES},
        {"just over it", 0, ANY_LINE_BYTES + 1000, 1000, false, 0},
    };
    for (const auto &t : totals) {
        m = Manager();
        m.capacity.given = 8000;
        DeliverStart(m, w, w, 50, 1000);
        DeliverWord(m, w, MSG_OP_BEGIN, 1, 1000);
        DeliverReport(m, w, t.from, 1000);
        DeliverReport(m, w, t.to, 1000 + t.ms);
        Client *c = RowOf(m, w);
        ASSERT_TRUE(c) << t.what;
        EXPECT_EQ(c->haveRate, t.rate) << t.what;
        if (t.rate) {
            EXPECT_EQ(c->rate, t.expected) << t.what;
        }
        // From the new base, a modest rise is a modest rate.
        DeliverReport(m, w, t.to + 1000, 2000 + t.ms);
        EXPECT_EQ(c->rate, 1000u) << t.what << ", then 1000 bytes in a second";
    }
    // A total falling by one byte at every sample orders nothing.
    m = Manager();
    m.capacity.given = 8000;
    EXPECT_EQ(RunSamples(m, w, 50, 1, {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}), std::vector<uint32_t>{});
    DestroyWindow(w);
}

TEST(ManagerTable, CountsRunningOperationsPastItsIdTable)
{
    HWND w = MakeWindow(CLIENT_CLASS_NAME);
    ASSERT_TRUE(w);
    static Manager m;
    const uint32_t count = MAX_RUNNING + 1;
    for (bool reverse : {false, true}) {
        m = Manager();
        DeliverStart(m, w, w, 30, 1000);
        for (uint32_t id = 1; id <= count; id++)
            DeliverWord(m, w, MSG_OP_BEGIN, id, 1000);
        EXPECT_EQ(RunningOf(*RowOf(m, w)), count);
        for (uint32_t i = 0; i < count; i++)
            DeliverWord(m, w, MSG_OP_END, reverse ? count - i : i + 1, 1000);
        EXPECT_EQ(RunningOf(*RowOf(m, w)), 0u) << (reverse ? "ended newest first" : "ended oldest first");
        EXPECT_EQ(m.unmatched, 0u) << (reverse ? "ended newest first" : "ended oldest first");
        DeliverWord(m, w, MSG_OP_END, 4242, 1000); // never begun
        EXPECT_EQ(m.unmatched, 1u);
    }
    DestroyWindow(w);
}

// However far a client's rate is past the line's speed, it is managed: only
// a rate that no line carries is malformed, and a rate past what the line
// carries is managed but never learned from.
TEST(ManagerTable, ManagesAClientFasterThanTheLineSays)
{
    HWND w = MakeWindow(CLIENT_CLASS_NAME);
    ASSERT_TRUE(w);
    static Manager m;
    const struct {
        const char *what;
        std::vector<uint32_t> rates, jumps, cancelAfter;
        uint32_t malformed, capacity;
    } cases[] = {
        {"2.8 times the line: learned, and cut against it", {20000, 20000, 20000, 20000}, {}, {2, 4}, 0, 20000},
        {"5.6 times the line: cut against the line", {40000, 40000, 40000, 40000}, {}, {2, 4}, 0, 7200},
        {"500 times the line", {3600000, 3600000, 3600000, 3600000}, {}, {2, 4}, 0, 7200},
        {"a 1 GiB jump among real rates", {3000, 3000, 3000, 3000}, {0, 1u << 30}, {}, 1, 7200},
    };
    for (const auto &tc : cases) {
        m = Manager();
        OnLineSpeed(m, 57600, 100000); // 7200 B/s; threshold 50
        EXPECT_EQ(RunSamples(m, w, 50, 1, tc.rates, tc.jumps), tc.cancelAfter) << tc.what;
        EXPECT_EQ(m.malformed, tc.malformed) << tc.what;
        EXPECT_EQ(CapacityOf(m), tc.capacity) << tc.what;
    }
    DestroyWindow(w);
}

// The "!" and the red mark what the budget rule counts as over: past the
// tolerance, not past the budget alone.
TEST(ManagerTable, MarksOverOnlyPastTheTolerance)
{
    HWND w = MakeWindow(CLIENT_CLASS_NAME);
    ASSERT_TRUE(w);
    static Manager m;
    const struct {
        uint32_t rate, tolerance;
        bool over;
    } cases[] = {
        {4040, 5, false}, {4200, 5, false}, {4201, 5, true}, {4001, 0, true}, {4000, 0, false}, {8000, 100, false},
    };
    for (const auto &tc : cases) {
        m = Manager();
        m.capacity.given = 8000; // threshold 50: budget 4000
        m.options.tolerancePercent = tc.tolerance;
        m.options.overSamples = 1;
        DeliverStart(m, w, w, 50, 1000);
        DeliverWord(m, w, MSG_OP_BEGIN, 1, 1000);
        DeliverReport(m, w, 0, 1000);
        DeliverReport(m, w, tc.rate, 2000);
        Client *c = RowOf(m, w);
        ASSERT_TRUE(c);
        EXPECT_EQ(MarkedOver(m, *c), tc.over) << tc.rate << " B/s, tolerance " << tc.tolerance;
        EXPECT_EQ(c->cancelDue, tc.over) << tc.rate << " B/s, tolerance " << tc.tolerance << ": the rule disagrees";
    }
    DestroyWindow(w);
}

// A sender can repeat a refused start or a threshold as fast as it likes:
// each second shows one event of each, and the rest summed in one line.
TEST(ManagerTable, SumsRepeatedEventsPerSecond)
{
    HWND w = MakeWindow(CLIENT_CLASS_NAME), other = MakeWindow(CLIENT_CLASS_NAME);
    ASSERT_TRUE(w && other);
    static Manager m;
    m = Manager();
    DeliverStart(m, w, w, 30, 1000, "flooder");
    uint32_t before = m.eventCount;
    DWORD began = GetTickCount();
    StartRecord start = {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(other)), 0, 30, 1};
    for (uint32_t i = 0; i < 500; i++) {
        Deliver(m, w, MSG_START, &start, sizeof start, 1000); // naming another window: refused
        DeliverWord(m, w, MSG_SET_THRESHOLD, 10 + i % 50, 1000);
    }
    DWORD seconds = (GetTickCount() - began) / 1000 + 1;
    EXPECT_EQ(m.refused, 500u);
    EXPECT_LE(m.eventCount - before, 2 * (2 * seconds)) << "1000 repeats made " << m.eventCount - before << " events";
    FlushQuietEvents(m, GetTickCount() + 1000);
    EXPECT_TRUE(LastEventHas(m, " more ")) << m.events[(m.eventCount - 1) % MAX_EVENTS];
    bool summed = false;
    for (uint32_t i = 0; i < MAX_EVENTS && i < m.eventCount; i++)
        summed = summed || strstr(m.events[i], "more starts refused in the last second");
    EXPECT_TRUE(summed) << "no event sums the refused starts";
    EXPECT_EQ(RowOf(m, w)->threshold, 10 + 499 % 50) << "a threshold summed away was not taken";

    // The sender is only what wParam says: a flood that names a new one in
    // each message is summed all the same.
    m = Manager();
    before = m.eventCount;
    began = GetTickCount();
    for (uint32_t i = 0; i < 500; i++)
        Deliver(m, reinterpret_cast<HWND>(static_cast<uintptr_t>(0x00E00000u + 2 * i)), MSG_START, &start, sizeof start,
                1000);
    seconds = (GetTickCount() - began) / 1000 + 1;
    EXPECT_EQ(m.refused, 500u);
    EXPECT_LE(m.eventCount - before, MAX_QUIET + 2 * seconds)
        << "500 senders made " << m.eventCount - before << " events";
    FlushQuietEvents(m, GetTickCount() + 1000, true);
    EXPECT_TRUE(LastEventHas(m, "more starts refused in the last second")) << m.events[(m.eventCount - 1) % MAX_EVENTS];

    // Starts and stops over and over, from one client window and from 40.
    std::vector<HWND> many;
    for (int i = 0; i < 40; i++)
        many.push_back(MakeWindow(CLIENT_CLASS_NAME));
    for (bool one : {true, false}) {
        m = Manager();
        before = m.eventCount;
        began = GetTickCount();
        for (uint32_t i = 0; i < 400; i++) {
            HWND from = one ? w : many[i % many.size()];
            DeliverStart(m, from, from, 30, 1000, "churn");
            DeliverWord(m, from, MSG_STOP, i, 1000);
        }
        seconds = (GetTickCount() - began) / 1000 + 1;
        EXPECT_EQ(m.clientsSeen, 400u) << "every start is still taken";
        EXPECT_LE(m.eventCount - before, 2 * (MAX_QUIET + 2 * seconds))
            << (one ? "one window" : "40 windows") << ": 400 starts and stops made " << m.eventCount - before
            << " events";
    }
    for (HWND h : many)
        DestroyWindow(h);
    DestroyWindow(w);
    DestroyWindow(other);
}

// A report counts only as the answer to a query that reached the client's
// window, and two answers to one query count for nothing.
TEST(ManagerTable, CountsAReportOnlyForADeliveredQuery)
{
    HWND w = MakeWindow(CLIENT_CLASS_NAME);
    ASSERT_TRUE(w);
    static Manager m;
    Request out[MAX_REQUESTS];
    auto round = [&](DWORD now, bool delivered, std::vector<uint32_t> reports, bool reportsFirst) {
        uint32_t cancels = 0;
        uint32_t n = ServiceClients(m, now, out, MAX_REQUESTS);
        for (uint32_t k = 0; k < n; k++)
            cancels += out[k].code == MSG_CANCEL_NEWEST;
        if (!reportsFirst)
            for (uint32_t k = 0; k < n; k++)
                OnRequestSent(m, out[k].window, out[k].code, delivered, 1, now);
        for (uint32_t r : reports)
            DeliverWord(m, w, MSG_BYTES_REPORT, r, now + 20);
        if (reportsFirst)
            for (uint32_t k = 0; k < n; k++)
                OnRequestSent(m, out[k].window, out[k].code, delivered, 1, now + 30);
        return cancels;
    };
    // A client at threshold 100 of 5000 B/s, queried each second, with one
    // download running.
    auto Begin = [&](uint32_t overSamples, const char *name) {
        m = Manager();
        m.capacity.given = 5000;
        m.options.overSamples = overSamples;
        DeliverStart(m, w, w, 100, 100000, name, 1);
        DeliverWord(m, w, MSG_OP_BEGIN, 1, 100000);
    };
    // The client runs at 1000 B/s of a 5000 B/s budget; a stranger answers
    // each query first with 9000 bytes more, before or after its delivery
    // is known.
    for (bool reportsFirst : {false, true}) {
        Begin(1, "victim");
        uint32_t cancels = 0, total = 0;
        for (DWORD now = 100000; now < 110000; now += 1000) {
            total += 1000;
            cancels += round(now, true, {total + 9000 + now, total}, reportsFirst);
        }
        cancels += round(110000, true, {}, reportsFirst);
        EXPECT_EQ(cancels, 0u) << (reportsFirst ? "reports before the delivery: " : "") << "the stranger got it cut";
        EXPECT_LE(m.capacity.peakUse, 1000u) << "the peak learned from answers that were contested";
    }
    // A stranger that answers every other query first with a total far
    // below the client's: the contested answer leaves its total as the
    // base, and the next, uncontested rate would rest on it.
    for (uint32_t overSamples : {1u, 2u}) {
        Begin(overSamples, "victim");
        uint32_t cancels = 0, total = 100000;
        for (DWORD now = 100000; now < 110000; now += 1000) {
            total += 1000;
            bool forge = (now / 1000) % 2 == 0;
            cancels += round(now, true,
                             forge ? std::vector<uint32_t>{total - 20000, total} : std::vector<uint32_t>{total}, false);
        }
        cancels += round(110000, true, {}, false);
        EXPECT_EQ(cancels, 0u) << "--over-samples " << overSamples << ": a forged base got the client cut";
    }

    // What is left to a stranger: a client that does not answer its
    // delivered queries has the stranger's answers taken for its own.
    Begin(1, "silent");
    uint32_t cuts = 0;
    for (DWORD now = 100000; now < 104000; now += 1000)
        cuts += round(now, true, {(now - 100000) * 9}, false);
    cuts += round(104000, true, {}, false);
    EXPECT_GT(cuts, 0u) << "the residual the documents name is gone: update them";

    // A query that never reached the window: no report answers it.
    m = Manager();
    m.capacity.given = 5000;
    DeliverStart(m, w, w, 100, 100000, "victim", 1);
    round(100000, true, {0}, false);
    round(101000, false, {1000}, true);
    round(102000, false, {2000}, false);
    EXPECT_FALSE(RowOf(m, w)->haveRate) << "a report for an undelivered query counted";
    EXPECT_EQ(m.unmatched, 2u);
    DestroyWindow(w);
}

// One row per process: a second client window of a process that has one
// live is refused; once the first is gone, the next is taken.
TEST(ManagerTable, TakesOneClientPerProcess)
{
    HWND a = MakeWindow(CLIENT_CLASS_NAME), b = MakeWindow(CLIENT_CLASS_NAME);
    ASSERT_TRUE(a && b);
    static Manager m;
    m = Manager();
    DeliverStart(m, a, a, 30, 1000, "first");
    DeliverStart(m, b, b, 30, 1000, "second");
    EXPECT_TRUE(RowOf(m, a));
    EXPECT_FALSE(RowOf(m, b)) << "a second client window of one process took a row";
    EXPECT_EQ(m.refused, 1u);
    DestroyWindow(a);
    DeliverStart(m, b, b, 30, 2000, "second");
    EXPECT_TRUE(RowOf(m, b)) << "refused after the first client's window went";
    DestroyWindow(b);
}

// What fits a column: long names keep what tells them apart, long event
// lines end at a word.
TEST(ManagerTable, FitsNamesAndEventsToTheirColumns)
{
    const struct {
        const char *name;
        const char *shown;
    } names[] = {
        {"appA", "appA"},
        {"exactly14chars", "exactly14chars"},
        {"updater-service-01", "update...ce-01"},
        {"updater-service-02", "update...ce-02"},
    };
    for (const auto &n : names) {
        char out[MAX_NAME];
        FitName(n.name, 14, out);
        EXPECT_STREQ(out, n.shown);
    }
    const struct {
        const char *text;
        int width;
        const char *shown;
    } events[] = {
        {"  12.3s short", 40, "  12.3s short"},
        {"  12.3s cancel newest of updater-service-20: 5150 B/s over budget", 40, "  12.3s cancel newest of..."},
        {"  12.3s report of app malformed: 1073741824 bytes", 30, "  12.3s report of app..."},
    };
    for (const auto &e : events) {
        char out[EVENT_CHARS];
        FitEvent(e.text, e.width, out, sizeof out);
        EXPECT_STREQ(out, e.shown) << e.text;
        EXPECT_LE(static_cast<int>(strlen(out)), e.width) << e.text;
    }
}

TEST(ManagerTable, IgnoresWmCopyDataWithoutData)
{
    // No other process can send this (the system refuses to carry it), so
    // only a thread of the manager's own could.
    static Manager m;
    m = Manager();
    HandleCopyData(m, reinterpret_cast<HWND>(0x1234), nullptr, 1000);
    COPYDATASTRUCT noData = {MSG_START, sizeof(StartRecord), nullptr};
    HandleCopyData(m, reinterpret_cast<HWND>(0x1234), &noData, 1000);
    EXPECT_EQ(m.malformed, 2u);
    EXPECT_EQ(m.clientsSeen, 0u);
    for (const Client &c : m.clients)
        EXPECT_FALSE(c.used);
}

} // namespace
