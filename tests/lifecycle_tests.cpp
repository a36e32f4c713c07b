// Managed mode end to end against a recording manager in another process:
// start, the manager's requests, stop, restart.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <vector>

#include "channel/channel.h"
#include "channel/protocol.h"
#include "doubles/doubles.h"
#include "support/async_call.h"
#include "support/attached.h"
#include "support/notifications.h"
#include "support/test_support.h"

namespace {

constexpr double FIRST_PAUSE_MS = 250;
constexpr double ALL_PAUSES_MS = 4250;
// Lower bounds compare the start's pauses with another clock: they allow a
// fifth less, which no disagreement between the clocks comes near.
constexpr double CLOCKS_AGREE = 0.8;

void FinishedCall(uint32_t handle, uint32_t bytes)
{
    dzSetBytes(handle, bytes);
    zelManagedUpdate(handle, 0, 0);
}

uint32_t Word(HWND window) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(window)); }

bool ModeObjectsAllZero()
{
    return LibraryModeNow() == MODE_DOWN && !g.mode;
}

// The threads of the managed mode that is up, held open so that a case can
// wait until they are gone, not just until the stop has let them go.
struct ModeThreads {
    HANDLE threads[3];
};

ModeThreads HoldModeThreads()
{
    ModeThreads held = {};
    HANDLE live[] = {ModeThreadHandle(WINDOW_THREAD), ModeThreadHandle(REPORT_THREAD), ModeThreadHandle(CANCEL_THREAD)};
    for (int i = 0; i < 3; ++i)
        if (live[i])
            DuplicateHandle(GetCurrentProcess(), live[i], GetCurrentProcess(), &held.threads[i], 0, FALSE,
                            DUPLICATE_SAME_ACCESS);
    return held;
}

bool GoneAndClosed(ModeThreads &held)
{
    bool gone = true;
    for (HANDLE &thread : held.threads) {
        if (thread) {
            gone = WaitForSingleObject(thread, 10000) == WAIT_OBJECT_0 && gone;
            CloseHandle(thread);
            thread = nullptr;
        }
    }
    return gone;
}

// A cancel order has been taken by the cancel worker once the auto-reset
// event is no longer set. A look that finds it still set takes the signal
// itself, so it puts it back.
// The order to come carried out, not only taken: taking the event and
// marking the newest call are two steps of the worker, so the wait is for
// the end of its round (the library's seam). One event for the process: the
// worker may still be setting it as a test ends.
HANDLE RoundDoneSeam()
{
    static HANDLE roundDone = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    return roundDone;
}

bool CancelOrderCarriedOut()
{
    return WaitForSingleObject(RoundDoneSeam(), 10000) == WAIT_OBJECT_0;
}

class ManagedMode : public AttachedWithManager {
protected:
    void SetUp() override
    {
        AttachedWithManager::SetUp();
        ForgetNotifications();
    }
    int32_t Start(ManagedSettings *settings = nullptr)
    {
        ManagedSettings defaults = {50, 5, "suite", 0, nullptr};
        return zelManagedStart(settings ? settings : &defaults);
    }
};

TEST_F(ManagedMode, StartAnnouncesNameThenStartRecordAfterTheFirstPause)
{
    ManagedSettings settings = {50, 5, "demo1", 7, nullptr};
    double began = NowMs();
    ASSERT_EQ(zelManagedStart(&settings), 0);
    EXPECT_GE(NowMs() - began, CLOCKS_AGREE * FIRST_PAUSE_MS) << "the first pause is taken even when both windows exist";

    std::vector<RecEntry> records = Records(manager);
    ASSERT_EQ(records.size(), 2u);
    uint32_t own = Word(OwnWindow());
    EXPECT_NE(own, 0u);
    EXPECT_EQ(records[0].code, MSG_CLIENT_NAME);
    EXPECT_EQ(records[1].code, MSG_START);
    ASSERT_EQ(records[1].size, 16u);
    EXPECT_EQ(PayloadWord(records[1], 0), own);
    EXPECT_EQ(PayloadWord(records[1], 1), 0u);
    EXPECT_EQ(PayloadWord(records[1], 2), 50u);
    EXPECT_EQ(PayloadWord(records[1], 3), 5u);
    EXPECT_EQ(records[0].sender, own);
    EXPECT_EQ(records[1].sender, own);
    EXPECT_NE(ModeThreadHandle(WINDOW_THREAD), nullptr);
    EXPECT_NE(ModeThreadHandle(REPORT_THREAD), nullptr);
    EXPECT_NE(ModeThreadHandle(CANCEL_THREAD), nullptr);
    EXPECT_NE(ModeReportEvent(), nullptr);
    EXPECT_NE(ModeCancelEvent(), nullptr);
    EXPECT_NE(ModeSendMutex(), nullptr);
    EXPECT_EQ(GetThreadPriority(ModeThreadHandle(REPORT_THREAD)), THREAD_PRIORITY_HIGHEST);
    EXPECT_EQ(GetThreadPriority(ModeThreadHandle(CANCEL_THREAD)), THREAD_PRIORITY_NORMAL);

    // Up already: 0 without a pause, nothing sent, the new settings neither
    // stored nor validated.
    ManagedSettings again = {500, 1, "other", 99, RecordNotification};
    int32_t result = -1;
    EXPECT_LT(FastestMs(3, [&] { result = zelManagedStart(&again); }), FIRST_PAUSE_MS) << "a start while up paused";
    EXPECT_EQ(result, 0);
    EXPECT_EQ(RecordCount(manager), 2u);
    EXPECT_EQ(again.threshold, 500);
    EXPECT_EQ(again.sampleInterval, 1);
    EXPECT_EQ(g.storedSettings.context, 7u);
}

