// Entry points called from the application's hard places: a window procedure
// that runs while its thread is inside a send, a stop racing the mode's own
// messages, a mode thread that ended without a word, the first notification.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "channel/protocol.h"
#include "doubles/doubles.h"
#include "lifecycle/lifecycle.h"
#include "line/line.h"
#include "support/async_call.h"
#include "support/attached.h"
#include "support/test_support.h"

namespace {

// Senders counted in on the mode.
LONG SendersOf(const ModeRecord *mode) { return mode ? mode->life / MODE_SENDER : 0; }

class HardPlaces : public AttachedWithManager {
protected:
    int32_t Start(uint32_t context = 0, ManagedNotifyCallback callback = nullptr)
    {
        ManagedSettings settings = {50, 5, "hard", context, callback};
        return zelManagedStart(&settings);
    }
    // The records from index from on end with MSG_STOP: nothing of the mode followed it.
    void ExpectStopLast(uint32_t from = 0)
    {
        std::vector<uint32_t> codes = RecordCodes(manager, from);
        ASSERT_FALSE(codes.empty());
        EXPECT_EQ(codes.back(), MSG_STOP) << "a message of the mode came after its MSG_STOP";
        size_t stops = 0;
        for (uint32_t code : codes)
            stops += code == MSG_STOP;
        EXPECT_EQ(stops, 1u);
    }
};

// Free when some thread of ours can take it at once.
bool SendMutexIsFree()
{
    HANDLE mutex = CreateMutexA(nullptr, FALSE, SEND_MUTEX_NAME);
    DWORD waited = WaitForSingleObject(mutex, 0);
    bool free = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
    if (free)
        ReleaseMutex(mutex);
    CloseHandle(mutex);
    return free;
}

/* ---- a window procedure that stops managed mode ---- */

constexpr UINT WM_APP_DONE = WM_APP + 1;

struct AppThread {
    HWND window;
    HANDLE ready;
    int32_t tuningResult;
    std::atomic<LONG> stopResult; // -1 until the window procedure has stopped
    std::atomic<LONG> stoppedInsideTheCall;
    std::atomic<LONG> inTuningCall;
};
AppThread app;

LRESULT CALLBACK AppWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_APP_DONE) {
        app.stoppedInsideTheCall = app.inTuningCall.load();
        app.stopResult = zelManagedStop();
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

// An application's main thread: it owns a window, makes a tuning call, then
// runs its loop until the window procedure has stopped managed mode.
DWORD WINAPI RunAppThread(LPVOID)
{
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = AppWndProc;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "zelupdmTestApplication";
    RegisterClassA(&windowClass);
    app.window = CreateWindowExA(0, windowClass.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                 windowClass.hInstance, nullptr);
    SetEvent(app.ready);
    app.inTuningCall = 1;
    app.tuningResult = zelManagedSetUpdateThreshold(77);
    app.inTuningCall = 0;
    DWORD began = GetTickCount();
    while (app.stopResult == -1 && GetTickCount() - began < 20000) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
        MSG message;
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageA(&message);
    }
    DestroyWindow(app.window);
    return 0;
}

// A worker of the application tells the main window it is done while the
// main thread is inside a slow send. No send of the library runs the window
// procedure meanwhile: the stop comes once the tuning call is back, and
// neither waits for the other.
TEST_F(HardPlaces, StopFromAWindowProcedureWhileItsThreadIsInsideASend)
{
    ASSERT_EQ(Start(), 0);
    ASSERT_EQ(ManagerCommand(manager, REC_CMD_HANG_ON, MSG_SET_THRESHOLD, 1000), 1);
    app.window = nullptr;
    app.tuningResult = -1;
    app.stopResult = -1;
    app.stoppedInsideTheCall = 0;
    app.inTuningCall = 0;
    app.ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE main = CreateThread(nullptr, 0, RunAppThread, nullptr, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(app.ready, 10000), WAIT_OBJECT_0);
    // The manager has the threshold and takes its time over it.
    ASSERT_GE(WaitForCode(manager, MSG_SET_THRESHOLD, 0, 10000), 0);
    EXPECT_EQ(app.inTuningCall, 1);
    DWORD_PTR ignored;
    EXPECT_NE(SendMessageTimeoutA(app.window, WM_APP_DONE, 0, 0, SMTO_NORMAL, 20000, &ignored), 0)
        << "the application's window never handled its message";
    bool returned = WaitForSingleObject(main, 20000) == WAIT_OBJECT_0;
    CloseHandle(main);
    CloseHandle(app.ready);
    ASSERT_TRUE(returned) << "the tuning call or the stop never came back";
    EXPECT_EQ(app.tuningResult, 0);
    EXPECT_EQ(app.stopResult, 0);
    EXPECT_EQ(app.stoppedInsideTheCall, 0) << "the library ran the window procedure inside its send";
    std::vector<uint32_t> expected = {MSG_CLIENT_NAME, MSG_START, MSG_SET_THRESHOLD, MSG_STOP};
    EXPECT_EQ(RecordCodes(manager), expected);
    EXPECT_TRUE(SendMutexIsFree());
    ManagerCommand(manager, REC_CMD_HANG_ON, 0, 0);
    uint32_t before = RecordCount(manager);
    EXPECT_EQ(Start(), 0);
    EXPECT_EQ(WaitForCode(manager, MSG_START, before, 0), static_cast<int>(before) + 1);
}

