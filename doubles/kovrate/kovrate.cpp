// Scriptable stand-in for kovRate.dll; all state under one critical section.
#include <windows.h>

#include <string.h>

#include "bindings/kovrate.h"
#include "doubles/doubles.h"

namespace {

constexpr uint32_t kLogCapacity = 65536;
constexpr uint32_t kScriptCapacity = 4096;

// A drWaitQueries caller; lives on its stack.
struct QueryWaiter {
    QueryWaiter *next;
    HANDLE event; // auto-reset
    uint32_t count;
};

struct RateState {
    CRITICAL_SECTION lock;
    int32_t startResult;
    int32_t speed;
    uint32_t scriptCount; // 0: every query writes speed
    uint32_t scriptNext;
    uint32_t queryDelayMs;
    uint32_t startDelayMs;
    int32_t startLoads;
    QueryWaiter *waiters;
    uint32_t counts[DR_STOP + 1];
    uint32_t logCount;
    int32_t script[kScriptCapacity];
    DrCall log[kLogCapacity];
};

RateState state;

void ResetLocked()
{
    state.startResult = 1;
    state.speed = 0;
    state.scriptCount = 0;
    state.scriptNext = 0;
    state.queryDelayMs = 0;
    state.startDelayMs = 0;
    state.startLoads = 0;
    memset(state.counts, 0, sizeof state.counts);
    state.logCount = 0;
}

void Record(uint32_t function, int32_t value)
{
    ++state.counts[function];
    if (state.logCount >= kLogCapacity)
        return;
    DrCall *entry = &state.log[state.logCount++];
    entry->function = function;
    entry->threadId = GetCurrentThreadId();
    entry->timeMs = GetTickCount();
    entry->value = value;
}

int32_t NextSpeed()
{
    if (!state.scriptCount)
        return state.speed;
    uint32_t at = state.scriptNext < state.scriptCount ? state.scriptNext++ : state.scriptCount - 1;
    return state.script[at];
}

} // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        InitializeCriticalSection(&state.lock);
        ResetLocked();
    }
    return TRUE;
}

int32_t KOVRATE_CALL kovStartBandwidthManager(void)
{
    EnterCriticalSection(&state.lock);
    int32_t result = state.startResult;
    DWORD delayMs = state.startDelayMs;
    bool loads = state.startLoads != 0;
    Record(DR_START, result);
    LeaveCriticalSection(&state.lock);
    // A line-rate library that takes its time to come up.
    if (delayMs)
        Sleep(delayMs);
    // One that loads a helper of its own as it comes up: the loader lock.
    if (loads)
        FreeLibrary(LoadLibraryA("version.dll"));
    return result;
}

int32_t KOVRATE_CALL kovGetCurrentConnectSpeed(int32_t *speed)
{
    EnterCriticalSection(&state.lock);
    int32_t value = NextSpeed();
    DWORD delayMs = state.queryDelayMs;
    Record(DR_QUERY, value);
    for (QueryWaiter *w = state.waiters; w; w = w->next)
        if (state.counts[DR_QUERY] >= w->count)
            SetEvent(w->event);
    LeaveCriticalSection(&state.lock);

    // A slow line: the speed lands only after the query has taken its time.
    if (delayMs)
        Sleep(delayMs);
    if (speed)
        *speed = value;
    return 1;
}

int32_t KOVRATE_CALL kovStopBandwidthManager(void)
{
    EnterCriticalSection(&state.lock);
    Record(DR_STOP, 0);
    LeaveCriticalSection(&state.lock);
    return 0;
}

void DOUBLE_CALL drReset(void)
{
    EnterCriticalSection(&state.lock);
    ResetLocked();
    LeaveCriticalSection(&state.lock);
}

void DOUBLE_CALL drSetStartResult(int32_t result)
{
    EnterCriticalSection(&state.lock);
    state.startResult = result;
    LeaveCriticalSection(&state.lock);
}

void DOUBLE_CALL drSetSpeed(int32_t speed)
{
    EnterCriticalSection(&state.lock);
    state.speed = speed;
    state.scriptCount = 0;
    state.scriptNext = 0;
    LeaveCriticalSection(&state.lock);
}

void DOUBLE_CALL drSetSpeedScript(const int32_t *speeds, uint32_t count)
{
    if (!speeds)
        count = 0;
    if (count > kScriptCapacity)
        count = kScriptCapacity;
    EnterCriticalSection(&state.lock);
    memcpy(state.script, speeds, count * sizeof(int32_t));
    state.scriptCount = count;
    state.scriptNext = 0;
    LeaveCriticalSection(&state.lock);
}

void DOUBLE_CALL drSetQueryDelay(uint32_t ms)
{
    EnterCriticalSection(&state.lock);
    state.queryDelayMs = ms;
    LeaveCriticalSection(&state.lock);
}

void DOUBLE_CALL drSetStartDelay(uint32_t ms)
{
    EnterCriticalSection(&state.lock);
    state.startDelayMs = ms;
    LeaveCriticalSection(&state.lock);
}

void DOUBLE_CALL drSetStartLoadsLibrary(int32_t loads)
{
    EnterCriticalSection(&state.lock);
    state.startLoads = loads;
    LeaveCriticalSection(&state.lock);
}

uint32_t DOUBLE_CALL drCallCount(uint32_t function)
{
    EnterCriticalSection(&state.lock);
    uint32_t count = function <= DR_STOP ? state.counts[function] : 0;
    LeaveCriticalSection(&state.lock);
    return count;
}

uint32_t DOUBLE_CALL drLogCount(void)
{
    EnterCriticalSection(&state.lock);
    uint32_t count = state.logCount;
    LeaveCriticalSection(&state.lock);
    return count;
}

int32_t DOUBLE_CALL drLogEntry(uint32_t index, DrCall *out)
{
    EnterCriticalSection(&state.lock);
    bool present = out && index < state.logCount;
    if (present)
        *out = state.log[index];
    LeaveCriticalSection(&state.lock);
    return present ? 1 : 0;
}

int32_t DOUBLE_CALL drWaitQueries(uint32_t count, uint32_t timeoutMs)
{
    QueryWaiter self = {};
    self.count = count;

    EnterCriticalSection(&state.lock);
    bool reached = state.counts[DR_QUERY] >= count;
    if (!reached) {
        self.event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        self.next = state.waiters;
        state.waiters = &self;
    }
    LeaveCriticalSection(&state.lock);

    if (!self.event)
        return 1;
    WaitForSingleObject(self.event, timeoutMs);

    EnterCriticalSection(&state.lock);
    for (QueryWaiter **at = &state.waiters; *at; at = &(*at)->next) {
        if (*at == &self) {
            *at = self.next;
            break;
        }
    }
    reached = state.counts[DR_QUERY] >= count;
    LeaveCriticalSection(&state.lock);

    CloseHandle(self.event);
    return reached ? 1 : 0;
}

} // extern "C"
