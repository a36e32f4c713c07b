// The managed update calls: pass-through, registration, cancellation results.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "bindings/zelupd.h"
#include "doubles/doubles.h"
#include "operations/operations.h"
#include "support/async_call.h"
#include "support/attached.h"
#include "support/test_support.h"

namespace {

HWND CreatePlainWindow()
{
    return CreateWindowExA(0, "STATIC", "not the manager", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
}

// The poll interval of a call that waits for the cancel worker's mark.
constexpr double MARK_POLL_MS = 100;

class Calls : public AttachedLibrary {
protected:
    void TearDown() override
    {
        AttachedLibrary::TearDown();
        if (stand_in)
            DestroyWindow(stand_in);
    }
    // A known manager window without a send mutex: calls register, send nothing.
    void KnowSomeManagerWindow()
    {
        stand_in = CreatePlainWindow();
        ASSERT_NE(stand_in, nullptr);
        g.managerWindow = stand_in;
    }
    HWND stand_in = nullptr;
};

TEST_F(Calls, PassThroughWithoutManagerWindowReturnsLibraryResultsUnchanged)
{
    ASSERT_EQ(FindWindowA(nullptr, "Velkari Dunmeric Manager"), nullptr) << "a manager window is left over";
    struct Case {
        CallKind kind;
        uint32_t handle;
        int32_t result;
    };
    const Case cases[] = {{UPDATE, 1, 0},          {UPDATE, 2, -2},      {IS_AVAILABLE, 3, -2},
                          {PREPARE, 4, -1},        {PREPARE, 5, 7},      {UPDATE, 0, 12},
                          {UPDATE, 0xFFFFFFFFu, -2}};
    for (const Case &c : cases) {
        dzSetResult(c.handle, c.result);
        EXPECT_EQ(CallManaged(c.kind, c.handle, 11, 22), c.result) << "handle " << c.handle;
        EXPECT_EQ(g.head, nullptr);
        EXPECT_EQ(g.managerWindow, nullptr);
    }
    // Handles and values arrive unchanged; zelPrepareEx gets the mode 3 first.
    DzCall call;
    ASSERT_EQ(dzLogEntry(3, &call), 1);
    EXPECT_EQ(call.function, (uint32_t)DZ_PREPARE);
    EXPECT_EQ(call.handle, 4u);
    EXPECT_EQ(call.args[0], 3u);
    EXPECT_EQ(call.args[1], 11u);
    EXPECT_EQ(call.args[2], 22u);
    ASSERT_EQ(dzLogEntry(6, &call), 1);
    EXPECT_EQ(call.handle, 0xFFFFFFFFu);
    EXPECT_EQ(dzCallCount(DZ_BYTES), 0u) << "a pass-through call registers nothing";
}

// Each call hands its own values on in their order, passed through and
// registered alike: zelManagedUpdate both, zelManagedIsUpdateAvailable its
// one, zelManagedPreparePublished both after the mode 3.
TEST_F(Calls, EveryCallHandsItsValuesOnInOrder)
{
    struct Case {
        CallKind kind;
        uint32_t function;
        uint32_t first, second;
        uint32_t args[3];
    };
    const Case cases[] = {
        {UPDATE, DZ_UPDATE, 0x1111, 0x2222, {0x1111, 0x2222, 0}},
        {IS_AVAILABLE, DZ_IS_AVAILABLE, 0x3333, 0x4444, {0x3333, 0, 0}},
        {PREPARE, DZ_PREPARE, 0x5555, 0x6666, {ZEL_PREPARE_PUBLISHED, 0x5555, 0x6666}},
        {UPDATE, DZ_UPDATE, 0xFFFFFFFF, 0, {0xFFFFFFFF, 0, 0}},
        {IS_AVAILABLE, DZ_IS_AVAILABLE, 0xFFFFFFFF, 0, {0xFFFFFFFF, 0, 0}},
        {PREPARE, DZ_PREPARE, 0, 0xFFFFFFFF, {ZEL_PREPARE_PUBLISHED, 0, 0xFFFFFFFF}},
    };
    for (bool registered : {false, true}) {
        if (registered)
            KnowSomeManagerWindow();
        uint32_t handle = registered ? 200 : 100;
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << (registered ? "registered" : "passed through") << ", handle "
                                            << handle);
            dzSetResult(handle, static_cast<int32_t>(handle));
            uint32_t at = dzLogCount();
            EXPECT_EQ(CallManaged(c.kind, handle, c.first, c.second), static_cast<int32_t>(handle));
            DzCall call = {};
            // A registered call's byte sample follows its own entry.
            ASSERT_EQ(dzLogEntry(at, &call), 1);
            EXPECT_EQ(call.function, c.function);
            EXPECT_EQ(call.handle, handle);
            for (int i = 0; i < 3; ++i)
                EXPECT_EQ(call.args[i], c.args[i]) << "argument " << i + 1 << " after the handle";
            ++handle;
        }
    }
}

