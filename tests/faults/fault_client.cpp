// A client process for the fault suite. It loads zelupdm.dll at run time and
// carries out one command per line of standard input, answering each with one
// line that begins with '@' (the library may print lines of its own). Whatever
// the suite wants to see die, hang or churn happens here, not in the suite.
#include <windows.h>
#include <psapi.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "channel/protocol.h"
#include "doubles/doubles.h"
#include "support/test_support.h"
#include "zelupdm.h"

namespace {

using Args = std::vector<std::string>;

struct Api {
    HMODULE module;
    uintptr_t base;
    uintptr_t size;
    int32_t(ZELUPDM_CALL *start)(ManagedSettings *);
    int32_t(ZELUPDM_CALL *stop)(void);
    int32_t(ZELUPDM_CALL *speed)(void);
    int32_t(ZELUPDM_CALL *threshold)(int32_t);
    int32_t(ZELUPDM_CALL *interval)(int32_t);
    int32_t(ZELUPDM_CALL *update)(uint32_t, uint32_t, uint32_t);
    int32_t(ZELUPDM_CALL *available)(uint32_t, uint32_t);
    int32_t(ZELUPDM_CALL *prepare)(uint32_t, uint32_t, uint32_t);
};

Api api;

// Commands run on threads of their own ("spawn"), answered by "join".
struct Spawned {
    HANDLE thread;
    Args args;
    std::string reply;
};
CRITICAL_SECTION spawnLock;
std::map<std::string, Spawned *> spawned;

// The application's notification callback, for starts that install one.
volatile LONG notifications;

int32_t ZELUPDM_CALL OnLineChange(int32_t, int32_t, uint32_t)
{
    InterlockedIncrement(&notifications);
    return 0;
}

// Callbacks that do what an application may do on the poll thread: stop
// managed mode once an unload has begun (a probing call comes back cancelled
// without entering), stop at once, or take 4 s (a message box). Each sets
// inCallback as it begins and counts itself in callbacksDone at its end.
// Three more plans do what ordinary callback code does while, or by, unloading
// the library: free the library itself; once the unload has begun, ask for
// the loader lock (GetModuleHandleA, GetProcAddress); or send a message to
// the window of the thread that is inside FreeLibrary ("freeui").
enum CallbackPlan { PLAN_STOP_AT_UNLOAD, PLAN_STOP_AT_ONCE, PLAN_SLOW, PLAN_FREE, PLAN_LOADER_LOCK, PLAN_SEND_UI };
CallbackPlan callbackPlan;
HANDLE inCallback;
volatile LONG callbacksDone;
volatile LONG callbackStop = -1; // the callback's stop's result
volatile LONG callbackFreeMs = -1; // how long the callback's own FreeLibrary took
HWND freeingWindow;                // the window of the thread inside "freeui"
volatile LONG startsReturned;      // "start" commands that are back from zelManagedStart
volatile LONG freeingWindowCalled;

int32_t ZELUPDM_CALL OnLineChangeAndMore(int32_t, int32_t, uint32_t)
{
    if (InterlockedIncrement(&notifications) != 1)
        return 0;
    // Taken now: the suite's "free" clears them once FreeLibrary is back.
    int32_t(ZELUPDM_CALL *stop)(void) = api.stop;
    int32_t(ZELUPDM_CALL *update)(uint32_t, uint32_t, uint32_t) = api.update;
    HMODULE module = api.module;
    SetEvent(inCallback);
    if (callbackPlan == PLAN_SLOW) {
        Sleep(4000);
    } else if (callbackPlan == PLAN_FREE) {
        // The first notification may come before the start is back.
        WaitUntil([] { return startsReturned != 0; }, 20000);
        double began = NowMs();
        FreeLibrary(module);
        callbackFreeMs = static_cast<LONG>(NowMs() - began);
    } else if (callbackPlan == PLAN_LOADER_LOCK || callbackPlan == PLAN_SEND_UI) {
        // The probe comes back cancelled at once from the moment the unload began.
        WaitUntil([&] { return update(77, 0, 0) == MANAGED_ERR_CANCELLED; }, 20000);
        if (callbackPlan == PLAN_LOADER_LOCK)
            GetProcAddress(GetModuleHandleA("kernel32.dll"), "Sleep");
        else
            SendMessageA(freeingWindow, WM_USER, 0, 0);
    } else {
        if (callbackPlan == PLAN_STOP_AT_UNLOAD)
            WaitUntil([&] { return update(77, 0, 0) == MANAGED_ERR_CANCELLED; }, 20000);
        callbackStop = stop();
    }
    InterlockedIncrement(&callbacksDone);
    return 0;
}

template <typename T> T Export(const char *name)
{
    return reinterpret_cast<T>(reinterpret_cast<void *>(GetProcAddress(api.module, name)));
}

bool Load()
{
    api = {};
    api.module = LoadLibraryA("zelupdm.dll");
    if (!api.module)
        return false;
    MODULEINFO info = {};
    GetModuleInformation(GetCurrentProcess(), api.module, &info, sizeof info);
    api.base = reinterpret_cast<uintptr_t>(info.lpBaseOfDll);
    api.size = info.SizeOfImage;
    api.start = Export<decltype(api.start)>("zelManagedStart");
    api.stop = Export<decltype(api.stop)>("zelManagedStop");
    api.speed = Export<decltype(api.speed)>("zelManagedGetModemSpeed");
    api.threshold = Export<decltype(api.threshold)>("zelManagedSetUpdateThreshold");
    api.interval = Export<decltype(api.interval)>("zelManagedSetSampleInterval");
    api.update = Export<decltype(api.update)>("zelManagedUpdate");
    api.available = Export<decltype(api.available)>("zelManagedIsUpdateAvailable");
    api.prepare = Export<decltype(api.prepare)>("zelManagedPreparePublished");
    return api.start && api.stop && api.speed && api.threshold && api.interval && api.update && api.available &&
           api.prepare;
}

uint32_t Unsigned(const Args &a, size_t i, uint32_t fallback = 0)
{
    return i < a.size() ? static_cast<uint32_t>(strtoull(a[i].c_str(), nullptr, 0)) : fallback;
}

int32_t Signed(const Args &a, size_t i)
{
    return i < a.size() ? static_cast<int32_t>(strtoll(a[i].c_str(), nullptr, 0)) : 0;
}

std::string Format(const char *format, ...)
{
    char text[1024];
    va_list list;
    va_start(list, format);
    vsnprintf(text, sizeof text, format, list);
    va_end(list);
    return text;
}

// kind: u zelManagedUpdate, a zelManagedIsUpdateAvailable, p zelManagedPreparePublished.
int32_t ManagedCall(char kind, uint32_t handle)
{
    switch (kind) {
    case 'a':
        return api.available(handle, 7);
    case 'p':
        return api.prepare(handle, 8, 9);
    default:
        return api.update(handle, 5, 6);
    }
}

// The client windows of this process: how many, and the first found.
struct OwnWindows {
    DWORD pid;
    HWND first;
    uint32_t count;
};

BOOL CALLBACK NoteOwnWindow(HWND window, LPARAM p)
{
    OwnWindows *search = reinterpret_cast<OwnWindows *>(p);
    char name[32] = {};
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    if (pid == search->pid && GetClassNameA(window, name, sizeof name) && !strcmp(name, CLIENT_CLASS_NAME)) {
        if (!search->first)
            search->first = window;
        ++search->count;
    }
    return TRUE;
}

OwnWindows FindOwnWindows()
{
    OwnWindows search = {GetCurrentProcessId(), nullptr, 0};
    EnumWindows(NoteOwnWindow, reinterpret_cast<LPARAM>(&search));
    return search;
}

HWND OwnWindow() { return FindOwnWindows().first; }

LRESULT SendCopyData(HWND window, uint32_t code, uint32_t size, void *data)
{
    COPYDATASTRUCT copy = {code, size, data};
    return SendMessageA(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy));
}

