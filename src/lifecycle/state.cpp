#include "lifecycle/state.h"

LibraryState g;
std::atomic<LONG> failAllocations{0};

void AttachLibrary(HMODULE module)
{
    g.moduleHandle = module;
    g.ownWindow = nullptr;
    g.managerWindow = nullptr;
    g.sendMutex = nullptr;
    g.windowThread = nullptr;
    g.pollThread = nullptr;
    g.reportThread = nullptr;
    g.cancelThread = nullptr;
    g.reportEvent = nullptr;
    g.cancelEvent = nullptr;
    g.lastSpeed = 0;
    g.bandwidthStarted = 0;
    g.finishedBytes = 0;
    g.lineUp = 0;
    g.head = nullptr;
    g.tail = nullptr;
    InitializeCriticalSection(&g.lock);
    g.storedSettings.threshold = 0;
    g.storedSettings.sampleInterval = 0;
    g.storedSettings.name = nullptr;
    g.storedSettings.context = 0;
    g.storedSettings.callback = nullptr;
    g.pollRun = 1;
    g.reportRun = 1;
    g.cancelRun = 1;

    g.bandwidthClaim = 0;
    g.lineRateSettledAt = 0;
    InitializeCriticalSection(&g.modeLock);
    g.sendUsers = 0;
    g.modeQuit = nullptr;
    g.windowLeft = nullptr;
    g.reportLeft = nullptr;
    g.cancelLeft = nullptr;
    g.windowClaim = nullptr;
    for (std::atomic<HANDLE> &stray : g.strayThreads)
        stray = nullptr;
    g.pollWake = nullptr;
    g.pollParked = nullptr;
    g.parkEvent = nullptr;
    g.unloading = 0;
    g.activeCalls = 0;
    g.exitThread = reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "ExitThread"));
    g.announcement.manager = nullptr;
    g.announcement.threshold = 0;
    g.announcement.sampleInterval = 0;
    g.announcement.name = nullptr;
    g.announcement.nameSize = 0;
    g.shutdownInProgress =
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "RtlDllShutdownInProgress"));
}

bool ProcessExiting()
{
    typedef BOOLEAN(WINAPI * ShutdownInProgress)(void);
    ShutdownInProgress inProgress = reinterpret_cast<ShutdownInProgress>(g.shutdownInProgress.load());
    return inProgress && inProgress();
}

void CloseIfOpen(std::atomic<HANDLE> &handle)
{
    HANDLE h = handle.exchange(nullptr);
    if (h)
        CloseHandle(h);
}

void *AllocZeroed(SIZE_T size)
{
    LONG pending = failAllocations.load();
    while (pending > 0) {
        if (failAllocations.compare_exchange_weak(pending, pending - 1))
            return nullptr;
    }
    return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size);
}

void FreeBlock(void *block)
{
    if (block)
        HeapFree(GetProcessHeap(), 0, block);
}
