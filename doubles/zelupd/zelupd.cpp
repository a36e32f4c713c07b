// Scriptable stand-in for zelupd.dll. Every piece of state sits under one
// critical section; a call that has to wait does so on an event of its own,
// linked into a list that the controls and zelCancelUpdate walk.
#include <windows.h>

#include <limits.h>
#include <string.h>

#include "bindings/zelupd.h"
#include "doubles/doubles.h"

namespace {

constexpr uint32_t kScriptSlots = 8192; // distinct handles remembered between resets
// Calls past this many since a reset are still counted but leave no log entry.
constexpr uint32_t kLogCapacity = 65536;
// Index returned by AppendLog when the log is full; SetLogResult ignores it.
constexpr uint32_t kNoEntry = 0xFFFFFFFFu;

// Behaviour and counters of one handle. An entry is taken at the first control or update call on
// the handle and stays until dzReset wipes the whole table.
struct Script {
    uint32_t used;
    uint32_t handle;
    int32_t result;
    int32_t cancelResult; // INT32_MIN: the function's own default
    uint32_t bytes;
    // Nonzero makes update calls wait without limit, whatever delayMs says. It is read once as a
    // call enters, so clearing it wakes nobody.
    int32_t blocking;
    uint32_t delayMs;
    uint32_t entered; // update calls since the reset
    uint32_t inside;  // update calls not yet returned
    int32_t bytesBlocking;
    int32_t entryHold; // the next update call waits at its entry for a cut it then misses
    uint32_t cancels;  // zelCancelUpdate calls on the handle since the reset
};

// An outcome still WAIT_PENDING after the wait means that the scripted delay simply ran out.
enum WaitOutcome : uint32_t { WAIT_PENDING = 0, WAIT_CUT, WAIT_RELEASED };

// A thread waiting inside the double; lives on that thread's stack.
struct Waiter {
    // A waiter must be unlinked under the lock before its function returns, because the list
    // points into that function's stack frame.
    Waiter *next;
    HANDLE event; // auto-reset, owned by the waiting thread
    uint32_t handle;
    uint32_t count;   // dzWaitEntered: entries awaited
    uint32_t outcome; // WaitOutcome, written under lock
};

// The one shared state. A waiting call links its Waiter under the lock, leaves the lock, waits on
// its own event, then takes the lock again to unlink itself and read the outcome. Whoever wakes it
// only marks and signals it, so a woken waiter can still be in its list for a while.
struct DoubleState {
    CRITICAL_SECTION lock;
    uint32_t generation; // bumped by dzReset so stragglers leave the new log alone
    Waiter *calls;       // update calls blocked or delayed
    Waiter *entryWaits;  // dzWaitEntered callers
    Waiter *cancels;     // zelCancelUpdate calls held by dzSetCancelBlocking
    uint32_t cancelsHeld;
    HANDLE cancelHeldEvent; // manual-reset: set while cancelsHeld > 0
    int32_t cancelBlocking;
    Waiter *byteSamples;    // zelGetBytesReceived calls held by dzSetBytesBlocking
    uint32_t bytesBlocked;  // such holds since the reset
    Waiter *blockedWaits;   // dzWaitBytesBlocked callers
    uint32_t cuts;          // update calls cut short since the reset
    Waiter *entryHolds;     // update calls held at their entry by dzSetEntryHold
    HANDLE entryHeldEvent;  // manual-reset: set once a call is held at its entry
    uint32_t counts[DZ_BYTES + 1];
    // Index of the next free log entry; it stops rising at kLogCapacity.
    uint32_t logCount;
    Script scripts[kScriptSlots];
    DzCall log[kLogCapacity];
};

DoubleState state;

// Multiplicative hash. The product wraps at 32 bits, which does no harm as the table size is a
// power of two. The multiplier is odd, so 8192 consecutive handles get distinct slots: handle 1
// goes to 6577, handle 2 to 13154 - 8192 = 4962. Handles 1 and 8193 collide.
uint32_t SlotOf(uint32_t handle) { return (handle * 2654435761u) % kScriptSlots; }

// Linear probe from the hash slot. An unused slot ends the search, which holds only because
// entries are never removed singly: dzReset clears them all at once. Call it under the lock, and
// do not keep the pointer's meaning across a wait, since a reset may have wiped the entry.
Script *FindScript(uint32_t handle)
{
    for (uint32_t i = 0, slot = SlotOf(handle); i < kScriptSlots; ++i, slot = (slot + 1) % kScriptSlots) {
        Script *s = &state.scripts[slot];
        if (!s->used)
            return nullptr;
        if (s->handle == handle)
            return s;
    }
    return nullptr;
}

// Null when the table is full: such a handle keeps the defaults and is not counted.
Script *FindOrAddScript(uint32_t handle)
{
    for (uint32_t i = 0, slot = SlotOf(handle); i < kScriptSlots; ++i, slot = (slot + 1) % kScriptSlots) {
        Script *s = &state.scripts[slot];
        if (s->used && s->handle == handle)
            return s;
        if (!s->used) {
            memset(s, 0, sizeof *s);
            s->used = 1;
            s->handle = handle;
            // Zero is a valid scripted result, so the cleared field needs this separate mark for
            // "not set".
            s->cancelResult = INT32_MIN;
            return s;
        }
    }
    return nullptr;
}

void Link(Waiter **list, Waiter *w)
{
    w->next = *list;
    *list = w;
}

// Walks the links rather than the nodes, so removing the head needs no special case. A waiter that
// is not in the list is left alone.
void Unlink(Waiter **list, Waiter *w)
{
    for (Waiter **at = list; *at; at = &(*at)->next) {
        if (*at == w) {
            *at = w->next;
            return;
        }
    }
}

// The first outcome wins: a call already cut stays cut if a release or a reset follows before its
// thread has run. The caller holds the lock, so the woken thread reads the outcome only after the
// caller has left it.
void Finish(Waiter *w, uint32_t outcome)
{
    if (w->outcome == WAIT_PENDING) {
        w->outcome = outcome;
        SetEvent(w->event);
    }
}

// The flag is separate because 0 can be a handle like any other. The waiters stay linked; each
// removes itself.
void FinishCalls(uint32_t handle, bool anyHandle, uint32_t outcome)
{
    for (Waiter *w = state.calls; w; w = w->next)
        if (anyHandle || w->handle == handle)
            Finish(w, outcome);
}

// The count is zeroed here because the released cancels do not lower it themselves. The next
// cancel that is held then finds 0 and sets the event again.
void ReleaseHeldCancels()
{
    for (Waiter *w = state.cancels; w; w = w->next)
        Finish(w, WAIT_RELEASED);
    state.cancelsHeld = 0;
    ResetEvent(state.cancelHeldEvent);
}

// The caller holds the lock and passes a DZ_ constant, which indexes counts unchecked. The result
// stays 0 until SetLogResult fills it in, so a call that is still waiting shows 0 in the log.
uint32_t AppendLog(uint32_t function, uint32_t handle, uint32_t a0, uint32_t a1, uint32_t a2)
{
    ++state.counts[function];
    if (state.logCount >= kLogCapacity)
        return kNoEntry;
    DzCall *entry = &state.log[state.logCount];
    entry->function = function;
    entry->handle = handle;
    entry->args[0] = a0;
    entry->args[1] = a1;
    entry->args[2] = a2;
    entry->threadId = GetCurrentThreadId();
    entry->result = 0;
    entry->timeMs = GetTickCount();
    return state.logCount++;
}

// After a reset the same index may belong to another call's entry, so a result from an older
// generation is dropped.
void SetLogResult(uint32_t generation, uint32_t index, int32_t result)
{
    if (generation == state.generation && index != kNoEntry)
        state.log[index].result = result;
}

// A null script, from a full table or a reset during the wait, gives the function's own default.
int32_t CancelResultOf(const Script *s, uint32_t function)
{
    if (s && s->cancelResult != INT32_MIN)
        return s->cancelResult;
    return function == DZ_PREPARE ? ZEL_PREPARE_CANCELLED : ZEL_UPDATE_CANCELLED;
}

// An update library that has not yet taken the call when the cut comes: the
// call waits here, before anything of it is logged or counted as inside,
// until a zelCancelUpdate on its handle has been made, which so never reaches it.
void HoldAtEntry(uint32_t handle)
{
    Waiter self = {};
    self.handle = handle;
    // Taken before the lock, so that the minimum stay counts from the call's arrival.
    DWORD came = GetTickCount();
    DWORD atLeastMs = 0;
    EnterCriticalSection(&state.lock);
    Script *s = FindScript(handle);
    if (s && s->entryHold) {
        // A hold of 1 waits just for the cancel; a larger value is also the least time in
        // milliseconds that the call stays here.
        atLeastMs = s->entryHold > 1 ? static_cast<DWORD>(s->entryHold) : 0;
        // The hold serves one call: the next one on this handle passes unless dzSetEntryHold is
        // called again.
        s->entryHold = 0;
        self.count = s->cancels;
        self.event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        Link(&state.entryHolds, &self);
        SetEvent(state.entryHeldEvent);
    }
    LeaveCriticalSection(&state.lock);
    if (!self.event)
        return;
    WaitForSingleObject(self.event, INFINITE);
    EnterCriticalSection(&state.lock);
    Unlink(&state.entryHolds, &self);
    LeaveCriticalSection(&state.lock);
    CloseHandle(self.event);
    // With a hold of 200 and a cancel after 50 ms, this sleeps about 150 ms more. The unsigned
    // difference stays right when the tick count wraps, and the sleep is outside the lock so that
    // other calls go on.
    DWORD spent = GetTickCount() - came;
    if (spent < atLeastMs)
        Sleep(atLeastMs - spent);
}

// The three update calls share this: log, count, then wait as scripted.
int32_t RunUpdateCall(uint32_t function, uint32_t handle, uint32_t a0, uint32_t a1, uint32_t a2)
{
    // Must come before the lock and the log. While held here the call is not in state.calls, so
    // zelCancelUpdate cannot mark it as cut.
    HoldAtEntry(handle);
    Waiter self = {};
    self.handle = handle;
    DWORD waitMs = 0;

    EnterCriticalSection(&state.lock);
    // Read in the same hold of the lock as the log index, so the two belong together when the
    // result is stored.
    uint32_t generation = state.generation;
    uint32_t index = AppendLog(function, handle, a0, a1, a2);
    Script *s = FindOrAddScript(handle);
    if (s) {
        ++s->entered;
        ++s->inside;
        // Wakes dzWaitEntered callers before this call is linked below, but under the same lock. A
        // caller that then cancels or releases therefore finds the call already in state.calls.
        for (Waiter *w = state.entryWaits; w; w = w->next)
            if (w->handle == handle && s->entered >= w->count)
                SetEvent(w->event);
        // Zero means no event and no wait; the call goes straight on to its result.
        waitMs = s->blocking ? INFINITE : s->delayMs;
    }
    if (waitMs) {
        self.event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        Link(&state.calls, &self);
    }
    LeaveCriticalSection(&state.lock);

    if (self.event)
        WaitForSingleObject(self.event, waitMs);

    // The outcome is settled here and not by the wait's return value: a cut that gets the lock
    // after the delay has run out, but before this thread does, still counts.
    EnterCriticalSection(&state.lock);
    if (self.event)
        Unlink(&state.calls, &self);
    // Looked up again because a reset during the wait empties the table. The result is also read
    // only now, so dzSetResult still affects a call that is waiting.
    s = FindScript(handle);
    int32_t result = self.outcome == WAIT_CUT ? CancelResultOf(s, function) : (s ? s->result : 0);
    // A reset has already zeroed the counters, so a call from before it must not lower or raise
    // the new ones.
    if (generation == state.generation && s && s->inside)
        --s->inside;
    if (generation == state.generation && self.outcome == WAIT_CUT)
        ++state.cuts;
    SetLogResult(generation, index, result);
    LeaveCriticalSection(&state.lock);

    if (self.event)
        CloseHandle(self.event);
    return result;
}

Script *ScriptForControl(uint32_t handle) { return FindOrAddScript(handle); }

// Sets one field of handle's script under the lock.
template <typename Field> void SetScript(uint32_t handle, Field Script::*field, Field value)
{
    EnterCriticalSection(&state.lock);
    if (Script *s = ScriptForControl(handle))
        s->*field = value;
    LeaveCriticalSection(&state.lock);
}

} // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    // The lock and both manual-reset events are made once at load, before any export can use them;
    // dzReset clears the events but keeps the handles.
    if (reason == DLL_PROCESS_ATTACH) {
        InitializeCriticalSection(&state.lock);
        state.cancelHeldEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        state.entryHeldEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    return TRUE;
}