TEST_F(ManagedMode, SettingsOutsideTheirRangesAreReplaced)
{
    struct Case {
        int32_t threshold, interval, announcedThreshold, announcedInterval;
    };
    const Case cases[] = {{1, 3, 1, 3},       {100, 8, 100, 8},        {0, 9, 30, 3},         {101, 2, 30, 3},
                          {-1, 9, 30, 3},     {-1, 2, 30, 3},          {INT_MIN, INT_MIN, 30, 3},
                          {101, INT_MAX, 30, 3}, {INT_MAX, -1, 30, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.threshold << "/" << c.interval);
        uint32_t from = RecordCount(manager);
        ManagedSettings settings = {c.threshold, c.interval, nullptr, 0, nullptr};
        ASSERT_EQ(zelManagedStart(&settings), 0);
        int at = WaitForCode(manager, MSG_START, from, 10000);
        ASSERT_GE(at, 1);
        RecEntry name = RecordAt(manager, at - 1);
        EXPECT_EQ(name.code, MSG_CLIENT_NAME) << "the name comes directly before the start";
        EXPECT_EQ(name.size, 0u) << "no name: an empty payload";
        RecEntry start = RecordAt(manager, at);
        EXPECT_EQ(static_cast<int32_t>(PayloadWord(start, 2)), c.announcedThreshold);
        EXPECT_EQ(static_cast<int32_t>(PayloadWord(start, 3)), c.announcedInterval);
        // The announced values are written back.
        EXPECT_EQ(settings.threshold, c.announcedThreshold);
        EXPECT_EQ(settings.sampleInterval, c.announcedInterval);
        EXPECT_EQ(zelManagedStop(), 0);
    }
}

// Names: none, empty, short, and one of 1 MiB, each sent whole with its NUL
// directly before MSG_START. No settings record: refused while managed mode
// is down, not read while it is up.
TEST_F(ManagedMode, NamesAndAMissingSettingsRecord)
{
    EXPECT_EQ(zelManagedStart(nullptr), MANAGED_START_FAILED);
    EXPECT_EQ(RecordCount(manager), 0u);
    EXPECT_TRUE(ModeObjectsAllZero());
    EXPECT_EQ(FindWindowA(CLIENT_CLASS_NAME, CLIENT_WINDOW_TITLE), nullptr) << "a refused start left a client window";

    std::string huge(1u << 20, 'x');
    for (size_t i = 0; i < huge.size(); ++i)
        huge[i] = static_cast<char>('a' + i % 26);
    struct Case {
        const char *name;
        uint32_t size;
    };
    const Case cases[] = {{nullptr, 0}, {"", 1}, {"demo1", 6}, {huge.c_str(), static_cast<uint32_t>(huge.size() + 1)}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        uint32_t from = RecordCount(manager);
        ManagedSettings settings = {50, 5, c.name, 0, nullptr};
        ASSERT_EQ(zelManagedStart(&settings), 0);
        EXPECT_EQ(zelManagedStart(nullptr), 0) << "managed mode is up: the record is not read";
        std::vector<RecEntry> records = Records(manager, from);
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].code, MSG_CLIENT_NAME);
        EXPECT_EQ(records[0].size, c.size);
        if (c.name) {
            EXPECT_EQ(records[0].hash, PayloadHash(c.name, c.size)) << "the name did not arrive whole";
        }
        EXPECT_EQ(records[1].code, MSG_START);
        EXPECT_EQ(zelManagedStop(), 0);
    }
}

// Before any start and after a stop: the stop, the tuning calls and the speed
// query answer 0 and send nothing; managed calls pass their results on and
// register (the manager's window is known) without sending. The next start's
// announcement is the first thing the manager gets.
TEST_F(ManagedMode, CallsOutsideManagedModeSendNothing)
{
    for (const char *phase : {"before any start", "after a stop"}) {
        SCOPED_TRACE(phase);
        uint32_t from = RecordCount(manager);
        EXPECT_EQ(zelManagedStop(), 0);
        EXPECT_EQ(zelManagedStop(), 0);
        EXPECT_EQ(zelManagedSetUpdateThreshold(500), 0);
        EXPECT_EQ(zelManagedSetSampleInterval(-1), 0);
        EXPECT_EQ(zelManagedGetModemSpeed(), 0);
        dzSetBytes(1, 10);
        for (CallKind kind : {UPDATE, IS_AVAILABLE, PREPARE})
            EXPECT_EQ(CallManaged(kind, 1, 0, 0), 0);
        EXPECT_EQ(g.head, nullptr);
        ASSERT_EQ(Start(), 0);
        std::vector<uint32_t> codes = RecordCodes(manager, from);
        ASSERT_EQ(codes.size(), 2u) << "something was sent outside managed mode";
        EXPECT_EQ(codes[0], MSG_CLIENT_NAME);
        ASSERT_EQ(zelManagedStop(), 0);
    }
    // Both rounds' calls were registered and counted: 3 x 10 each.
    std::vector<RecEntry> records = Records(manager);
    ASSERT_EQ(records.back().code, MSG_STOP);
    EXPECT_EQ(PayloadWord(records.back()), 60u);
}

