// The load: the attach, which begins it afresh or leaves it to the keeper of
// a module kept past its unload, and what a load holds until its end.
#include "channel/channel.h"
#include "channel/protocol.h"
#include "lifecycle/lifecycle.h"
#include "operations/operations.h"

namespace {

// What a kept module's users may still be inside once its own references
// are gone: the two outside libraries and the C runtime. The loader lowers a
// whole import chain before the detach runs, so a reference taken there
// would keep only the module it names, not what that one imports: they are
// taken at the load's beginning instead, while the chain is whole.
const char *const KEPT_WITH_THE_LOAD[] = {"zelupd.dll", "kovRate.dll", "msvcrt.dll"};

} // namespace

void BeginLoad(HMODULE module)
{
    g.moduleHandle = module;
    g.managerWindow = nullptr;
    g.pollThread = nullptr;
    g.lastSpeed = 0;
    g.bandwidthStarted = 0;
    g.bandwidthClaim = 0;
    g.lineRateSettledAt = 0;
    g.finishedBytes = 0;
    g.lineUp = 0;
    g.head = nullptr;
    g.tail = nullptr;
    g.blocks = nullptr;
    g.spareRecords = nullptr;
    InitializeCriticalSection(&g.lock);
    g.storedSettings.context = 0;
    g.storedSettings.callback = nullptr;
    InitializeCriticalSection(&g.modeLock);
    g.mode = nullptr;
    g.lingering = nullptr;
    g.launchPending = 0;
    g.inUser32 = 0;
    g.inLineRate = 0;
    g.inUpdateLibrary = 0;
    g.pollWake = nullptr;
    g.windowSlot = TlsAlloc();
    for (const char *name : KEPT_WITH_THE_LOAD) {
        HMODULE kept;
        GetModuleHandleExA(0, name, &kept);
    }
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    g.exitThread = reinterpret_cast<void *>(GetProcAddress(kernel, "ExitThread"));
    g.exchangeAdd = reinterpret_cast<void *>(GetProcAddress(kernel, "InterlockedExchangeAdd"));
    g.shutdownInProgress =
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "RtlDllShutdownInProgress"));
    // Last: from here the entry points come in.
    g.life = MODE_DOWN;
}

// A module kept past its unload is attached again by the platform at the
// next LoadLibrary (Wine does). The kept load's users may still be inside:
// the keeper begins the new load once they have gone.
void AttachLibrary(HMODULE module)
{
    LONG held = KEEP_HELD;
    if (g.keep.compare_exchange_strong(held, KEEP_REATTACHED) || held == KEEP_REATTACHED || held == KEEP_FOREVER)
        return;
    BeginLoad(module);
}

void EndLoad()
{
    CloseIfOpen(g.pollThread);
    CloseIfOpen(g.pollWake);
    // A class outlives the module that registered it; a later load must
    // not find one whose procedure points into this unloaded copy.
    UnregisterClassA(CLIENT_CLASS_NAME, g.moduleHandle);
    if (g.windowSlot != TLS_OUT_OF_INDEXES)
        TlsFree(g.windowSlot);
    ReleaseIdleOperationPool();
    DeleteCriticalSection(&g.lock);
    DeleteCriticalSection(&g.modeLock);
    // Inside a detach this only lowers their counts; the unload under way
    // ends them, or the keeper's own FreeLibrary does.
    for (const char *name : KEPT_WITH_THE_LOAD)
        if (HMODULE kept = GetModuleHandleA(name))
            FreeLibrary(kept);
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
    return g.pollWake != nullptr;
}
