// The floors of the benchmark; see floor.h.
#include "bench/floor.h"

#include "bench/benchlink.h"
#include "bindings/zelupd.h"
#include "zelupdm_protocol.h"

namespace {

// Shared by the window thread, the worker and the callers of this file's functions. StartFloor
// fills it and StopFloor takes it down; the two lists are changed under lock while the worker
// runs.
struct FloorState {
    HANDLE mutex;
    // Target of the sends; null until SetFloorManager has been called.
    HWND manager;
    HWND window;
    HANDLE windowThread;
    HANDLE windowReady; // manual-reset: window is set, or its creation failed
    HANDLE worker;
    HANDLE wake; // auto-reset, as the library's report event
    volatile LONG quit;
    CRITICAL_SECTION lock; // stands for the library's registry lock
    FloorRecord *packed;
    FloorRecord *spread;
    volatile LONG walkSpread;
};

FloorState floorState;

// Does nothing: only the cost of creating a thread and the id that comes with it are wanted.
DWORD WINAPI FloorIdThread(LPVOID) { return 0; }

LRESULT CALLBACK FloorWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Only wakes the worker, so the manager's send returns without waiting for the walk. The
    // answer comes back as a message of its own, not as this result.
    if (message == WM_COPYDATA) {
        const COPYDATASTRUCT *data = reinterpret_cast<const COPYDATASTRUCT *>(lParam);
        if (data && data->dwData == FLOOR_QUERY)
            SetEvent(floorState.wake);
        return 0;
    }
    if (message == WM_CLOSE) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

// A hidden top-level window like the library's own client window.
DWORD WINAPI RunFloorWindow(LPVOID)
{
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = FloorWndProc;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "zelupdmBenchFloor";
    RegisterClassA(&windowClass);
    floorState.window = CreateWindowExA(0, windowClass.lpszClassName, "zelupdm bench floor", WS_CAPTION, 0, 0, 200, 100,
                                   nullptr, nullptr, windowClass.hInstance, nullptr);
    // Signalled on failure too, so StartFloor goes on at once and tests the window itself instead
    // of waiting out its 10 s.
    SetEvent(floorState.windowReady);
    if (!floorState.window)
        return 1;
    ShowWindow(floorState.window, SW_HIDE);
    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    // Only the thread that created a window can destroy it, so StopFloor just posts WM_CLOSE and
    // this thread cleans up.
    DestroyWindow(floorState.window);
    return 0;
}

// The report worker's floor: wake, walk the records under the lock asking
// the update library for each, answer under the mutex.
DWORD WINAPI RunFloorWorker(LPVOID)
{
    for (;;) {
        // StopFloor sets quit before it sets the event, so this wake-up sees it. Queries that come
        // during one walk merge into a single further wake-up.
        if (WaitForSingleObject(floorState.wake, INFINITE) != WAIT_OBJECT_0 || floorState.quit)
            return 0;
        EnterCriticalSection(&floorState.lock);
        // An empty list leaves 0, which is still sent, as the manager waits for an answer. The sum
        // wraps at 32 bits.
        uint32_t sum = 0;
        FloorRecord *head = floorState.walkSpread ? floorState.spread : floorState.packed;
        for (FloorRecord *record = head; record; record = record->next) {
            record->lastBytes = zelGetBytesReceived(record->handle);
            sum += record->lastBytes;
        }
        // Released before the send: FloorManagedCallLocked waits for the mutex while holding this
        // lock, so holding both here in the other order could deadlock.
        LeaveCriticalSection(&floorState.lock);
        SendLocked(FLOOR_REPORT, &sum, sizeof sum);
    }
}

void FreeList(FloorRecord **head)
{
    // The head moves on before the block is freed, so next is never read from freed memory. The
    // head ends null, and an empty list is fine.
    while (FloorRecord *record = *head) {
        *head = record->next;
        HeapFree(GetProcessHeap(), 0, record);
    }
}

// Prepended: the walk's order does not matter to its cost.
void Prepend(FloorRecord **head, FloorRecord *record)
{
    // Relies on NewRecord's zeroed memory: the new head's prev is already null.
    record->next = *head;
    if (*head)
        (*head)->prev = record;
    *head = record;
}

FloorRecord *NewRecord(uint32_t handle)
{
    FloorRecord *record =
        static_cast<FloorRecord *>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(FloorRecord)));
    if (record)
        record->handle = handle;
    return record;
}

LONGLONG Now()
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

} // namespace

FloorTiming floorTiming;

bool StartFloor()
{
    InitializeCriticalSection(&floorState.lock);
    // Opens the mutex if the name exists already, so the floor's sends queue with those of its
    // other users.
    floorState.mutex = CreateMutexA(nullptr, FALSE, SEND_MUTEX_NAME);
    floorState.wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    floorState.windowReady = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!floorState.mutex || !floorState.wake || !floorState.windowReady)
        return false;
    floorState.windowThread = CreateThread(nullptr, 0, RunFloorWindow, nullptr, 0, nullptr);
    if (!floorState.windowThread || WaitForSingleObject(floorState.windowReady, 10000) != WAIT_OBJECT_0 || !floorState.window)
        return false;
    floorState.worker = CreateThread(nullptr, 0, RunFloorWorker, nullptr, 0, nullptr);
    if (!floorState.worker)
        return false;
    // As the library's report worker.
    SetThreadPriority(floorState.worker, THREAD_PRIORITY_HIGHEST);
    return true;
}

