// Connection speed: the query entry point and the line-change notifications.
#include <gtest/gtest.h>

#include <vector>

#include "doubles/doubles.h"
#include "lifecycle/state.h"
#include "support/test_support.h"

namespace {

struct Notification {
    int32_t code;
    int32_t speed;
    uint32_t context;
    LONG lineUpDuringCall;
};

CRITICAL_SECTION notifyLock;
std::vector<Notification> notifications;
HANDLE notified;

int32_t ZELUPDM_CALL RecordNotification(int32_t code, int32_t speed, uint32_t context)
{
    EnterCriticalSection(&notifyLock);
    notifications.push_back({code, speed, context, g.lineUp.load()});
    LeaveCriticalSection(&notifyLock);
    SetEvent(notified);
    return 0;
}

std::vector<Notification> Notifications()
{
    EnterCriticalSection(&notifyLock);
    std::vector<Notification> copy = notifications;
    LeaveCriticalSection(&notifyLock);
    return copy;
}

class Line : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        InitializeCriticalSection(&notifyLock);
        notified = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    }
    void SetUp() override
    {
        drReset();
        notifications.clear();
        ResetEvent(notified);
        AttachLibrary(GetModuleHandleA(nullptr));
    }
    void TearDown() override { DetachLibrary(false); }
};

TEST_F(Line, EdgeRuleOverSpeedSequences)
{
    struct Case {
        const char *name;
        std::vector<int32_t> speeds;
        std::vector<int32_t> notified; // speeds passed to the callback, in order
    };
    const Case cases[] = {
        {"up at once, then steady", {57600, 57600, 57600}, {57600}},
        {"down at first", {0, 0, 0}, {}},
        {"down, then up", {0, 0, 28800}, {28800}},
        {"up, down, up", {57600, 0, 33600}, {57600, 0, 33600}},
        {"one nonzero speed to another", {57600, 28800, 14400}, {57600}},
        {"repeated drops", {0, 9600, 0, 0, 9600}, {9600, 0, 9600}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        notifications.clear();
        g.lineUp = 0;
        g.storedSettings.context = 0xC0FFEE;
        for (int32_t speed : c.speeds)
            ApplyLineEdge(speed, RecordNotification);
        std::vector<int32_t> seen;
        for (const Notification &n : notifications) {
            EXPECT_EQ(n.code, NOTIFY_LINE_CHANGE);
            EXPECT_EQ(n.context, 0xC0FFEEu);
            // lineUp follows the speed before the callback runs
            EXPECT_EQ(n.lineUpDuringCall, n.speed != 0 ? 1 : 0);
            seen.push_back(n.speed);
        }
        EXPECT_EQ(seen, c.notified);
        EXPECT_EQ(g.lineUp, c.speeds.back() != 0 ? 1 : 0);
    }
}

TEST_F(Line, WithoutCallbackLineUpStillFollowsTheSpeed)
{
    ApplyLineEdge(57600, nullptr);
    EXPECT_EQ(g.lineUp, 1);
    ApplyLineEdge(0, nullptr);
    EXPECT_EQ(g.lineUp, 0);
}

TEST_F(Line, ContextIsReadAtEveryCall)
{
    g.storedSettings.context = 1;
    ApplyLineEdge(100, RecordNotification);
    g.storedSettings.context = 2;
    ApplyLineEdge(0, RecordNotification);
    ASSERT_EQ(notifications.size(), 2u);
    EXPECT_EQ(notifications[0].context, 1u);
    EXPECT_EQ(notifications[1].context, 2u);
}

TEST_F(Line, PollThreadReportsALineUpAtOnce)
{
    drSetSpeed(57600);
    g.storedSettings.context = 77;
    CreateLoadObjects();
    double began = NowMs();
    g.pollThread = CreateThread(nullptr, 0, RunSpeedPoll, reinterpret_cast<LPVOID>(RecordNotification), 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(notified, 2000), WAIT_OBJECT_0) << "no notification";
    EXPECT_LT(NowMs() - began, 2000u);
    std::vector<Notification> seen = Notifications();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].code, NOTIFY_LINE_CHANGE);
    EXPECT_EQ(seen[0].speed, 57600);
    EXPECT_EQ(seen[0].context, 77u);
    // Queries go on every 3 s; the drop is reported at the next one.
    drSetSpeed(0);
    ASSERT_EQ(WaitForSingleObject(notified, 5000), WAIT_OBJECT_0) << "drop not reported";
    seen = Notifications();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].speed, 0);
    EXPECT_GE(drCallCount(DR_QUERY), 2u);
    EXPECT_EQ(drCallCount(DR_START), 0u) << "the poll thread never starts the line-rate library";
}

