// Managed mode end to end against a recording manager in another process:
// start, the manager's requests, stop, restart.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <stdio.h>
#include <string.h>
#include <vector>

#include "channel/protocol.h"
#include "doubles/doubles.h"
#include "lifecycle/state.h"
#include "support/async_call.h"
#include "support/test_support.h"

namespace {

void FinishedCall(uint32_t handle, uint32_t bytes)
{
    dzSetBytes(handle, bytes);
    zelManagedUpdate(handle, 0, 0);
}

struct Notification {
    int32_t speed;
    uint32_t context;
};
CRITICAL_SECTION notifyLock;
std::vector<Notification> notifications;

int32_t ZELUPDM_CALL Notify(int32_t code, int32_t speed, uint32_t context)
{
    if (code == NOTIFY_LINE_CHANGE) {
        EnterCriticalSection(&notifyLock);
        notifications.push_back({speed, context});
        LeaveCriticalSection(&notifyLock);
    }
    return 0;
}

size_t NotificationCount()
{
    EnterCriticalSection(&notifyLock);
    size_t n = notifications.size();
    LeaveCriticalSection(&notifyLock);
    return n;
}

bool ModeObjectsAllZero()
{
    return !g.ownWindow && !g.windowThread && !g.reportThread && !g.cancelThread && !g.reportEvent &&
           !g.cancelEvent && !g.sendMutex;
}

class ManagedMode : public ::testing::Test {
protected:
    static void SetUpTestSuite() { InitializeCriticalSection(&notifyLock); }
    void SetUp() override
    {
        dzReset();
        drReset();
        notifications.clear();
        AttachLibrary(GetModuleHandleA(nullptr));
        ASSERT_TRUE(StartManager(&manager)) << "the recording manager did not come up";
    }
    void TearDown() override
    {
        DetachLibrary(false);
        StopManager(&manager);
    }
    int32_t Start(ManagedSettings *settings = nullptr)
    {
        ManagedSettings defaults = {50, 5, "suite", 0, nullptr};
        return zelManagedStart(settings ? settings : &defaults);
    }
    ManagerSession manager;
};

TEST_F(ManagedMode, StartAnnouncesNameThenStartRecordAfterTheFirstPause)
{
    ManagedSettings settings = {0, 9, "demo1", 7, nullptr};
    double began = NowMs();
    ASSERT_EQ(zelManagedStart(&settings), 0);
    double took = NowMs() - began;
    EXPECT_GE(took, 249.0);
    EXPECT_LT(took, 1200u) << "both windows existed at the first look";

    std::vector<RecEntry> records = Records(manager);
    ASSERT_EQ(records.size(), 2u);
    uint32_t own = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(g.ownWindow.load()));
    EXPECT_NE(own, 0u);
    EXPECT_EQ(records[0].code, MSG_CLIENT_NAME);
    ASSERT_EQ(records[0].size, 6u);
    EXPECT_EQ(memcmp(records[0].data, "demo1", 6), 0);
    EXPECT_EQ(records[1].code, MSG_START);
    ASSERT_EQ(records[1].size, 16u);
    EXPECT_EQ(PayloadWord(records[1], 0), own);
    EXPECT_EQ(PayloadWord(records[1], 1), 0u);
    EXPECT_EQ(PayloadWord(records[1], 2), 30u);
    EXPECT_EQ(PayloadWord(records[1], 3), 3u);
    EXPECT_EQ(records[0].sender, own);
    EXPECT_EQ(records[1].sender, own);
    // The announced values are written back; the stored copy keeps the originals.
    EXPECT_EQ(settings.threshold, 30);
    EXPECT_EQ(settings.sampleInterval, 3);
    EXPECT_EQ(g.storedSettings.threshold, 0);
    EXPECT_EQ(g.storedSettings.sampleInterval, 9);
    EXPECT_NE(g.windowThread, nullptr);
    EXPECT_NE(g.reportThread, nullptr);
    EXPECT_NE(g.cancelThread, nullptr);
    EXPECT_NE(g.reportEvent, nullptr);
    EXPECT_NE(g.cancelEvent, nullptr);
    EXPECT_NE(g.sendMutex, nullptr);
    EXPECT_EQ(GetThreadPriority(g.reportThread), THREAD_PRIORITY_HIGHEST);
    EXPECT_EQ(GetThreadPriority(g.cancelThread), THREAD_PRIORITY_NORMAL);

