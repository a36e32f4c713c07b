// Connection speed: the query entry point and the line-change notifications.
#include <gtest/gtest.h>

#include <vector>

#include "doubles/doubles.h"
#include "lifecycle/lifecycle.h"
#include "line/line.h"
#include "support/attached.h"
#include "support/notifications.h"
#include "support/test_support.h"

namespace {

constexpr double POLL_MS = 3000;
constexpr double SETTLE_MS = 1000;
// Lower bounds compare a pause with another clock: they allow a fifth less,
// which no disagreement between the clocks comes near.
constexpr double CLOCKS_AGREE = 0.8;

// Caller A's first query starts the line-rate library, which takes startMs;
// caller B and a poll thread come once the start is under way (startMs > 0)
// or over.
void QueriesWaitOutTheDelay(uint32_t startMs)
{
    drSetSpeed(57600);
    struct Body {
        static DWORD WINAPI Run(LPVOID) { return static_cast<DWORD>(zelManagedGetModemSpeed()); }
    };
    HANDLE first = CreateThread(nullptr, 0, Body::Run, nullptr, 0, nullptr);
    if (startMs) {
        ASSERT_TRUE(WaitUntil([] { return drCallCount(DR_START) != 0; }, 10000)) << "caller A did not start the library";
        ASSERT_EQ(g.bandwidthStarted, 0) << "the start was over before the others came";
    } else {
        ASSERT_TRUE(WaitUntil([] { return g.bandwidthStarted != 0; }, 10000)) << "caller A did not start the library";
    }
    CreateLoadObjects();
    ASSERT_TRUE(EnterLibrary()); // the poll thread's life, as its start counts it in
    HANDLE poll = CreateThread(nullptr, 0, RunSpeedPoll, nullptr, 0, nullptr);
    int32_t second = zelManagedGetModemSpeed();
    ASSERT_EQ(WaitForSingleObject(first, 20000), WAIT_OBJECT_0);
    DWORD firstSpeed = 0;
    GetExitCodeThread(first, &firstSpeed);
    CloseHandle(first);
    EXPECT_EQ(static_cast<int32_t>(firstSpeed), 57600);
    EXPECT_EQ(second, 57600) << "caller B answered otherwise than A";
    ASSERT_EQ(drWaitQueries(3, 10000), 1) << "the poll thread made no query";
    EnterState(g.life, MODE_UNLOADING);
    SetEvent(g.pollWake);
    EXPECT_EQ(WaitForSingleObject(poll, 10000), WAIT_OBJECT_0);
    CloseHandle(poll);

    EXPECT_EQ(drCallCount(DR_START), 1u);
    DrCall start = {};
    ASSERT_EQ(drLogEntry(0, &start), 1);
    ASSERT_EQ(start.function, (uint32_t)DR_START);
    // Both sides read GetTickCount, which is what the delay is kept in; a
    // slow start is a Sleep, which may disagree with it by some ms.
    uint32_t slackMs = startMs ? 100 : 0;
    for (uint32_t i = 1; i < drLogCount(); ++i) {
        DrCall query = {};
        ASSERT_EQ(drLogEntry(i, &query), 1);
        EXPECT_GE(query.timeMs - start.timeMs, startMs + SETTLE_MS - slackMs)
            << "query " << i << " came before the first-query delay";
    }
}

class Line : public AttachedLibrary {
protected:
    void SetUp() override
    {
        AttachedLibrary::SetUp();
        ForgetNotifications();
    }
};

TEST_F(Line, EdgeRuleOverSpeedSequences)
{
    struct Case {
        const char *name;
        std::vector<int32_t> speeds;
        std::vector<int32_t> notified; // speeds passed to the callback, in order
        bool callback = true;
        std::vector<uint32_t> contexts = {}; // context before each step; default 0xC0FFEE
    };
    const Case cases[] = {
        {"up at once, then steady", {57600, 57600, 57600}, {57600}},
        {"down at first", {0, 0, 0}, {}},
        {"down, then up", {0, 0, 28800}, {28800}},
        {"up, down, up", {57600, 0, 33600}, {57600, 0, 33600}},
        {"one nonzero speed to another", {57600, 28800, 14400}, {57600}},
        {"repeated drops", {0, 9600, 0, 0, 9600}, {9600, 0, 9600}},
        {"no callback: lineUp still follows", {57600, 0}, {}, false},
        {"context read at every call", {100, 0}, {100, 0}, true, {1, 2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ForgetNotifications();
        g.lineUp = 0;
        std::vector<uint32_t> expectedContexts;
        for (size_t i = 0; i < c.speeds.size(); ++i) {
            uint32_t context = i < c.contexts.size() ? c.contexts[i] : 0xC0FFEE;
            g.storedSettings.context = context;
            LONG before = g.lineUp;
            ApplyLineEdge(c.speeds[i], c.callback ? RecordNotification : nullptr);
            EXPECT_EQ(g.lineUp, c.speeds[i] != 0 ? 1 : 0) << "step " << i;
            if (c.callback && before != g.lineUp)
                expectedContexts.push_back(context);
        }
        std::vector<int32_t> seen;
        std::vector<uint32_t> contexts;
        for (const Notification &n : Notifications()) {
            EXPECT_EQ(n.code, NOTIFY_LINE_CHANGE);
            // lineUp follows the speed before the callback runs
            EXPECT_EQ(n.lineUpDuringCall, n.speed != 0 ? 1 : 0);
            seen.push_back(n.speed);
            contexts.push_back(n.context);
        }
        EXPECT_EQ(seen, c.notified);
        EXPECT_EQ(contexts, expectedContexts);
    }
}

// The first query comes as the thread begins; the next ones one pause apart,
// neither sooner nor much later; a drop is reported at the next query.
TEST_F(Line, PollThreadReportsAtOnceThenQueriesEveryPause)
{
    drSetSpeed(57600);
    g.storedSettings.context = 77;
    CreateLoadObjects();
    double began = NowMs();
    ASSERT_TRUE(EnterLibrary());
    g.pollThread = CreateThread(nullptr, 0, RunSpeedPoll, reinterpret_cast<LPVOID>(RecordNotification), 0, nullptr);
    ASSERT_TRUE(WaitForNotifications(1, 10000)) << "no notification";
    EXPECT_LT(NowMs() - began, POLL_MS) << "the first query waited for a pause";
    std::vector<Notification> seen = Notifications();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].code, NOTIFY_LINE_CHANGE);
    EXPECT_EQ(seen[0].speed, 57600);
    EXPECT_EQ(seen[0].context, 77u);
    drSetSpeed(0);
    ASSERT_EQ(drWaitQueries(3, 20000), 1);
    ASSERT_TRUE(WaitForNotifications(2, 10000)) << "drop not reported";
    seen = Notifications();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].speed, 0);
    DrCall queries[3];
    for (uint32_t i = 0, found = 0; found < 3; ++i) {
        ASSERT_EQ(drLogEntry(i, &queries[found]), 1);
        found += queries[found].function == DR_QUERY;
    }
    for (int i = 1; i < 3; ++i) {
        uint32_t gap = queries[i].timeMs - queries[i - 1].timeMs;
        EXPECT_GE(gap, CLOCKS_AGREE * POLL_MS) << "query " << i << " came before its pause was over";
        EXPECT_LE(gap, POLL_MS + 2000) << "query " << i << " came late";
    }
    EXPECT_EQ(drCallCount(DR_START), 0u) << "the poll thread never starts the line-rate library";
}

