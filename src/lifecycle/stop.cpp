// Ending a managed mode: the stop (MODE_UP through MODE_STOPPING to
// MODE_DOWN), a failed start's clean-up, and the unload (any state to
// MODE_UNLOADING, for good).
#include "bindings/kovrate.h"
#include "channel/channel.h"
#include "channel/protocol.h"
#include "lifecycle/lifecycle.h"
#include "line/line.h"
#include "operations/operations.h"

namespace {

constexpr DWORD DRAIN_CALLS_MS = 3000;
constexpr DWORD DRAIN_ROUND_MS = 10;
// How long a stop waits for its threads before it lets the mode linger.
constexpr DWORD MODE_THREADS_LEAVE_MS = 10000;
// At an unload, a thread that has not begun may be one that cannot until the
// loader lock is free: it is given this long to begin, then not waited for.
constexpr DWORD UNBEGUN_THREAD_MS = 1000;
constexpr DWORD UNLOAD_SENDERS_MS = 5000;
// How long the unload waits for the poll thread, which may be in the
// application's callback: one that waits for the unloading thread or for the
// loader lock would otherwise hold FreeLibrary for ever.
constexpr DWORD POLL_THREAD_LEAVE_MS = 5000;
// How long the unload waits, at its end, for the entry points still counted
// in (a stop or tuning call waiting for modeLock or the send mutex).
constexpr DWORD ENTRY_USERS_MS = 5000;
// How long a stop outside the loader lock waits for its left threads to end.
constexpr DWORD THREAD_EXITS_MS = 1000;
// A speed query takes the line-rate library's start, its settle of 1000 ms
// and one query, a start past its launch the line-rate library's start; one
// that takes longer may wait for the loader lock.
constexpr DWORD LINE_RATE_USERS_MS = 5000;

bool TimeIsUp(DWORD began, DWORD timeoutMs) { return timeoutMs != INFINITE && GetTickCount() - began >= timeoutMs; }

DWORD Remaining(DWORD began, DWORD timeoutMs)
{
    DWORD spent = GetTickCount() - began;
    return spent < timeoutMs ? timeoutMs - spent : 0;
}

// A thread has left once it has set its left event, or once it has ended
// without (killed); one never created has nothing to leave.
bool HasLeft(HANDLE thread, HANDLE left)
{
    HANDLE objects[2] = {left, thread};
    return !thread || WaitForMultipleObjects(2, objects, FALSE, 0) < WAIT_OBJECT_0 + 2;
}

// Keeps this module mapped, from inside its own detach, for a thread that goes
// on after the unload. The two outside libraries stay too: their last
// references may go with ours, and that thread may be inside either of them
// (a call in the update library, a query in the line-rate library) or call
// them on its way out.
void PinModule()
{
    if (g.pinned.exchange(1))
        return;
    HMODULE pinned;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                       reinterpret_cast<LPCSTR>(&PinModule), &pinned);
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_PIN, "zelupd.dll", &pinned);
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_PIN, "kovRate.dll", &pinned);
}

bool WaitUntilLeft(HANDLE thread, HANDLE left, DWORD timeoutMs)
{
    HANDLE objects[2] = {left, thread};
    return !thread || WaitForMultipleObjects(2, objects, FALSE, timeoutMs) < WAIT_OBJECT_0 + 2;
}

// At an unload every thread that has begun is waited for as long as it takes:
// it may be in the application's callback or in the update library, and is
// never killed. One that has not begun, or may be waiting for the loader lock
// that this unload holds, is given UNBEGUN_THREAD_MS.
bool WaitUntilLeftAtUnload(HANDLE thread, HANDLE left, bool began)
{
    if (WaitUntilLeft(thread, left, began ? INFINITE : UNBEGUN_THREAD_MS))
        return true;
    if (began)
        return WaitUntilLeft(thread, left, INFINITE);
    // Created while the loader lock was held for this unload, or waiting for
    // it: it goes on only once the unload is over. The module stays mapped for
    // it, and its record stays as it is, so that it finds its mode ended and
    // leaves.
    PinModule();
    return false;
}