    // Up already: 0 at once, nothing sent, the new settings neither stored nor validated.
    ManagedSettings again = {500, 1, "other", 99, Notify};
    began = NowMs();
    EXPECT_EQ(zelManagedStart(&again), 0);
    EXPECT_LT(NowMs() - began, 200u);
    EXPECT_EQ(RecordCount(manager), 2u);
    EXPECT_EQ(again.threshold, 500);
    EXPECT_EQ(g.storedSettings.context, 7u);
}

TEST_F(ManagedMode, SettingsOutsideTheirRangesAreReplaced)
{
    struct Case {
        int32_t threshold, interval, announcedThreshold, announcedInterval;
    };
    const Case cases[] = {{1, 3, 1, 3}, {100, 8, 100, 8}, {101, 2, 30, 3}, {-1, 9, 30, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.threshold << "/" << c.interval);
        uint32_t from = RecordCount(manager);
        ManagedSettings settings = {c.threshold, c.interval, nullptr, 0, nullptr};
        ASSERT_EQ(zelManagedStart(&settings), 0);
        int at = WaitForCode(manager, MSG_START, from, 1000);
        ASSERT_GE(at, 1);
        RecEntry name = RecordAt(manager, at - 1);
        EXPECT_EQ(name.code, MSG_CLIENT_NAME) << "the name comes directly before the start";
        EXPECT_EQ(name.size, 0u) << "no name: an empty payload";
        RecEntry start = RecordAt(manager, at);
        EXPECT_EQ(static_cast<int32_t>(PayloadWord(start, 2)), c.announcedThreshold);
        EXPECT_EQ(static_cast<int32_t>(PayloadWord(start, 3)), c.announcedInterval);
        EXPECT_EQ(settings.threshold, c.announcedThreshold);
        EXPECT_EQ(settings.sampleInterval, c.announcedInterval);
        EXPECT_EQ(zelManagedStop(), 0);
    }
}

TEST_F(ManagedMode, EmptyNameIsOneNulByte)
{
    ManagedSettings settings = {50, 5, "", 0, nullptr};
    ASSERT_EQ(zelManagedStart(&settings), 0);
    std::vector<RecEntry> records = Records(manager);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].size, 1u);
    EXPECT_EQ(records[0].data[0], 0);
}

TEST_F(ManagedMode, TuningCallsSendOnlyWhileASendMutexExists)
{
    EXPECT_EQ(zelManagedSetUpdateThreshold(7), 0);
    EXPECT_EQ(RecordCount(manager), 0u) << "sent before any start";
    ASSERT_EQ(Start(), 0);
    uint32_t from = RecordCount(manager);
    EXPECT_EQ(zelManagedSetUpdateThreshold(500), 0);
    EXPECT_EQ(zelManagedSetSampleInterval(-1), 0);
    std::vector<RecEntry> records = Records(manager, from);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].code, MSG_SET_THRESHOLD);
    ASSERT_EQ(records[0].size, 4u);
    const uint8_t f4[] = {0xF4, 0x01, 0x00, 0x00};
    EXPECT_EQ(memcmp(records[0].data, f4, 4), 0);
    EXPECT_EQ(records[1].code, MSG_SET_INTERVAL);
    EXPECT_EQ(PayloadWord(records[1]), 0xFFFFFFFFu);
    ASSERT_EQ(zelManagedStop(), 0);
    from = RecordCount(manager);
    EXPECT_EQ(zelManagedSetUpdateThreshold(8), 0);
    EXPECT_EQ(RecordCount(manager), from) << "sent after the stop";
}