// Committed private memory, region by region: Wine reports no PrivateUsage.
SIZE_T PrivateBytes()
{
    SIZE_T committed = 0;
    MEMORY_BASIC_INFORMATION region;
    for (uintptr_t at = 0x10000; VirtualQuery(reinterpret_cast<void *>(at), &region, sizeof region) == sizeof region;) {
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE)
            committed += region.RegionSize;
        uintptr_t next = reinterpret_cast<uintptr_t>(region.BaseAddress) + region.RegionSize;
        if (next <= at)
            break;
        at = next;
    }
    return committed;
}

// Busy bytes in the process heap, where the library's records and payloads live.
SIZE_T HeapBusyBytes()
{
    HANDLE heap = GetProcessHeap();
    SIZE_T busy = 0;
    HeapLock(heap);
    PROCESS_HEAP_ENTRY entry = {};
    while (HeapWalk(heap, &entry))
        if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY)
            busy += entry.cbData;
    HeapUnlock(heap);
    return busy;
}

struct Gauge {
    uint32_t threads;
    int32_t handles;
    SIZE_T privateBytes;
    SIZE_T heapBytes;
};

Gauge Measure() { return {CountThreads(), CountHandles(), PrivateBytes(), HeapBusyBytes()}; }

// The thread count once it is down to floor, or what it is after a bounded
// wait: a thread that has said it left may take a while to be gone on a
// loaded machine, and a baseline taken before it is would be off by one.
uint32_t SettledThreads(uint32_t floor)
{
    WaitUntil([&] { return CountThreads() <= floor; }, 10000);
    return CountThreads();
}

std::string Compare(const Gauge &before, const Gauge &after)
{
    return Format("threads=%u,%u handles=%d,%d private=%lu,%lu heap=%lu,%lu", before.threads, after.threads,
                  before.handles, after.handles, static_cast<unsigned long>(before.privateBytes),
                  static_cast<unsigned long>(after.privateBytes), static_cast<unsigned long>(before.heapBytes),
                  static_cast<unsigned long>(after.heapBytes));
}