// In managed mode the tuning calls send any value as it is.
TEST_F(ManagedMode, TuningCallsSendAnyValueUnchanged)
{
    ASSERT_EQ(Start(), 0);
    uint32_t from = RecordCount(manager);
    const int32_t values[] = {500, -1, INT_MIN, 0, INT_MAX};
    for (int32_t value : values) {
        EXPECT_EQ(zelManagedSetUpdateThreshold(value), 0);
        EXPECT_EQ(zelManagedSetSampleInterval(value), 0);
    }
    std::vector<RecEntry> records = Records(manager, from);
    ASSERT_EQ(records.size(), 2 * (sizeof values / sizeof values[0]));
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].code, i % 2 ? MSG_SET_INTERVAL : MSG_SET_THRESHOLD) << i;
        ASSERT_EQ(records[i].size, 4u);
        EXPECT_EQ(static_cast<int32_t>(PayloadWord(records[i])), values[i / 2]) << i;
    }
    const uint8_t f4[] = {0xF4, 0x01, 0x00, 0x00};
    EXPECT_EQ(memcmp(records[0].data, f4, 4), 0);
    const uint8_t ff[] = {0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(memcmp(records[3].data, ff, 4), 0);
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

// Messages follow managed mode, not the operation: registered before the
// start (the manager's window known, no send mutex yet), it began unannounced
// and ends with its MSG_OP_END alone.
TEST_F(ManagedMode, OperationRegisteredBeforeTheStartSendsOnlyItsEnd)
{
    AsyncCall early;
    BeginBlockedCall(early, 4, 40);
    ASSERT_EQ(dzWaitEntered(4, 1, 10000), 1);
    EXPECT_EQ(RecordCount(manager), 0u);
    ASSERT_EQ(Start(), 0);
    dzRelease(4);
    EXPECT_EQ(EndCall(early), 0);
    ASSERT_EQ(zelManagedStop(), 0);
    std::vector<RecEntry> records = Records(manager);
    std::vector<uint32_t> codes = RecordCodes(manager);
    std::vector<uint32_t> expected = {MSG_CLIENT_NAME, MSG_START, MSG_OP_END, MSG_STOP};
    ASSERT_EQ(codes, expected);
    EXPECT_NE(PayloadWord(records[2]), 0u) << "the operation has its id";
    EXPECT_EQ(PayloadWord(records[3]), 40u);
}

TEST_F(ManagedMode, StopReportsTheTotalThenClosesTheWindow)
{
    ASSERT_EQ(Start(), 0);
    HWND own = OwnWindow();
    HANDLE windowThread;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), ModeThreadHandle(WINDOW_THREAD), GetCurrentProcess(), &windowThread, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    FinishedCall(1, 100);
    FinishedCall(2, 50);
    AsyncCall live;
    BeginBlockedCall(live, 3, 25);
    ASSERT_EQ(dzWaitEntered(3, 1, 10000), 1);
    uint32_t from = RecordCount(manager);
    EXPECT_EQ(zelManagedStop(), 0);
    std::vector<RecEntry> records = Records(manager, from);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].code, MSG_STOP);
    EXPECT_EQ(PayloadWord(records[0]), 175u);
    EXPECT_EQ(WaitForSingleObject(windowThread, 10000), WAIT_OBJECT_0) << "the window thread did not end";
    DWORD exitCode = 1;
    GetExitCodeThread(windowThread, &exitCode);
    EXPECT_EQ(exitCode, 0u);
    CloseHandle(windowThread);
    EXPECT_FALSE(IsWindow(own));
    EXPECT_TRUE(ModeObjectsAllZero());
    EXPECT_EQ(g.lingering, nullptr) << "the stop let go of a thread of its mode";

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
    ASSERT_EQ(dzWaitEntered(3, 1, 10000), 1);
    HWND own = OwnWindow();
    uint32_t from = RecordCount(manager);
    EXPECT_EQ(ManagerCommand(manager, REC_CMD_QUERY, reinterpret_cast<WPARAM>(own)), 1);
    int at = WaitForCode(manager, MSG_BYTES_REPORT, from, 10000);
    ASSERT_GE(at, 0);
    EXPECT_EQ(PayloadWord(RecordAt(manager, at)), 175u);

    // Queries that arrive while the worker is busy fold into one further
    // report. The worker's sample of the live call is held until released.
    from = RecordCount(manager);
    dzSetBytesBlocking(3, 1);
    ManagerCommand(manager, REC_CMD_QUERY, reinterpret_cast<WPARAM>(own));
    ASSERT_EQ(dzWaitBytesBlocked(1, 10000), 1) << "the worker did not take the query";
    for (int i = 0; i < 3; ++i)
        ManagerCommand(manager, REC_CMD_QUERY, reinterpret_cast<WPARAM>(own));
    dzSetBytes(3, 30); // read by the held sample once it goes on
    dzReleaseBytes(3);
    ASSERT_EQ(dzWaitBytesBlocked(2, 10000), 1) << "no further report for the three queries";
    EXPECT_EQ(WaitForSingleObject(ModeReportEvent(), 0), (DWORD)WAIT_TIMEOUT) << "the folded queries left a signal";
    dzSetBytesBlocking(3, 0);
    dzReleaseBytes(3);
    ASSERT_TRUE(WaitForRecords(manager, from + 2, 10000));
    dzRelease(3);
    EXPECT_EQ(EndCall(live), 0);
    ASSERT_EQ(zelManagedStop(), 0);
    // Four queries, one in progress and three folded: two reports, each
    // taken after its query, then nothing more of the worker.
    std::vector<RecEntry> records = Records(manager, from);
    std::vector<uint32_t> codes = RecordCodes(manager, from);
    std::vector<uint32_t> expected = {MSG_BYTES_REPORT, MSG_BYTES_REPORT, MSG_OP_END, MSG_STOP};
    ASSERT_EQ(codes, expected);
    EXPECT_EQ(PayloadWord(records[0]), 180u);
    EXPECT_EQ(PayloadWord(records[1]), 180u);
}