/* ---- nothing of a mode after its MSG_STOP ---- */

struct Stopper {
    static DWORD WINAPI Run(LPVOID) { return static_cast<DWORD>(zelManagedStop()); }
};
struct Tuner {
    static DWORD WINAPI Run(LPVOID) { return static_cast<DWORD>(zelManagedSetUpdateThreshold(9)); }
};

// A byte query that is still pending when the stop comes: the report worker
// is busy with an earlier report, which the manager takes its time over.
TEST_F(HardPlaces, AQueryPendingAtTheStopIsNotAnsweredAfterMsgStop)
{
    ASSERT_EQ(Start(), 0);
    HWND own = OwnWindow();
    ASSERT_EQ(ManagerCommand(manager, REC_CMD_HANG_ON, MSG_BYTES_REPORT, 1000), 1);
    COPYDATASTRUCT query = {MSG_BYTES_QUERY, 0, nullptr};
    SendMessageA(own, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&query));
    ASSERT_GE(WaitForCode(manager, MSG_BYTES_REPORT, 0, 10000), 0);
    SendMessageA(own, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&query));
    EXPECT_EQ(zelManagedStop(), 0);
    ExpectStopLast();
    std::vector<uint32_t> codes = RecordCodes(manager);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), MSG_BYTES_REPORT), 1);
}

// Another process holds the send mutex while a tuning call and a stop both
// wait for it, in either order. Once it is free the stop's MSG_STOP is the
// mode's last message, both calls come back, and the mutex is free again.
TEST_F(HardPlaces, ASenderWaitingForTheMutexSendsNothingAfterMsgStop)
{
    struct Case {
        const char *name;
        bool stopWaitsFirst;
    } cases[] = {{"stop waits first", true}, {"sender waits first", false}};
    uint32_t handle = 40;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Start(), 0);
        uint32_t from = RecordCount(manager) - 2;
        // A live operation, so that the stop's byte sample shows it has begun;
        // inside the update library, so its MSG_OP_BEGIN is no longer a sender.
        AsyncCall call;
        BeginBlockedCall(call, ++handle, 7);
        ASSERT_EQ(dzWaitEntered(handle, 1, 10000), 1);
        MutexHolder holder;
        HoldMutex(holder);
        HANDLE stopper = nullptr, tuner = nullptr;
        uint32_t samples = dzCallCount(DZ_BYTES);
        if (c.stopWaitsFirst) {
            stopper = CreateThread(nullptr, 0, Stopper::Run, nullptr, 0, nullptr);
            EXPECT_TRUE(WaitUntil([&] { return dzCallCount(DZ_BYTES) > samples; }, 10000));
            tuner = CreateThread(nullptr, 0, Tuner::Run, nullptr, 0, nullptr);
            EXPECT_TRUE(WaitUntil([] { return SendersOf(g.mode) == 1 || !g.mode; }, 10000));
        } else {
            tuner = CreateThread(nullptr, 0, Tuner::Run, nullptr, 0, nullptr);
            EXPECT_TRUE(WaitUntil([] { return SendersOf(g.mode) == 1; }, 10000));
            stopper = CreateThread(nullptr, 0, Stopper::Run, nullptr, 0, nullptr);
            EXPECT_TRUE(WaitUntil([&] { return dzCallCount(DZ_BYTES) > samples; }, 10000));
        }
        LetGo(holder);
        EXPECT_TRUE(Returned(stopper, 0)) << "the stop did not come back";
        EXPECT_TRUE(Returned(tuner, 0)) << "the tuning call did not come back";
        dzRelease(handle);
        EXPECT_EQ(EndCall(call), 0);
        ExpectStopLast(from);
        EXPECT_TRUE(SendMutexIsFree());
    }
}