/* ---- the suite's recorder, read through its shared memory ---- */

ManagerSession recorder;

bool AttachRecorder() { return recorder.shared || StartManager(&recorder, true); }

// Bounded wait for a record of this process's with code, at index from or later.
bool AwaitOwnRecord(uint32_t code, uint32_t from)
{
    DWORD pid = GetCurrentProcessId();
    return WaitUntil(
        [&] {
            for (const RecEntry &r : Records(recorder, from))
                if (r.code == code && r.senderPid == pid)
                    return true;
            return false;
        },
        10000);
}

/* ---- churn ---- */

std::string Cycles(const Args &a)
{
    uint32_t count = Unsigned(a, 1);
    ManagedSettings settings = {50, 5, "cycles", 0, nullptr};
    // The first cycle brings up what lives for the whole load (poll thread,
    // line-rate library, the system's own lazily made objects).
    uint32_t threads = CountThreads();
    if (api.start(&settings) != 0)
        return "err warm-up start";
    api.stop();
    // What stays for the load: the poll thread.
    SettledThreads(threads + 1);
    Gauge before = Measure();
    uint32_t failed = 0;
    double began = NowMs();
    for (uint32_t i = 0; i < count; ++i) {
        failed += api.start(&settings) != 0;
        api.stop();
    }
    double spent = NowMs() - began;
    SettledThreads(before.threads);
    return Format("ok failed=%u ms=%.0f ", failed, spent) + Compare(before, Measure());
}

// A managed call that stays at the update library's entry past the unload's
// bound, so that the unload keeps the module for it, then blocks until the
// keeper's cut ends it.
DWORD WINAPI RunHeldCall(LPVOID)
{
    return static_cast<DWORD>(ManagedCall('u', 78));
}

// A process that can make no more threads, for the library alone: its
// import of CreateThread, replaced in its import table, refuses every one.
HANDLE WINAPI RefusedThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD, LPDWORD)
{
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}

// The library's import slot of CreateThread and what it held, for "threads".
uintptr_t *threadSlot;
uintptr_t realThreadEntry;

bool RefuseLibraryThreads()
{
    auto *base = reinterpret_cast<uint8_t *>(api.module);
    auto *dos = reinterpret_cast<IMAGE_DOS_HEADER *>(base);
    auto *nt = reinterpret_cast<IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY &imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    // The import table holds the resolved address: kernel32's export, or
    // where it forwards to, as GetProcAddress resolves it too.
    uintptr_t real = reinterpret_cast<uintptr_t>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "CreateThread"));
    uint32_t patched = 0;
    for (auto *d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR *>(base + imports.VirtualAddress); d->Name; ++d) {
        for (auto *slot = reinterpret_cast<IMAGE_THUNK_DATA *>(base + d->FirstThunk); slot->u1.Function; ++slot) {
            if (slot->u1.Function != real)
                continue;
            DWORD was;
            VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, PAGE_READWRITE, &was);
            threadSlot = reinterpret_cast<uintptr_t *>(&slot->u1.Function);
            realThreadEntry = slot->u1.Function;
            slot->u1.Function = reinterpret_cast<uintptr_t>(&RefusedThread);
            VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, was, &was);
            ++patched;
        }
    }
    return patched > 0;
}

// The module gone from the process: its keeper has given it back.
bool ModuleGone() { return WaitUntil([] { return GetModuleHandleA("zelupdm.dll") == nullptr; }, 15000); }