// Two calls in a row on handle 5 of 3000 bytes each. Until the second is
// inside the update library the handle still answers the first one's count,
// which finishedBytes holds already. A query while the manager holds the
// second call's MSG_OP_BEGIN must not count it again, and no later total
// falls below an earlier one or exceeds what has arrived.
TEST_F(ManagedMode, TotalsNeitherCountAnEarlierCallAgainNorFall)
{
    ASSERT_EQ(Start(), 0);
    HWND own = OwnWindow();
    FinishedCall(5, 3000);
    // An older live call whose sample can be held: the report worker owns
    // lock across its whole total, so once the test has lock after letting
    // that sample go, the total is taken.
    AsyncCall older;
    BeginBlockedCall(older, 7, 0);
    ASSERT_EQ(dzWaitEntered(7, 1, 10000), 1);
    uint32_t from = RecordCount(manager);
    ASSERT_EQ(ManagerCommand(manager, REC_CMD_HOLD, MSG_OP_BEGIN), 1);
    AsyncCall second;
    BeginBlockedCall(second, 5, 3000);
    ASSERT_GE(WaitForCode(manager, MSG_OP_BEGIN, from, 10000), 0) << "the second call sent no MSG_OP_BEGIN";

    // The recorder is busy holding: the query goes to the client window directly.
    dzSetBytesBlocking(7, 1);
    COPYDATASTRUCT query = {MSG_BYTES_QUERY, 0, nullptr};
    SendMessageA(own, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&query));
    ASSERT_EQ(dzWaitBytesBlocked(1, 10000), 1) << "the worker did not take the query";
    dzSetBytesBlocking(7, 0);
    dzReleaseBytes(7);
    EnterCriticalSection(&g.lock);
    LeaveCriticalSection(&g.lock);
    EXPECT_EQ(dzInside(5), 0u) << "the second call went in before the held MSG_OP_BEGIN was let go";
    ManagerLetGo(manager);
    int during = WaitForCode(manager, MSG_BYTES_REPORT, from, 10000);
    ASSERT_GE(during, 0) << "no report for the query during MSG_OP_BEGIN";

    // Inside, the handle counts the second call afresh.
    ASSERT_EQ(dzWaitEntered(5, 2, 10000), 1);
    dzSetBytes(5, 290);
    uint32_t next = RecordCount(manager);
    ManagerCommand(manager, REC_CMD_QUERY, reinterpret_cast<WPARAM>(own));
    int inside = WaitForCode(manager, MSG_BYTES_REPORT, next, 10000);
    ASSERT_GE(inside, 0);

    dzSetBytes(5, 3000);
    dzRelease(5);
    EXPECT_EQ(EndCall(second), 0);
    dzRelease(7);
    EXPECT_EQ(EndCall(older), 0);
    uint32_t last = RecordCount(manager);
    ASSERT_EQ(zelManagedStop(), 0);
    int stop = WaitForCode(manager, MSG_STOP, last, 10000);
    ASSERT_GE(stop, 0);
    std::vector<uint32_t> totals = {PayloadWord(RecordAt(manager, during)), PayloadWord(RecordAt(manager, inside)),
                                    PayloadWord(RecordAt(manager, stop))};
    std::vector<uint32_t> arrived = {3000, 3290, 6000};
    EXPECT_EQ(totals, arrived) << "during MSG_OP_BEGIN, inside the second call, at the stop";
}

TEST_F(ManagedMode, CancelOrdersCutTheNewestRunningOperationFirst)
{
    ASSERT_EQ(Start(), 0);
    HWND own = OwnWindow();
    // An order while nothing runs is dropped, not kept: the operations
    // registered after the worker took it run on until orders of their own.
    ResetEvent(RoundDoneSeam());
    cancelRoundDone = RoundDoneSeam();
    ManagerCommand(manager, REC_CMD_CANCEL, reinterpret_cast<WPARAM>(own));
    bool carriedOut = CancelOrderCarriedOut();
    cancelRoundDone = nullptr;
    ASSERT_TRUE(carriedOut) << "the cancel worker did not carry out the order";
    AsyncCall older, newer;
    BeginBlockedCall(older, 1, 0);
    ASSERT_EQ(dzWaitEntered(1, 1, 10000), 1);
    BeginBlockedCall(newer, 2, 0);
    ASSERT_EQ(dzWaitEntered(2, 1, 10000), 1);
    uint32_t from = RecordCount(manager);
    ASSERT_GE(from, 2u);
    uint32_t newerId = PayloadWord(RecordAt(manager, from - 1));
    ManagerCommand(manager, REC_CMD_CANCEL, reinterpret_cast<WPARAM>(own));
    ASSERT_TRUE(CallDone(newer, 10000));
    EXPECT_EQ(EndCall(newer), MANAGED_ERR_CANCELLED);
    EXPECT_FALSE(CallDone(older, 0)) << "an order cut more than one operation, or an old order was kept";
    // Carrying the order out sent nothing: the operation's end is all.
    std::vector<RecEntry> records = Records(manager, from);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].code, MSG_OP_END);
    EXPECT_EQ(PayloadWord(records[0]), newerId);
    ManagerCommand(manager, REC_CMD_CANCEL, reinterpret_cast<WPARAM>(own));
    ASSERT_TRUE(CallDone(older, 10000));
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
    HWND own = OwnWindow();
    AsyncCall first, second;
    BeginBlockedCall(first, 1, 40);
    ASSERT_EQ(dzWaitEntered(1, 1, 10000), 1);
    dzSetCancelBlocking(1);
    ManagerCommand(manager, REC_CMD_CANCEL, reinterpret_cast<WPARAM>(own));
    ASSERT_EQ(dzWaitCancelEntered(10000), 1);
    uint32_t from = RecordCount(manager);
    BeginBlockedCall(second, 2, 2);
    EXPECT_GE(WaitForCode(manager, MSG_OP_BEGIN, from, 10000), 0) << "registration blocked by the cancel";
    ManagerCommand(manager, REC_CMD_QUERY, reinterpret_cast<WPARAM>(own));
    int at = WaitForCode(manager, MSG_BYTES_REPORT, from, 10000);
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
    HWND firstWindow = OwnWindow();
    HANDLE pollThread = g.pollThread;
    FinishedCall(1, 100);
    ASSERT_EQ(zelManagedStop(), 0);
    FinishedCall(2, 7); // registered, not announced
    uint32_t from = RecordCount(manager);
    ASSERT_EQ(Start(), 0);
    HWND secondWindow = OwnWindow();
    EXPECT_NE(secondWindow, firstWindow);
    EXPECT_EQ(g.pollThread, pollThread);
    EXPECT_EQ(drCallCount(DR_START), 1u);
    int at = WaitForCode(manager, MSG_START, from, 10000);
    ASSERT_GE(at, 0);
    EXPECT_EQ(PayloadWord(RecordAt(manager, at)), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(secondWindow)));

    from = RecordCount(manager);
    ManagerCommand(manager, REC_CMD_QUERY, reinterpret_cast<WPARAM>(secondWindow));
    at = WaitForCode(manager, MSG_BYTES_REPORT, from, 10000);
    ASSERT_GE(at, 0) << "the new mode's report worker does not answer";
    EXPECT_EQ(PayloadWord(RecordAt(manager, at)), 107u);
    AsyncCall live;
    BeginBlockedCall(live, 3, 0);
    ASSERT_EQ(dzWaitEntered(3, 1, 10000), 1);
    ManagerCommand(manager, REC_CMD_CANCEL, reinterpret_cast<WPARAM>(secondWindow));
    ASSERT_TRUE(CallDone(live, 10000)) << "the new mode's cancel worker does not answer";
    EXPECT_EQ(EndCall(live), MANAGED_ERR_CANCELLED);
    from = RecordCount(manager);
    ASSERT_EQ(zelManagedStop(), 0);
    at = WaitForCode(manager, MSG_STOP, from, 10000);
    ASSERT_GE(at, 0);
    EXPECT_EQ(PayloadWord(RecordAt(manager, at)), 107u) << "includes the first mode's bytes";
}

