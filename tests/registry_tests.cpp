// The operation registry: list order, picks, byte totals, record ownership.
#include <gtest/gtest.h>

#include <vector>

#include "doubles/doubles.h"
#include "lifecycle/state.h"
#include "support/attached.h"

namespace {

class Registry : public AttachedLibrary {};

std::vector<OperationRecord *> Forward()
{
    std::vector<OperationRecord *> out;
    for (OperationRecord *r = g.head; r; r = r->next)
        out.push_back(r);
    return out;
}

std::vector<OperationRecord *> Backward()
{
    std::vector<OperationRecord *> out;
    for (OperationRecord *r = g.tail; r; r = r->prev)
        out.insert(out.begin(), r);
    return out;
}

// A record whose call has gone into the update library, as the managed
// call leaves it before its library call.
OperationRecord *RegisterEntered(uint32_t handle)
{
    OperationRecord *record = RegisterOperation(handle);
    EXPECT_TRUE(EnterUpdateLibrary(record));
    return record;
}

TEST_F(Registry, PicksNewestRunningFirstAndSkipsPickedRecords)
{
    OperationRecord *a = RegisterOperation(1);
    OperationRecord *b = RegisterOperation(2);
    OperationRecord *c = RegisterOperation(3);
    EXPECT_EQ(PickNewestRunning(), c);
    EXPECT_EQ(PickNewestRunning(), b);
    MarkCancelled(b);
    EXPECT_EQ(PickNewestRunning(), a);
    EXPECT_EQ(PickNewestRunning(), nullptr);
    EXPECT_EQ(c->state, OP_CANCELLING);
    EXPECT_EQ(b->state, OP_CANCELLED);
    EXPECT_EQ(a->state, OP_CANCELLING);
    for (OperationRecord *r : {a, b, c}) {
        if (r->state == OP_CANCELLING)
            MarkCancelled(r);
        UnregisterOperation(r);
    }
    EXPECT_EQ(g.head, nullptr);
}

TEST_F(Registry, PickOnEmptyListChangesNothing)
{
    EXPECT_EQ(PickNewestRunning(), nullptr);
    EXPECT_EQ(g.head, nullptr);
    EXPECT_EQ(g.tail, nullptr);
}

TEST_F(Registry, UnlinkKeepsTheOthersInOrderBothWays)
{
    struct Case {
        const char *name;
        int count;
        int removed;
    };
    const Case cases[] = {{"only", 1, 0}, {"oldest", 3, 0}, {"middle", 3, 1}, {"newest", 3, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<OperationRecord *> records;
        for (int i = 0; i < c.count; ++i)
            records.push_back(RegisterOperation(100 + i));
        ASSERT_EQ(Forward(), records);
        UnregisterOperation(records[c.removed]);
        records.erase(records.begin() + c.removed);
        EXPECT_EQ(Forward(), records);
        EXPECT_EQ(Backward(), records);
        if (records.empty()) {
            EXPECT_EQ(g.head, nullptr);
            EXPECT_EQ(g.tail, nullptr);
        } else {
            EXPECT_EQ(g.head->prev, nullptr);
            EXPECT_EQ(g.tail->next, nullptr);
        }
        for (OperationRecord *r : records)
            UnregisterOperation(r);
        EXPECT_EQ(g.head, nullptr);
    }
}

TEST_F(Registry, TotalOverEmptyListIsFinishedBytesWithoutSampling)
{
    g.finishedBytes = 1234;
    EXPECT_EQ(SampleTotalBytes(), 1234u);
    EXPECT_EQ(dzCallCount(DZ_BYTES), 0u);
}

TEST_F(Registry, TotalsCountLiveAndFinishedOperationsAndWrap)
{
    dzSetBytes(1, 100);
    dzSetBytes(2, 50);
    dzSetBytes(3, 25);
    UnregisterOperation(RegisterEntered(1));
    UnregisterOperation(RegisterEntered(2));
    OperationRecord *live = RegisterEntered(3);
    EXPECT_EQ(SampleTotalBytes(), 175u);
    EXPECT_EQ(live->lastBytes, 25u);
    UnregisterOperation(live);
    EXPECT_EQ(g.finishedBytes, 175u);

    g.finishedBytes = 0xFFFFFFF0u; // 16 below 2^32
    dzSetBytes(4, 32);
    OperationRecord *big = RegisterEntered(4);
    EXPECT_EQ(SampleTotalBytes(), 16u);
    UnregisterOperation(big);
    EXPECT_EQ(g.finishedBytes, 16u);
}

TEST_F(Registry, EveryTotalSamplesEachLiveRecordAfresh)
{
    OperationRecord *r = RegisterEntered(7);
    dzSetBytes(7, 10);
    EXPECT_EQ(SampleTotalBytes(), 10u);
    dzSetBytes(7, 30);
    EXPECT_EQ(SampleTotalBytes(), 30u);
    EXPECT_EQ(dzCallCount(DZ_BYTES), 2u);
    UnregisterOperation(r);
}

// A handle's count belongs to its call only once the call is inside the
// update library: before that it is still the previous call's on the same
// handle, already in finishedBytes. Such a record is not sampled, neither by
// a total nor as it leaves, so no total counts those bytes twice and then
// falls once the new call begins.
TEST_F(Registry, RecordNotYetInsideTheUpdateLibraryCountsNothing)
{
    dzSetBytes(5, 3000);
    UnregisterOperation(RegisterEntered(5));
    ASSERT_EQ(g.finishedBytes, 3000u);
    uint32_t samplesBefore = dzCallCount(DZ_BYTES);

    OperationRecord *second = RegisterOperation(5);
    EXPECT_EQ(SampleTotalBytes(), 3000u) << "the previous call's bytes counted again";
    EXPECT_EQ(second->lastBytes, 0u);
    EXPECT_EQ(dzCallCount(DZ_BYTES), samplesBefore) << "a record not yet inside was sampled";
    ASSERT_TRUE(EnterUpdateLibrary(second));
    dzSetBytes(5, 290); // the new call's own count
    EXPECT_EQ(SampleTotalBytes(), 3290u);
    dzSetBytes(5, 3000);
    UnregisterOperation(second);
    EXPECT_EQ(g.finishedBytes, 6000u);

    // A call that never goes in (kept out at unload) leaves nothing behind.
    UnregisterOperation(RegisterOperation(5));
    EXPECT_EQ(g.finishedBytes, 6000u) << "a call that never went in added the handle's count";
    EXPECT_EQ(SampleTotalBytes(), 6000u);
}

// The managed call ends while the cancel worker is still inside
// zelCancelUpdate: the record leaves the list and its bytes are counted at
// once, and the worker's late mark still finds a valid record.
TEST_F(Registry, RecordUnregisteredDuringItsCancelOutlivesTheLateMark)
{
    dzSetBytes(9, 45);
    OperationRecord *r = RegisterEntered(9);
    ASSERT_EQ(PickNewestRunning(), r);
    UnregisterOperation(r);
    EXPECT_EQ(g.head, nullptr);
    EXPECT_EQ(g.tail, nullptr);
    EXPECT_EQ(g.finishedBytes, 45u);
    EXPECT_EQ(PickNewestRunning(), nullptr);
    MarkCancelled(r);
    EXPECT_NE(HeapValidate(GetProcessHeap(), 0, nullptr), FALSE);
    EXPECT_EQ(SampleTotalBytes(), 45u);
}

// Every operation is registered before the totals begin; unregistrations on
// other threads then move them into finishedBytes while totals are taken,
// and every total is the exact sum: none counted twice, none missed.
TEST_F(Registry, TotalsCountEachOperationExactlyOnceUnderConcurrency)
{
    constexpr int THREADS = 4;
    constexpr int PER_THREAD = 300;
    for (uint32_t h = 1; h <= THREADS * PER_THREAD; ++h)
        dzSetBytes(h, h);
    struct Worker {
        uint32_t first;
        HANDLE thread;
    } workers[THREADS];
    static std::atomic<LONG> go;
    go = 0;
    std::vector<OperationRecord *> records(THREADS * PER_THREAD);
    for (uint32_t h = 1; h <= THREADS * PER_THREAD; ++h)
        records[h - 1] = RegisterEntered(h);
    static OperationRecord **shared;
    shared = records.data();
    for (int t = 0; t < THREADS; ++t) {
        workers[t].first = t * PER_THREAD;
        struct Body {
            static DWORD WINAPI Run(LPVOID p)
            {
                uint32_t first = *static_cast<uint32_t *>(p);
                while (!go)
                    Sleep(0);
                for (int i = 0; i < PER_THREAD; ++i)
                    UnregisterOperation(shared[first + i]);
                return 0;
            }
        };
        workers[t].thread = CreateThread(nullptr, 0, Body::Run, &workers[t].first, 0, nullptr);
    }
    const uint32_t all = (THREADS * PER_THREAD) * (THREADS * PER_THREAD + 1) / 2;
    go = 1;
    uint32_t samples = 0;
    for (;;) {
        uint32_t total = SampleTotalBytes();
        ASSERT_EQ(total, all) << "after " << samples << " samples";
        ++samples;
        EnterCriticalSection(&g.lock);
        bool empty = g.head == nullptr;
        LeaveCriticalSection(&g.lock);
        if (empty)
            break;
    }
    for (Worker &w : workers) {
        WaitForSingleObject(w.thread, INFINITE);
        CloseHandle(w.thread);
    }
    EXPECT_EQ(g.finishedBytes, all);
    EXPECT_GT(samples, 1u);
}

} // namespace