// mode: plain (load and free), up (free in managed mode), stopped (start and
// stop, then free), kept (free in managed mode with a call that keeps the
// module; it must be gone once the call has returned). Every second reload
// finds the previous address taken, so the library comes back elsewhere.
std::string Reloads(const Args &a)
{
    uint32_t count = Unsigned(a, 1);
    std::string mode = a.size() > 2 ? a[2] : "plain";
    bool managed = mode != "plain";
    uint32_t moved = 0, leftThreads = 0, leftClass = 0, strayProc = 0, failed = 0, unqueried = 0, kept = 0;
    if (managed && !AttachRecorder())
        return "err no recorder";
    Gauge before = {};
    uint32_t baseThreads = CountThreads();
    uintptr_t lastBase = 0, lastSize = 0;
    double began = NowMs();
    for (uint32_t i = 0; i <= count; ++i) {
        void *taken = nullptr;
        if (i % 2 == 1 && lastBase)
            taken = VirtualAlloc(reinterpret_cast<void *>(lastBase), lastSize, MEM_RESERVE, PAGE_NOACCESS);
        bool loaded = Load();
        if (taken)
            VirtualFree(taken, 0, MEM_RELEASE);
        if (!loaded)
            return Format("err load %u", i);
        moved += i > 0 && api.base != lastBase;
        if (managed) {
            ManagedSettings settings = {50, 5, "reload", 0, nullptr};
            failed += api.start(&settings) != 0;
            dzSetBytes(77, 10);
            failed += api.update(77, 0, 0) != 0;
            HWND own = OwnWindow();
            // The window must run the procedure of this load, not of an earlier one.
            uintptr_t proc = static_cast<uintptr_t>(GetWindowLongPtrA(own, GWLP_WNDPROC));
            strayProc += !own || proc < api.base || proc >= api.base + api.size;
            // Answered before the mode ends: a query still pending at a stop
            // or an unload belongs to a mode whose last message has gone.
            uint32_t mark = RecordCount(recorder);
            unqueried += !own || SendCopyData(own, MSG_BYTES_QUERY, 0, nullptr) != 0 ||
                         !AwaitOwnRecord(MSG_BYTES_REPORT, mark);
            if (mode == "stopped")
                api.stop();
        }
        lastBase = api.base;
        lastSize = api.size;
        HINSTANCE instance = reinterpret_cast<HINSTANCE>(api.base);
        HANDLE held = nullptr;
        if (mode == "kept") {
            // The held-call signal counts since the last reset: each round its own.
            dzReset();
            dzSetBlocking(78, 1);
            dzSetEntryHold(78, 5500);
            held = CreateThread(nullptr, 0, RunHeldCall, nullptr, 0, nullptr);
            failed += !held || !dzWaitEntryHeld(10000);
        }
        FreeLibrary(api.module);
        api = {};
        if (held) {
            DWORD result = 0;
            failed += WaitForSingleObject(held, 15000) != WAIT_OBJECT_0 || !GetExitCodeThread(held, &result) ||
                      static_cast<int32_t>(result) != MANAGED_ERR_CANCELLED;
            CloseHandle(held);
            kept += !ModuleGone();
        }
        WNDCLASSA left = {};
        leftClass += GetClassInfoA(instance, CLIENT_CLASS_NAME, &left) != 0;
        // The library's threads end as soon as FreeLibrary is back: their
        // exit waits for the loader lock that the unload holds, and runs no
        // code of the library. None may be left after that.
        bool ended = SettledThreads(baseThreads) == baseThreads;
        if (i == 0)
            before = Measure(); // the first round is a warm-up: the system makes some objects once
        else
            leftThreads += !ended;
    }
    double spent = NowMs() - began;
    return Format("ok moved=%u leftthreads=%u leftclass=%u strayproc=%u unqueried=%u failed=%u kept=%u ms=%.0f ",
                  moved, leftThreads, leftClass, strayProc, unqueried, failed, kept, spent) +
           Compare(before, Measure());
}

/* ---- load ---- */

struct StressShared {
    HANDLE go;
    uint32_t threads;
    uint32_t calls;
    uint32_t seed;
    volatile LONG returned;
    volatile LONG results[4]; // 0, MANAGED_ERR_CANCELLED, a cut the worker had not picked, other
    volatile LONG sum;        // wraps, as the library's total does
};

struct StressThread {
    StressShared *shared;
    uint32_t index;
};

DWORD WINAPI RunStressThread(LPVOID p)
{
    StressThread *self = static_cast<StressThread *>(p);
    StressShared *shared = self->shared;
    uint32_t handle = 1000 + self->index;
    uint32_t random = shared->seed ^ (self->index * 2654435761u) ^ 0x9E3779B9u;
    uint32_t share = shared->calls / shared->threads + (self->index < shared->calls % shared->threads);
    WaitForSingleObject(shared->go, INFINITE);
    for (uint32_t i = 0; i < share; ++i) {
        random ^= random << 13;
        random ^= random >> 17;
        random ^= random << 5;
        uint32_t bytes = random;
        dzSetBytes(handle, bytes);
        dzSetDelay(handle, random % 3);
        char kind = "uap"[(self->index + i) % 3];
        int32_t result = ManagedCall(kind, handle);
        InterlockedExchangeAdd(&shared->sum, static_cast<LONG>(bytes));
        InterlockedIncrement(&shared->returned);
        int32_t unpicked = kind == 'p' ? -1 : -2;
        int slot = result == 0 ? 0 : result == MANAGED_ERR_CANCELLED ? 1 : result == unpicked ? 2 : 3;
        InterlockedIncrement(&shared->results[slot]);
    }
    return 0;
}

std::string Stress(const Args &a)
{
    uint32_t threadCount = Unsigned(a, 1);
    uint32_t calls = Unsigned(a, 2);
    static StressShared shared;
    shared = {};
    shared.go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    shared.threads = threadCount;
    shared.calls = calls;
    shared.seed = Unsigned(a, 3, 1);
    std::vector<StressThread> bodies(threadCount);
    std::vector<HANDLE> threads(threadCount);
    for (uint32_t t = 0; t < threadCount; ++t) {
        bodies[t] = {&shared, t};
        threads[t] = CreateThread(nullptr, 0, RunStressThread, &bodies[t], 0, nullptr);
    }
    double began = NowMs();
    SetEvent(shared.go);
    bool ended = true;
    for (HANDLE t : threads)
        ended = WaitForSingleObject(t, 120000) == WAIT_OBJECT_0 && ended;
    double spent = NowMs() - began;
    for (HANDLE t : threads)
        CloseHandle(t);
    CloseHandle(shared.go);
    if (!ended)
        return "err calls still inside after 120 s";
    return Format("ok calls=%u returned=%ld sum=%lu done=%ld cancelled=%ld unpicked=%ld other=%ld ms=%.0f",
                  calls, shared.returned, static_cast<unsigned long>(shared.sum),
                  shared.results[0], shared.results[1], shared.results[2], shared.results[3], spent);
}

