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
        // executes the module again, and the detach may terminate it.
        SignalObjectAndWait(signal, park, INFINITE, FALSE);
    }
    return 0;
}

void RetireThreads(HANDLE *threads, int count, DWORD timeoutMs)
{
    HANDLE signal = g.parkSignal;
    int alive = 0;
    for (int i = 0; i < count; ++i) {
        if (threads[i] && WaitForSingleObject(threads[i], 0) != WAIT_OBJECT_0)
            ++alive;
    }
    DWORD started = GetTickCount();
    for (int parked = 0; parked < alive && signal; ++parked) {
        DWORD spent = GetTickCount() - started;
        if (spent >= timeoutMs || WaitForSingleObject(signal, timeoutMs - spent) != WAIT_OBJECT_0)
            break;
    }
    // Parked threads hold nothing; a thread that did not park in time is
    // stuck outside the library (a hung manager, a blocking callback) and
    // would otherwise return into unmapped code.
    for (int i = 0; i < count; ++i) {
        if (threads[i] && WaitForSingleObject(threads[i], 0) != WAIT_OBJECT_0) {
            TerminateThread(threads[i], 0);
            WaitForSingleObject(threads[i], 1000);
        }
    }
}
