// The operation registry: list order, picks, byte totals, record ownership.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "doubles/doubles.h"
#include "lifecycle/lifecycle.h"
#include "operations/operations.h"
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

// An order marks the newest call still running, skipping marked ones and
// calls back from the update library; a cutter holds only a marked call that
// is inside, one at a time, and again only CUT_REPEAT_MS after its last cut.
TEST_F(Registry, OrdersMarkNewestRunningAndCutsRepeatOnlyWhileInside)
{
    OperationRecord *a = RegisterOperation(1);
    OperationRecord *b = RegisterOperation(2);
    OperationRecord *c = RegisterEntered(3);
    FinishCall(c);
    EXPECT_TRUE(MarkNewestRunning());
    EXPECT_EQ(b->state, OP_CANCELLED) << "the order went past the newest call still running";
    EXPECT_EQ(c->state, OP_RUNNING) << "a call back from the update library was marked";
    EXPECT_TRUE(MarkNewestRunning());
    EXPECT_EQ(a->state, OP_CANCELLED);
    EXPECT_FALSE(MarkNewestRunning()) << "an order found a call where none was left";

    DWORD now = GetTickCount() | 1;
    EXPECT_EQ(HoldForCut(now, true), nullptr) << "a cut was made before the call went in";
    ASSERT_TRUE(EnterUpdateLibrary(b));
    ASSERT_EQ(HoldForCut(now, true), b);
    EXPECT_EQ(b->state, OP_CANCELLING);
    EXPECT_EQ(HoldForCut(now, true), nullptr) << "a held call was held again";
    LetGo(b);
    EXPECT_EQ(b->state, OP_CANCELLED);
    EXPECT_EQ(HoldForCut(now + CUT_REPEAT_MS - 2, true), nullptr) << "cut again before its period";
    ASSERT_EQ(HoldForCut(now + CUT_REPEAT_MS, true), b) << "a marked call inside was not cut again";
    LetGo(b);
    EXPECT_TRUE(FinishCall(b)) << "a call cut while inside does not count as cut";
    EXPECT_FALSE(FinishCall(a)) << "a call marked but never cut counts as cut";
    EXPECT_EQ(HoldForCut(now + 4 * CUT_REPEAT_MS, true), nullptr) << "a call was cut after it returned";
    for (OperationRecord *r : {a, b, c})
        UnregisterOperation(r);
    EXPECT_EQ(g.head, nullptr);
}