TEST_F(ManagedMode, OperationIsAnnouncedWithOneNonzeroId)
{
    ASSERT_EQ(Start(), 0);
    uint32_t from = RecordCount(manager);
    FinishedCall(5, 10);
    std::vector<RecEntry> records = Records(manager, from);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].code, MSG_OP_BEGIN);
    EXPECT_EQ(records[1].code, MSG_OP_END);
    EXPECT_NE(PayloadWord(records[0]), 0u);
    EXPECT_EQ(PayloadWord(records[0]), PayloadWord(records[1]));
}

TEST_F(ManagedMode, StopReportsTheTotalThenClosesTheWindow)
{
    ASSERT_EQ(Start(), 0);
    HWND own = g.ownWindow;
    HANDLE windowThread;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), g.windowThread, GetCurrentProcess(), &windowThread, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    FinishedCall(1, 100);
    FinishedCall(2, 50);
    AsyncCall live;
    BeginBlockedCall(live, 3, 25);
    ASSERT_EQ(dzWaitEntered(3, 1, 5000), 1);
    uint32_t from = RecordCount(manager);
    EXPECT_EQ(zelManagedStop(), 0);
    std::vector<RecEntry> records = Records(manager, from);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].code, MSG_STOP);
    EXPECT_EQ(PayloadWord(records[0]), 175u);
    EXPECT_EQ(WaitForSingleObject(windowThread, 2000), WAIT_OBJECT_0) << "the window thread did not end";
    DWORD exitCode = 1;
    GetExitCodeThread(windowThread, &exitCode);
    EXPECT_EQ(exitCode, 0u);
    CloseHandle(windowThread);
    EXPECT_FALSE(IsWindow(own));
    EXPECT_TRUE(ModeObjectsAllZero());
    EXPECT_EQ(g.reportRun, 0);
    EXPECT_EQ(g.cancelRun, 0);

    // The operation outlives the mode: it stays registered and sends nothing more.
    dzRelease(3);
    EXPECT_EQ(EndCall(live), 0);
    EXPECT_EQ(g.finishedBytes, 175u);
    EXPECT_EQ(zelManagedStop(), 0);
    EXPECT_EQ(RecordCount(manager), from + 1) << "a second stop sent something";
}

TEST_F(ManagedMode, ByteQueriesAreAnsweredWithAFreshTotal)
{
    ASSERT_EQ(Start(), 0);
    FinishedCall(1, 100);
    FinishedCall(2, 50);
    AsyncCall live;
    BeginBlockedCall(live, 3, 25);
    ASSERT_EQ(dzWaitEntered(3, 1, 5000), 1);
    HWND own = g.ownWindow;
    uint32_t from = RecordCount(manager);
    EXPECT_EQ(ManagerCommand(manager, REC_CMD_QUERY, reinterpret_cast<WPARAM>(own)), 1);
    int at = WaitForCode(manager, MSG_BYTES_REPORT, from, 2000);
    ASSERT_GE(at, 0);
    EXPECT_EQ(PayloadWord(RecordAt(manager, at)), 175u);

    // Queries that arrive while the worker is busy fold into one further report.
    dzSetBytes(3, 30);
    from = RecordCount(manager);
    EnterCriticalSection(&g.lock); // the worker's next total waits here
    ManagerCommand(manager, REC_CMD_QUERY, reinterpret_cast<WPARAM>(own));
    Sleep(200);
    for (int i = 0; i < 3; ++i)
        ManagerCommand(manager, REC_CMD_QUERY, reinterpret_cast<WPARAM>(own));
    LeaveCriticalSection(&g.lock);
    ASSERT_TRUE(WaitForRecords(manager, from + 2, 2000));
    Sleep(300);
    std::vector<RecEntry> reports = Records(manager, from);
    ASSERT_EQ(reports.size(), 2u) << "four queries, one in progress and three folded";
    for (const RecEntry &r : reports) {
        EXPECT_EQ(r.code, MSG_BYTES_REPORT);
        EXPECT_EQ(PayloadWord(r), 180u) << "taken after the query";
    }
    dzRelease(3);
    EndCall(live);
}