// A manager that lives on hears nothing more than the calls send, over two
// poll periods. Killed while calls run and replaced, the new one is told of
// the client within one poll period, as a start would tell it, then of the
// tuning values in force (one set while no manager was there included), then
// of every running operation, oldest first (also of one
// registered before the start, which the first manager never heard begin);
// it is served as the first was. Nothing reaches it before its
// MSG_CLIENT_NAME, also not after a start made while up has looked it up.
TEST_F(ManagedMode, ARestartedManagerGetsTheClientBack)
{
    AsyncCall early;
    BeginBlockedCall(early, 3, 40);
    ASSERT_EQ(dzWaitEntered(3, 1, 10000), 1);
    ManagedSettings settings = {50, 5, "restarted", 0, nullptr};
    ASSERT_EQ(zelManagedStart(&settings), 0);
    ASSERT_EQ(RecordCount(manager), 2u);
    HWND own = reinterpret_cast<HWND>(static_cast<uintptr_t>(PayloadWord(RecordAt(manager, 1))));
    EXPECT_EQ(zelManagedSetUpdateThreshold(70), 0);
    FinishedCall(1, 100);
    AsyncCall live;
    BeginBlockedCall(live, 2, 25);
    ASSERT_EQ(dzWaitEntered(2, 1, 10000), 1);
    RecEntry begin = RecordAt(manager, RecordCount(manager) - 1);
    ASSERT_EQ(begin.code, MSG_OP_BEGIN);
    uint32_t liveId = PayloadWord(begin);
    uint32_t seen = RecordCount(manager);
    ASSERT_EQ(drWaitQueries(drCallCount(DR_QUERY) + 2, 10000), 1) << "the poll thread does not poll";
    EXPECT_EQ(RecordCount(manager), seen) << "a manager that lives on was sent something";

    StopManager(&manager);
    ASSERT_FALSE(ManagerExeInstalled());
    EXPECT_EQ(zelManagedStart(&settings), 0);
    EXPECT_EQ(zelManagedSetSampleInterval(6), 0);
    ASSERT_TRUE(StartManager(&manager)) << "the second manager did not come up";
    DWORD upAt = GetTickCount();
    EXPECT_EQ(zelManagedStart(&settings), 0);
    EXPECT_EQ(zelManagedSetUpdateThreshold(70), 0);
    int announced = WaitForCode(manager, MSG_OP_BEGIN, 0, 8000);
    ASSERT_GE(announced, 2) << "the new manager was not told of the client and its operations within 8 s";
    printf("announced %lu ms after the new manager came up\n",
           static_cast<unsigned long>(RecordAt(manager, announced).timeMs - upAt));

    ManagerCommand(manager, REC_CMD_QUERY, reinterpret_cast<WPARAM>(own));
    int report = WaitForCode(manager, MSG_BYTES_REPORT, 0, 10000);
    ASSERT_GE(report, 0) << "the new manager's query went unanswered";
    EXPECT_EQ(PayloadWord(RecordAt(manager, report)), 165u);
    ManagerCommand(manager, REC_CMD_CANCEL, reinterpret_cast<WPARAM>(own));
    ASSERT_TRUE(CallDone(live, 10000)) << "the new manager's order did not cut the newest call";
    EXPECT_EQ(EndCall(live), MANAGED_ERR_CANCELLED);
    EXPECT_FALSE(CallDone(early, 0));
    dzRelease(3);
    EXPECT_EQ(EndCall(early), 0);
    ASSERT_EQ(zelManagedStop(), 0);

    std::vector<RecEntry> all = Records(manager);
    ASSERT_GE(all.size(), 4u);
    EXPECT_EQ(all[0].code, MSG_CLIENT_NAME) << "something reached the new manager before its MSG_CLIENT_NAME";
    EXPECT_EQ(all[2].code, MSG_SET_THRESHOLD) << "the threshold in force did not follow MSG_START";
    EXPECT_EQ(PayloadWord(all[2]), 70u);
    // The threshold sent once the new manager was up reached it only if the
    // announcement came first: it may be lost, never early.
    std::vector<RecEntry> records;
    for (const RecEntry &r : all)
        if (r.code != MSG_SET_THRESHOLD)
            records.push_back(r);
    std::vector<uint32_t> codes;
    for (const RecEntry &r : records)
        codes.push_back(r.code);
    std::vector<uint32_t> expected = {MSG_CLIENT_NAME, MSG_START,        MSG_SET_INTERVAL, MSG_OP_BEGIN, MSG_OP_BEGIN,
                                      MSG_BYTES_REPORT, MSG_OP_END, MSG_OP_END,       MSG_STOP};
    ASSERT_EQ(codes, expected);
    EXPECT_EQ(records[0].size, 10u);
    EXPECT_EQ(records[0].hash, PayloadHash("restarted", 10));
    ASSERT_EQ(records[1].size, 16u);
    EXPECT_EQ(PayloadWord(records[1], 0), Word(own));
    EXPECT_EQ(PayloadWord(records[1], 1), 0u);
    EXPECT_EQ(PayloadWord(records[1], 2), 50u);
    EXPECT_EQ(PayloadWord(records[1], 3), 5u);
    EXPECT_EQ(PayloadWord(records[2]), 6u);
    uint32_t earlyId = PayloadWord(records[7]);
    EXPECT_NE(earlyId, liveId);
    EXPECT_EQ(PayloadWord(records[3]), earlyId);
    EXPECT_EQ(PayloadWord(records[4]), liveId);
    EXPECT_EQ(PayloadWord(records[6]), liveId);
    EXPECT_EQ(PayloadWord(records[8]), 165u);
    for (const RecEntry &r : records)
        EXPECT_EQ(r.sender, Word(own));
}

