// Stopping managed mode, and the unload.
#include "bindings/kovrate.h"
#include "channel/protocol.h"
#include "lifecycle/state.h"

namespace {

constexpr DWORD DRAIN_CALLS_MS = 3000;
constexpr DWORD DRAIN_ROUND_MS = 10;
constexpr DWORD RETIRE_THREADS_MS = 5000;
constexpr DWORD MODE_THREADS_LEAVE_MS = 10000;
constexpr DWORD MODE_THREAD_EXIT_MS = 1000;

bool TimeIsUp(DWORD began, DWORD timeoutMs) { return timeoutMs != INFINITE && GetTickCount() - began >= timeoutMs; }

// The caller has taken the mutex out of sendMutex, so later senders find
// none; earlier ones are waited out, so the handle is never closed (and
// reused) under a wait. A counter rather than a lock, as senders never wait
// for one another here. At an unload the wait is bounded: a sender stuck with
// a hung manager keeps its handle open rather than hold up the loader.
void CloseSendMutex(HANDLE mutex, DWORD timeoutMs)
{
    if (!mutex)
        return;
    DWORD began = GetTickCount();
    while (g.sendUsers != 0) {
        if (TimeIsUp(began, timeoutMs))
            return;
        Sleep(1);
    }
    CloseHandle(mutex);
}

// A thread let go of before it has ended still runs code of the module for a
// moment: its handle is kept until it has, so that an unload can retire it.
// Strays that have ended make room; with no room left (eight strays at once)
// the handle is closed as before.
void KeepStray(HANDLE thread)
{
    if (!thread)
        return;
    HANDLE kept = thread;
    for (std::atomic<HANDLE> &stray : g.strayThreads) {
        HANDLE earlier = stray;
        if (earlier && WaitForSingleObject(earlier, 0) == WAIT_OBJECT_0) {
            stray = nullptr;
            CloseHandle(earlier);
        }
        if (kept && !stray) {
            stray = kept;
            kept = nullptr;
        }
    }
    if (kept)
        CloseHandle(kept);
}

// A window thread that has not yet claimed its window never will: it ends by
// itself without touching the state, closing its own left event. Not waited
// for, since it may not run before the loader lock is free.
void RevokeWindowThread()
{
    if (!g.windowClaim.exchange(nullptr))
        return;
    g.windowLeft = nullptr;
    KeepStray(g.windowThread.exchange(nullptr));
}

// Wakes the workers and the window thread of the managed mode so that they end
// at their next look at their run flags.
void WakeModeThreads()
{
    if (HANDLE quit = g.modeQuit)
        SetEvent(quit);
    if (HANDLE window = g.windowThread)
        PostThreadMessageA(GetThreadId(window), WM_QUIT, 0, 0);
}

struct ModeThread {
    std::atomic<HANDLE> &thread;
    std::atomic<HANDLE> &left;
};

// Waits, bounded, until every thread of the managed mode has said it left (or
// has ended without saying so), then briefly for all to be gone, and closes
// their handles. The first wait needs nothing of the loader, so a stop from an
// application's DllMain doesn't deadlock; there the exits themselves wait for
// the loader lock and the second wait gives up. A thread that never said it
// left keeps its left event, which it may still set; one that has not ended
// (during an unload the threads park instead) is kept as a stray.
void EndModeThreads()
{
    ModeThread threads[] = {{g.windowThread, g.windowLeft}, {g.reportThread, g.reportLeft},
                            {g.cancelThread, g.cancelLeft}};
    bool left[3];
    bool allLeft = true;
    HANDLE running[3];
    DWORD count = 0;
    DWORD began = GetTickCount();
    for (int i = 0; i < 3; ++i) {
        HANDLE objects[2] = {threads[i].thread, threads[i].left};
        DWORD spent = GetTickCount() - began;
        left[i] = !objects[0] || (spent < MODE_THREADS_LEAVE_MS &&
                                  WaitForMultipleObjects(objects[1] ? 2 : 1, objects, FALSE,
                                                         MODE_THREADS_LEAVE_MS - spent) < WAIT_OBJECT_0 + 2);
        allLeft = allLeft && left[i];
        if (objects[0])
            running[count++] = objects[0];
    }
    if (count)
        WaitForMultipleObjects(count, running, TRUE, allLeft ? MODE_THREAD_EXIT_MS : 0);
    for (int i = 0; i < 3; ++i) {
        HANDLE thread = threads[i].thread.exchange(nullptr);
        if (thread && WaitForSingleObject(thread, 0) != WAIT_OBJECT_0)
            KeepStray(thread);
        else if (thread)
            CloseHandle(thread);
        if (left[i])
            CloseIfOpen(threads[i].left);
        else
            threads[i].left = nullptr;
    }
}

// Calls in flight at a FreeLibrary: registered ones are cut short, round
// after round, so that also a call that went into the update library just
// after a cut comes back out; calls that had not gone in by the time the
// unload began never do. All get a bounded time to leave.
bool DrainManagedCalls()
{
    DWORD began = GetTickCount();
    for (DWORD round = 1;; ++round) {
        CutEnteredCalls(round);
        if (g.activeCalls == 0)
            return true;
        if (TimeIsUp(began, DRAIN_CALLS_MS))
            return false;
        Sleep(DRAIN_ROUND_MS);
    }
}

// The unload waits for a start or stop under way on another thread, bounded:
// that one may itself be held up by the loader lock that the unload holds.
bool EnterModeLockBounded(DWORD timeoutMs)
{
    DWORD began = GetTickCount();
    while (!TryEnterCriticalSection(&g.modeLock)) {
        if (TimeIsUp(began, timeoutMs))
            return false;
        Sleep(1);
    }
    return true;
}

// MSG_STOP through the mutex that the caller has taken out of reach, then the
// window's close. The close is posted: at an unload the window thread may
// itself wait for the loader lock, and at exit it is gone already.
void SendFinalReport(HANDLE mutex)
{
    uint32_t total;
    if (ProcessExiting()) {
        // The exit killed every other thread; one of them may have held lock,
        // and then nobody ever releases it: no report rather than a hang.
        if (!TryEnterCriticalSection(&g.lock))
            return;
        total = SampleTotalBytes();
        LeaveCriticalSection(&g.lock);
    } else {
        total = SampleTotalBytes();
    }
    SendLastMessage(mutex, MSG_STOP, &total, sizeof total);
    PostMessageA(g.ownWindow, WM_CLOSE, 0, 0);
}

// A stop from a DLL's detach or an exit handler once the process is ending:
// every other thread is gone, and may have died holding modeLock or counted
// in as a sender. Only the final report, with the exit's bounded waits.
// Without a mutex there is nothing to send, and the library's own detach
// may have run already (an application DLL that loaded it at run time).
void StopAtExit()
{
    HANDLE mutex = g.sendMutex.exchange(nullptr);
    if (!mutex)
        return;
    if (g.ownWindow) {
        SendFinalReport(mutex);
        g.ownWindow = nullptr;
    }
    CloseHandle(mutex);
}

} // namespace

