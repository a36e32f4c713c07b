// How the library's own threads end without outliving the module's code.
#include "lifecycle/state.h"

bool CreateLoadObjects()
{
    if (!g.pollWake)
        g.pollWake = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!g.parkEvent)
        g.parkEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!g.pollParked)
        g.pollParked = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    return g.pollWake && g.parkEvent && g.pollParked;
}

namespace {

// Announce and wait in one system call: from then on the thread never
// executes the module again. The wait is alertable: the detach ends the
// thread with an APC that runs ExitThread. Should the wait ever end, it
// returns straight into ExitThread (exit code 0), never into this module,
// which may be gone by then: seen under Wine on a loaded machine.
[[noreturn]] void ParkForGood(HANDLE parked, HANDLE park)
{
    void *exitThread = g.exitThread;
    void *signalAndWait = reinterpret_cast<void *>(&SignalObjectAndWait);
    __asm__ volatile("pushl $0\n\t"  // ExitThread's exit code
                     "pushl $0\n\t"  // ExitThread's return address, never used
                     "pushl $1\n\t"  // alertable
                     "pushl $-1\n\t" // INFINITE
                     "pushl %1\n\t"
                     "pushl %0\n\t"
                     "pushl %2\n\t"  // where SignalObjectAndWait returns to
                     "jmp *%3"
                     :
                     : "r"(parked), "r"(park), "r"(exitThread), "r"(signalAndWait)
                     : "memory");
    __builtin_unreachable();
}

bool Park(HANDLE parked)
{
    HANDLE park = g.parkEvent;
    if (!g.unloading || !park || !parked || !g.exitThread)
        return false;
    ParkForGood(parked, park);
}

} // namespace

DWORD LeaveLibraryThread(HANDLE parked)
{
    Park(parked);
    return 0;
}

DWORD LeaveModeThread(LPVOID left)
{
    if (!Park(static_cast<HANDLE>(left)) && left)
        SetEvent(static_cast<HANDLE>(left));
    return 0;
}

void RetireThreads(const HANDLE *threads, const HANDLE *parked, int count, DWORD timeoutMs)
{
    PAPCFUNC exitThread = reinterpret_cast<PAPCFUNC>(g.exitThread.load());
    DWORD began = GetTickCount();
    for (int i = 0; i < count; ++i) {
        if (!threads[i])
            continue;
        HANDLE objects[2] = {threads[i], parked[i]};
        DWORD spent = GetTickCount() - began;
        DWORD waited = WaitForMultipleObjects(objects[1] ? 2 : 1, objects, FALSE, spent < timeoutMs ? timeoutMs - spent : 0);
        if (waited == WAIT_OBJECT_0)
            continue;
        if (waited == WAIT_OBJECT_0 + 1 && exitThread) {
            // A clean exit, which frees the thread's stack and queue. It waits
            // for the loader lock that this detach holds, and so runs on only
            // once the module is gone: not waited for here.
            QueueUserAPC(exitThread, threads[i], 0);
            continue;
        }
        // Stuck outside the library (a hung manager, a blocking callback) or
        // slow to park: it would otherwise return into unmapped code.
        TerminateThread(threads[i], 0);
        WaitForSingleObject(threads[i], 1000);
    }
}