// A manager that replaces the announced one hears what the first one did:
// MSG_START within the documented ranges (the start's values, validated),
// then every tuning value in force, as the application gave it.
TEST_F(ManagedMode, ARestartedManagerHearsTheStartsValuesThenTheTuningCalls)
{
    struct Case {
        int32_t threshold, sampleInterval;   // the start's, as given
        int32_t tunedThreshold, tunedInterval; // 0: no tuning call
        std::vector<uint32_t> after;         // the codes after MSG_START, MSG_STOP last
    } cases[] = {
        {500, -1, 0, 0, {MSG_STOP}},
        {50, 5, 500, -1, {MSG_SET_THRESHOLD, MSG_SET_INTERVAL, MSG_STOP}},
        {0, 9, 70, 0, {MSG_SET_THRESHOLD, MSG_STOP}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "started with " << c.threshold << "/" << c.sampleInterval << ", tuned to "
                                        << c.tunedThreshold << "/" << c.tunedInterval);
        ManagedSettings settings = {c.threshold, c.sampleInterval, "again", 0, nullptr};
        uint32_t from = RecordCount(manager);
        ASSERT_EQ(zelManagedStart(&settings), 0);
        if (c.tunedThreshold)
            zelManagedSetUpdateThreshold(c.tunedThreshold);
        if (c.tunedInterval)
            zelManagedSetSampleInterval(c.tunedInterval);
        std::vector<RecEntry> first = Records(manager, from);
        StopManager(&manager);
        ASSERT_TRUE(StartManager(&manager)) << "the second manager did not come up";
        ASSERT_GE(WaitForCode(manager, MSG_START, 0, 8000), 0) << "the new manager was not told of the client";
        ASSERT_EQ(zelManagedStop(), 0);
        ASSERT_GE(WaitForCode(manager, MSG_STOP, 0, 10000), 0);

        std::vector<RecEntry> second = Records(manager);
        std::vector<uint32_t> codes;
        for (const RecEntry &r : second)
            codes.push_back(r.code);
        std::vector<uint32_t> expected = {MSG_CLIENT_NAME, MSG_START};
        expected.insert(expected.end(), c.after.begin(), c.after.end());
        ASSERT_EQ(codes, expected);
        int32_t startThreshold = static_cast<int32_t>(PayloadWord(second[1], 2));
        int32_t startInterval = static_cast<int32_t>(PayloadWord(second[1], 3));
        EXPECT_TRUE(startThreshold >= 1 && startThreshold <= 100) << "threshold " << startThreshold;
        EXPECT_TRUE(startInterval >= 3 && startInterval <= 8) << "interval " << startInterval;
        // Everything but MSG_STOP, word for word as the first manager heard it.
        ASSERT_EQ(first.size(), second.size() - 1);
        for (size_t i = 0; i < first.size(); ++i) {
            EXPECT_EQ(second[i].code, first[i].code) << "message " << i;
            EXPECT_EQ(second[i].size, first[i].size) << "message " << i;
            EXPECT_EQ(second[i].hash, first[i].hash) << "message " << i;
        }
        if (c.tunedThreshold) {
            EXPECT_EQ(static_cast<int32_t>(PayloadWord(second[2])), c.tunedThreshold);
        }
        if (c.tunedInterval) {
            EXPECT_EQ(static_cast<int32_t>(PayloadWord(second.end()[-2])), c.tunedInterval);
        }
    }
}

// Closed from outside, by either message, the window takes its thread with
// it, but managed mode stays up for the library until a stop.
TEST_F(ManagedMode, WindowClosedFromOutsideKeepsTheModeUpUntilAStop)
{
    const struct {
        const char *name;
        UINT message;
    } closes[] = {{"WM_CLOSE", WM_CLOSE}, {"WM_DESTROY", WM_DESTROY}};
    for (const auto &close : closes) {
        SCOPED_TRACE(close.name);
        ASSERT_EQ(Start(), 0);
        HWND own = OwnWindow();
        HANDLE windowThread = ModeThreadHandle(WINDOW_THREAD);
        EXPECT_EQ(SendMessageA(own, close.message, 0, 0), 0);
        EXPECT_EQ(WaitForSingleObject(windowThread, 10000), WAIT_OBJECT_0) << "the window thread lives on";
        EXPECT_EQ(OwnWindow(), own);
        uint32_t from = RecordCount(manager);
        int32_t result = -1;
        EXPECT_LT(FastestMs(3, [&] { result = Start(); }), FIRST_PAUSE_MS) << "the start did not see managed mode up";
        EXPECT_EQ(result, 0);
        EXPECT_EQ(RecordCount(manager), from);
        EXPECT_EQ(zelManagedStop(), 0);
        std::vector<uint32_t> codes = RecordCodes(manager, from);
        ASSERT_EQ(codes.size(), 1u);
        EXPECT_EQ(codes[0], MSG_STOP);
        EXPECT_TRUE(ModeObjectsAllZero());
    }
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
    ManagedSettings first = {50, 5, "n", 1, RecordNotification};
    ASSERT_EQ(zelManagedStart(&first), 0);
    ASSERT_TRUE(WaitForNotifications(1, 10000));
    ASSERT_EQ(zelManagedStop(), 0);
    drSetSpeed(0);
    ASSERT_TRUE(WaitForNotifications(2, 10000)) << "no notification after the stop";
    ManagedSettings second = {50, 5, "n", 2, nullptr}; // a new callback would not reach the thread
    ASSERT_EQ(zelManagedStart(&second), 0);
    drSetSpeed(28800);
    ASSERT_TRUE(WaitForNotifications(3, 10000));
    std::vector<Notification> seen = Notifications();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].speed, 57600);
    EXPECT_EQ(seen[0].context, 1u);
    EXPECT_EQ(seen[1].speed, 0);
    EXPECT_EQ(seen[1].context, 1u);
    EXPECT_EQ(seen[2].speed, 28800);
    EXPECT_EQ(seen[2].context, 2u);
}