TEST_F(ManagedMode, OtherCodesAndMissingDataAreIgnored)
{
    ASSERT_EQ(Start(), 0);
    HWND own = g.ownWindow;
    AsyncCall live;
    BeginBlockedCall(live, 3, 25);
    ASSERT_EQ(dzWaitEntered(3, 1, 5000), 1);
    uint32_t from = RecordCount(manager);
    for (uint32_t code : {MSG_BYTES_REPORT, MSG_START, 0x201u, MSG_OP_END, 0u, 0xFFFFFFFFu})
        ManagerCommand(manager, REC_CMD_COPYDATA, reinterpret_cast<WPARAM>(own), code);
    EXPECT_EQ(SendMessageA(own, WM_COPYDATA, 0, 0), 0) << "lParam zero";
    Sleep(300);
    EXPECT_EQ(RecordCount(manager), from) << "something answered";
    EXPECT_FALSE(CallDone(live, 0)) << "something cancelled";
    dzRelease(3);
    EXPECT_EQ(EndCall(live), 0);
}

TEST_F(ManagedMode, CancelOrdersCutTheNewestRunningOperationFirst)
{
    ASSERT_EQ(Start(), 0);
    HWND own = g.ownWindow;
    // An order while nothing runs is dropped, not kept.
    ManagerCommand(manager, REC_CMD_CANCEL, reinterpret_cast<WPARAM>(own));
    Sleep(200);
    AsyncCall older, newer;
    BeginBlockedCall(older, 1, 0);
    ASSERT_EQ(dzWaitEntered(1, 1, 5000), 1);
    BeginBlockedCall(newer, 2, 0);
    ASSERT_EQ(dzWaitEntered(2, 1, 5000), 1);
    EXPECT_FALSE(CallDone(older, 200)) << "an old order cut a later operation short";
    ManagerCommand(manager, REC_CMD_CANCEL, reinterpret_cast<WPARAM>(own));
    ASSERT_TRUE(CallDone(newer, 3000));
    EXPECT_EQ(EndCall(newer), MANAGED_ERR_CANCELLED);
    EXPECT_FALSE(CallDone(older, 0));
    ManagerCommand(manager, REC_CMD_CANCEL, reinterpret_cast<WPARAM>(own));
    ASSERT_TRUE(CallDone(older, 3000));
    EXPECT_EQ(EndCall(older), MANAGED_ERR_CANCELLED);
    DzCall cancel;
    uint32_t cancels = 0;
    for (uint32_t i = 0; i < dzLogCount(); ++i) {
        ASSERT_EQ(dzLogEntry(i, &cancel), 1);
        if (cancel.function == DZ_CANCEL) {
            EXPECT_EQ(cancel.handle, cancels == 0 ? 2u : 1u);
            EXPECT_EQ(cancel.args[0], 0u);
            ++cancels;
        }
    }
    EXPECT_EQ(cancels, 2u);
}

TEST_F(ManagedMode, WhileACancelRunsCallsRegisterAndQueriesAreAnswered)
{
    ASSERT_EQ(Start(), 0);
    HWND own = g.ownWindow;
    AsyncCall first, second;
    BeginBlockedCall(first, 1, 40);
    ASSERT_EQ(dzWaitEntered(1, 1, 5000), 1);
    dzSetCancelBlocking(1);
    ManagerCommand(manager, REC_CMD_CANCEL, reinterpret_cast<WPARAM>(own));
    ASSERT_EQ(dzWaitCancelEntered(3000), 1);
    uint32_t from = RecordCount(manager);
    BeginBlockedCall(second, 2, 2);
    EXPECT_GE(WaitForCode(manager, MSG_OP_BEGIN, from, 2000), 0) << "registration blocked by the cancel";
    ManagerCommand(manager, REC_CMD_QUERY, reinterpret_cast<WPARAM>(own));
    int at = WaitForCode(manager, MSG_BYTES_REPORT, from, 2000);
    ASSERT_GE(at, 0) << "query blocked by the cancel";
    EXPECT_EQ(PayloadWord(RecordAt(manager, at)), 42u);
    // Cut short but not yet marked: the call waits for the worker.
    EXPECT_FALSE(CallDone(first, 300));
    dzReleaseCancel();
    EXPECT_EQ(EndCall(first), MANAGED_ERR_CANCELLED);
    dzRelease(2);
    EXPECT_EQ(EndCall(second), 0);
}