int32_t ZELUPD_CALL zelUpdate(uint32_t updateHandle, uint32_t first, uint32_t second)
{
    return RunUpdateCall(DZ_UPDATE, updateHandle, first, second, 0);
}

int32_t ZELUPD_CALL zelIsUpdateAvailable(uint32_t updateHandle, uint32_t value)
{
    return RunUpdateCall(DZ_IS_AVAILABLE, updateHandle, value, 0, 0);
}

int32_t ZELUPD_CALL zelPrepareEx(uint32_t updateHandle, uint32_t mode, uint32_t first, uint32_t second)
{
    return RunUpdateCall(DZ_PREPARE, updateHandle, mode, first, second);
}

// Cuts the waiting update calls first and only then waits itself if cancel blocking is on, so a
// cut call can return while the cancel that cut it is still held. It returns 0 even when nothing
// was there to cut.
int32_t ZELUPD_CALL zelCancelUpdate(uint32_t updateHandle, uint32_t reserved)
{
    Waiter self = {};
    self.handle = updateHandle;

    EnterCriticalSection(&state.lock);
    uint32_t generation = state.generation;
    uint32_t index = AppendLog(DZ_CANCEL, updateHandle, reserved, 0, 0);
    FinishCalls(updateHandle, false, WAIT_CUT);
    if (Script *s = FindScript(updateHandle))
        ++s->cancels;
    // Calls held at their entry are released, not cut: they go on to be logged and run as
    // scripted, as if this cancel had come too early for them.
    for (Waiter *w = state.entryHolds; w; w = w->next)
        if (w->handle == updateHandle)
            Finish(w, WAIT_RELEASED);
    if (state.cancelBlocking) {
        self.event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        Link(&state.cancels, &self);
        // Only the first held cancel needs to set the event, which stays set until
        // ReleaseHeldCancels.
        if (state.cancelsHeld++ == 0)
            SetEvent(state.cancelHeldEvent);
    }
    LeaveCriticalSection(&state.lock);

    if (self.event)
        WaitForSingleObject(self.event, INFINITE);

    EnterCriticalSection(&state.lock);
    if (self.event)
        Unlink(&state.cancels, &self);
    SetLogResult(generation, index, 0);
    LeaveCriticalSection(&state.lock);

    if (self.event)
        CloseHandle(self.event);
    return 0;
}

