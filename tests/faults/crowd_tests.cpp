// Many clients at once, and one client under heavy load: every message
// arrives, in the order that each sender made it, and every byte is counted.
#include <gtest/gtest.h>

#include <atomic>
#include <string.h>

#include "channel/protocol.h"
#include "faults/client_process.h"

namespace {

class Crowd : public ClientsTest {};

// Each client starts, sends ten thresholds and ten managed calls and stops,
// all clients at the same moment. The manager gets every message of each, in
// that client's order, and no other client's message comes between a
// client's MSG_CLIENT_NAME and its MSG_START.
TEST_F(Crowd, ClientsStartingSendingAndStoppingAtOnce)
{
    constexpr uint32_t CALLS = 10;
    for (int crowd : {2, 8}) {
        SCOPED_TRACE(testing::Message() << crowd << " clients");
        std::vector<ClientProcess *> these;
        for (int i = 0; i < crowd; ++i) {
            ClientProcess *c = LoadedClient();
            ASSERT_TRUE(c);
            these.push_back(c);
        }
        uint32_t from = RecordCount(manager);
        for (int i = 0; i < crowd; ++i)
            Tell(these[i], "burst crowd" + std::to_string(i) + " " + std::to_string(CALLS) + " " +
                               std::to_string(100 * i + 1));
        std::vector<int64_t> totals;
        for (ClientProcess *c : these) {
            std::string reply = Await(c, 60000);
            EXPECT_EQ(Field(reply, "start"), 0) << reply;
            EXPECT_EQ(Field(reply, "failed"), 0) << reply;
            totals.push_back(Field(reply, "total"));
        }
        std::vector<RecEntry> all = Records(manager, from);
        EXPECT_EQ(all.size(), crowd * (3 + 3 * CALLS)) << "messages lost or added";
        for (size_t i = 0; i < all.size(); ++i) {
            if (all[i].code != MSG_CLIENT_NAME)
                continue;
            ASSERT_LT(i + 1, all.size());
            EXPECT_EQ(all[i + 1].code, MSG_START) << "at " << i;
            EXPECT_EQ(all[i + 1].senderPid, all[i].senderPid) << "another client came between at " << i;
        }
        for (int i = 0; i < crowd; ++i) {
            std::vector<RecEntry> mine = RecordsOf(manager, these[i]->pid, from);
            ASSERT_EQ(mine.size(), 3 + 3 * CALLS) << "client " << i;
            std::string name = "crowd" + std::to_string(i);
            EXPECT_EQ(mine[0].code, MSG_CLIENT_NAME);
            EXPECT_EQ(mine[0].size, name.size() + 1);
            EXPECT_EQ(memcmp(mine[0].data, name.c_str(), name.size() + 1), 0);
            EXPECT_EQ(mine[1].code, MSG_START);
            for (uint32_t k = 0; k < CALLS; ++k) {
                const RecEntry *step = &mine[2 + 3 * k];
                EXPECT_EQ(step[0].code, MSG_SET_THRESHOLD) << "client " << i << " step " << k;
                EXPECT_EQ(PayloadWord(step[0]), k);
                EXPECT_EQ(step[1].code, MSG_OP_BEGIN);
                EXPECT_EQ(step[2].code, MSG_OP_END);
                EXPECT_EQ(PayloadWord(step[1]), PayloadWord(step[2]));
            }
            EXPECT_EQ(mine.back().code, MSG_STOP);
            EXPECT_EQ(PayloadWord(mine.back()), static_cast<uint32_t>(totals[i]));
        }
    }
}

// The manager's side of the load: byte queries and cancel orders for one
// client window, one after the other, until told to stop.
struct Hammer {
    ManagerSession *manager;
    HWND client;
    std::atomic<LONG> run;
    std::atomic<LONG> sent;
};

DWORD WINAPI RunHammer(LPVOID p)
{
    Hammer *hammer = static_cast<Hammer *>(p);
    WPARAM client = reinterpret_cast<WPARAM>(hammer->client);
    while (hammer->run) {
        ManagerCommand(*hammer->manager, hammer->sent % 2 ? REC_CMD_CANCEL : REC_CMD_QUERY, client);
        ++hammer->sent;
        // Leave the manager's thread some room for the client's own messages.
        Sleep(1);
    }
    return 0;
}

// 64 threads make 10,000 managed calls of all three kinds with random byte
// counts that wrap the total, while the manager asks for totals and orders
// cuts throughout. Every call returns, every operation is announced and
// ended, and MSG_STOP carries the exact sum modulo 2^32.
TEST_F(Crowd, SixtyFourThreadsOfManagedCallsUnderQueriesAndCancels)
{
    ClientProcess *c = LoadedClient();
    ASSERT_TRUE(c);
    ASSERT_EQ(Ask(c, "start load 50 5"), "ok 0 50 5");
    std::vector<RecEntry> mine = RecordsOf(manager, c->pid);
    ASSERT_EQ(mine.size(), 2u);
    Hammer hammer = {&manager, reinterpret_cast<HWND>(static_cast<uintptr_t>(PayloadWord(mine[1]))), {1}, {0}};
    HANDLE hammering = CreateThread(nullptr, 0, RunHammer, &hammer, 0, nullptr);
    std::string reply = Ask(c, "stress 64 10000 20240611", 180000);
    hammer.run = 0;
    WaitForSingleObject(hammering, 10000);
    CloseHandle(hammering);
    ASSERT_EQ(reply.compare(0, 2, "ok"), 0) << reply;
    EXPECT_EQ(Field(reply, "returned"), 10000) << reply;
    EXPECT_EQ(Field(reply, "other"), 0) << "results that no path gives: " << reply;
    EXPECT_GT(Field(reply, "cancelled"), 0) << "no order cut a call short: " << reply;
    EXPECT_EQ(Ask(c, "stop", 30000), "ok 0");
    EXPECT_EQ(Ask(c, "faults"), "ok 0");

    mine = RecordsOf(manager, c->pid);
    ASSERT_FALSE(mine.empty());
    EXPECT_EQ(CountCode(mine, MSG_OP_BEGIN), 10000);
    EXPECT_EQ(CountCode(mine, MSG_OP_END), 10000);
    EXPECT_GT(CountCode(mine, MSG_BYTES_REPORT), 0) << "no query was answered";
    ASSERT_EQ(mine.back().code, MSG_STOP);
    EXPECT_EQ(PayloadWord(mine.back()), static_cast<uint32_t>(Field(reply, "sum")));
    RecordProperty("calls_ms", static_cast<int>(Field(reply, "ms")));
    RecordProperty("orders_sent", static_cast<int>(hammer.sent.load()));
    RecordProperty("cancelled", static_cast<int>(Field(reply, "cancelled")));
}

} // namespace