TEST_F(ManagedMode, RestartBeginsAFreshModeThatServesRequests)
{
    ASSERT_EQ(Start(), 0);
    HWND firstWindow = g.ownWindow;
    HANDLE pollThread = g.pollThread;
    FinishedCall(1, 100);
    ASSERT_EQ(zelManagedStop(), 0);
    FinishedCall(2, 7); // registered, not announced
    uint32_t from = RecordCount(manager);
    ASSERT_EQ(Start(), 0);
    HWND secondWindow = g.ownWindow;
    EXPECT_NE(secondWindow, firstWindow);
    EXPECT_EQ(g.pollThread, pollThread);
    EXPECT_EQ(drCallCount(DR_START), 1u);
    int at = WaitForCode(manager, MSG_START, from, 1000);
    ASSERT_GE(at, 0);
    EXPECT_EQ(PayloadWord(RecordAt(manager, at)), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(secondWindow)));

    from = RecordCount(manager);
    ManagerCommand(manager, REC_CMD_QUERY, reinterpret_cast<WPARAM>(secondWindow));
    at = WaitForCode(manager, MSG_BYTES_REPORT, from, 2000);
    ASSERT_GE(at, 0) << "the new mode's report worker does not answer";
    EXPECT_EQ(PayloadWord(RecordAt(manager, at)), 107u);
    AsyncCall live;
    BeginBlockedCall(live, 3, 0);
    ASSERT_EQ(dzWaitEntered(3, 1, 5000), 1);
    ManagerCommand(manager, REC_CMD_CANCEL, reinterpret_cast<WPARAM>(secondWindow));
    ASSERT_TRUE(CallDone(live, 3000)) << "the new mode's cancel worker does not answer";
    EXPECT_EQ(EndCall(live), MANAGED_ERR_CANCELLED);
    from = RecordCount(manager);
    ASSERT_EQ(zelManagedStop(), 0);
    at = WaitForCode(manager, MSG_STOP, from, 1000);
    ASSERT_GE(at, 0);
    EXPECT_EQ(PayloadWord(RecordAt(manager, at)), 107u) << "includes the first mode's bytes";
}

// Closed from outside, the window takes its thread with it, but managed mode
// stays up for the library until a stop.
TEST_F(ManagedMode, WindowClosedFromOutsideKeepsTheModeUpUntilAStop)
{
    ASSERT_EQ(Start(), 0);
    HWND own = g.ownWindow;
    HANDLE windowThread = g.windowThread;
    EXPECT_EQ(SendMessageA(own, WM_CLOSE, 0, 0), 0);
    EXPECT_EQ(WaitForSingleObject(windowThread, 2000), WAIT_OBJECT_0) << "the window thread lives on";
    EXPECT_EQ(g.ownWindow, own);
    uint32_t from = RecordCount(manager);
    double began = NowMs();
    EXPECT_EQ(Start(), 0);
    EXPECT_LT(NowMs() - began, 200u) << "the start did not see managed mode up";
    EXPECT_EQ(RecordCount(manager), from);
    EXPECT_EQ(zelManagedStop(), 0);
    std::vector<uint32_t> codes = RecordCodes(manager, from);
    ASSERT_EQ(codes.size(), 1u);
    EXPECT_EQ(codes[0], MSG_STOP);
    EXPECT_TRUE(ModeObjectsAllZero());
}

TEST_F(ManagedMode, RefusingLineRateLibraryIsAskedAtEveryStartAndChangesNothing)
{
    drSetStartResult(0);
    ASSERT_EQ(Start(), 0);
    ASSERT_EQ(zelManagedStop(), 0);
    ASSERT_EQ(Start(), 0);
    EXPECT_EQ(drCallCount(DR_START), 2u);
    EXPECT_EQ(g.bandwidthStarted, 0);
    drSetStartResult(1);
    ASSERT_EQ(zelManagedStop(), 0);
    ASSERT_EQ(Start(), 0);
    ASSERT_EQ(zelManagedStop(), 0);
    ASSERT_EQ(Start(), 0);
    EXPECT_EQ(drCallCount(DR_START), 3u) << "asked again after it had started";
    EXPECT_EQ(g.bandwidthStarted, 1);
}

