#include "lifecycle/state.h"

LibraryState g;
std::atomic<LONG> failAllocations{0};
std::atomic<LONG> failThreads{0};
std::atomic<SystemDirectoryQuery> systemDirectory{GetSystemDirectoryA};

void AttachLibrary(HMODULE module)
{
    g.moduleHandle = module;
    g.managerWindow = nullptr;
    g.pollThread = nullptr;
    g.lastSpeed = 0;
    g.bandwidthStarted = 0;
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

    g.bandwidthClaim = 0;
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
    g.pinned = 0;
    g.windowSlot = TlsAlloc();
    g.exitThread = reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "ExitThread"));
    g.shutdownInProgress =
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "RtlDllShutdownInProgress"));
}

bool ProcessExiting()
{
    typedef BOOLEAN(WINAPI * ShutdownInProgress)(void);
    ShutdownInProgress inProgress = reinterpret_cast<ShutdownInProgress>(g.shutdownInProgress.load());
    return inProgress && inProgress();
}

bool Unloading() { return g.libraryMode == MODE_UNLOADING; }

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

HANDLE CreateLibraryThread(LPSECURITY_ATTRIBUTES security, SIZE_T stack, LPTHREAD_START_ROUTINE routine,
                           LPVOID parameter, DWORD flags, LPDWORD threadId)
{
    LONG pending = failThreads.load();
    while (pending > 0) {
        if (failThreads.compare_exchange_weak(pending, pending - 1))
            return nullptr;
    }
    return CreateThread(security, stack, routine, parameter, flags, threadId);
}