// Speed queries and starts that began before the unload: the line-rate
// library's query writes into this module's lastSpeed, and the callers return
// through it. One that does not leave in time may wait for the loader lock
// (a line-rate start that loads a DLL): the module stays mapped for it, and
// the line-rate library is not stopped under it (false).
bool WaitForLineRateUsers()
{
    DWORD began = GetTickCount();
    while (g.lineRateUsers != 0) {
        if (TimeIsUp(began, LINE_RATE_USERS_MS)) {
            PinModule();
            return false;
        }
        Sleep(1);
    }
    return true;
}

// The unload's last look before it lets the module go: every entry point
// counted in has counted out, or the module stays mapped for it. What is left
// after a count-out is its epilogue (docs/internals.md, known limits).
void WaitForEntryPoints()
{
    DWORD began = GetTickCount();
    while (g.entryUsers != 0 || g.lineRateUsers != 0 || g.activeCalls != 0 || g.sendUsers != 0) {
        if (TimeIsUp(began, ENTRY_USERS_MS)) {
            PinModule();
            return;
        }
        Sleep(1);
    }
}

// The loader lock is the process's, named in its PEB; its owner field holds
// the owning thread's id.
bool HoldsLoaderLock()
{
    const BYTE *peb;
    __asm__("movl %%fs:0x30, %0" : "=r"(peb));
    const CRITICAL_SECTION *loaderLock = *reinterpret_cast<CRITICAL_SECTION *const *>(peb + 0xA0);
    return loaderLock && reinterpret_cast<DWORD_PTR>(loaderLock->OwningThread) == GetCurrentThreadId();
}

// A thread that has left is in its exit, which needs the loader lock. With
// the loader lock free that takes a moment, and the stop waits for it: an
// application that exits right after its stop would otherwise end threads in
// the middle of their own exit, which crashed Wine now and then. Under the
// loader lock (a stop from a DllMain) they cannot end, and are not waited for.
void WaitForExitsOfLeftThreads(const ModeRecord *mode)
{
    // Once an unload has begun, its thread holds the loader lock and may wait
    // for this very stop or start (modeLock): the exits cannot come.
    if (HoldsLoaderLock() || Unloading())
        return;
    DWORD began = GetTickCount();
    for (int i = 0; i < MODE_THREADS; ++i)
        if (mode->threads[i] && WaitForSingleObject(mode->left[i], 0) == WAIT_OBJECT_0)
            WaitForSingleObject(mode->threads[i], Remaining(began, THREAD_EXITS_MS));
}

bool AllLeft(const ModeRecord *mode)
{
    for (int i = 0; i < MODE_THREADS; ++i)
        if (!HasLeft(mode->threads[i], mode->left[i]))
            return false;
    return true;
}

// Tells every thread of the mode to leave: the workers by the quit event,
// the window thread by WM_QUIT once it has its window, or, before that, by
// the revoked claim that it finds when it runs.
void TellModeThreadsToLeave(ModeRecord *mode)
{
    LONG pending = WINDOW_PENDING;
    mode->windowClaim.compare_exchange_strong(pending, WINDOW_REVOKED);
    SetEvent(mode->quit);
    HANDLE window = mode->threads[WINDOW_THREAD];
    if (window && mode->windowClaim == WINDOW_CLAIMED)
        PostThreadMessageA(GetThreadId(window), WM_QUIT, 0, 0);
}