// Logs the call on arrival but reads the byte count after any hold, so dzSetBytes made during the
// hold shows in the result. An unknown handle gives 0 and is not added to the table.
uint32_t ZELUPD_CALL zelGetBytesReceived(uint32_t updateHandle)
{
    Waiter self = {};
    self.handle = updateHandle;

    EnterCriticalSection(&state.lock);
    uint32_t generation = state.generation;
    uint32_t index = AppendLog(DZ_BYTES, updateHandle, 0, 0, 0);
    const Script *s = FindScript(updateHandle);
    if (s && s->bytesBlocking) {
        self.event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        Link(&state.byteSamples, &self);
        // Counts holds and does not fall when they end, so dzWaitBytesBlocked can await the nth
        // hold even if earlier ones are over.
        ++state.bytesBlocked;
        for (Waiter *w = state.blockedWaits; w; w = w->next)
            if (state.bytesBlocked >= w->count)
                SetEvent(w->event);
        LeaveCriticalSection(&state.lock);
        WaitForSingleObject(self.event, INFINITE);
        EnterCriticalSection(&state.lock);
        Unlink(&state.byteSamples, &self);
        CloseHandle(self.event);
        s = FindScript(updateHandle);
    }
    uint32_t bytes = s ? s->bytes : 0;
    SetLogResult(generation, index, static_cast<int32_t>(bytes));
    LeaveCriticalSection(&state.lock);
    return bytes;
}