TEST_F(ManagedMode, NotificationsGoOnAfterStopWithTheContextOfTheLatestStart)
{
    drSetSpeed(57600);
    ManagedSettings first = {50, 5, "n", 1, Notify};
    ASSERT_EQ(zelManagedStart(&first), 0);
    ASSERT_TRUE(WaitUntil([] { return NotificationCount() >= 1; }, 2000));
    ASSERT_EQ(zelManagedStop(), 0);
    drSetSpeed(0);
    ASSERT_TRUE(WaitUntil([] { return NotificationCount() >= 2; }, 5000)) << "no notification after the stop";
    ManagedSettings second = {50, 5, "n", 2, nullptr}; // a new callback would not reach the thread
    ASSERT_EQ(zelManagedStart(&second), 0);
    drSetSpeed(28800);
    ASSERT_TRUE(WaitUntil([] { return NotificationCount() >= 3; }, 5000));
    EnterCriticalSection(&notifyLock);
    std::vector<Notification> seen = notifications;
    LeaveCriticalSection(&notifyLock);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].speed, 57600);
    EXPECT_EQ(seen[0].context, 1u);
    EXPECT_EQ(seen[1].speed, 0);
    EXPECT_EQ(seen[1].context, 1u);
    EXPECT_EQ(seen[2].speed, 28800);
    EXPECT_EQ(seen[2].context, 2u);
}

TEST_F(ManagedMode, StartStopCyclesLeaveNoThreadsOrHandles)
{
    ASSERT_EQ(Start(), 0);
    ASSERT_EQ(zelManagedStop(), 0);
    // Threads of an earlier case's teardown may still be on their way out.
    uint32_t threads = CountThreads();
    WaitUntil([&] { Sleep(100); uint32_t now = CountThreads(); bool steady = now == threads; threads = now; return steady; }, 3000);
    int32_t handles = CountHandles();
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(Start(), 0) << "cycle " << i;
        ASSERT_EQ(zelManagedStop(), 0);
    }
    EXPECT_EQ(CountThreads(), threads);
    ASSERT_GT(handles, 0) << "no way to count handles here";
    EXPECT_EQ(CountHandles(), handles) << "counted by " << HandleCountMethod();
}

// Starts and stops from several threads at once are taken one at a time:
// one managed mode, announced once, and nothing left over afterwards.
TEST_F(ManagedMode, OverlappingStartsAndStopsCreateOneModeAtATime)
{
    ASSERT_EQ(Start(), 0);
    ASSERT_EQ(zelManagedStop(), 0);
    uint32_t threads = CountThreads();
    uint32_t from = RecordCount(manager);
    struct Starter {
        static DWORD WINAPI Run(LPVOID)
        {
            ManagedSettings settings = {50, 5, "racer", 0, nullptr};
            return static_cast<DWORD>(zelManagedStart(&settings));
        }
        static DWORD WINAPI Stop(LPVOID) { return static_cast<DWORD>(zelManagedStop()); }
    };
    HANDLE racers[4];
    for (HANDLE &r : racers)
        r = CreateThread(nullptr, 0, Starter::Run, nullptr, 0, nullptr);
    ASSERT_EQ(WaitForMultipleObjects(4, racers, TRUE, 20000), WAIT_OBJECT_0);
    for (HANDLE r : racers) {
        DWORD result = 1;
        GetExitCodeThread(r, &result);
        EXPECT_EQ(result, 0u);
        CloseHandle(r);
    }
    std::vector<uint32_t> codes = RecordCodes(manager, from);
    ASSERT_EQ(codes.size(), 2u) << "one announcement";
    EXPECT_EQ(codes[0], MSG_CLIENT_NAME);
    EXPECT_EQ(codes[1], MSG_START);

    for (int round = 0; round < 5; ++round) {
        HANDLE pair[2] = {CreateThread(nullptr, 0, Starter::Stop, nullptr, 0, nullptr),
                          CreateThread(nullptr, 0, Starter::Run, nullptr, 0, nullptr)};
        ASSERT_EQ(WaitForMultipleObjects(2, pair, TRUE, 20000), WAIT_OBJECT_0);
        CloseHandle(pair[0]);
        CloseHandle(pair[1]);
    }
    ASSERT_EQ(zelManagedStop(), 0);
    EXPECT_TRUE(ModeObjectsAllZero());
    EXPECT_EQ(CountThreads(), threads);
    int starts = 0, stops = 0;
    for (uint32_t code : RecordCodes(manager, from)) {
        starts += code == MSG_START;
        stops += code == MSG_STOP;
    }
    EXPECT_EQ(starts, stops) << "every mode ended with its report";
}