TEST_F(Calls, KnownManagerWindowRegistersAndCountsBytesWithoutSending)
{
    KnowSomeManagerWindow();
    dzSetBytes(8, 4096);
    dzSetBlocking(8, 1);
    AsyncCall call;
    BeginCall(call, UPDATE, 8);
    ASSERT_EQ(dzWaitEntered(8, 1, 5000), 1);
    EnterCriticalSection(&g.lock);
    ASSERT_NE(g.head, nullptr);
    EXPECT_EQ(g.head, g.tail);
    EXPECT_EQ(g.head->handle, 8u);
    EXPECT_NE(g.head->id, 0u) << "the id thread's identifier names the operation";
    EXPECT_EQ(g.head->state, OP_RUNNING);
    LeaveCriticalSection(&g.lock);
    dzRelease(8);
    EXPECT_EQ(EndCall(call), 0);
    EXPECT_EQ(g.head, nullptr);
    EXPECT_EQ(g.finishedBytes, 4096u);
}

// Once an unload has begun, a registered call stays out of the update
// library; the handle's count is then still its previous call's, which
// finishedBytes holds already, and must not be added again.
TEST_F(Calls, CallKeptOutAtUnloadAddsNoBytes)
{
    KnowSomeManagerWindow();
    dzSetBytes(5, 3000);
    ASSERT_EQ(zelManagedUpdate(5, 0, 0), 0);
    ASSERT_EQ(g.finishedBytes, 3000u);
    // The call counted in before the unload began, and looks at the state
    // as it goes into the update library.
    ASSERT_TRUE(EnterLibrary());
    EnterState(g.life, MODE_UNLOADING);
    OperationRecord *record = RegisterOperation(5);
    EXPECT_FALSE(EnterUpdateLibrary(record));
    EXPECT_FALSE(FinishCall(record));
    UnregisterOperation(record);
    EXPECT_FALSE(EnterUpdateLibrary(nullptr)) << "a call that registered nothing went in";
    EXPECT_EQ(g.inUpdateLibrary.load(), 0);
    EXPECT_EQ(zelManagedUpdate(5, 0, 0), MANAGED_ERR_CANCELLED) << "a call came in after the unload began";
    EnterState(g.life, MODE_DOWN);
    LeaveLibrary();
    EXPECT_EQ(dzCallCount(DZ_UPDATE), 1u) << "the kept-out call went in";
    EXPECT_EQ(g.finishedBytes, 3000u) << "the previous call's bytes were counted twice";
}

enum CutAtReturn { NOT_MARKED, MARKED_NOT_CUT, CUT_INSIDE, CUTTER_INSIDE };

TEST_F(Calls, CancellationCheckTurnsOnlyACutThatEndedTheCallIntoCancelled)
{
    KnowSomeManagerWindow();
    struct Case {
        const char *name;
        CallKind kind;
        int32_t libraryResult;
        CutAtReturn cut;
        int32_t expected;
    };
    const Case cases[] = {
        {"-2 while running stays -2", UPDATE, -2, NOT_MARKED, -2},
        {"-2 after a cut becomes -5", UPDATE, -2, CUT_INSIDE, MANAGED_ERR_CANCELLED},
        {"availability -2 after a cut becomes -5", IS_AVAILABLE, -2, CUT_INSIDE, MANAGED_ERR_CANCELLED},
        {"prepare -1 after a cut becomes -5", PREPARE, -1, CUT_INSIDE, MANAGED_ERR_CANCELLED},
        {"prepare -2 after a cut stays -2", PREPARE, -2, CUT_INSIDE, -2},
        {"0 after a cut stays 0", UPDATE, 0, CUT_INSIDE, 0},
        // The application's own cancel of a call that an order marked and
        // no cut has reached yet.
        {"-2 marked, never cut, stays -2", UPDATE, -2, MARKED_NOT_CUT, -2},
        {"0 while a cutter is inside waits for it", UPDATE, 0, CUTTER_INSIDE, 0},
        {"-2 while a cutter is inside waits for it, -5", UPDATE, -2, CUTTER_INSIDE, MANAGED_ERR_CANCELLED},
    };
    uint32_t handle = 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bool waits = c.cut == CUTTER_INSIDE;
        // A call that must not wait comes back within one poll interval of
        // its release, in the fastest of three tries.
        double fastest = 1e300;
        for (int attempt = 0; attempt < (waits ? 1 : 3); ++attempt) {
            ++handle;
            dzSetBlocking(handle, 1);
            dzSetResult(handle, c.libraryResult);
            AsyncCall call;
            BeginCall(call, c.kind, handle);
            ASSERT_EQ(dzWaitEntered(handle, 1, 10000), 1);
            OperationRecord *held = nullptr;
            if (c.cut != NOT_MARKED) {
                ASSERT_TRUE(MarkNewestRunning());
            }
            if (c.cut == CUT_INSIDE || c.cut == CUTTER_INSIDE) {
                held = HoldForCut(GetTickCount() | 1, true);
                ASSERT_NE(held, nullptr);
                if (c.cut == CUT_INSIDE)
                    LetGo(held);
            }
            double released = NowMs();
            dzRelease(handle);
            if (waits) {
                EXPECT_FALSE(CallDone(call, 350)) << "returned while a cutter was inside zelCancelUpdate";
                LetGo(held);
                EXPECT_TRUE(CallDone(call, 10000));
            } else {
                EXPECT_TRUE(CallDone(call, 10000)) << "the call waited for a cutter";
                fastest = std::min(fastest, NowMs() - released);
            }
            EXPECT_EQ(EndCall(call), c.expected);
            EXPECT_EQ(g.head, nullptr);
        }
        if (!waits) {
            EXPECT_LT(fastest, MARK_POLL_MS) << "the call slept before returning";
        }
    }
    EXPECT_NE(HeapValidate(GetProcessHeap(), 0, nullptr), FALSE);
}