// Wakes the held calls but does not wait for them to leave. The new generation keeps them from
// touching the fresh log and counters. Threads in dzWaitEntered and dzWaitBytesBlocked are not
// woken; they go on waiting against the zeroed counts.
void DOUBLE_CALL dzReset(void)
{
    EnterCriticalSection(&state.lock);
    ++state.generation;
    FinishCalls(0, true, WAIT_RELEASED);
    ReleaseHeldCancels();
    state.cancelBlocking = 0;
    for (Waiter *w = state.byteSamples; w; w = w->next)
        Finish(w, WAIT_RELEASED);
    for (Waiter *w = state.entryHolds; w; w = w->next)
        Finish(w, WAIT_RELEASED);
    ResetEvent(state.entryHeldEvent);
    state.bytesBlocked = 0;
    state.cuts = 0;
    memset(state.counts, 0, sizeof state.counts);
    memset(state.scripts, 0, sizeof state.scripts);
    state.logCount = 0;
    LeaveCriticalSection(&state.lock);
}

void DOUBLE_CALL dzSetResult(uint32_t handle, int32_t result) { SetScript(handle, &Script::result, result); }

// INT32_MIN brings back the function's default.
void DOUBLE_CALL dzSetCancelResult(uint32_t handle, int32_t result) { SetScript(handle, &Script::cancelResult, result); }