// One client's share of a crowd: start, k tuning calls and managed calls, stop.
std::string Burst(const Args &a)
{
    std::string name = a.size() > 1 ? a[1] : "burst";
    uint32_t count = Unsigned(a, 2);
    uint32_t firstHandle = Unsigned(a, 3, 1);
    ManagedSettings settings = {50, 5, name.c_str(), 0, nullptr};
    int32_t started = api.start(&settings);
    uint32_t total = 0;
    int32_t failed = 0;
    for (uint32_t i = 0; i < count; ++i) {
        api.threshold(static_cast<int32_t>(i));
        uint32_t handle = firstHandle + i;
        uint32_t bytes = handle * 1000 + i;
        dzSetBytes(handle, bytes);
        failed += api.update(handle, 0, 0) != 0;
        total += bytes;
    }
    api.stop();
    return Format("ok start=%d failed=%d total=%lu", started, failed, static_cast<unsigned long>(total));
}

/* ---- bad input ---- */

// WM_COPYDATA that no manager would send, handed to the client window's
// procedure as it stands, so that nothing copies the data on the way: only
// the code may be read. Called, not sent: a send from this process passes the
// pointers through on Windows and Wine 8, but Wine 10 copies the data even
// then, and one it cannot read never reaches the procedure (the window
// thread's GetMessageA fails instead).
LRESULT CallClientProc(HWND window, const COPYDATASTRUCT *copy)
{
    WNDPROC proc = reinterpret_cast<WNDPROC>(GetWindowLongPtrA(window, GWLP_WNDPROC));
    return CallWindowProcA(proc, window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(copy));
}

std::string BadCopyData()
{
    HWND own = OwnWindow();
    if (!own)
        return "err no client window";
    const COPYDATASTRUCT unnamed = {0x12345678, 0xFFFFFFFFu, nullptr};
    const COPYDATASTRUCT report = {MSG_BYTES_REPORT, 0x7FFFFFFFu, reinterpret_cast<void *>(1)};
    // A real request with a size and an address that do not fit: still one query.
    const COPYDATASTRUCT query = {MSG_BYTES_QUERY, 0xFFFFFFFFu, reinterpret_cast<void *>(1)};
    LRESULT results[4];
    results[0] = CallClientProc(own, nullptr);
    results[1] = CallClientProc(own, &unnamed);
    results[2] = CallClientProc(own, &report);
    results[3] = CallClientProc(own, &query);
    return Format("ok %ld %ld %ld %ld", static_cast<long>(results[0]), static_cast<long>(results[1]),
                  static_cast<long>(results[2]), static_cast<long>(results[3]));
}

HMODULE appModule; // the application DLL, once loaded

// Loads the application DLL in the given mode; the time LoadLibrary took and
// the result of the start it made at its attach (-1: none).
std::string LoadApp(const Args &a)
{
    SetEnvironmentVariableA("ZELAPP_MODE", a.size() > 1 ? a[1].c_str() : "");
    double began = NowMs();
    HMODULE app = appModule = LoadLibraryA("zelapp.dll");
    double spent = NowMs() - began;
    if (!app)
        return "err load zelapp.dll";
    typedef int32_t (*AttachResult)(void);
    AttachResult result = reinterpret_cast<AttachResult>(reinterpret_cast<void *>(GetProcAddress(app, "AppAttachStartResult")));
    return Format("ok %.0f %d", spent, result ? result() : -99);
}

std::string UpdateLog()
{
    std::string out = "ok";
    DzCall call;
    for (uint32_t i = 0; dzLogEntry(i, &call); ++i)
        out += Format(" %u:%lx", call.function, static_cast<unsigned long>(call.handle));
    return out;
}

// The line-rate library's calls in order: 1 start, 2 query, 3 stop.
std::string RateLog()
{
    std::string out = "ok";
    DrCall call;
    for (uint32_t i = 0; drLogEntry(i, &call); ++i)
        out += Format(" %u", call.function);
    return out;
}