// Starts and stops from several threads at once are taken one at a time:
// one managed mode, announced once, and nothing left over afterwards.
TEST_F(ManagedMode, OverlappingStartsAndStopsCreateOneModeAtATime)
{
    ASSERT_EQ(Start(), 0);
    ModeThreads first = HoldModeThreads();
    ASSERT_EQ(zelManagedStop(), 0);
    // The baseline once the first mode's threads are gone; the poll thread stays.
    ASSERT_TRUE(GoneAndClosed(first)) << "a thread of the stopped mode lives on";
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
    ASSERT_EQ(WaitForMultipleObjects(4, racers, TRUE, 60000), WAIT_OBJECT_0);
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
        ASSERT_EQ(WaitForMultipleObjects(2, pair, TRUE, 60000), WAIT_OBJECT_0);
        CloseHandle(pair[0]);
        CloseHandle(pair[1]);
    }
    ModeThreads last = HoldModeThreads();
    ASSERT_EQ(zelManagedStop(), 0);
    EXPECT_TRUE(ModeObjectsAllZero());
    EXPECT_TRUE(GoneAndClosed(last));
    // The earlier rounds' threads had their stops; a leak stays past the bound.
    EXPECT_TRUE(WaitUntil([&] { return CountThreads() == threads; }, 10000))
        << CountThreads() << " threads, " << threads << " before";
    int starts = 0, stops = 0;
    for (uint32_t code : RecordCodes(manager, from)) {
        starts += code == MSG_START;
        stops += code == MSG_STOP;
    }
    EXPECT_EQ(starts, stops) << "every mode ended with its report";
}

class ClientWindow : public AttachedLibrary {
protected:
    void TearDown() override
    {
        UnregisterClassA(CLIENT_CLASS_NAME, g.moduleHandle);
        AttachedLibrary::TearDown();
    }
};

// A class of that name whose windows refuse to be created: the window thread
// says so on standard output, once, leaves ownWindow zero and returns 0.
TEST_F(ClientWindow, ThatCannotBeCreatedIsReportedOnceOnStandardOutput)
{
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
    ModeRecord mode{};
    HANDLE thread = CreateThread(nullptr, 0, RunClientWindow, &mode, 0, nullptr);
    DWORD waited = WaitForSingleObject(thread, 10000);
    fflush(stdout);
    _dup2(saved, 1);
    _close(saved);
    _close(file);
    ASSERT_EQ(waited, WAIT_OBJECT_0) << "the window thread did not end";
    DWORD exitCode = 1;
    GetExitCodeThread(thread, &exitCode);
    CloseHandle(thread);
    EXPECT_EQ(exitCode, 0u);
    EXPECT_EQ(mode.window.load(), nullptr);
    FILE *written = fopen(path.c_str(), "rb");
    ASSERT_NE(written, nullptr);
    char text[128] = {};
    size_t got = fread(text, 1, sizeof text - 1, written);
    fclose(written);
    DeleteFileA(path.c_str());
    EXPECT_EQ(std::string(text, got), "Can not create application proc\n");
}

// No manager window unless the start launches one. Whatever a case's asserts
// did, no manager it launched and no installed kovMngr.EXE outlives it.
class ManagedModeWithoutManager : public AttachedLibrary {
protected:
    void TearDown() override
    {
        AttachedLibrary::TearDown();
        EndEveryManager();
        RemoveManagerExe();
    }
};

// None to launch: the full wait, then everything of the mode released; the
// poll thread lives on.
TEST_F(ManagedModeWithoutManager, StartFailsAfterTheWaitsAndReleasesTheMode)
{
    ASSERT_FALSE(ManagerWindowExists());
    ASSERT_FALSE(ManagerExeInstalled()) << "a manager is installed";
    ManagedSettings settings = {0, 9, "x", 0, nullptr};
    double began = NowMs();
    EXPECT_EQ(zelManagedStart(&settings), MANAGED_START_FAILED);
    double took = NowMs() - began;
    EXPECT_GE(took, CLOCKS_AGREE * ALL_PAUSES_MS) << "the start gave up before its three pauses";
    EXPECT_LT(took, ALL_PAUSES_MS + 3000) << "more than three pauses";
    EXPECT_TRUE(ModeObjectsAllZero());
    EXPECT_EQ(FindWindowA(CLIENT_CLASS_NAME, CLIENT_WINDOW_TITLE), nullptr) << "the client window survived";
    EXPECT_EQ(settings.threshold, 0) << "a failed start validated";
    EXPECT_EQ(settings.sampleInterval, 9);
    ASSERT_NE(g.pollThread, nullptr);
    EXPECT_EQ(WaitForSingleObject(g.pollThread, 0), (DWORD)WAIT_TIMEOUT) << "the poll thread ended";
    EXPECT_EQ(drWaitQueries(drCallCount(DR_QUERY) + 1, 10000), 1) << "the poll thread stopped polling";
}

