// No memory for a record or a payload, through the library's allocation seam
// (so in this process, on the library's own code): the call or the message
// concerned has its documented result, and nothing else is lost. A record
// needs memory only when the registry's pool has none spare and grows.
#include <gtest/gtest.h>

#include <vector>

#include "channel/protocol.h"
#include "doubles/doubles.h"
#include "operations/operations.h"
#include "support/async_call.h"
#include "support/attached.h"
#include "support/test_support.h"

namespace {

class NoMemory : public AttachedWithManager {
protected:
    int32_t Start(const char *name = "memory")
    {
        ManagedSettings settings = {50, 5, name, 0, nullptr};
        return zelManagedStart(&settings);
    }
    uint32_t UpdateCallsOn(uint32_t handle)
    {
        uint32_t n = 0;
        DzCall call;
        for (uint32_t i = 0; dzLogEntry(i, &call); ++i)
            n += call.handle == handle && call.function != DZ_BYTES && call.function != DZ_CANCEL;
        return n;
    }
    // Records that take every spare one of the pool, so that the next
    // registration must grow it; they are not inside the update library and
    // count no bytes. Unregistered by Release.
    std::vector<OperationRecord *> FillPool()
    {
        std::vector<OperationRecord *> fillers;
        for (;;) {
            EnterCriticalSection(&g.lock);
            bool full = g.spareRecords == nullptr;
            LeaveCriticalSection(&g.lock);
            if (full)
                return fillers;
            fillers.push_back(RegisterOperation(0x7000));
        }
    }
    void Release(std::vector<OperationRecord *> &records)
    {
        for (OperationRecord *r : records)
            UnregisterOperation(r);
        records.clear();
    }
};

// The call that finds no memory for its record (the pool is full and cannot
// grow) gets MANAGED_ERR_NO_RECORD without reaching the update library or
// the manager; a call running meanwhile and the calls before and after are
// untouched and all counted.
TEST_F(NoMemory, ForARecordOnlyThatCallFails)
{
    ASSERT_EQ(Start(), 0);
    dzSetBytes(1, 100);
    dzSetBytes(2, 1000);
    AsyncCall live;
    BeginBlockedCall(live, 3, 10);
    ASSERT_EQ(dzWaitEntered(3, 1, 5000), 1);
    uint32_t from = RecordCount(manager);

    EXPECT_EQ(zelManagedUpdate(1, 0, 0), 0);
    std::vector<OperationRecord *> fillers = FillPool();
    EnterCriticalSection(&g.lock);
    OperationRecord *tail = g.tail;
    LeaveCriticalSection(&g.lock);
    struct Refused {
        const char *call;
        int32_t (*run)();
    } refused[] = {
        {"zelManagedUpdate", [] { return zelManagedUpdate(2, 0, 0); }},
        {"zelManagedIsUpdateAvailable", [] { return zelManagedIsUpdateAvailable(2, 0); }},
        {"zelManagedPreparePublished", [] { return zelManagedPreparePublished(2, 0, 0); }},
    };
    for (const Refused &r : refused) {
        failAllocations = 1;
        EXPECT_EQ(r.run(), MANAGED_ERR_NO_RECORD) << r.call;
        EXPECT_EQ(failAllocations.load(), 0) << r.call << " allocated nothing";
        EnterCriticalSection(&g.lock);
        EXPECT_EQ(g.tail, tail) << r.call << " linked a record";
        EXPECT_EQ(g.head->handle, 3u);
        LeaveCriticalSection(&g.lock);
    }
    EXPECT_EQ(UpdateCallsOn(2), 0u) << "the update library was called without a record";
    EXPECT_EQ(zelManagedUpdate(2, 0, 0), 0) << "the next call on the handle registers as usual";

    dzRelease(3);
    ASSERT_TRUE(CallDone(live, 10000));
    EXPECT_EQ(EndCall(live), 0);
    ASSERT_EQ(zelManagedStop(), 0);
    Release(fillers); // after the stop: their MSG_OP_END goes nowhere
    std::vector<uint32_t> codes = RecordCodes(manager, from);
    std::vector<uint32_t> expected = {MSG_OP_BEGIN, MSG_OP_END, MSG_OP_BEGIN, MSG_OP_END, MSG_OP_END, MSG_STOP};
    EXPECT_EQ(codes, expected) << "a refused call sent something";
    EXPECT_EQ(PayloadWord(RecordAt(manager, RecordCount(manager) - 1)), 1110u);
}

// With no memory at all, the pool still serves from the records it has: a
// call that needs it to grow is refused, but once a record is given back the
// next call gets it, and every total counts the records of every block.
TEST_F(NoMemory, APoolThatCannotGrowServesFromItsSpareRecords)
{
    dzSetBytes(4, 20);
    AsyncCall live;
    BeginBlockedCall(live, 3, 10);
    ASSERT_EQ(dzWaitEntered(3, 1, 5000), 1);
    std::vector<OperationRecord *> fillers = FillPool();
    // A second block, full too: the live call's record is in the first.
    OperationRecord *grown = RegisterOperation(4);
    ASSERT_NE(grown, nullptr);
    ASSERT_TRUE(EnterUpdateLibrary(grown));
    std::vector<OperationRecord *> second = FillPool();

    failAllocations = 1 << 20;
    EXPECT_EQ(zelManagedUpdate(5, 0, 0), MANAGED_ERR_NO_RECORD);
    EXPECT_EQ(UpdateCallsOn(5), 0u);
    EXPECT_EQ(SampleTotalBytes(), 30u) << "a refused growth lost a record of the pool";
    UnregisterOperation(fillers.back());
    fillers.pop_back();
    EXPECT_EQ(zelManagedUpdate(5, 0, 0), 0) << "a spare record needed memory";
    EXPECT_EQ(UpdateCallsOn(5), 1u);
    EXPECT_EQ(zelManagedUpdate(5, 0, 0), 0) << "the record given back went missing";
    failAllocations = 0;

    dzRelease(3);
    ASSERT_TRUE(CallDone(live, 10000));
    EXPECT_EQ(EndCall(live), 0);
    UnregisterOperation(grown);
    Release(fillers);
    Release(second);
    EXPECT_EQ(SampleTotalBytes(), 30u);
}

// A message whose payload copy finds no memory is dropped, and only it: the
// next message of the same kind goes out, a lost MSG_STOP still ends managed
// mode, and the next mode's report counts every byte.
TEST_F(NoMemory, ForAPayloadOnlyThatMessageIsLost)
{
    ASSERT_EQ(Start(), 0);
    HWND own = OwnWindow();
    dzSetBytes(4, 40);
    EXPECT_EQ(zelManagedUpdate(4, 0, 0), 0);
    uint32_t from = RecordCount(manager);

    failAllocations = 1;
    EXPECT_EQ(zelManagedSetUpdateThreshold(1), 0);
    EXPECT_EQ(zelManagedSetUpdateThreshold(2), 0);

    // The report worker's copy: the first query goes unanswered, the next not.
    failAllocations = 1;
    ManagerCommand(manager, REC_CMD_QUERY, reinterpret_cast<WPARAM>(own));
    ASSERT_TRUE(WaitUntil([] { return failAllocations.load() == 0; }, 5000)) << "the query was never taken";
    ManagerCommand(manager, REC_CMD_QUERY, reinterpret_cast<WPARAM>(own));
    ASSERT_GE(WaitForCode(manager, MSG_BYTES_REPORT, from, 5000), 0);

    failAllocations = 1;
    ASSERT_EQ(zelManagedStop(), 0);
    EXPECT_EQ(OwnWindow(), nullptr);
    EXPECT_EQ(ModeSendMutex(), nullptr) << "a lost MSG_STOP left managed mode half up";

    std::vector<RecEntry> lost = Records(manager, from);
    ASSERT_EQ(lost.size(), 2u);
    EXPECT_EQ(lost[0].code, MSG_SET_THRESHOLD);
    EXPECT_EQ(PayloadWord(lost[0]), 2u);
    EXPECT_EQ(lost[1].code, MSG_BYTES_REPORT);
    EXPECT_EQ(PayloadWord(lost[1]), 40u);

    ASSERT_EQ(Start(), 0);
    dzSetBytes(5, 2);
    EXPECT_EQ(zelManagedUpdate(5, 0, 0), 0);
    ASSERT_EQ(zelManagedStop(), 0);
    std::vector<RecEntry> next = Records(manager, from + 2);
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(next.front().code, MSG_CLIENT_NAME);
    EXPECT_EQ(next.back().code, MSG_STOP);
    EXPECT_EQ(PayloadWord(next.back()), 42u);
}

// Without a name the first copy the start makes is MSG_START's own: the two
// messages go out together or not at all, so neither goes (the manager never
// holds a name without its client), and the start succeeds all the same, as
// when the mutex cannot be had.
TEST_F(NoMemory, ForTheStartRecordNeitherAnnouncementGoes)
{
    failAllocations = 1;
    EXPECT_EQ(Start(nullptr), 0);
    EXPECT_EQ(zelManagedSetUpdateThreshold(3), 0);
    std::vector<uint32_t> codes = RecordCodes(manager);
    std::vector<uint32_t> expected = {MSG_SET_THRESHOLD};
    EXPECT_EQ(codes, expected);
}

// No memory for the copy of the name must lose the name, not the
// announcement: the manager is still told of the client window in MSG_START,
// directly after a MSG_CLIENT_NAME, or it never sends this client a request.
TEST_F(NoMemory, ForTheNameTheStartIsStillAnnounced)
{
    failAllocations = 1;
    EXPECT_EQ(Start("a name that finds no memory"), 0);
    std::vector<RecEntry> records = Records(manager);
    ASSERT_EQ(records.size(), 2u) << "the announcement was lost with the name";
    EXPECT_EQ(records[0].code, MSG_CLIENT_NAME);
    EXPECT_EQ(records[1].code, MSG_START);
    EXPECT_EQ(PayloadWord(records[1]), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(OwnWindow())));
}

} // namespace