// Calls in flight at a FreeLibrary: each registered call inside the update
// library is cut short, and cut again every CUT_REPEAT_MS until it has
// unregistered, also one that went in after an earlier round; calls that had
// not gone in by the time the unload began never do. All get a bounded time
// to leave, which runs only while no cutter is inside zelCancelUpdate (a cut
// call waits for its cutters before it returns). False: a call is still
// inside (a pass-through call, which nothing cuts, or one whose cut the
// update library does not take): the caller keeps the module for it.
bool DrainManagedCalls()
{
    DWORD began = GetTickCount();
    for (;;) {
        bool busy = false;
        CutEnteredCalls(&busy);
        LONG outside = g.outsideCalls;
        LONG active = g.activeCalls;
        if (active == 0)
            return true;
        // The bound runs only while every call is in the update library and
        // has had its cut: a call in this module's own code (a send, a wait
        // for lock) must leave before the module goes, however long it takes,
        // and a round that could not look at the records cut nothing.
        if (busy || g.cutsUnderWay != 0 || outside != active)
            began = GetTickCount();
        if (TimeIsUp(began, DRAIN_CALLS_MS))
            return false;
        Sleep(DRAIN_ROUND_MS);
    }
}

// Past the drain's bound the cuts go on from a thread of their own, every
// CUT_REPEAT_MS, until the last call has left: the update library may take a
// call, and so its cut, only later. The module stays mapped for it and for
// the calls. Created under the loader lock, it begins once the unload is over.
DWORD WINAPI RunLateCuts(LPVOID)
{
    while (g.activeCalls != 0) {
        bool busy = false;
        CutEnteredCalls(&busy);
        Sleep(DRAIN_ROUND_MS);
    }
    // From here it looks at nothing that an attach resets.
    --g.lateCutters;
    LeaveForGood(nullptr);
}

void KeepCuttingAfterUnload()
{
    PinModule();
    ++g.lateCutters;
    DWORD threadId;
    if (HANDLE cutter = CreateThread(nullptr, 0, RunLateCuts, nullptr, 0, &threadId))
        CloseHandle(cutter);
    else
        --g.lateCutters;
}

// MSG_STOP through the mode's own mutex, then the window's close. The close
// is posted: at an unload the window thread may itself wait for the loader
// lock, and at exit it is gone already.
void SendFinalReport(ModeRecord *mode)
{
    uint32_t total;
    if (ProcessExiting()) {
        // A sender that the exit ended may have been anywhere in user32, and
        // may have left one of its locks held for ever: no call into user32
        // at all then, not even the report.
        if (g.sendUsers != 0)
            return;
        // The exit killed every other thread; one of them may have held lock,
        // and then nobody ever releases it: no report rather than a hang.
        if (!TryEnterCriticalSection(&g.lock))
            return;
        total = SampleTotalBytes();
        LeaveCriticalSection(&g.lock);
    } else {
        total = SampleTotalBytes();
    }
    SendLastMessage(mode, MSG_STOP, total);
    if (HWND window = mode->window)
        PostMessageA(window, WM_CLOSE, 0, 0);
}

// The mode's senders find nothing from here on, and its MSG_STOP is its last
// message.
void StopMode(ModeRecord *mode, bool unloading)
{
    ModeRecord *expected = mode;
    g.sending.compare_exchange_strong(expected, nullptr);
    SendFinalReport(mode);
    EndMode(mode, unloading);
}

// A stop from a DLL's detach or an exit handler once the process is ending:
// every other thread is gone, and may have died holding modeLock or counted
// in as a sender. Only the final report, with the exit's bounded waits;
// nothing is freed or closed, nothing waited for.
void StopAtExit()
{
    if (g.libraryMode != MODE_UP)
        return;
    ModeRecord *mode = g.mode.exchange(nullptr);
    g.libraryMode = MODE_DOWN;
    g.sending = nullptr;
    if (mode)
        SendFinalReport(mode);
}