void ReleaseModeObjects(HANDLE mutex)
{
    g.reportRun = 0;
    g.cancelRun = 0;
    // The threads end before their events close: no wait and no SetEvent ever
    // meets a closed or reused handle, and nothing accumulates across modes.
    RevokeWindowThread();
    // A failed start's window, if it came up: the stop has closed its own.
    if (HWND own = g.ownWindow)
        PostMessageA(own, WM_CLOSE, 0, 0);
    WakeModeThreads();
    EndModeThreads();
    CloseIfOpen(g.reportEvent);
    CloseIfOpen(g.cancelEvent);
    CloseSendMutex(mutex, INFINITE);
    CloseIfOpen(g.modeQuit);
}

extern "C" int32_t ZELUPDM_CALL zelManagedStop(void)
{
    if (ProcessExiting()) {
        StopAtExit();
        return 0;
    }
    EnterCriticalSection(&g.modeLock);
    // The workers drop what wakes them from now on, and the mutex is out of
    // reach before the last message: nothing of this mode follows it.
    g.reportRun = 0;
    g.cancelRun = 0;
    HANDLE mutex = g.sendMutex.exchange(nullptr);
    if (g.ownWindow) {
        SendFinalReport(mutex);
        g.ownWindow = nullptr;
    }
    ReleaseModeObjects(mutex);
    ForgetAnnouncement();
    LeaveCriticalSection(&g.modeLock);
    return 0;
}

void DetachLibrary(bool processExit)
{
    g.pollRun = 0;
    bool drained = true;
    bool serialised = false;
    if (!processExit) {
        // A FreeLibrary: the threads are alive and must be out of the module
        // before it goes. Raised first, so every thread that ends from now on
        // parks, and no registered call goes into the update library.
        g.unloading = 1;
        if (HANDLE wake = g.pollWake)
            SetEvent(wake);
        serialised = EnterModeLockBounded(RETIRE_THREADS_MS);
    }
    if (g.bandwidthStarted)
        kovStopBandwidthManager();
    if (!processExit)
        drained = DrainManagedCalls();
    HANDLE mutex = g.sendMutex.exchange(nullptr);
    if (g.ownWindow)
        SendFinalReport(mutex);
    g.reportRun = 0;
    g.cancelRun = 0;
    if (!processExit) {
        WakeModeThreads();
        // Strays have left already (or never began): only their end counts.
        HANDLE threads[4 + STRAY_THREADS] = {g.pollThread, g.windowThread, g.reportThread, g.cancelThread};
        HANDLE parked[4 + STRAY_THREADS] = {g.pollParked, g.windowLeft, g.reportLeft, g.cancelLeft};
        for (int i = 0; i < STRAY_THREADS; ++i)
            threads[4 + i] = g.strayThreads[i];
        RetireThreads(threads, parked, 4 + STRAY_THREADS, RETIRE_THREADS_MS);
        // A class outlives the module that registered it; a later load must
        // not find one whose procedure points into this unloaded copy.
        UnregisterClassA(CLIENT_CLASS_NAME, g.moduleHandle);
    }
    CloseIfOpen(g.pollThread);
    CloseIfOpen(g.windowThread);
    if (processExit) {
        if (mutex)
            CloseHandle(mutex); // the exit's dead senders never count out
    } else {
        CloseSendMutex(mutex, RETIRE_THREADS_MS);
    }
    CloseIfOpen(g.reportThread);
    CloseIfOpen(g.cancelThread);
    CloseIfOpen(g.reportEvent);
    CloseIfOpen(g.cancelEvent);
    CloseIfOpen(g.modeQuit);
    CloseIfOpen(g.windowLeft);
    CloseIfOpen(g.reportLeft);
    CloseIfOpen(g.cancelLeft);
    for (std::atomic<HANDLE> &stray : g.strayThreads)
        CloseIfOpen(stray);
    CloseIfOpen(g.pollWake);
    CloseIfOpen(g.pollParked);
    CloseIfOpen(g.parkEvent);
    // Without modeLock the poll thread may still be telling a new manager; at
    // exit a killed thread may have held the heap's lock, and the copy goes
    // with the process anyway.
    if (serialised)
        ForgetAnnouncement();
    // Calls that did not leave in time may still enter lock: keep it then.
    if (drained)
        DeleteCriticalSection(&g.lock);
    if (serialised)
        LeaveCriticalSection(&g.modeLock);
    if (serialised || processExit)
        DeleteCriticalSection(&g.modeLock);
}