LRESULT CALLBACK FreeingWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_USER) {
        InterlockedIncrement(&freeingWindowCalled);
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

// FreeLibrary on a thread with a window of its own, as an application's UI
// thread has: the time it took, then the messages sent to the window meanwhile
// are handled (up to 10 s for one to come) and how many there were.
std::string FreeFromUiThread()
{
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = FreeingWindowProc;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "zelupdm-test-ui";
    RegisterClassA(&windowClass);
    HWND window = CreateWindowExA(0, windowClass.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  windowClass.hInstance, nullptr);
    freeingWindow = window;
    double began = NowMs();
    FreeLibrary(api.module);
    double spent = NowMs() - began;
    api = {};
    double waited = NowMs();
    while (!freeingWindowCalled && NowMs() - waited < 10000) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
        MSG message;
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageA(&message);
    }
    DestroyWindow(window);
    return Format("ok %.0f %ld", spent, freeingWindowCalled);
}

/* ---- the client window's own messages ---- */

// After "watchclose" the client window's procedure is wrapped: each WM_CLOSE
// that it is given is counted, with the number of records that the suite's
// recorder held as it came (the suite tells from it whether this process's
// MSG_STOP was among them). Written on the window thread, read on the
// command thread.
std::atomic<WNDPROC> watchedProc;
std::atomic<HWND> watchedWindow;
std::atomic<long> closesSeen;
std::atomic<uint32_t> recordsAtClose;

LRESULT CALLBACK WatchingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_CLOSE) {
        recordsAtClose = RecordCount(recorder);
        ++closesSeen;
    }
    return CallWindowProcA(watchedProc, window, message, wParam, lParam);
}

std::string WatchClose()
{
    HWND own = OwnWindow();
    if (!own || !AttachRecorder())
        return "err no client window or no recorder";
    closesSeen = 0;
    recordsAtClose = 0;
    watchedWindow = own;
    // Stored before the wrapper can run.
    watchedProc = reinterpret_cast<WNDPROC>(GetWindowLongPtrA(own, GWLP_WNDPROC));
    SetWindowLongPtrA(own, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(WatchingProc));
    return "ok";
}

// closes TIMEOUT: once the watched window is gone (its thread has handled
// every message posted before it left), or after TIMEOUT ms: whether it is
// gone, the WM_CLOSEs, and the records held at the last of them.
std::string Closes(const Args &a)
{
    bool gone = WaitUntil([] { return !IsWindow(watchedWindow); }, Unsigned(a, 1, 10000));
    return Format("ok %d %ld %u", gone ? 1 : 0, closesSeen.load(), recordsAtClose.load());
}

std::string Execute(const Args &a);

DWORD WINAPI RunSpawned(LPVOID p)
{
    Spawned *job = static_cast<Spawned *>(p);
    job->reply = Execute(job->args);
    return 0;
}

std::string Spawn(const Args &a)
{
    if (a.size() < 3)
        return "err spawn TAG COMMAND...";
    Spawned *job = new Spawned{nullptr, Args(a.begin() + 2, a.end()), ""};
    job->thread = CreateThread(nullptr, 0, RunSpawned, job, 0, nullptr);
    EnterCriticalSection(&spawnLock);
    spawned[a[1]] = job;
    LeaveCriticalSection(&spawnLock);
    return "ok";
}

std::string Join(const Args &a)
{
    EnterCriticalSection(&spawnLock);
    Spawned *job = a.size() > 1 && spawned.count(a[1]) ? spawned[a[1]] : nullptr;
    LeaveCriticalSection(&spawnLock);
    if (!job)
        return "err no such job";
    if (WaitForSingleObject(job->thread, Unsigned(a, 2, 10000)) != WAIT_OBJECT_0)
        return "pending";
    return job->reply;
}

