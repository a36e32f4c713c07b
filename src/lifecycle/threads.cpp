// How the library's own threads end without outliving the module's code.
#include "lifecycle/state.h"

bool CreateLoadObjects()
{
    if (!g.pollWake)
        g.pollWake = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!g.parkEvent)
        g.parkEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!g.parkSignal)
        g.parkSignal = CreateSemaphoreA(nullptr, 0, 0x7fffffff, nullptr);
    return g.pollWake && g.parkEvent && g.parkSignal;
}

DWORD LeaveLibraryThread()
{
    HANDLE signal = g.parkSignal;
    HANDLE park = g.parkEvent;
    if (g.unloading && signal && park) {
        // Announce and wait in one system call: from here on the thread never
        // executes the module again. The wait is alertable: the detach ends
        // the thread with an APC that runs ExitThread.
        SignalObjectAndWait(signal, park, INFINITE, TRUE);
    }
    return 0;
}

DWORD LeaveModeThread(LPVOID left)
{
    if (left)
        SetEvent(static_cast<HANDLE>(left));
    return LeaveLibraryThread();
}

void RetireThreads(HANDLE *threads, int count, DWORD timeoutMs)
{
    HANDLE signal = g.parkSignal;
    int alive = 0;
    for (int i = 0; i < count; ++i) {
        if (threads[i] && WaitForSingleObject(threads[i], 0) != WAIT_OBJECT_0)
            ++alive;
    }
    int parked = 0;
    DWORD started = GetTickCount();
    while (parked < alive && signal) {
        DWORD spent = GetTickCount() - started;
        if (spent >= timeoutMs || WaitForSingleObject(signal, timeoutMs - spent) != WAIT_OBJECT_0)
            break;
        ++parked;
    }
    PAPCFUNC exitThread = reinterpret_cast<PAPCFUNC>(g.exitThread.load());
    for (int i = 0; i < count; ++i) {
        if (!threads[i] || WaitForSingleObject(threads[i], 0) == WAIT_OBJECT_0)
            continue;
        if (parked == alive && exitThread) {
            // A clean exit, which frees the thread's stack and queue. It waits
            // for the loader lock that this detach holds, and so runs on only
            // once the module is gone: not waited for here.
            QueueUserAPC(exitThread, threads[i], 0);
        } else {
            // Some thread is stuck outside the library (a hung manager, a
            // blocking callback) and would otherwise return into unmapped
            // code; which of them parked is not known, so all are ended.
            TerminateThread(threads[i], 0);
            WaitForSingleObject(threads[i], 1000);
        }
    }
}
