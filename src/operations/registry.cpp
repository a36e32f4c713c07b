// The registry of running operations and the cumulative byte total.
#include <string.h>

#include "bindings/zelupd.h"
#include "channel/channel.h"
#include "channel/protocol.h"
#include "operations/operations.h"

// The records lie side by side in blocks that the registry keeps and reuses:
// taken from the heap one by one by a thousand calling threads, they would
// lie among those threads' other blocks, and the byte report's walk under
// lock would pay a cache line, often a page, for each one.
constexpr uint32_t RECORDS_PER_BLOCK = 64;
// 65536 records: more calls in flight than a 32-bit process has room for
// threads. Past it a registration fails as one without memory does.
constexpr uint32_t MAX_BLOCKS = 1024;

struct OperationBlock {
    OperationBlock *next; // older
    uint32_t number;      // 1 for the oldest
    OperationRecord records[RECORDS_PER_BLOCK];
};

namespace {

// Until its call is inside the update library, the handle's count is still
// the previous call's on that handle, already in finishedBytes: counting it
// would report bytes twice, then a total that falls once the new call begins.
DWORD BytesOf(const OperationRecord *record)
{
    return record->entered.load() ? zelGetBytesReceived(record->handle) : 0;
}

// Under lock. A new block's records become spare, the first of them on top;
// false at the bound or without memory.
bool GrowPool()
{
    uint32_t number = g.blocks ? g.blocks->number + 1 : 1;
    if (number > MAX_BLOCKS)
        return false;
    OperationBlock *block = static_cast<OperationBlock *>(AllocZeroed(sizeof(OperationBlock)));
    if (!block)
        return false;
    block->next = g.blocks;
    block->number = number;
    g.blocks = block;
    for (uint32_t i = RECORDS_PER_BLOCK; i-- > 0;) {
        block->records[i].next = g.spareRecords;
        g.spareRecords = &block->records[i];
    }
    return true;
}

// Under lock: a zero-filled record, or null.
OperationRecord *TakeRecord()
{
    if (!g.spareRecords && !GrowPool())
        return nullptr;
    OperationRecord *record = g.spareRecords;
    g.spareRecords = record->next;
    memset(static_cast<void *>(record), 0, sizeof *record);
    return record;
}

// Under lock. The last record given back is the next one taken, while its
// cache lines are still warm.
void GiveBack(OperationRecord *record)
{
    record->next = g.spareRecords;
    g.spareRecords = record;
}

} // namespace

OperationRecord *RegisterOperation(uint32_t handle)
{
    EnterCriticalSection(&g.lock);
    OperationRecord *record = TakeRecord();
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

    // A cutter still holds the record: the last one gives it back as it lets
    // go, so that its write never lands in a record that another call has.
    if (record->holders != 0)
        record->released = 1;
    else
        GiveBack(record);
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
    while (record && (!record->entered.load() ||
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
// enters MODE_UNLOADING, then looks at entered. All four accesses are
// sequentially consistent, so at least one side sees the other: the call
// stays out, or the drain cuts it.
bool EnterUpdateLibrary(OperationRecord *record)
{
    record->entered = 1;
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
            GiveBack(record);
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
        DWORD bytes = BytesOf(record);
        record->lastBytes = bytes;
        sum += bytes;
    }
    uint32_t total = sum + g.finishedBytes;
    LeaveCriticalSection(&g.lock);
    return total;
}

// A record is in use while it is linked or held (a held one may have left
// the list): with none of either, every record is spare.
void ReleaseIdleOperationPool()
{
    EnterCriticalSection(&g.lock);
    if (!g.head && g.cutsUnderWay == 0) {
        while (OperationBlock *block = g.blocks) {
            g.blocks = block->next;
            FreeBlock(block);
        }
        g.spareRecords = nullptr;
    }
    LeaveCriticalSection(&g.lock);
}