TEST_F(Line, PollThreadEndsPromptlyWhenWokenAtUnload)
{
    CreateLoadObjects();
    ASSERT_TRUE(EnterLibrary()); // the poll thread's life, as its start counts it in
    HANDLE poll = CreateThread(nullptr, 0, RunSpeedPoll, nullptr, 0, nullptr);
    ASSERT_EQ(drWaitQueries(1, 10000), 1);
    EnterState(g.life, MODE_UNLOADING);
    SetEvent(g.pollWake);
    // Well before the pause of 3 s would have run out.
    EXPECT_EQ(WaitForSingleObject(poll, 2000), WAIT_OBJECT_0) << "the pause was not cut short";
    EXPECT_EQ(drCallCount(DR_QUERY), 1u);
    CloseHandle(poll);
}

TEST_F(Line, FirstQueryStartsTheLineRateLibraryAndWaitsOnce)
{
    drSetSpeed(33600);
    double began = NowMs();
    EXPECT_EQ(zelManagedGetModemSpeed(), 33600);
    EXPECT_GE(NowMs() - began, CLOCKS_AGREE * SETTLE_MS);
    EXPECT_EQ(g.bandwidthStarted, 1);
    drSetSpeed(14400);
    int32_t later = 0;
    EXPECT_LT(FastestMs(3, [&] { later = zelManagedGetModemSpeed(); }), SETTLE_MS) << "a later call waited";
    EXPECT_EQ(later, 14400);
    EXPECT_EQ(drCallCount(DR_START), 1u);
    // The query of the call that started waited for the start's settling.
    DrCall start, query;
    ASSERT_EQ(drLogEntry(0, &start), 1);
    ASSERT_EQ(drLogEntry(1, &query), 1);
    EXPECT_EQ(start.function, (uint32_t)DR_START);
    EXPECT_EQ(query.function, (uint32_t)DR_QUERY);
    EXPECT_GE(query.timeMs - start.timeMs, CLOCKS_AGREE * SETTLE_MS) << "tick count, coarse";
}

