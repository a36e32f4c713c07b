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
    return record->place.load() != CALL_OUTSIDE ? zelGetBytesReceived(record->handle) : 0;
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
    // No cutter holds it (FinishCall waited for them): nobody writes into it
    // once another call has it.
    GiveBack(record);
    LeaveCriticalSection(&g.lock);
}

namespace {

// Under lock: a call whose cuts may still be wanted.
bool StillInCall(const OperationRecord *record) { return record->place.load() != CALL_RETURNED; }

// Under lock, with a fresh time stamp, or nothing when lock is busy and the
// caller cannot wait for it (a round of the unload's, which holds the loader
// lock, is not held up by a call that sends MSG_OP_END to a slow manager).
bool EnterRegistry(bool waitForLock)
{
    if (waitForLock) {
        EnterCriticalSection(&g.lock);
        return true;
    }
    return TryEnterCriticalSection(&g.lock) != FALSE;
}

} // namespace

OperationRecord *HoldForCut(DWORD now, bool waitForLock)
{
    if (!EnterRegistry(waitForLock))
        return nullptr;
    OperationRecord *record = g.tail;
    while (record && (record->state == OP_RUNNING || record->place.load() != CALL_INSIDE || record->holders != 0 ||
                      (record->cutAt && now - record->cutAt < CUT_REPEAT_MS)))
        record = record->prev;
    if (record) {
        record->cutAt = now;
        ++record->holders;
        record->state = OP_CANCELLING;
    }
    LeaveCriticalSection(&g.lock);
    return record;
}

void LetGo(OperationRecord *record)
{
    EnterCriticalSection(&g.lock);
    if (--record->holders == 0)
        record->state = OP_CANCELLED;
    LeaveCriticalSection(&g.lock);
}

bool MarkNewestRunning()
{
    EnterCriticalSection(&g.lock);
    OperationRecord *record = g.tail;
    while (record && (record->state != OP_RUNNING || !StillInCall(record)))
        record = record->prev;
    if (record)
        record->state = OP_CANCELLED;
    LeaveCriticalSection(&g.lock);
    return record != nullptr;
}

void MarkEveryCall(bool waitForLock)
{
    if (!EnterRegistry(waitForLock))
        return;
    for (OperationRecord *record = g.head; record; record = record->next)
        if (record->state == OP_RUNNING)
            record->state = OP_CANCELLED;
    LeaveCriticalSection(&g.lock);
}

bool CutsPending(bool waitForLock)
{
    // A busy lock may hide one: asked again soon.
    if (!EnterRegistry(waitForLock))
        return true;
    OperationRecord *record = g.tail;
    while (record && (record->state == OP_RUNNING || !StillInCall(record)))
        record = record->prev;
    LeaveCriticalSection(&g.lock);
    return record != nullptr;
}

// zelCancelUpdate without lock, which calls ending with MSG_OP_END hold most
// of the time.
void CutMarkedCalls(bool waitForLock)
{
    // The low bit raised: 0 stays "never cut".
    DWORD now = GetTickCount() | 1;
    while (OperationRecord *record = HoldForCut(now, waitForLock)) {
        ++g.inUpdateLibrary;
        zelCancelUpdate(record->handle, 0);
        --g.inUpdateLibrary;
        LetGo(record);
    }
}

// The call counts itself in, then looks at the library's state; the unload
// enters MODE_UNLOADING, then marks and cuts every call inside. All four
// accesses are sequentially consistent, so at least one side sees the other:
// the call stays out, or the unload cuts it. A call without a record (no
// manager known) counts in and looks all the same: nothing can cut it, and
// it must not begin once the unload has.
bool EnterUpdateLibrary(OperationRecord *record)
{
    ++g.inUpdateLibrary;
    if (record)
        record->place = CALL_INSIDE;
    if (!Unloading())
        return true;
    // It never went in: none of the handle's bytes are this call's.
    if (record)
        record->place = CALL_OUTSIDE;
    --g.inUpdateLibrary;
    return false;
}

void LeaveUpdateLibrary() { --g.inUpdateLibrary; }

bool FinishCall(OperationRecord *record)
{
    EnterCriticalSection(&g.lock);
    if (record->place == CALL_INSIDE)
        record->place = CALL_RETURNED;
    // Back from the update library, the call waits for the cutters still
    // inside zelCancelUpdate with its handle: once the application has its
    // result, it may give the handle to another call.
    while (record->holders != 0) {
        LeaveCriticalSection(&g.lock);
        Sleep(CUT_REPEAT_MS);
        EnterCriticalSection(&g.lock);
    }
    bool cut = record->cutAt != 0;
    LeaveCriticalSection(&g.lock);
    return cut;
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

// A thread that the exit ended inside the update library (a call, or a
// cutter inside zelCancelUpdate) may hold a lock of that library that any of
// its calls needs: then nothing is asked of it, and every call counts by its
// last sample.
uint32_t SampleKnownBytes()
{
    EnterCriticalSection(&g.lock);
    bool libraryFree = g.inUpdateLibrary == 0;
    uint32_t sum = 0;
    for (OperationRecord *record = g.head; record; record = record->next)
        sum += libraryFree ? BytesOf(record) : record->lastBytes;
    uint32_t total = sum + g.finishedBytes;
    LeaveCriticalSection(&g.lock);
    return total;
}

// A record is in use only while it is linked: with none, every record is
// spare, and no walker can be among them (every walk is under lock).
void ReleaseIdleOperationPool()
{
    EnterCriticalSection(&g.lock);
    if (!g.head) {
        while (OperationBlock *block = g.blocks) {
            g.blocks = block->next;
            FreeBlock(block);
        }
        g.spareRecords = nullptr;
    }
    LeaveCriticalSection(&g.lock);
}
