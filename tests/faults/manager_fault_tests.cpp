// The manager dies or hangs under its clients: no client hangs for good, and
// once a manager is back every client's messages reach it.
#include <gtest/gtest.h>

#include <string.h>

#include "channel/protocol.h"
#include "faults/client_process.h"

namespace {

class ManagerFaults : public ClientsTest {
protected:
    // A client process in managed mode.
    ClientProcess *Client(const char *name)
    {
        ClientProcess *c = LoadedClient();
        if (!c || Ask(c, std::string("start ") + name + " 50 5") != "ok 0 50 5")
            return nullptr;
        return c;
    }
};

enum Death { DIES_DURING_A_SEND, DIES_HOLDING_THE_MUTEX };

class ManagerDeath : public ManagerFaults, public ::testing::WithParamInterface<Death> {};

// The manager ends while a client is inside its send (so holding the send
// mutex), or ends holding the mutex itself: the send comes back, the mutex is
// never left held, and both clients tell the next manager of themselves, each
// announcement whole: the start's values, then the threshold of their latest
// tuning call.
TEST_P(ManagerDeath, LeavesEverySenderFreeAndTheNextManagerGetsEverything)
{
    ClientProcess *a = Client("first");
    ClientProcess *b = Client("second");
    ASSERT_TRUE(a && b);
    if (GetParam() == DIES_DURING_A_SEND) {
        ManagerCommand(manager, REC_CMD_DIE_ON, MSG_SET_THRESHOLD);
        EXPECT_EQ(Ask(a, "thr 7", 10000), "ok 0") << "the send to a manager that died under it came back";
    } else {
        ManagerCommand(manager, REC_CMD_GRAB_MUTEX_AND_DIE);
    }
    ASSERT_EQ(WaitForSingleObject(manager.process, 10000), WAIT_OBJECT_0) << "the manager did not end";
    StopManager(&manager);

    // To a window that has gone: fails at once, for both processes.
    EXPECT_EQ(Ask(a, "thr 8", 10000), "ok 0");
    EXPECT_EQ(Ask(b, "thr 8", 10000), "ok 0");

    ASSERT_TRUE(StartManager(&manager));
    for (ClientProcess *c : {a, b})
        ASSERT_GE(WaitForCodeFrom(manager, MSG_START, c->pid, 0, 8000), 0) << "pid " << c->pid << " not announced";
    for (ClientProcess *c : {a, b}) {
        // A start while up changes nothing.
        EXPECT_EQ(Ask(c, "start again 50 5"), "ok 0 50 5");
        EXPECT_EQ(Ask(c, "thr 9", 10000), "ok 0");
        EXPECT_EQ(Ask(c, "call u 5 100", 10000), "ok 0");
    }
    // Both clients still hold a handle to the mutex, so it exists to be looked at.
    EXPECT_EQ(SendMutexState(), "free");
    for (ClientProcess *c : {a, b})
        EXPECT_EQ(Ask(c, "stop", 10000), "ok 0");
    std::vector<RecEntry> all = Records(manager);
    for (ClientProcess *c : {a, b}) {
        std::vector<RecEntry> mine = RecordsOf(manager, c->pid);
        ASSERT_EQ(mine.size(), 7u) << "pid " << c->pid;
        EXPECT_EQ(mine[0].code, MSG_CLIENT_NAME);
        // The client's own text of the name is gone by now: the library's copy.
        const char *name = c == a ? "first" : "second";
        EXPECT_EQ(mine[0].size, strlen(name) + 1);
        EXPECT_EQ(mine[0].hash, PayloadHash(name, mine[0].size)) << "not the name of the first start";
        EXPECT_EQ(mine[1].code, MSG_START);
        EXPECT_EQ(PayloadWord(mine[1], 2), 50u) << "the start's threshold";
        EXPECT_EQ(PayloadWord(mine[1], 3), 5u);
        EXPECT_EQ(mine[2].code, MSG_SET_THRESHOLD);
        EXPECT_EQ(PayloadWord(mine[2]), 8u) << "the threshold in force";
        EXPECT_EQ(mine[3].code, MSG_SET_THRESHOLD);
        EXPECT_EQ(PayloadWord(mine[3]), 9u);
        EXPECT_EQ(mine[4].code, MSG_OP_BEGIN);
        EXPECT_EQ(mine[5].code, MSG_OP_END);
        EXPECT_EQ(PayloadWord(mine[4]), PayloadWord(mine[5])) << "one operation id";
        EXPECT_EQ(mine[6].code, MSG_STOP);
        EXPECT_EQ(PayloadWord(mine[6]), 100u);
        for (size_t i = 0; i + 1 < all.size(); ++i) {
            if (all[i].senderPid == c->pid && all[i].code == MSG_CLIENT_NAME) {
                EXPECT_TRUE(all[i + 1].code == MSG_START && all[i + 1].senderPid == c->pid)
                    << "another message came between a name and its start";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Deaths, ManagerDeath, ::testing::Values(DIES_DURING_A_SEND, DIES_HOLDING_THE_MUTEX),
                         [](const ::testing::TestParamInfo<Death> &info) {
                             return std::string(info.param == DIES_DURING_A_SEND ? "DiesDuringASend"
                                                                                 : "DiesHoldingTheMutex");
                         });

// The manager's window goes away in managed mode: sends and calls come back
// at once (the calls with their own results), a start while up launches a
// new manager, and the client tells it of itself, then of the threshold that
// it set while no manager was there.
TEST_F(ManagerFaults, VanishedWindowFailsSendsAndALaterStartFindsANewManager)
{
    ClientProcess *a = Client("vanish");
    ASSERT_TRUE(a);
    StopManager(&manager);
    EXPECT_EQ(Ask(a, "thr 5", 10000), "ok 0");
    EXPECT_EQ(Ask(a, "call u 3 40", 10000), "ok 0");
    EXPECT_EQ(Ask(a, "call p 3 0", 10000), "ok 0");
    EXPECT_EQ(SendMutexState(), "free") << "a failed send left the mutex held";

    ASSERT_TRUE(InstallManagerExe());
    EXPECT_EQ(Ask(a, "start again 50 5"), "ok 0 50 5") << "managed mode is still up";
    ASSERT_TRUE(StartManager(&manager, true)) << "the start did not launch a manager";
    ASSERT_GE(WaitForCodeFrom(manager, MSG_START, a->pid, 0, 8000), 0) << "the new manager was not told of the client";
    EXPECT_EQ(Ask(a, "call u 4 60", 10000), "ok 0");
    EXPECT_EQ(Ask(a, "stop", 10000), "ok 0");
    std::vector<RecEntry> mine = RecordsOf(manager, a->pid);
    ASSERT_EQ(mine.size(), 6u);
    EXPECT_EQ(mine[0].code, MSG_CLIENT_NAME);
    EXPECT_EQ(mine[1].code, MSG_START);
    EXPECT_EQ(PayloadWord(mine[1], 2), 50u) << "the start's threshold";
    EXPECT_EQ(mine[2].code, MSG_SET_THRESHOLD);
    EXPECT_EQ(PayloadWord(mine[2]), 5u) << "the threshold in force";
    EXPECT_EQ(mine[3].code, MSG_OP_BEGIN);
    EXPECT_EQ(mine[4].code, MSG_OP_END);
    EXPECT_EQ(mine[5].code, MSG_STOP);
    EXPECT_EQ(PayloadWord(mine[5]), 100u) << "the calls made while the manager was gone still count";

    EXPECT_EQ(Ask(a, "start fresh 50 5"), "ok 0 50 5");
    mine = RecordsOf(manager, a->pid);
    ASSERT_EQ(mine.size(), 8u);
    EXPECT_EQ(mine[6].code, MSG_CLIENT_NAME);
    EXPECT_EQ(mine[7].code, MSG_START);
}

// The manager hangs in its window procedure. Sends have no time-out: the
// sender waits inside its send holding the mutex, and the senders of every
// other process wait for the mutex. The client window still takes requests
// at once, and everything goes on when the manager recovers.
TEST_F(ManagerFaults, HungManagerHoldsSendersWhileTheClientWindowStillAnswers)
{
    ClientProcess *a = Client("patient");
    ClientProcess *b = Client("bystander");
    ASSERT_TRUE(a && b);
    HWND own = AnnouncedWindow(a);
    ASSERT_TRUE(own);
    uint32_t from = RecordCount(manager);
    ManagerCommand(manager, REC_CMD_HANG, 4000);
    ASSERT_EQ(Ask(a, "spawn call call u 5 70"), "ok");
    // The manager has taken MSG_OP_BEGIN and hangs in it.
    ASSERT_GE(WaitForCodeFrom(manager, MSG_OP_BEGIN, a->pid, from, 10000), 0);
    ASSERT_EQ(Ask(b, "spawn thr thr 11"), "ok");

    COPYDATASTRUCT query = {MSG_BYTES_QUERY, 0, nullptr};
    DWORD_PTR answer = 1;
    EXPECT_NE(SendMessageTimeoutA(own, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&query), SMTO_BLOCK, 2000, &answer), 0)
        << "the client window did not take a request while the manager hangs";
    EXPECT_EQ(answer, 0u);
    EXPECT_EQ(Ask(a, "join call 0"), "pending") << "the call went on past its MSG_OP_BEGIN";
    EXPECT_EQ(Ask(b, "join thr 0"), "pending") << "another process sent while the mutex was held";

    // Recovery: taken by the manager once it is back from the hung message.
    ManagerCommand(manager, REC_CMD_HANG, 0);
    EXPECT_EQ(Ask(a, "join call 20000", 25000), "ok 0");
    EXPECT_EQ(Ask(b, "join thr 20000", 25000), "ok 0");
    int report = WaitForCodeFrom(manager, MSG_BYTES_REPORT, a->pid, from, 10000);
    ASSERT_GE(report, 0) << "the query taken during the hang was never answered";
    // Taken while the call was still held in its MSG_OP_BEGIN (as a worker
    // woken at once does), the total counts nothing of it; taken once the
    // call was inside the update library, all its 70 bytes.
    uint32_t total = PayloadWord(RecordAt(manager, report));
    EXPECT_TRUE(total == 0 || total == 70) << "total " << total;
    EXPECT_GE(WaitForCodeFrom(manager, MSG_OP_END, a->pid, from, 10000), 0);
    std::vector<RecEntry> theirs = RecordsOf(manager, b->pid, from);
    ASSERT_EQ(theirs.size(), 1u);
    EXPECT_EQ(PayloadWord(theirs[0]), 11u);
    EXPECT_EQ(Ask(a, "stop", 10000), "ok 0");
    int stop = WaitForCodeFrom(manager, MSG_STOP, a->pid, from, 10000);
    ASSERT_GE(stop, 0);
    EXPECT_EQ(PayloadWord(RecordAt(manager, stop)), 70u);
}

} // namespace