TEST_F(Line, RefusingLibraryGivesLastSpeedAtOnceAndIsAskedAgain)
{
    drSetStartResult(0);
    drSetSpeed(9600);
    int32_t speed = -1;
    EXPECT_LT(FastestMs(2, [&] { speed = zelManagedGetModemSpeed(); }), SETTLE_MS) << "a refusal waited";
    EXPECT_EQ(speed, 0);
    EXPECT_EQ(drCallCount(DR_START), 2u);
    EXPECT_EQ(drCallCount(DR_QUERY), 0u);
    EXPECT_EQ(g.bandwidthStarted, 0);
    // A query by another thread (the poll thread) is what a refusal answers with.
    g.lastSpeed = 4800;
    EXPECT_EQ(zelManagedGetModemSpeed(), 4800);
}

// Caller A's first query starts the line-rate library and waits its delay.
// Callers that come during that delay, or during a slow start before it,
// wait for it: caller B through the entry point, and a poll thread that a
// start creates then. None of them asks before the delay is over, and B
// answers as A does.
TEST_F(Line, QueriesDuringAnotherCallersFirstQueryDelayWaitItOut)
{
    struct Case {
        uint32_t startMs; // how long the line-rate library takes to start
        const char *when; // when B and the poll thread come
    } cases[] = {{0, "during the delay"}, {800, "during the start"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.when);
        DetachLibrary(false);
        drReset();
        AttachLibrary(GetModuleHandleA(nullptr));
        drSetStartDelay(c.startMs);
        ASSERT_NO_FATAL_FAILURE(QueriesWaitOutTheDelay(c.startMs));
    }
}
// Four first queries at once while the line-rate library takes 400 ms to
// start: it is started once, and every caller answers as the one that
// started it does: with the speed after a start and its first-query delay,
// with lastSpeed after a refusal (0, nothing having been queried), never
// with a stale 0 meanwhile.
TEST_F(Line, ConcurrentFirstQueriesStartTheLibraryOnceAndAllAnswerAlike)
{
    struct Case {
        int32_t startResult;
        int32_t expected;
        LONG started;
    } cases[] = {{1, 57600, 1}, {0, 0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.startResult ? "started" : "refused");
        DetachLibrary(false);
        drReset();
        AttachLibrary(GetModuleHandleA(nullptr));
        drSetStartResult(c.startResult);
        drSetStartDelay(400);
        drSetSpeed(57600);
        struct Body {
            static DWORD WINAPI Run(LPVOID go)
            {
                WaitForSingleObject(go, INFINITE);
                return static_cast<DWORD>(zelManagedGetModemSpeed());
            }
        };
        HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        HANDLE threads[4];
        for (HANDLE &t : threads)
            t = CreateThread(nullptr, 0, Body::Run, go, 0, nullptr);
        SetEvent(go);
        ASSERT_EQ(WaitForMultipleObjects(4, threads, TRUE, 20000), WAIT_OBJECT_0) << "a first query did not return";
        for (HANDLE t : threads) {
            DWORD speed = 0;
            GetExitCodeThread(t, &speed);
            EXPECT_EQ(static_cast<int32_t>(speed), c.expected);
            CloseHandle(t);
        }
        CloseHandle(go);
        // After a refusal a late caller may try again itself; after a start nobody does.
        if (c.started) {
            EXPECT_EQ(drCallCount(DR_START), 1u);
        }
        EXPECT_EQ(g.bandwidthStarted, c.started);
        // Nobody asks for the speed before the starter would: 400 ms of start,
        // then its 1000 ms. Sleep and GetTickCount disagree by some ms, so the
        // bound keeps 100 ms of slack; a waiter that did not wait queries at 400.
        DrCall start = {};
        ASSERT_TRUE(drLogEntry(0, &start));
        for (uint32_t i = 1; i < drLogCount(); ++i) {
            DrCall query = {};
            drLogEntry(i, &query);
            if (query.function == DR_QUERY) {
                EXPECT_GE(query.timeMs - start.timeMs, 1300u) << "a query came before the first-query delay";
            }
        }
    }
}

} // namespace