// The start launches kovMngr.EXE from the system directory. Whether its window
// shows within the start's 4.25 s is up to the machine's load, so the case
// waits for the window itself: a start that saw it is announced to it, one
// that gave up first left nothing behind, and the next start is announced.
TEST_F(ManagedModeWithoutManager, StartLaunchesTheInstalledManager)
{
    ASSERT_FALSE(ManagerWindowExists());
    ASSERT_TRUE(InstallManagerExe());
    ManagedSettings settings = {50, 5, "launched", 0, nullptr};
    int32_t result = zelManagedStart(&settings);
    ManagerSession launched;
    ASSERT_TRUE(StartManager(&launched, true)) << "no manager came up";
    DWORD pid = 0;
    GetWindowThreadProcessId(launched.window, &pid);
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    ASSERT_NE(process, nullptr);
    char image[MAX_PATH] = {};
    DWORD length = MAX_PATH;
    EXPECT_TRUE(QueryFullProcessImageNameA(process, 0, image, &length));
    CloseHandle(process);
    std::string path(image);
    std::string file = path.substr(path.find_last_of("\\/") + 1);
    EXPECT_EQ(_stricmp(file.c_str(), MANAGER_EXE_NAME), 0) << "launched " << path;
    // CREATE_NEW_CONSOLE: alone in a console of its own, not in the suite's.
    EXPECT_EQ(launched.shared->consoleProcesses, 1u) << "the manager was not launched in a new console";
    EXPECT_EQ(launched.shared->consoleProcess, launched.shared->managerPid);
    if (result != 0) {
        EXPECT_EQ(result, MANAGED_START_FAILED);
        EXPECT_TRUE(ModeObjectsAllZero());
        EXPECT_EQ(RecordCount(launched), 0u);
        EXPECT_EQ(zelManagedStart(&settings), 0) << "the launched manager was not found";
    }
    EXPECT_GE(WaitForCode(launched, MSG_START, 0, 10000), 0);
    EXPECT_EQ(zelManagedStop(), 0);
    StopManager(&launched);
}

// Two starts side by side with no manager: the second comes while the first
// is in the line-rate library's start, between its launch and its mode, and
// launches no manager of its own.
TEST_F(ManagedModeWithoutManager, StartsSideBySideLaunchOneManager)
{
    ASSERT_FALSE(ManagerWindowExists());
    ASSERT_TRUE(InstallManagerExe());
    drSetStartDelay(1500);
    struct Second {
        static DWORD WINAPI Run(LPVOID)
        {
            if (!WaitUntil([] { return drCallCount(DR_START) >= 1; }, 10000))
                return 1;
            ManagedSettings settings = {50, 5, "second", 0, nullptr};
            zelManagedStart(&settings);
            return 0;
        }
    };
    HANDLE second = CreateThread(nullptr, 0, Second::Run, nullptr, 0, nullptr);
    ASSERT_NE(second, nullptr);
    ManagedSettings settings = {50, 5, "first", 0, nullptr};
    zelManagedStart(&settings);
    EXPECT_EQ(WaitForSingleObject(second, 30000), WAIT_OBJECT_0);
    DWORD secondResult = 1;
    GetExitCodeThread(second, &secondResult);
    CloseHandle(second);
    EXPECT_EQ(secondResult, 0u) << "the second start never met the first in the line-rate library";
    EXPECT_EQ(CountProcessesNamed(MANAGER_EXE_NAME), 1u) << "each start launched a manager";
    EXPECT_EQ(zelManagedStop(), 0);
}

// A manager slow to come up (a cold start on a loaded machine) shows its
// window late, yet within the start's three pauses of 250, 1000 and 3000 ms:
// the start's last look must find it. Its window comes 4000 ms after its
// launch. The start's clock begins as CreateProcessA returns, which under
// Wine is within about 10 ms of the creation that the double measures from;
// its pauses and the steps between them can only make each look later. So
// the last look comes at 4250 ms or after, and the window is there unless
// the double itself runs 250 ms late; a last pause cut to 2500 ms would look
// at 3750 ms, and find nothing unless the start ran 250 ms late in all.
TEST_F(ManagedModeWithoutManager, StartFindsAManagerWhoseWindowShowsJustBeforeItsLastLook)
{
    constexpr uint32_t WINDOW_AFTER_MS = 4000;
    ASSERT_FALSE(ManagerWindowExists());
    ASSERT_TRUE(InstallManagerExe());
    ASSERT_TRUE(SetEnvironmentVariableA(RECORDER_WINDOW_AFTER_ENV, std::to_string(WINDOW_AFTER_MS).c_str()));
    ManagedSettings settings = {50, 5, "slow manager", 0, nullptr};
    double began = NowMs();
    int32_t result = zelManagedStart(&settings);
    double took = NowMs() - began;
    SetEnvironmentVariableA(RECORDER_WINDOW_AFTER_ENV, nullptr);
    // Attached whatever the start did, so that a window that comes after a
    // failed start is ended with the case.
    ManagerSession launched;
    ASSERT_TRUE(StartManager(&launched, true)) << "no manager came up";
    uint32_t windowAfter = launched.shared->windowAfterMs;
    EXPECT_GE(windowAfter, WINDOW_AFTER_MS) << "the manager showed its window early";
    EXPECT_EQ(result, 0) << "the start gave up after " << took << " ms; the manager's window came " << windowAfter
                         << " ms after its launch";
    if (result == 0) {
        EXPECT_GE(WaitForCode(launched, MSG_START, 0, 10000), 0) << "the start found the manager and sent no MSG_START";
        EXPECT_EQ(zelManagedStop(), 0);
    }
    StopManager(&launched);
}

} // namespace