void DOUBLE_CALL dzSetBytes(uint32_t handle, uint32_t bytes) { SetScript(handle, &Script::bytes, bytes); }

void DOUBLE_CALL dzSetBlocking(uint32_t handle, int32_t block) { SetScript(handle, &Script::blocking, block); }

void DOUBLE_CALL dzSetDelay(uint32_t handle, uint32_t ms) { SetScript(handle, &Script::delayMs, ms); }

// Wakes only the calls waiting now, which return the scripted result. The blocking flag stays, so
// the next call blocks again; calls held at their entry are not touched.
void DOUBLE_CALL dzRelease(uint32_t handle)
{
    EnterCriticalSection(&state.lock);
    FinishCalls(handle, false, WAIT_RELEASED);
    LeaveCriticalSection(&state.lock);
}

// Returns 1 once count update calls have entered on the handle since the reset, 0 on time-out. The
// check and the linking share one hold of the lock, so an entry between them cannot be missed.
int32_t DOUBLE_CALL dzWaitEntered(uint32_t handle, uint32_t count, uint32_t timeoutMs)
{
    Waiter self = {};
    self.handle = handle;
    self.count = count;

    EnterCriticalSection(&state.lock);
    const Script *s = FindScript(handle);
    bool reached = s && s->entered >= count;
    if (!reached) {
        self.event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        Link(&state.entryWaits, &self);
    }
    LeaveCriticalSection(&state.lock);

    if (!self.event)
        return 1;
    WaitForSingleObject(self.event, timeoutMs);

    EnterCriticalSection(&state.lock);
    Unlink(&state.entryWaits, &self);
    s = FindScript(handle);
    // Checked afresh instead of trusting the wait: the count may have been reached just as the
    // time ran out, or been zeroed by a reset after the signal.
    reached = s && s->entered >= count;
    LeaveCriticalSection(&state.lock);

    CloseHandle(self.event);
    return reached ? 1 : 0;
}

uint32_t DOUBLE_CALL dzInside(uint32_t handle)
{
    EnterCriticalSection(&state.lock);
    const Script *s = FindScript(handle);
    uint32_t inside = s ? s->inside : 0;
    LeaveCriticalSection(&state.lock);
    return inside;
}