// Many managed calls at once while another thread cuts them short and takes
// totals: every call returns, exactly the calls that were cut inside the
// update library come back cancelled, no byte is lost or counted twice, and
// the heap stays sound (a record written after its release would show there).
TEST_F(Calls, StressWithConcurrentCancelsAndTotals)
{
    KnowSomeManagerWindow();
    constexpr int THREADS = 8;
    constexpr int CALLS = 150;
    static uint64_t expectedBytes;
    expectedBytes = 0;
    for (uint32_t h = 1; h <= THREADS * CALLS; ++h) {
        uint32_t bytes = (h * 2654435761u) >> 16;
        dzSetBytes(h, bytes);
        // Every tenth call stays inside long enough for a cut to meet it.
        dzSetDelay(h, h % 10 == 0 ? 20 : h % 3);
        expectedBytes += bytes;
    }
    ASSERT_LT(expectedBytes, 1ull << 32) << "the totals below must not wrap";
    static std::atomic<LONG> running;
    static std::atomic<LONG> cancelled, done, other;
    running = THREADS;
    cancelled = done = other = 0;
    HANDLE threads[THREADS];
    static uint32_t firsts[THREADS];
    for (int t = 0; t < THREADS; ++t) {
        firsts[t] = 1 + t * CALLS;
        struct Body {
            static DWORD WINAPI Run(LPVOID p)
            {
                uint32_t first = *static_cast<uint32_t *>(p);
                for (uint32_t h = first; h < first + CALLS; ++h) {
                    int32_t r = (h & 1) ? zelManagedUpdate(h, 0, 0) : zelManagedPreparePublished(h, 0, 0);
                    ++(r == MANAGED_ERR_CANCELLED ? cancelled : r == 0 ? done : other);
                }
                --running;
                return 0;
            }
        };
        threads[t] = CreateThread(nullptr, 0, Body::Run, &firsts[t], 0, nullptr);
    }
    uint32_t picks = 0, previous = 0;
    while (running) {
        // An order, then the cuts that the rule makes: a marked call is cut
        // once it is inside, and again every period until it returns.
        MarkNewestRunning();
        while (OperationRecord *r = HoldForCut(GetTickCount() | 1, true)) {
            zelCancelUpdate(r->handle, 0);
            LetGo(r);
            ++picks;
        }
        // Each handle's count is fixed, and finished operations stay counted:
        // a total never goes down, and never exceeds everything.
        uint32_t total = SampleTotalBytes();
        EXPECT_GE(total, previous) << "a total went down: an operation counted twice, then once";
        EXPECT_LE(total, static_cast<uint32_t>(expectedBytes)) << "a total counted something twice";
        previous = total;
    }
    ASSERT_EQ(WaitForMultipleObjects(THREADS, threads, TRUE, 60000), WAIT_OBJECT_0);
    for (HANDLE t : threads)
        CloseHandle(t);
    EXPECT_EQ(g.head, nullptr);
    EXPECT_EQ(g.finishedBytes, static_cast<uint32_t>(expectedBytes));
    EXPECT_EQ(SampleTotalBytes(), static_cast<uint32_t>(expectedBytes));
    EXPECT_NE(HeapValidate(GetProcessHeap(), 0, nullptr), FALSE);

    // Every call returned 0 or was cancelled, and a call comes back
    // cancelled exactly when a cut ended it inside the update library.
    EXPECT_EQ(done + cancelled, THREADS * CALLS);
    EXPECT_EQ(other, 0);
    EXPECT_EQ(dzCallCount(DZ_CANCEL), picks);
    EXPECT_EQ(static_cast<uint32_t>(cancelled.load()), dzCutCount());
    EXPECT_GT(dzCutCount(), 0u) << "no pick ever met a call inside the update library";
    RecordProperty("cancelled", static_cast<int>(cancelled.load()));
}

} // namespace