void StopFloor()
{
    // Set before the event, or the worker could wake, miss it and wait again. The worker is waited
    // for before the lists and the lock go, since it uses both.
    floorState.quit = 1;
    if (floorState.worker) {
        SetEvent(floorState.wake);
        WaitForSingleObject(floorState.worker, 5000);
        CloseHandle(floorState.worker);
    }
    if (floorState.windowThread) {
        // Posting to a null window would put the message in the calling thread's own queue.
        if (floorState.window)
            PostMessageA(floorState.window, WM_CLOSE, 0, 0);
        WaitForSingleObject(floorState.windowThread, 5000);
        CloseHandle(floorState.windowThread);
    }
    FreeList(&floorState.packed);
    FreeList(&floorState.spread);
    CloseHandle(floorState.wake);
    CloseHandle(floorState.windowReady);
    CloseHandle(floorState.mutex);
    DeleteCriticalSection(&floorState.lock);
}

void SetFloorManager(HWND manager) { floorState.manager = manager; }

HWND FloorWindow() { return floorState.window; }

// Returns only after the manager's window procedure has, so payload may live on the caller's
// stack.
void SendLocked(uint32_t code, const void *payload, uint32_t size)
{
    COPYDATASTRUCT data;
    data.dwData = code;
    data.cbData = size;
    data.lpData = const_cast<void *>(payload);
    // The untimed path reads no counter, so calls made with timing off carry no cost of it.
    if (!floorTiming.on) {
        if (WaitForSingleObject(floorState.mutex, INFINITE) == WAIT_OBJECT_0) {
            SendMessageA(floorState.manager, WM_COPYDATA, reinterpret_cast<WPARAM>(floorState.window),
                         reinterpret_cast<LPARAM>(&data));
            ReleaseMutex(floorState.mutex);
        }
        return;
    }
    // If the wait begins at tick 100, the mutex is owned at 340 and the send is back at 900, the
    // wait counts 240 ticks and the hold 560.
    LONGLONG began = Now();
    if (WaitForSingleObject(floorState.mutex, INFINITE) == WAIT_OBJECT_0) {
        LONGLONG acquired = Now();
        SendMessageA(floorState.manager, WM_COPYDATA, reinterpret_cast<WPARAM>(floorState.window),
                     reinterpret_cast<LPARAM>(&data));
        // Up to the release: the next owner's wake-up is on the mutex's clock too.
        floorTiming.heldTicks += Now() - acquired;
        ReleaseMutex(floorState.mutex);
        // Done after the release to stay out of the held time; without the mutex these sums need
        // interlocked operations.
        InterlockedExchangeAdd(&floorTiming.waitTicks, static_cast<LONG>(acquired - began));
        InterlockedIncrement(&floorTiming.sends);
    }
}

void FloorManagedCall()
{
    DWORD id = 0;
    // The id is filled in before the first send and the thread is not waited for. If creation
    // fails, both sends still go out, with id 0.
    HANDLE thread = CreateThread(nullptr, 0, FloorIdThread, nullptr, 0, &id);
    SendLocked(MSG_OP_BEGIN, &id, sizeof id);
    SendLocked(MSG_OP_END, &id, sizeof id);
    if (thread)
        CloseHandle(thread);
}

void FloorManagedCallLocked()
{
    EnterCriticalSection(&floorState.lock);
    LeaveCriticalSection(&floorState.lock);
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, FloorIdThread, nullptr, 0, &id);
    SendLocked(MSG_OP_BEGIN, &id, sizeof id);
    // Held while waiting for the send mutex, so other callers queue here rather than at the mutex.
    EnterCriticalSection(&floorState.lock);
    SendLocked(MSG_OP_END, &id, sizeof id);
    LeaveCriticalSection(&floorState.lock);
    if (thread)
        CloseHandle(thread);
}

void FloorTwoSends()
{
    // The caller's own id replaces the new thread's, so the difference from FloorManagedCall is
    // the cost of the thread.
    DWORD id = GetCurrentThreadId();
    SendLocked(MSG_OP_BEGIN, &id, sizeof id);
    SendLocked(MSG_OP_END, &id, sizeof id);
}

void FloorIdThreadOnly()
{
    HANDLE thread = CreateThread(nullptr, 0, FloorIdThread, nullptr, 0, nullptr);
    if (thread)
        CloseHandle(thread);
}

void SetPackedRecords(uint32_t count, uint32_t handle)
{
    // Held for the whole rebuild, so the worker can't walk a half-built list. A count of 0 just
    // empties it, and a failed allocation leaves it shorter.
    EnterCriticalSection(&floorState.lock);
    FreeList(&floorState.packed);
    for (uint32_t i = 0; i < count; ++i) {
        FloorRecord *record = NewRecord(handle);
        if (!record)
            break;
        Prepend(&floorState.packed, record);
    }
    LeaveCriticalSection(&floorState.lock);
}

// Allocated by the calling thread among that thread's other allocations
// (outside the lock: holding it would not change where the heap puts the
// block).
void AddSpreadRecord(uint32_t handle)
{
    FloorRecord *record = NewRecord(handle);
    if (!record)
        return;
    EnterCriticalSection(&floorState.lock);
    Prepend(&floorState.spread, record);
    LeaveCriticalSection(&floorState.lock);
}

void FreeSpreadRecords()
{
    EnterCriticalSection(&floorState.lock);
    FreeList(&floorState.spread);
    LeaveCriticalSection(&floorState.lock);
}

// Takes effect at the worker's next wake-up.
void WalkSpreadRecords(bool spread) { floorState.walkSpread = spread ? 1 : 0; }