// Affects cancels that arrive later; setting 0 does not free those already held, which need
// dzReleaseCancel or dzReset.
void DOUBLE_CALL dzSetCancelBlocking(int32_t block)
{
    EnterCriticalSection(&state.lock);
    state.cancelBlocking = block;
    LeaveCriticalSection(&state.lock);
}

// Waits without the lock, which the cancel needs in order to set the event. Returns at once while
// a cancel is held.
int32_t DOUBLE_CALL dzWaitCancelEntered(uint32_t timeoutMs)
{
    return WaitForSingleObject(state.cancelHeldEvent, timeoutMs) == WAIT_OBJECT_0 ? 1 : 0;
}

void DOUBLE_CALL dzReleaseCancel(void)
{
    EnterCriticalSection(&state.lock);
    ReleaseHeldCancels();
    LeaveCriticalSection(&state.lock);
}

uint32_t DOUBLE_CALL dzCallCount(uint32_t function)
{
    EnterCriticalSection(&state.lock);
    // The bound is inclusive because counts has DZ_BYTES + 1 elements; a larger number gives 0.
    uint32_t count = function <= DZ_BYTES ? state.counts[function] : 0;
    LeaveCriticalSection(&state.lock);
    return count;
}

uint32_t DOUBLE_CALL dzLogCount(void)
{
    EnterCriticalSection(&state.lock);
    uint32_t count = state.logCount;
    LeaveCriticalSection(&state.lock);
    return count;
}

// Copies the entry out under the lock. Returns 0 and leaves *out alone when the index is past the
// log's end.
int32_t DOUBLE_CALL dzLogEntry(uint32_t index, DzCall *out)
{
    EnterCriticalSection(&state.lock);
    bool present = out && index < state.logCount;
    if (present)
        *out = state.log[index];
    LeaveCriticalSection(&state.lock);
    return present ? 1 : 0;
}

void DOUBLE_CALL dzSetBytesBlocking(uint32_t handle, int32_t block) { SetScript(handle, &Script::bytesBlocking, block); }

int32_t DOUBLE_CALL dzWaitBytesBlocked(uint32_t count, uint32_t timeoutMs)
{
    Waiter self = {};
    self.count = count;

    EnterCriticalSection(&state.lock);
    bool reached = state.bytesBlocked >= count;
    if (!reached) {
        self.event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        Link(&state.blockedWaits, &self);
    }
    LeaveCriticalSection(&state.lock);

    if (!self.event)
        return 1;
    WaitForSingleObject(self.event, timeoutMs);

    EnterCriticalSection(&state.lock);
    Unlink(&state.blockedWaits, &self);
    reached = state.bytesBlocked >= count;
    LeaveCriticalSection(&state.lock);

    CloseHandle(self.event);
    return reached ? 1 : 0;
}

// Frees the samples held now; bytesBlocking stays set, so the next sample on the handle is held
// again.
void DOUBLE_CALL dzReleaseBytes(uint32_t handle)
{
    EnterCriticalSection(&state.lock);
    for (Waiter *w = state.byteSamples; w; w = w->next)
        if (w->handle == handle)
            Finish(w, WAIT_RELEASED);
    LeaveCriticalSection(&state.lock);
}

void DOUBLE_CALL dzSetEntryHold(uint32_t handle, int32_t hold) { SetScript(handle, &Script::entryHold, hold); }

// The event stays set after the held call has gone on, until dzReset, so a second hold in the same
// run cannot be awaited by it.
int32_t DOUBLE_CALL dzWaitEntryHeld(uint32_t timeoutMs)
{
    return WaitForSingleObject(state.entryHeldEvent, timeoutMs) == WAIT_OBJECT_0 ? 1 : 0;
}

// Counts update calls that have returned as cut, not cancels: one zelCancelUpdate that cuts two
// calls adds 2, and one that finds none adds 0.
uint32_t DOUBLE_CALL dzCutCount(void)
{
    EnterCriticalSection(&state.lock);
    uint32_t cuts = state.cuts;
    LeaveCriticalSection(&state.lock);
    return cuts;
}

} // extern "C"
