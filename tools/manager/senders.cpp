// The manager's requests to its clients, each row with a sender thread of
// its own: a client that answers late or never keeps its own thread waiting
// and nobody else's, and the manager's own thread never waits on a client,
// so no client message is ever handled inside one of its sends.
#include "manager.h"

#include <string.h>

#include <atomic>

namespace {

constexpr uint32_t MAX_QUEUED = 2; // a query and a cancel order
constexpr uint32_t MAX_OUTCOMES = 4 * MAX_CLIENTS;
constexpr SIZE_T SENDER_STACK = 64 * 1024;

struct SenderSlot {
    HANDLE thread;
    HANDLE wake; // auto-reset
    // The rest under sendersLock.
    HWND window; // the row's live client, 0 once it has left
    Request queue[MAX_QUEUED];
    uint32_t queued;
};

CRITICAL_SECTION sendersLock;
SenderSlot slots[MAX_CLIENTS];
Outcome outcomes[MAX_OUTCOMES]; // under sendersLock
uint32_t outcomeCount;
HWND from;
std::atomic<uint32_t> stopping{0}; // written by StopSenders

void Shift(SenderSlot &s)
{
    memmove(&s.queue[0], &s.queue[1], (s.queued - 1) * sizeof s.queue[0]);
    s.queued--;
}

// The next request still meant for the row's client, or false.
bool NextRequest(SenderSlot &s, Request *r)
{
    bool have = false;
    EnterCriticalSection(&sendersLock);
    while (s.queued && s.queue[0].window != s.window)
        Shift(s);
    if (s.queued && !stopping.load()) {
        *r = s.queue[0];
        Shift(s);
        have = true;
    }
    LeaveCriticalSection(&sendersLock);
    return have;
}

DWORD WINAPI RunSender(void *param)
{
    SenderSlot &s = *static_cast<SenderSlot *>(param);
    while (!stopping.load()) {
        WaitForSingleObject(s.wake, INFINITE);
        Request r;
        while (NextRequest(s, &r)) {
            COPYDATASTRUCT cds = {r.code, 0, nullptr};
            DWORD_PTR result = 0;
            DWORD began = GetTickCount();
            bool answered = SendMessageTimeoutA(r.window, WM_COPYDATA, reinterpret_cast<WPARAM>(from),
                                                reinterpret_cast<LPARAM>(&cds), SMTO_NORMAL | SMTO_ABORTIFHUNG,
                                                REQUEST_TIMEOUT_MS, &result) != 0;
            Outcome o = {r.window, r.code, answered, GetTickCount() - began, answered ? 0 : GetLastError()};
            EnterCriticalSection(&sendersLock);
            if (outcomeCount < MAX_OUTCOMES)
                outcomes[outcomeCount++] = o;
            LeaveCriticalSection(&sendersLock);
        }
    }
    return 0;
}

} // namespace

void StartSenders(HWND managerWindow)
{
    InitializeCriticalSection(&sendersLock);
    from = managerWindow;
}

void SyncSenders(const Manager &m)
{
    EnterCriticalSection(&sendersLock);
    for (uint32_t i = 0; i < MAX_CLIENTS; i++) {
        const Client &c = m.clients[i];
        slots[i].window = c.used && c.state == CLIENT_ACTIVE ? c.window : nullptr;
    }
    LeaveCriticalSection(&sendersLock);
}

bool QueueRequest(const Request &r)
{
    if (r.slot >= MAX_CLIENTS)
        return false;
    SenderSlot &s = slots[r.slot];
    if (!s.thread) {
        // Made on the row's first request and kept for the run: rows are reused.
        s.wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        s.thread = s.wake
                       ? CreateThread(nullptr, SENDER_STACK, RunSender, &s, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr)
                       : nullptr;
        if (!s.thread) {
            if (s.wake)
                CloseHandle(s.wake);
            s.wake = nullptr;
            return false;
        }
    }
    bool queued = false;
    EnterCriticalSection(&sendersLock);
    bool waiting = false;
    for (uint32_t i = 0; i < s.queued; i++)
        waiting = waiting || (s.queue[i].code == r.code && s.queue[i].window == r.window);
    if (!waiting && s.queued < MAX_QUEUED) {
        s.queue[s.queued++] = r;
        queued = true;
    }
    LeaveCriticalSection(&sendersLock);
    if (queued)
        SetEvent(s.wake);
    return queued;
}

uint32_t TakeOutcomes(Outcome *out, uint32_t max)
{
    EnterCriticalSection(&sendersLock);
    uint32_t n = outcomeCount < max ? outcomeCount : max;
    memcpy(out, outcomes, n * sizeof out[0]);
    memmove(&outcomes[0], &outcomes[n], (outcomeCount - n) * sizeof outcomes[0]);
    outcomeCount -= n;
    LeaveCriticalSection(&sendersLock);
    return n;
}

// A sender is inside a send for at most REQUEST_TIMEOUT_MS; the wait is
// bounded all the same, since the process ends right after.
void StopSenders()
{
    stopping.store(1);
    DWORD deadline = GetTickCount() + 2000;
    for (SenderSlot &s : slots) {
        if (!s.thread)
            continue;
        SetEvent(s.wake);
        DWORD now = GetTickCount();
        WaitForSingleObject(s.thread, static_cast<int32_t>(deadline - now) > 0 ? deadline - now : 0);
        CloseHandle(s.thread);
        CloseHandle(s.wake);
        s.thread = s.wake = nullptr;
    }
}