// The poll thread may be in the application's callback, which may itself be
// what unloads the library (then it returns into this module once the
// unload is over), or may wait for this thread (a SendMessage to it) or for
// the loader lock that this unload holds. It is given POLL_THREAD_LEAVE_MS
// (UNBEGUN_THREAD_MS when it has not begun); past that, the module stays
// mapped for it, and it leaves as soon as its callback returns.
void WaitForPollThread()
{
    HANDLE poll = g.pollThread;
    if (!poll || !g.pollLeft)
        return;
    if (GetThreadId(poll) == GetCurrentThreadId()) {
        PinModule();
        return;
    }
    if (!WaitUntilLeft(poll, g.pollLeft, g.pollBegan ? POLL_THREAD_LEAVE_MS : UNBEGUN_THREAD_MS))
        PinModule();
}

// The unload proper, once MODE_UNLOADING is set: from then on no entry point
// changes anything, and the only threads in the module are the library's
// own and managed calls already inside.
void Unload(ModeRecord *up)
{
    WaitForPollThread();
    if (WaitForLineRateUsers() && g.bandwidthStarted) {
        kovStopBandwidthManager();
        // Stopped: a later attach of this module, kept mapped, may start it again.
        g.bandwidthStarted = 0;
        g.bandwidthClaim = 0;
    }
    if (!DrainManagedCalls())
        KeepCuttingAfterUnload();
    if (up)
        StopMode(up, true);
    // Modes that EndMode cannot free go back on the list, kept for the
    // threads that still use them and for a later attach to reap.
    ModeRecord *ending = g.lingering;
    g.lingering = nullptr;
    while (ModeRecord *mode = ending) {
        ending = mode->nextLingering;
        EndMode(mode, true);
    }
    if (!g.pinned)
        WaitForEntryPoints();
    // A thread that goes on after the unload still creates its window of this
    // class and keeps its mode in the slot, the poll thread may still be in
    // the callback, and the module stays mapped: all of it stays as it is
    // (removing the class hung under Wine while such a thread waited to
    // begin), and so do lock and modeLock.
    if (g.pinned)
        return;
    CloseIfOpen(g.pollThread);
    CloseIfOpen(g.pollWake);
    CloseIfOpen(g.pollLeft);
    // A class outlives the module that registered it; a later load must
    // not find one whose procedure points into this unloaded copy.
    UnregisterClassA(CLIENT_CLASS_NAME, g.moduleHandle);
    if (g.windowSlot != TLS_OUT_OF_INDEXES)
        TlsFree(g.windowSlot);
    // Every call has left: its records' blocks go back with lock.
    ReleaseIdleOperationPool();
    DeleteCriticalSection(&g.lock);
}

} // namespace

void FreeMode(ModeRecord *mode)
{
    for (int i = 0; i < MODE_THREADS; ++i) {
        if (mode->threads[i])
            CloseHandle(mode->threads[i]);
        if (mode->left[i])
            CloseHandle(mode->left[i]);
    }
    HANDLE objects[] = {mode->quit, mode->reportEvent, mode->cancelEvent, mode->sendMutex};
    for (HANDLE object : objects)
        if (object)
            CloseHandle(object);
    FreeBlock(mode->name);
    FreeBlock(mode);
}