std::string Execute(const Args &a)
{
    if (a.empty())
        return "err empty";
    const std::string &c = a[0];
    if (c == "load")
        return Load() ? Format("ok %lx", static_cast<unsigned long>(api.base)) : "err load";
    if (c == "spawn")
        return Spawn(a);
    if (c == "join")
        return Join(a);
    if (c == "faults")
        return Format("ok %ld", FaultCount());
    if (c == "threads")
        return Format("ok %u", CountThreads());
    if (c == "block")
        return dzSetBlocking(Unsigned(a, 1), 1), "ok";
    if (c == "release")
        return dzRelease(Unsigned(a, 1)), "ok";
    if (c == "delay")
        return dzSetDelay(Unsigned(a, 1), Unsigned(a, 2)), "ok";
    if (c == "entered")
        return Format("ok %d", dzWaitEntered(Unsigned(a, 1), Unsigned(a, 2, 1), Unsigned(a, 3, 10000)));
    if (c == "bytesblock")
        return dzSetBytesBlocking(Unsigned(a, 1), Signed(a, 2)), "ok";
    if (c == "bytesrelease")
        return dzReleaseBytes(Unsigned(a, 1)), "ok";
    if (c == "bytesblocked")
        return Format("ok %d", dzWaitBytesBlocked(Unsigned(a, 1, 1), Unsigned(a, 2, 10000)));
    if (c == "bytescalls")
        return Format("ok %u", dzCallCount(DZ_BYTES));
    if (c == "cancelcalls")
        // cancelcalls COUNT TIMEOUT: zelCancelUpdate made that often, whether or not it cut anything
        return Format("ok %d", WaitUntil([&] { return dzCallCount(DZ_CANCEL) >= Unsigned(a, 1, 1); },
                                         Unsigned(a, 2, 10000))
                                   ? 1
                                   : 0);
    if (c == "dzlog")
        return UpdateLog();
    if (c == "cancelblock")
        return dzSetCancelBlocking(Signed(a, 1)), "ok";
    if (c == "cancelentered")
        return Format("ok %d", dzWaitCancelEntered(Unsigned(a, 1, 10000)));
    if (c == "releasecancel")
        return dzReleaseCancel(), "ok";
    if (c == "linespeed")
        return drSetSpeed(Signed(a, 1)), "ok";
    if (c == "drlog")
        return RateLog();
    if (c == "ratestart")
        // ratestart DELAY LOADS: the line-rate library's start takes DELAY ms,
        // then loads a DLL when LOADS is 1.
        return drSetStartDelay(Unsigned(a, 1)), drSetStartLoadsLibrary(Signed(a, 2)), "ok";
    if (c == "querydelay")
        return drSetQueryDelay(Unsigned(a, 1)), "ok";
    if (c == "drqueries")
        return Format("ok %u", drCallCount(DR_QUERY));
    if (c == "drcount")
        return Format("ok %u %u", drCallCount(DR_START), drCallCount(DR_STOP));
    if (c == "waitratestop")
        // The unload's first outside call: it is under way.
        return Format("ok %d", WaitUntil([] { return drCallCount(DR_STOP) > 0; }, Unsigned(a, 1, 10000)) ? 1 : 0);
    if (c == "notified")
        return Format("ok %d", WaitUntil([&] { return notifications >= static_cast<LONG>(Unsigned(a, 1, 1)); },
                                         Unsigned(a, 2, 10000))
                                   ? 1
                                   : 0);
    if (c == "incallback")
        return Format("ok %d", WaitForSingleObject(inCallback, Unsigned(a, 1, 10000)) == WAIT_OBJECT_0 ? 1 : 0);
    if (c == "callbacks")
        return Format("ok %ld %ld", callbacksDone, callbackStop);
    if (c == "callbacksdone")
        // callbacksdone COUNT TIMEOUT: the callbacks that ran to their end, and the callback's own FreeLibrary's ms
        return Format("ok %d %ld",
                      WaitUntil([&] { return callbacksDone >= static_cast<LONG>(Unsigned(a, 1, 1)); },
                                Unsigned(a, 2, 10000))
                          ? 1
                          : 0,
                      callbackFreeMs);
    if (c == "entryhold")
        // entryhold HANDLE [MS]
        return dzSetEntryHold(Unsigned(a, 1), static_cast<int32_t>(Unsigned(a, 2, 1))), "ok";
    if (c == "entryheld")
        return Format("ok %d", dzWaitEntryHeld(Unsigned(a, 1, 10000)));
    if (c == "cuts")
        return Format("ok %u", dzCutCount());
    if (c == "waitcuts")
        return Format("ok %d", WaitUntil([&] { return dzCutCount() >= Unsigned(a, 1, 1); }, Unsigned(a, 2, 10000)) ? 1 : 0);
    if (c == "threadsback") {
        // The import slot as it was: the module stays mapped, so its table too.
        if (!threadSlot)
            return "err no nothreads before";
        DWORD was;
        VirtualProtect(threadSlot, sizeof *threadSlot, PAGE_READWRITE, &was);
        *threadSlot = realThreadEntry;
        VirtualProtect(threadSlot, sizeof *threadSlot, was, &was);
        return "ok";
    }
    if (c == "mapped")
        return Format("ok %d", GetModuleHandleA("zelupdm.dll") != nullptr ? 1 : 0);
    if (c == "ownwindows")
        return Format("ok %u", FindOwnWindows().count);
    if (c == "loadapp")
        return LoadApp(a);
    if (c == "freeapp") {
        if (!appModule)
            return "err no application DLL";
        FreeLibrary(appModule);
        appModule = nullptr;
        return "ok";
    }
    if (c == "ownwindow")
        return Format("ok %lu", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(OwnWindow())));
    if (c == "live") {
        // Nothing to observe: a thread left running in unloaded code faults
        // within the poll thread's pause, so the process just lives on that long.
        Sleep(Unsigned(a, 1));
        return Format("ok %ld", FaultCount());
    }
    if (c == "exit") {
        fflush(stdout);
        ExitProcess(Unsigned(a, 1));
    }
    if (c == "watchclose")
        return WatchClose();
    if (c == "closes")
        return Closes(a);
    if (!api.module)
        return "err not loaded";
    if (c == "free") {
        FreeLibrary(api.module);
        api = {};
        return "ok";
    }
    if (c == "nothreads")
        return RefuseLibraryThreads() ? "ok" : "err the library imports no CreateThread";
    if (c == "freems") {
        double began = NowMs();
        FreeLibrary(api.module);
        api = {};
        return Format("ok %.0f", NowMs() - began);
    }
    if (c == "freeui")
        return FreeFromUiThread();
    if (c == "start") {
        // start NAME THRESHOLD INTERVAL [cb]: NAME "-" is no name, "~" the
        // empty name; cb installs the notification callback.
        std::string name = a.size() > 1 ? a[1] : "-";
        // cbstop, cbstopnow, cbslow, cbfree, cbloader, cbsendui: the callbacks of OnLineChangeAndMore.
        std::string plan = a.size() > 4 ? a[4] : "";
        ManagedNotifyCallback callback = plan == "cb" ? OnLineChange : plan.empty() ? nullptr : OnLineChangeAndMore;
        callbackPlan = plan == "cbstop"     ? PLAN_STOP_AT_UNLOAD
                       : plan == "cbstopnow" ? PLAN_STOP_AT_ONCE
                       : plan == "cbfree"    ? PLAN_FREE
                       : plan == "cbloader"  ? PLAN_LOADER_LOCK
                       : plan == "cbsendui"  ? PLAN_SEND_UI
                                             : PLAN_SLOW;
        ManagedSettings s = {Signed(a, 2), Signed(a, 3), name == "-" ? nullptr : name == "~" ? "" : name.c_str(), 0,
                             callback};
        int32_t result = api.start(&s);
        InterlockedIncrement(&startsReturned);
        return Format("ok %d %d %d", result, s.threshold, s.sampleInterval);
    }
    if (c == "startnull")
        return Format("ok %d", api.start(nullptr));
    if (c == "startlong") {
        // A name of the given length, sent whole with its NUL.
        uint32_t length = Unsigned(a, 1);
        std::string name(length, 'x');
        for (uint32_t i = 0; i < length; ++i)
            name[i] = static_cast<char>('a' + i % 26);
        ManagedSettings s = {50, 5, name.c_str(), 0, nullptr};
        int32_t result = api.start(&s);
        return Format("ok %d %lu", result, static_cast<unsigned long>(PayloadHash(name.c_str(), length + 1)));
    }
    if (c == "stop")
        return Format("ok %d", api.stop());
    if (c == "thr")
        return Format("ok %d", api.threshold(Signed(a, 1)));
    if (c == "thrs") {
        // thrs COUNT: that many tuning calls in a row
        uint32_t count = Unsigned(a, 1);
        for (uint32_t i = 0; i < count; ++i)
            api.threshold(static_cast<int32_t>(i));
        return "ok";
    }
    if (c == "ivl")
        return Format("ok %d", api.interval(Signed(a, 1)));
    if (c == "speed")
        return Format("ok %d", api.speed());
    if (c == "call") {
        // call KIND HANDLE [BYTES]
        uint32_t handle = Unsigned(a, 2);
        if (a.size() > 3)
            dzSetBytes(handle, Unsigned(a, 3));
        return Format("ok %d", ManagedCall(a.size() > 1 ? a[1][0] : 'u', handle));
    }
    if (c == "query") {
        HWND own = OwnWindow();
        return own ? Format("ok %ld", static_cast<long>(SendCopyData(own, MSG_BYTES_QUERY, 0, nullptr))) : "err none";
    }
    if (c == "badcopydata")
        return BadCopyData();
    if (c == "cycles")
        return Cycles(a);
    if (c == "stress")
        return Stress(a);
    if (c == "burst")
        return Burst(a);
    if (c == "callreload") {
        // callreload KIND FIRST SECOND: a call on FIRST, then at once, on the
        // same thread, a load and a call on SECOND; both results, and the
        // update library's cuts made during the second call.
        int32_t first = ManagedCall(a.size() > 1 ? a[1][0] : 'u', Unsigned(a, 2));
        if (!Load())
            return "err load";
        uint32_t cutsBefore = dzCutCount();
        int32_t second = ManagedCall(a.size() > 1 ? a[1][0] : 'u', Unsigned(a, 3));
        return Format("ok %d %d %u", first, second, dzCutCount() - cutsBefore);
    }
    return "err unknown command " + c;
}

// "reloads" loads the library itself, so it is taken before the check above.
std::string Dispatch(const Args &a)
{
    if (!a.empty() && a[0] == "reloads")
        return Reloads(a);
    return Execute(a);
}

Args Split(const char *line)
{
    Args args;
    std::string word;
    for (const char *p = line;; ++p) {
        if (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == 0) {
            if (!word.empty())
                args.push_back(word);
            word.clear();
            if (!*p)
                break;
        } else {
            word += *p;
        }
    }
    return args;
}

} // namespace

int main()
{
    InstallFaultCounter();
    InitializeCriticalSection(&spawnLock);
    inCallback = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    static char line[4096];
    // End of input (the suite closed its end) ends the client.
    while (fgets(line, sizeof line, stdin)) {
        std::string reply = Dispatch(Split(line));
        printf("@%s\n", reply.c_str());
        fflush(stdout);
    }
    return 0;
}
