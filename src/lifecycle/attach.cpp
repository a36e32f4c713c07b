// The load: the attach, which begins it afresh or reclaims one that an
// unload pinned, and the objects that a load keeps until its unload.
#include "lifecycle/lifecycle.h"

namespace {

bool PollThreadGone()
{
    HANDLE poll = g.pollThread;
    if (!poll)
        return true;
    HANDLE objects[2] = {g.pollLeft, poll};
    return WaitForMultipleObjects(objects[0] ? 2 : 1, objects[0] ? objects : objects + 1, FALSE, 0) <
           WAIT_OBJECT_0 + 2;
}

// An unload that pinned the module left its state in place for a thread that
// went on, and the platform may attach the module again at the next
// LoadLibrary (Wine does). Only once every such thread has gone is the
// state the unload kept let go of and the load begun afresh; otherwise this
// attach leaves everything as it is, and the library stays unloaded for the
// rest of the process: each entry point returns its result for an unload
// under way.
// A late cutter leaves within one round of its own once activeCalls is 0,
// and needs no loader lock for that; one that has not begun (it waits for
// the loader lock) is not waited out.
constexpr DWORD LATE_CUTTER_LEAVE_MS = 500;

bool LateCuttersGone()
{
    DWORD began = GetTickCount();
    while (g.lateCutters != 0 && GetTickCount() - began < LATE_CUTTER_LEAVE_MS)
        Sleep(1);
    return g.lateCutters == 0;
}

bool ReclaimPinnedLoad()
{
    if (g.entryUsers != 0 || g.lineRateUsers != 0 || g.activeCalls != 0 || g.sendUsers != 0 ||
        g.cutsUnderWay != 0 || !PollThreadGone() || !LateCuttersGone())
        return false;
    ReapLingeringModes();
    if (g.lingering)
        return false;
    CloseIfOpen(g.pollThread);
    CloseIfOpen(g.pollWake);
    CloseIfOpen(g.pollLeft);
    if (g.windowSlot != TLS_OUT_OF_INDEXES)
        TlsFree(g.windowSlot);
    DeleteCriticalSection(&g.lock);
    DeleteCriticalSection(&g.modeLock);
    return true;
}

} // namespace

void AttachLibrary(HMODULE module)
{
    // The line-rate library outlives a load that left it running: started
    // once, stopped once, whichever load does it.
    bool lineRateLeftRunning = g.pinned && g.bandwidthStarted;
    if (g.pinned && !ReclaimPinnedLoad())
        return;
    g.moduleHandle = module;
    g.managerWindow = nullptr;
    g.pollThread = nullptr;
    g.lastSpeed = 0;
    g.bandwidthStarted = lineRateLeftRunning ? 1 : 0;
    g.finishedBytes = 0;
    g.lineUp = 0;
    g.head = nullptr;
    g.tail = nullptr;
    g.blocks = nullptr;
    g.spareRecords = nullptr;
    InitializeCriticalSection(&g.lock);
    g.storedSettings.threshold = 0;
    g.storedSettings.sampleInterval = 0;
    g.storedSettings.name = nullptr;
    g.storedSettings.context = 0;
    g.storedSettings.callback = nullptr;

    g.bandwidthClaim = lineRateLeftRunning ? 1 : 0;
    g.lineRateSettledAt = 0;
    InitializeCriticalSection(&g.modeLock);
    g.libraryMode = MODE_DOWN;
    g.mode = nullptr;
    g.lingering = nullptr;
    g.launchPending = 0;
    g.generation = 0;
    g.sending = nullptr;
    g.sendUsers = 0;
    g.cutsUnderWay = 0;
    g.pollWake = nullptr;
    g.pollLeft = nullptr;
    g.pollBegan = 0;
    g.activeCalls = 0;
    g.outsideCalls = 0;
    g.lineRateUsers = 0;
    g.entryUsers = 0;
    g.pinned = 0;
    g.lateCutters = 0;
    g.windowSlot = TlsAlloc();
    g.exitThread = reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "ExitThread"));
    g.shutdownInProgress =
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "RtlDllShutdownInProgress"));
}

void CloseIfOpen(std::atomic<HANDLE> &handle)
{
    HANDLE h = handle.exchange(nullptr);
    if (h)
        CloseHandle(h);
}

bool CreateLoadObjects()
{
    if (!g.pollWake)
        g.pollWake = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!g.pollLeft)
        g.pollLeft = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    return g.pollWake && g.pollLeft;
}