void EndMode(ModeRecord *mode, bool unloading)
{
    ModeRecord *expected = mode;
    g.sending.compare_exchange_strong(expected, nullptr);
    TellModeThreadsToLeave(mode);
    DWORD began = GetTickCount();
    for (int i = 0; i < MODE_THREADS; ++i) {
        if (unloading)
            // A window thread that has not claimed its window is registering
            // its class or creating the window, which may load a DLL: under
            // this unload's loader hold it cannot go on.
            WaitUntilLeftAtUnload(mode->threads[i], mode->left[i],
                                  mode->began[i] && (i != WINDOW_THREAD || mode->windowClaim == WINDOW_CLAIMED));
        else if ((i != WINDOW_THREAD || mode->windowClaim == WINDOW_CLAIMED) && (mode->began[i] || !Unloading()))
            // A window thread whose claim was revoked may not run before the
            // loader lock is free (a start from a DllMain): not waited for.
            // Nor, once an unload waits for this start or stop, a thread that
            // has not begun: it cannot before the unload is over, which
            // takes the record from the lingering list.
            WaitUntilLeft(mode->threads[i], mode->left[i], Remaining(began, MODE_THREADS_LEAVE_MS));
    }
    if (!unloading)
        WaitForExitsOfLeftThreads(mode);
    // No sender can take up the mode any more; one that took it up earlier
    // has its mutex handle in use until it counts out.
    DWORD sendersBegan = GetTickCount();
    while (unloading && g.sendUsers != 0 && !TimeIsUp(sendersBegan, UNLOAD_SENDERS_MS))
        Sleep(1);
    if (AllLeft(mode) && g.sendUsers == 0) {
        FreeMode(mode);
    } else {
        // At an unload the module stays mapped for what still uses the mode.
        if (unloading)
            PinModule();
        mode->nextLingering = g.lingering;
        g.lingering = mode;
    }
}

void ReapLingeringModes()
{
    ModeRecord **link = &g.lingering;
    while (ModeRecord *mode = *link) {
        if (AllLeft(mode) && g.sendUsers == 0) {
            *link = mode->nextLingering;
            FreeMode(mode);
        } else {
            link = &mode->nextLingering;
        }
    }
}

namespace {

// MODE_UP through MODE_STOPPING to MODE_DOWN. An unload may enter
// MODE_UNLOADING meanwhile, without modeLock: the step back to MODE_DOWN
// then leaves it as it is.
void StopCounted()
{
    EnterCriticalSection(&g.modeLock);
    LONG from = MODE_UP;
    if (g.libraryMode.compare_exchange_strong(from, MODE_STOPPING)) {
        StopMode(g.mode.exchange(nullptr), false);
        from = MODE_STOPPING;
        g.libraryMode.compare_exchange_strong(from, MODE_DOWN);
    }
    if (g.libraryMode == MODE_DOWN) {
        ReapLingeringModes();
        ReleaseIdleOperationPool();
    }
    LeaveCriticalSection(&g.modeLock);
}

} // namespace

// Counted in first, then the state, as a managed call: the unload enters
// MODE_UNLOADING, then sees the count out before it deletes modeLock.
extern "C" int32_t ZELUPDM_CALL zelManagedStop(void)
{
    if (ProcessExiting()) {
        StopAtExit();
        return 0;
    }
    ++g.entryUsers;
    if (!Unloading())
        StopCounted();
    --g.entryUsers;
    return 0;
}

void DetachLibrary(bool processExit)
{
    if (processExit) {
        // Every other thread is gone: nothing to wait for, and modeLock may
        // have died held. The line-rate library is stopped unless a thread
        // that the exit ended may have been inside it (a start or a query,
        // the poll thread's included), where it may have held a lock of that
        // library for ever; then the final report, if a mode is up.
        if (g.bandwidthStarted && g.lineRateUsers == 0)
            kovStopBandwidthManager();
        StopAtExit();
        return;
    }
    // MODE_UNLOADING at once, without modeLock: a start or stop that holds
    // it sees the unload in its waits and gives up, so that it leaves
    // modeLock at once. A copy kept mapped by an earlier unload and attached
    // again without being reclaimed has nothing more to end.
    if (g.libraryMode.exchange(MODE_UNLOADING) == MODE_UNLOADING)
        return;
    if (HANDLE wake = g.pollWake)
        SetEvent(wake);
    // Once modeLock is had, no transition is under way: a mode that a start
    // brought up is in g.mode, whatever the state was when the unload came.
    EnterCriticalSection(&g.modeLock);
    ModeRecord *up = g.mode.exchange(nullptr);
    LeaveCriticalSection(&g.modeLock);
    Unload(up);
    if (!g.pinned)
        DeleteCriticalSection(&g.modeLock);
}