TEST_F(Line, PollThreadEndsPromptlyWhenWokenAtUnload)
{
    CreateLoadObjects();
    HANDLE poll = CreateThread(nullptr, 0, RunSpeedPoll, nullptr, 0, nullptr);
    ASSERT_EQ(drWaitQueries(1, 2000), 1);
    g.pollRun = 0;
    SetEvent(g.pollWake);
    EXPECT_EQ(WaitForSingleObject(poll, 1000), WAIT_OBJECT_0) << "the pause was not cut short";
    CloseHandle(poll);
}

TEST_F(Line, FirstQueryStartsTheLineRateLibraryAndWaitsOnce)
{
    drSetSpeed(33600);
    double began = NowMs();
    EXPECT_EQ(zelManagedGetModemSpeed(), 33600);
    EXPECT_GE(NowMs() - began, 999.0);
    EXPECT_EQ(g.bandwidthStarted, 1);
    drSetSpeed(14400);
    began = NowMs();
    EXPECT_EQ(zelManagedGetModemSpeed(), 14400);
    EXPECT_LT(NowMs() - began, 900u);
    EXPECT_EQ(drCallCount(DR_START), 1u);
    // The query of the call that started waited for the start's settling.
    DrCall start, query;
    ASSERT_EQ(drLogEntry(0, &start), 1);
    ASSERT_EQ(drLogEntry(1, &query), 1);
    EXPECT_EQ(start.function, (uint32_t)DR_START);
    EXPECT_EQ(query.function, (uint32_t)DR_QUERY);
    EXPECT_GE(query.timeMs - start.timeMs, 980u) << "tick count, coarse";
}

TEST_F(Line, RefusingLibraryGivesLastSpeedAtOnceAndIsAskedAgain)
{
    drSetStartResult(0);
    drSetSpeed(9600);
    double began = NowMs();
    EXPECT_EQ(zelManagedGetModemSpeed(), 0);
    EXPECT_EQ(zelManagedGetModemSpeed(), 0);
    EXPECT_LT(NowMs() - began, 500u);
    EXPECT_EQ(drCallCount(DR_START), 2u);
    EXPECT_EQ(drCallCount(DR_QUERY), 0u);
    EXPECT_EQ(g.bandwidthStarted, 0);
    // A query by another thread (the poll thread) is what a refusal answers with.
    g.lastSpeed = 4800;
    EXPECT_EQ(zelManagedGetModemSpeed(), 4800);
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
        if (c.started)
            EXPECT_EQ(drCallCount(DR_START), 1u);
        EXPECT_EQ(g.bandwidthStarted, c.started);
        // Nobody asks for the speed before the starter would: 400 ms of start,
        // then its 1000 ms (GetTickCount on both sides; a tick of slack).
        DrCall start = {};
        ASSERT_TRUE(drLogEntry(0, &start));
        for (uint32_t i = 1; i < drLogCount(); ++i) {
            DrCall query = {};
            drLogEntry(i, &query);
            if (query.function == DR_QUERY)
                EXPECT_GE(query.timeMs - start.timeMs, 1380u) << "a query came before the first-query delay";
        }
    }
}

} // namespace
