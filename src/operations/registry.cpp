// The registry of running operations and the cumulative byte total.
#include "bindings/zelupd.h"
#include "channel/protocol.h"
#include "lifecycle/state.h"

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
    record->lastBytes = zelGetBytesReceived(record->handle);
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
    EnterCriticalSection(&g.lock);
    OperationRecord *record = g.tail;
    // One held by the cancel worker is being cut already.
    while (record && (!record->entered || record->cutRound == round || record->state == OP_CANCELLING))
        record = record->prev;
    if (record) {
        record->cutRound = round;
        record->state = OP_CANCELLING;
    }
    LeaveCriticalSection(&g.lock);
    return record;
}

bool EnterUpdateLibrary(OperationRecord *record)
{
    EnterCriticalSection(&g.lock);
    bool enter = !g.unloading;
    if (enter)
        record->entered = 1;
    LeaveCriticalSection(&g.lock);
    return enter;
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
        record->lastBytes = zelGetBytesReceived(record->handle);
        sum += record->lastBytes;
    }
    uint32_t total = sum + g.finishedBytes;
    LeaveCriticalSection(&g.lock);
    return total;
}
