// Stopping managed mode, and the unload.
#include "bindings/kovrate.h"
#include "channel/protocol.h"
#include "lifecycle/state.h"

namespace {

constexpr DWORD DRAIN_CALLS_MS = 3000;
constexpr DWORD RETIRE_THREADS_MS = 5000;

// Later senders find no mutex; earlier ones are waited out, so the handle is
// never closed (and reused) under a wait. A counter rather than a lock: a
// sender's SendMessageA may run an application window procedure that sends
// again on the same thread. At an unload the wait is bounded: a sender stuck
// with a hung manager keeps its handle open rather than hold up the loader.
void CloseSendMutex(DWORD timeoutMs = INFINITE)
{
    HANDLE mutex = g.sendMutex.exchange(nullptr);
    if (!mutex)
        return;
    for (DWORD waited = 0; g.sendUsers != 0; ++waited) {
        if (timeoutMs != INFINITE && waited >= timeoutMs)
            return;
        Sleep(1);
    }
    CloseHandle(mutex);
}

// Wakes the workers and the window thread of the managed mode so that they end
// at their next look at their run flags.
void WakeModeThreads()
{
    if (HANDLE quit = g.modeQuit)
        SetEvent(quit);
    if (HANDLE window = g.windowThread) {
        g.windowAbandoned = 1;
        PostThreadMessageA(GetThreadId(window), WM_QUIT, 0, 0);
    }
}

constexpr DWORD MODE_THREADS_LEAVE_MS = 10000;
constexpr DWORD MODE_THREAD_EXIT_MS = 1000;

// Waits, bounded, until every thread of the managed mode has said it left,
// then briefly for each to be gone. The first wait needs nothing of the
// loader, so a stop from an application's DllMain doesn't deadlock; there the
// exits themselves wait for the loader lock and the second wait gives up.
bool WaitForModeThreads()
{
    HANDLE threads[] = {g.windowThread, g.reportThread, g.cancelThread};
    HANDLE left = g.modeLeft;
    bool allLeft = left != nullptr;
    DWORD started = GetTickCount();
    for (HANDLE thread : threads) {
        DWORD spent = GetTickCount() - started;
        if (thread && allLeft)
            allLeft = spent < MODE_THREADS_LEAVE_MS &&
                      WaitForSingleObject(left, MODE_THREADS_LEAVE_MS - spent) == WAIT_OBJECT_0;
    }
    for (HANDLE thread : threads) {
        if (thread)
            WaitForSingleObject(thread, allLeft ? MODE_THREAD_EXIT_MS : 0);
    }
    return allLeft;
}

// Calls in flight at a FreeLibrary: registered ones are cut short so that
// they come back out of the update library; all get a bounded time to leave.
bool DrainManagedCalls()
{
    CancelAllOperations();
    for (DWORD waited = 0; g.activeCalls != 0; waited += 10) {
        if (waited >= DRAIN_CALLS_MS)
            return false;
        Sleep(10);
    }
    return true;
}

void CloseRemaining(std::atomic<HANDLE> &handle)
{
    if (HANDLE h = handle)
        CloseHandle(h);
}

} // namespace

void SendFinalReport(bool processExit)
{
    uint32_t total;
    if (processExit) {
        // The exit killed every other thread; one of them may have held lock,
        // and then nobody ever releases it: no report rather than a hang.
        if (!TryEnterCriticalSection(&g.lock))
            return;
        total = SampleTotalBytes();
        LeaveCriticalSection(&g.lock);
    } else {
        total = SampleTotalBytes();
    }
    SendToManager(MSG_STOP, &total, sizeof total, processExit);
    // At exit the window's thread is gone already, and the window with it.
    if (!processExit)
        SendMessageA(g.ownWindow, WM_CLOSE, 0, 0);
}

void ReleaseModeObjects()
{
    g.reportRun = 0;
    g.cancelRun = 0;
    // The threads end before their events close: no wait and no SetEvent ever
    // meets a closed or reused handle, and nothing accumulates across modes.
    WakeModeThreads();
    bool allLeft = WaitForModeThreads();
    CloseIfOpen(g.windowThread);
    CloseIfOpen(g.reportThread);
    CloseIfOpen(g.cancelThread);
    CloseIfOpen(g.reportEvent);
    CloseIfOpen(g.cancelEvent);
    CloseSendMutex();
    CloseIfOpen(g.modeQuit);
    // A thread that has not said it left still holds the semaphore: left open.
    if (allLeft)
        CloseIfOpen(g.modeLeft);
    else
        g.modeLeft = nullptr;
}

extern "C" int32_t ZELUPDM_CALL zelManagedStop(void)
{
    EnterCriticalSection(&g.modeLock);
    if (g.ownWindow) {
        SendFinalReport(false);
        g.ownWindow = nullptr;
    }
    ReleaseModeObjects();
    LeaveCriticalSection(&g.modeLock);
    return 0;
}

void DetachLibrary(bool processExit)
{
    g.pollRun = 0;
    bool drained = true;
    if (!processExit) {
        // A FreeLibrary: the threads are alive and must be out of the module
        // before it goes. Raised first, so every thread that ends from now on parks.
        g.unloading = 1;
        if (HANDLE wake = g.pollWake)
            SetEvent(wake);
    }
    if (g.bandwidthStarted)
        kovStopBandwidthManager();
    if (!processExit)
        drained = DrainManagedCalls();
    if (g.ownWindow)
        SendFinalReport(processExit);
    g.reportRun = 0;
    g.cancelRun = 0;
    if (!processExit) {
        WakeModeThreads();
        HANDLE threads[] = {g.pollThread, g.windowThread, g.reportThread, g.cancelThread};
        RetireThreads(threads, 4, RETIRE_THREADS_MS);
        // A class outlives the module that registered it; a later load must
        // not find one whose procedure points into this unloaded copy.
        UnregisterClassA(CLIENT_CLASS_NAME, g.moduleHandle);
    }
    CloseRemaining(g.pollThread);
    CloseRemaining(g.windowThread);
    if (processExit)
        CloseRemaining(g.sendMutex); // the exit's dead senders never count out
    else
        CloseSendMutex(RETIRE_THREADS_MS);
    CloseRemaining(g.reportThread);
    CloseRemaining(g.cancelThread);
    CloseRemaining(g.reportEvent);
    CloseRemaining(g.cancelEvent);
    CloseRemaining(g.modeQuit);
    CloseRemaining(g.modeLeft);
    CloseRemaining(g.pollWake);
    CloseRemaining(g.parkSignal);
    CloseRemaining(g.parkEvent);
    // Calls that did not leave in time may still enter lock: keep it then.
    if (drained)
        DeleteCriticalSection(&g.lock);
    DeleteCriticalSection(&g.modeLock);
}