// The manager's window has gone while the library still holds it: sends fail
// at once and leave the mutex free for everyone else.
TEST_F(ManagedMode, SendsToAVanishedManagerFailAtOnceAndFreeTheMutex)
{
    ASSERT_EQ(Start(), 0);
    StopManager(&manager);
    double began = NowMs();
    EXPECT_EQ(zelManagedSetUpdateThreshold(5), 0);
    FinishedCall(1, 10);
    EXPECT_LT(NowMs() - began, 2000u);
    HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, SEND_MUTEX_NAME);
    ASSERT_NE(mutex, nullptr);
    struct Probe {
        static DWORD WINAPI Run(LPVOID m)
        {
            DWORD waited = WaitForSingleObject(m, 0);
            if (waited == WAIT_OBJECT_0)
                ReleaseMutex(m);
            return waited;
        }
    };
    HANDLE probe = CreateThread(nullptr, 0, Probe::Run, mutex, 0, nullptr);
    WaitForSingleObject(probe, 5000);
    DWORD waited = 1;
    GetExitCodeThread(probe, &waited);
    CloseHandle(probe);
    CloseHandle(mutex);
    EXPECT_EQ(waited, (DWORD)WAIT_OBJECT_0) << "the mutex was left held";
    // A later start looks the manager up again.
    ASSERT_EQ(zelManagedStop(), 0);
    ASSERT_TRUE(StartManager(&manager));
    ASSERT_EQ(Start(), 0);
    EXPECT_GE(WaitForCode(manager, MSG_START, 0, 1000), 0);
}

// A process that died holding the send mutex leaves it abandoned; the next
// waiter owns it, sends, and hands it on.
TEST_F(ManagedMode, AnAbandonedSendMutexDoesNotBlockLaterSends)
{
    ASSERT_EQ(Start(), 0);
    ManagerCommand(manager, REC_CMD_GRAB_MUTEX_AND_DIE);
    StopManager(&manager);
    ASSERT_TRUE(StartManager(&manager));
    g.managerWindow = manager.window; // the library keeps a stale handle until a lookup
    zelManagedSetUpdateThreshold(1);
    zelManagedSetUpdateThreshold(2);
    std::vector<RecEntry> records = Records(manager);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(PayloadWord(records[0]), 1u);
    EXPECT_EQ(PayloadWord(records[1]), 2u);
}

