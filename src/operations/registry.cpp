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

    // A cutter still holds the record: the last one frees it as it lets go,
    // so that its write never lands in freed memory.
    if (record->holders != 0)
        record->released = 1;
    else
        FreeBlock(record);
    LeaveCriticalSection(&g.lock);
}

namespace {

// Under lock.
void Hold(OperationRecord *record)
{
    ++record->holders;
    ++g.cutsUnderWay;
    record->state = OP_CANCELLING;
}

} // namespace

OperationRecord *PickNewestRunning()
{
    EnterCriticalSection(&g.lock);
    OperationRecord *record = g.tail;
    while (record && record->state != OP_RUNNING)
        record = record->prev;
    if (record)
        Hold(record);
    LeaveCriticalSection(&g.lock);
    return record;
}

// A cancel worker's cut may have been made before the call went in, and so
// have missed it; the update library may drop a cut that comes before it has
// taken the call. So the unload's own cut comes whatever else holds the
// record, and again every CUT_REPEAT_MS until the call has unregistered.
OperationRecord *PickForCut(DWORD now, bool *busy)
{
    // A call that holds lock across its MSG_OP_END to a slow manager does not
    // hold up the unload's rounds: they try again.
    if (!TryEnterCriticalSection(&g.lock)) {
        *busy = true;
        return nullptr;
    }
    OperationRecord *record = g.tail;
    while (record && (!InterlockedCompareExchange(&record->entered, 0, 0) ||
                      (record->cutAtUnload && now - record->cutAtUnload < CUT_REPEAT_MS)))
        record = record->prev;
    if (record) {
        record->cutAtUnload = now;
        Hold(record);
    }
    LeaveCriticalSection(&g.lock);
    return record;
}

// Without lock, which calls ending with MSG_OP_END hold most of the time:
// the call raises entered, then looks at the library's state; the detach
// enters MODE_UNLOADING, then looks at entered. Both are full barriers, so at
// least one side sees the other: the call stays out, or the drain cuts it.
bool EnterUpdateLibrary(OperationRecord *record)
{
    InterlockedExchange(&record->entered, 1);
    return !Unloading();
}

// OP_CANCELLED only once the last cutter is done: a cut call never looks
// uncut again, nor cut while a cutter still works on its handle.
void MarkCancelled(OperationRecord *record)
{
    EnterCriticalSection(&g.lock);
    --g.cutsUnderWay;
    if (--record->holders == 0) {
        if (record->released)
            FreeBlock(record);
        else
            record->state = OP_CANCELLED;
    }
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
