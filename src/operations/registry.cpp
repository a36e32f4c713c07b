// The registry of running operations and the cumulative byte total.
#include "bindings/zelupd.h"
#include "channel/protocol.h"
#include "lifecycle/state.h"

namespace {

bool HasEntered(OperationRecord *record) { return InterlockedCompareExchange(&record->entered, 0, 0) != 0; }

// Until its call is inside the update library, the handle's count is still
// the previous call's on that handle, already in finishedBytes: counting it
// would report bytes twice, then a total that falls once the new call begins.
DWORD BytesOf(OperationRecord *record) { return HasEntered(record) ? zelGetBytesReceived(record->handle) : 0; }

} // namespace

OperationRecord *RegisterOperation(uint32_t handle)
{
    EnterCriticalSection(&g.lock);
    OperationRecord *record = static_cast<OperationRecord *>(AllocZeroed(sizeof(OperationRecord)));
    if (record) {
        record->handle = handle;
        record->state = OP_RUNNING;
        record->prev = g.tail;
        if (g.tail)
            g.tail->next = record;
        else
            g.head = record;
        g.tail = record;
    }
    LeaveCriticalSection(&g.lock);
    return record;
}

void UnregisterOperation(OperationRecord *record)
{
    EnterCriticalSection(&g.lock);
    DWORD id = record->id;
    SendToManager(MSG_OP_END, &id, sizeof id);

    if (record == g.head) {
        g.head = record->next;
        if (g.head)
            g.head->prev = nullptr;
        else
            g.tail = nullptr;
    } else {
        record->prev->next = record->next;
        if (record == g.tail)
            g.tail = record->prev;
        else
            record->next->prev = record->prev;
    }
    record->lastBytes = BytesOf(record);
    g.finishedBytes += record->lastBytes;

    // The cancel worker still holds a record in OP_CANCELLING: it frees it
    // once it has marked it, so that its write never lands in freed memory.
    if (record->state == OP_CANCELLING)
        record->released = 1;
    else
        FreeBlock(record);
    LeaveCriticalSection(&g.lock);
}

OperationRecord *PickNewestRunning()
{
    EnterCriticalSection(&g.lock);
    OperationRecord *record = g.tail;
    while (record && record->state != OP_RUNNING)
        record = record->prev;
    if (record)
        record->state = OP_CANCELLING;
    LeaveCriticalSection(&g.lock);
    return record;
}

OperationRecord *PickForCut(DWORD round)
{
    // A call that holds lock across its MSG_OP_END to a slow manager does not
    // hold up the unload's rounds: they try again.
    if (!TryEnterCriticalSection(&g.lock))
        return nullptr;
    OperationRecord *record = g.tail;
    // One held by the cancel worker is being cut already.
    while (record && (!InterlockedCompareExchange(&record->entered, 0, 0) || record->cutRound == round ||
                      record->state == OP_CANCELLING))
        record = record->prev;
    if (record) {
        record->cutRound = round;
        record->state = OP_CANCELLING;
    }
    LeaveCriticalSection(&g.lock);
    return record;
}

// Without lock, which calls ending with MSG_OP_END hold most of the time:
// the call raises entered, then looks at unloading; the detach raises
// unloading, then looks at entered. Both are full barriers, so at least one
// side sees the other: the call stays out, or the drain cuts it.
bool EnterUpdateLibrary(OperationRecord *record)
{
    InterlockedExchange(&record->entered, 1);
    return !g.unloading;
}

void MarkCancelled(OperationRecord *record)
{
    EnterCriticalSection(&g.lock);
    if (record->released)
        FreeBlock(record);
    else
        record->state = OP_CANCELLED;
    LeaveCriticalSection(&g.lock);
}

uint32_t SampleTotalBytes()
{
    EnterCriticalSection(&g.lock);
    uint32_t sum = 0;
    for (OperationRecord *record = g.head; record; record = record->next) {
        record->lastBytes = BytesOf(record);
        sum += record->lastBytes;
    }
    uint32_t total = sum + g.finishedBytes;
    LeaveCriticalSection(&g.lock);
    return total;
}