// A class of that name whose windows refuse to be created: the window thread
// says so on standard output, once, leaves ownWindow zero and returns 0.
TEST(ClientWindow, ThatCannotBeCreatedIsReportedOnceOnStandardOutput)
{
    AttachLibrary(GetModuleHandleA(nullptr));
    struct Refuse {
        static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
        {
            return message == WM_NCCREATE ? FALSE : DefWindowProcA(window, message, wParam, lParam);
        }
    };
    WNDCLASSA refusing = {};
    refusing.lpfnWndProc = Refuse::Proc;
    refusing.hInstance = g.moduleHandle;
    refusing.lpszClassName = CLIENT_CLASS_NAME;
    ASSERT_NE(RegisterClassA(&refusing), 0);
    std::string path = ExeDir() + "\\window-stdout.txt";
    fflush(stdout);
    int saved = _dup(1);
    int file = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
    ASSERT_GE(file, 0);
    _dup2(file, 1);
    HANDLE thread = CreateThread(nullptr, 0, RunClientWindow, nullptr, 0, nullptr);
    DWORD waited = WaitForSingleObject(thread, 5000);
    fflush(stdout);
    _dup2(saved, 1);
    _close(saved);
    _close(file);
    ASSERT_EQ(waited, WAIT_OBJECT_0) << "the window thread did not end";
    DWORD exitCode = 1;
    GetExitCodeThread(thread, &exitCode);
    CloseHandle(thread);
    EXPECT_EQ(exitCode, 0u);
    EXPECT_EQ(g.ownWindow, nullptr);
    FILE *written = fopen(path.c_str(), "rb");
    ASSERT_NE(written, nullptr);
    char text[128] = {};
    size_t got = fread(text, 1, sizeof text - 1, written);
    fclose(written);
    DeleteFileA(path.c_str());
    EXPECT_EQ(std::string(text, got), "Can not create application proc\n");
    UnregisterClassA(CLIENT_CLASS_NAME, g.moduleHandle);
    DetachLibrary(false);
}

// No manager window and none to launch: the full wait, then everything of the
// mode released; the poll thread lives on.
TEST(ManagedModeWithoutManager, StartFailsAfterTheWaitsAndReleasesTheMode)
{
    dzReset();
    drReset();
    AttachLibrary(GetModuleHandleA(nullptr));
    ASSERT_EQ(FindWindowA(nullptr, MANAGER_WINDOW_TITLE), nullptr);
    char path[MAX_PATH];
    GetSystemDirectoryA(path, MAX_PATH);
    strcat(path, "\\kovMngr.EXE");
    ASSERT_EQ(GetFileAttributesA(path), INVALID_FILE_ATTRIBUTES) << "a manager is installed";
    ManagedSettings settings = {0, 9, "x", 0, nullptr};
    double began = NowMs();
    EXPECT_EQ(zelManagedStart(&settings), MANAGED_START_FAILED);
    double took = NowMs() - began;
    EXPECT_GE(took, 4249.0);
    EXPECT_LT(took, 6000u);
    EXPECT_TRUE(ModeObjectsAllZero());
    EXPECT_EQ(FindWindowA(CLIENT_CLASS_NAME, CLIENT_WINDOW_TITLE), nullptr) << "the client window survived";
    EXPECT_EQ(settings.threshold, 0) << "a failed start validated";
    EXPECT_EQ(settings.sampleInterval, 9);
    EXPECT_EQ(g.storedSettings.sampleInterval, 9);
    ASSERT_NE(g.pollThread, nullptr);
    EXPECT_EQ(WaitForSingleObject(g.pollThread, 0), (DWORD)WAIT_TIMEOUT) << "the poll thread ended";
    uint32_t queries = drCallCount(DR_QUERY);
    EXPECT_TRUE(WaitUntil([&] { return drCallCount(DR_QUERY) > queries; }, 3500)) << "the poll thread stopped polling";
    EXPECT_EQ(zelManagedStart(nullptr), MANAGED_START_FAILED) << "no settings record";
    EXPECT_TRUE(ModeObjectsAllZero());
    DetachLibrary(false);
}

TEST(ManagedModeWithoutManager, StartLaunchesTheInstalledManager)
{
    dzReset();
    drReset();
    AttachLibrary(GetModuleHandleA(nullptr));
    char path[MAX_PATH];
    GetSystemDirectoryA(path, MAX_PATH);
    strcat(path, "\\kovMngr.EXE");
    ASSERT_TRUE(CopyFileA((ExeDir() + "\\recmgr.exe").c_str(), path, FALSE));
    ManagedSettings settings = {50, 5, "launched", 0, nullptr};
    int32_t result = zelManagedStart(&settings);
    ManagerSession launched;
    bool attached = StartManager(&launched, true);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(attached);
    if (attached) {
        EXPECT_GE(WaitForCode(launched, MSG_START, 0, 1000), 0);
        EXPECT_EQ(zelManagedStop(), 0);
    }
    DetachLibrary(false);
    StopManager(&launched);
    DeleteFileA(path);
}

} // namespace
