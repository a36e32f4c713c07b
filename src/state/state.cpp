// The state record, the test seams, and the allocation and thread helpers
// that every module uses.
#include "state/state.h"

LibraryState g;
std::atomic<LONG> failAllocations{0};
std::atomic<LONG> failThreads{0};
std::atomic<SystemDirectoryQuery> systemDirectory{GetSystemDirectoryA};
std::atomic<HANDLE> cancelRoundDone{nullptr};

bool ProcessExiting()
{
    typedef BOOLEAN(WINAPI * ShutdownInProgress)(void);
    ShutdownInProgress inProgress = reinterpret_cast<ShutdownInProgress>(g.shutdownInProgress.load());
    return inProgress && inProgress();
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