// A cancel order that the manager gives while the stop is under way, before
// its MSG_STOP has been taken, still cuts the call short: a cut sends nothing,
// so nothing of the mode follows MSG_STOP all the same. The call comes back
// with MANAGED_ERR_CANCELLED while the stop is still held up.
TEST_F(HardPlaces, ACancelOrderDuringTheStopStillMakesItsCut)
{
    struct Case {
        const char *name;
        bool managerHoldsStop; // else another thread holds the send mutex
    } cases[] = {{"the stop waits for the mutex", false}, {"the manager holds MSG_STOP", true}};
    uint32_t handle = 60;
    uint32_t total = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Start(), 0);
        uint32_t cuts = dzCutCount();
        total += 7;
        uint32_t from = RecordCount(manager) - 2;
        HWND own = reinterpret_cast<HWND>(static_cast<uintptr_t>(PayloadWord(RecordAt(manager, from + 1))));
        AsyncCall call;
        BeginBlockedCall(call, ++handle, 7);
        ASSERT_EQ(dzWaitEntered(handle, 1, 10000), 1);
        MutexHolder holder = {};
        HANDLE stopper;
        if (c.managerHoldsStop) {
            ASSERT_EQ(ManagerCommand(manager, REC_CMD_REQUEST_ON, MSG_STOP, MSG_CANCEL_NEWEST), 1);
            ASSERT_EQ(ManagerCommand(manager, REC_CMD_HOLD, MSG_STOP), 1);
            stopper = CreateThread(nullptr, 0, Stopper::Run, nullptr, 0, nullptr);
            EXPECT_GE(WaitForCode(manager, MSG_STOP, from, 10000), 0) << "the stop sent no MSG_STOP";
        } else {
            HoldMutex(holder);
            uint32_t samples = dzCallCount(DZ_BYTES);
            stopper = CreateThread(nullptr, 0, Stopper::Run, nullptr, 0, nullptr);
            // The stop samples the total, then waits for the mutex.
            EXPECT_TRUE(WaitUntil([&] { return dzCallCount(DZ_BYTES) > samples; }, 10000));
            ManagerCommand(manager, REC_CMD_CANCEL, reinterpret_cast<WPARAM>(own));
        }
        bool cut = CallDone(call, 10000);
        EXPECT_TRUE(cut) << "the order was dropped";
        EXPECT_EQ(WaitForSingleObject(stopper, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the stop was not held up";
        if (c.managerHoldsStop)
            ManagerLetGo(manager);
        else
            LetGo(holder);
        EXPECT_TRUE(Returned(stopper, 0)) << "the stop did not come back";
        if (!cut)
            dzRelease(handle);
        EXPECT_EQ(EndCall(call), cut ? MANAGED_ERR_CANCELLED : 0);
        EXPECT_EQ(dzCutCount(), cuts + 1);
        ExpectStopLast(from);
        EXPECT_EQ(PayloadWord(RecordAt(manager, RecordCount(manager) - 1)), total);
    }
}

// A second order comes while the cancel worker is still inside the first
// one's zelCancelUpdate, and is pending as the stop ends the mode: the worker
// makes that cut too before it leaves, and, a cut sending nothing, MSG_STOP
// stays the mode's last message.
TEST_F(HardPlaces, AnOrderPendingAsTheModeEndsIsCarriedOut)
{
    ASSERT_EQ(Start(), 0);
    HWND own = OwnWindow();
    uint32_t cuts = dzCutCount();
    AsyncCall older, newer;
    BeginBlockedCall(older, 71, 5);
    ASSERT_EQ(dzWaitEntered(71, 1, 10000), 1);
    BeginBlockedCall(newer, 72, 6);
    ASSERT_EQ(dzWaitEntered(72, 1, 10000), 1);
    dzSetCancelBlocking(1);
    COPYDATASTRUCT order = {MSG_CANCEL_NEWEST, 0, nullptr};
    SendMessageA(own, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&order));
    ASSERT_EQ(dzWaitCancelEntered(10000), 1) << "the first order was not taken";
    SendMessageA(own, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&order));
    // The record stays until the worker, held in the cut, has left.
    HANDLE quit = g.mode.load()->quit;
    HANDLE stopper = CreateThread(nullptr, 0, Stopper::Run, nullptr, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(quit, 10000), static_cast<DWORD>(WAIT_OBJECT_0)) << "the stop did not end the mode";
    dzSetCancelBlocking(0);
    dzReleaseCancel();
    EXPECT_TRUE(Returned(stopper, 0)) << "the stop did not come back";
    EXPECT_EQ(EndCall(newer), MANAGED_ERR_CANCELLED);
    bool cut = CallDone(older, 10000);
    EXPECT_TRUE(cut) << "the order pending as the mode ended was dropped";
    if (!cut)
        dzRelease(71);
    EXPECT_EQ(EndCall(older), cut ? MANAGED_ERR_CANCELLED : 0);
    EXPECT_EQ(dzCutCount(), cuts + 2);
    ExpectStopLast();
}