TEST_F(Registry, OrderOnEmptyListChangesNothing)
{
    EXPECT_FALSE(MarkNewestRunning());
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

// The managed call comes back while a cutter is still inside
// zelCancelUpdate with its handle: it waits for the cutter before it gives
// its record back, so that no cut lands on a handle the application has
// given to its next call, and no late write on a record another call has.
TEST_F(Registry, ACallWaitsForItsCuttersBeforeItGivesItsRecordBack)
{
    dzSetBytes(9, 45);
    OperationRecord *r = RegisterEntered(9);
    ASSERT_TRUE(MarkNewestRunning());
    ASSERT_EQ(HoldForCut(GetTickCount() | 1, true), r);
    struct Finisher {
        static DWORD WINAPI Run(LPVOID p)
        {
            OperationRecord *record = static_cast<OperationRecord *>(p);
            bool cut = FinishCall(record);
            UnregisterOperation(record);
            return cut ? 1 : 0;
        }
    };
    HANDLE finisher = CreateThread(nullptr, 0, Finisher::Run, r, 0, nullptr);
    // Long enough for a finish that did not wait to have given the record back.
    EXPECT_EQ(WaitForSingleObject(finisher, 3 * CUT_REPEAT_MS), static_cast<DWORD>(WAIT_TIMEOUT))
        << "the call left while a cutter held its record";
    EXPECT_EQ(g.head, r);
    LetGo(r);
    ASSERT_EQ(WaitForSingleObject(finisher, 10000), WAIT_OBJECT_0);
    DWORD cut = 0;
    GetExitCodeThread(finisher, &cut);
    CloseHandle(finisher);
    EXPECT_EQ(cut, 1u);
    EXPECT_EQ(g.head, nullptr);
    EXPECT_EQ(g.finishedBytes, 45u);

    OperationRecord *again = RegisterOperation(11);
    ASSERT_EQ(again, r) << "the record given back last is not the one taken next";
    EXPECT_EQ(again->handle, 11u);
    EXPECT_EQ(again->state, OP_RUNNING);
    EXPECT_EQ(again->lastBytes, 0u);
    EXPECT_EQ(again->holders, 0);
    EXPECT_EQ(again->place.load(), CALL_OUTSIDE);
    EXPECT_EQ(again->cutAt, 0u);
    EXPECT_EQ(again->beginDone, 0);
    EXPECT_EQ(again->next, nullptr);
    EXPECT_EQ(again->prev, nullptr);
    UnregisterOperation(again);
}

// At exit, with any thread of ours inside the update library (a call, a
// cutter in zelCancelUpdate, a call that registered nothing), that library
// may hold a lock for ever: the total is made of last samples, and nothing
// is asked of it. With none inside, every call is sampled afresh.
TEST_F(Registry, AtExitNothingIsAskedOfTheUpdateLibraryWhileAThreadIsInside)
{
    dzSetBytes(21, 5);
    OperationRecord *inside = RegisterEntered(21);
    OperationRecord *back = RegisterEntered(22);
    LeaveUpdateLibrary();
    FinishCall(back);
    dzSetBytes(22, 7);
    ASSERT_EQ(SampleTotalBytes(), 12u);
    dzSetBytes(21, 50);
    dzSetBytes(22, 70);
    uint32_t asked = dzCallCount(DZ_BYTES);
    EXPECT_EQ(SampleKnownBytes(), 12u) << "the update library was asked with a call inside it";
    EXPECT_EQ(dzCallCount(DZ_BYTES), asked);
    LeaveUpdateLibrary(); // the call inside is back; a cutter is inside instead
    ASSERT_TRUE(MarkNewestRunning());
    OperationRecord *held = HoldForCut(GetTickCount() | 1, true);
    ASSERT_EQ(held, inside);
    ++g.inUpdateLibrary;
    EXPECT_EQ(SampleKnownBytes(), 12u) << "the update library was asked with a cutter inside it";
    EXPECT_EQ(dzCallCount(DZ_BYTES), asked);
    --g.inUpdateLibrary;
    LetGo(held);
    EXPECT_EQ(SampleKnownBytes(), 120u) << "with nothing inside, the calls are sampled afresh";
    FinishCall(inside);
    UnregisterOperation(inside);
    UnregisterOperation(back);
}

// Calls on many threads register while each thread also takes heap memory
// of its own: their records still lie side by side, so that the byte
// report's walk reads them from a few pages in a row.
TEST_F(Registry, RecordsOfCallsOnManyThreadsLieSideBySide)
{
    constexpr int THREADS = 16;
    constexpr int PER_THREAD = 16;
    static std::atomic<LONG> go;
    go = 0;
    struct Body {
        static DWORD WINAPI Run(LPVOID p)
        {
            void **own = static_cast<void **>(p);
            while (!go)
                Sleep(0);
            for (int i = 0; i < PER_THREAD; ++i) {
                own[i] = HeapAlloc(GetProcessHeap(), 0, sizeof(OperationRecord));
                RegisterOperation(i);
            }
            return 0;
        }
    };
    void *own[THREADS][PER_THREAD];
    HANDLE threads[THREADS];
    for (int t = 0; t < THREADS; ++t)
        threads[t] = CreateThread(nullptr, 0, Body::Run, own[t], 0, nullptr);
    go = 1;
    for (HANDLE thread : threads) {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
    std::vector<OperationRecord *> records = Forward();
    ASSERT_EQ(records.size(), static_cast<size_t>(THREADS * PER_THREAD));
    std::vector<OperationRecord *> sorted = records;
    std::sort(sorted.begin(), sorted.end());
    size_t gaps = 0;
    for (size_t i = 1; i < sorted.size(); ++i)
        gaps += sorted[i] != sorted[i - 1] + 1;
    // One gap per block of records at most, and blocks of 16 records at least.
    EXPECT_LE(gaps, sorted.size() / 16) << "records scattered over the heap";
    for (OperationRecord *r : records)
        UnregisterOperation(r);
    for (auto &perThread : own)
        for (void *block : perThread)
            HeapFree(GetProcessHeap(), 0, block);
}

// The pool's bound: past 65536 records a registration fails as one without
// memory does, and changes nothing; a record given back serves the next one.
TEST_F(Registry, RegistrationsPastThePoolsBoundFailAndChangeNothing)
{
    constexpr uint32_t BOUND = 65536;
    std::vector<OperationRecord *> records;
    records.reserve(BOUND);
    while (records.size() <= BOUND) {
        OperationRecord *r = RegisterOperation(static_cast<uint32_t>(records.size()));
        if (!r)
            break;
        records.push_back(r);
    }
    ASSERT_EQ(records.size(), BOUND);
    EXPECT_EQ(g.tail, records.back()) << "a refused registration linked something";
    EXPECT_EQ(RegisterOperation(1), nullptr);
    OperationRecord *freed = records[BOUND / 2];
    UnregisterOperation(freed);
    records.erase(records.begin() + BOUND / 2);
    OperationRecord *next = RegisterOperation(2);
    EXPECT_EQ(next, freed);
    records.push_back(next);
    EXPECT_EQ(Forward(), records);
    for (OperationRecord *r : records)
        UnregisterOperation(r);
    EXPECT_EQ(g.head, nullptr);
}

// The pool goes back to the heap at a stop only while no record is in use:
// linked by a call still running across the stop, held by a cutter or not.
// And at the unload.
TEST_F(Registry, ThePoolGoesBackOnlyWhenNoRecordIsInUse)
{
    struct Case {
        const char *name;
        bool held;
    };
    const Case cases[] = {{"a call running across the stop", false}, {"a cutter holding a record", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        dzSetBytes(12, 7);
        OperationRecord *inUse = RegisterEntered(12);
        UnregisterOperation(RegisterOperation(13));
        if (c.held) {
            ASSERT_TRUE(MarkNewestRunning());
            ASSERT_EQ(HoldForCut(GetTickCount() | 1, true), inUse);
        }
        ASSERT_EQ(zelManagedStop(), 0);
        ASSERT_NE(g.blocks, nullptr) << "the pool went while a record was in use";
        EXPECT_EQ(inUse->handle, 12u);
        if (c.held)
            LetGo(inUse);
        FinishCall(inUse);
        UnregisterOperation(inUse);
        ASSERT_EQ(zelManagedStop(), 0);
        EXPECT_EQ(g.blocks, nullptr) << "an idle pool was kept past the stop";
        EXPECT_EQ(g.spareRecords, nullptr);
        EXPECT_NE(HeapValidate(GetProcessHeap(), 0, nullptr), FALSE);
    }
    // A pool grown again after the stop serves as before, and goes at the unload.
    OperationRecord *r = RegisterEntered(12);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(SampleTotalBytes(), 14u + 7u);
    UnregisterOperation(r);
    DetachLibrary(false);
    EXPECT_EQ(g.blocks, nullptr) << "the unload kept the pool";
    AttachLibrary(GetModuleHandleA(nullptr));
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