// A mode thread that ended without saying so (killed, as at exit) counts as
// gone: the stop does not wait out its bound for it.
TEST_F(HardPlaces, StopCountsAModeThreadThatEndedSilentlyAsGone)
{
    ASSERT_EQ(Start(), 0);
    // Killed in its own code, as the exit kills it, not in the platform's
    // start of the thread (where it would take the loader lock with it): it
    // has answered a query.
    uint32_t from = RecordCount(manager);
    ASSERT_EQ(ManagerCommand(manager, REC_CMD_QUERY, reinterpret_cast<WPARAM>(OwnWindow())), 1);
    ASSERT_GE(WaitForCode(manager, MSG_BYTES_REPORT, from, 10000), 0) << "the report worker never answered";
    HANDLE worker = ModeThreadHandle(REPORT_THREAD);
    ASSERT_TRUE(TerminateThread(worker, 0));
    ASSERT_EQ(WaitForSingleObject(worker, 10000), WAIT_OBJECT_0);
    double began = NowMs();
    EXPECT_EQ(zelManagedStop(), 0);
    EXPECT_LT(NowMs() - began, 5000.0) << "the stop waited for a thread that had ended";
    ExpectStopLast();
    EXPECT_TRUE(LibraryModeNow() == MODE_DOWN && !g.mode && !g.lingering);
}

/* ---- the first notification ---- */

using CreateThreadRoutine = HANDLE(WINAPI *)(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD,
                                             LPDWORD);
CreateThreadRoutine realCreateThread;
HANDLE firstNotified;
std::atomic<uint32_t> firstContext;

int32_t ZELUPDM_CALL NoteFirstContext(int32_t, int32_t, uint32_t context)
{
    if (WaitForSingleObject(firstNotified, 0) != WAIT_OBJECT_0) {
        firstContext = context;
        SetEvent(firstNotified);
    }
    return 0;
}

// The poll thread at its quickest: the start that creates it goes on only
// once the thread has made its first notification.
HANDLE WINAPI CreateThreadPollFirst(LPSECURITY_ATTRIBUTES security, SIZE_T stack, LPTHREAD_START_ROUTINE routine,
                                    LPVOID parameter, DWORD flags, LPDWORD id)
{
    HANDLE thread = realCreateThread(security, stack, routine, parameter, flags, id);
    if (thread && routine == RunSpeedPoll)
        WaitForSingleObject(firstNotified, 5000);
    return thread;
}

// Points this executable's import of kernel32's function at replacement (the
// library's code is linked into it); the import's old target, or null.
void *ReplaceImport(const char *function, void *replacement)
{
    void *target = reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("kernel32.dll"), function));
    BYTE *base = reinterpret_cast<BYTE *>(GetModuleHandleA(nullptr));
    IMAGE_NT_HEADERS *nt = reinterpret_cast<IMAGE_NT_HEADERS *>(base + reinterpret_cast<IMAGE_DOS_HEADER *>(base)->e_lfanew);
    IMAGE_DATA_DIRECTORY imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (IMAGE_IMPORT_DESCRIPTOR *d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR *>(base + imports.VirtualAddress);
         d->Name; ++d) {
        for (IMAGE_THUNK_DATA *t = reinterpret_cast<IMAGE_THUNK_DATA *>(base + d->FirstThunk); t->u1.Function; ++t) {
            if (reinterpret_cast<void *>(t->u1.Function) != target)
                continue;
            DWORD protection;
            VirtualProtect(&t->u1.Function, sizeof t->u1.Function, PAGE_READWRITE, &protection);
            t->u1.Function = reinterpret_cast<DWORD_PTR>(replacement);
            VirtualProtect(&t->u1.Function, sizeof t->u1.Function, protection, &protection);
            return target;
        }
    }
    return nullptr;
}

// Even when the poll thread notifies before the first start has gone any
// further, the notification carries that start's context.
TEST_F(HardPlaces, FirstNotificationCarriesTheFirstStartsContext)
{
    firstNotified = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    firstContext = 0;
    drSetSpeed(9600);
    realCreateThread = reinterpret_cast<CreateThreadRoutine>(
        ReplaceImport("CreateThread", reinterpret_cast<void *>(CreateThreadPollFirst)));
    ASSERT_TRUE(realCreateThread) << "no import of CreateThread to replace";
    int32_t started = Start(0xC0FFEE, NoteFirstContext);
    ReplaceImport("CreateThread", reinterpret_cast<void *>(realCreateThread));
    EXPECT_EQ(started, 0);
    ASSERT_EQ(WaitForSingleObject(firstNotified, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(firstContext, 0xC0FFEEu);
    CloseHandle(firstNotified);
}

} // namespace
