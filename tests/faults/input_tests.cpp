// Bad input from the application and from whoever sends to the client
// window: no crash, nothing sent that should not be, handles untouched.
#include <gtest/gtest.h>

#include <limits.h>
#include <string.h>

#include <algorithm>

#include "channel/protocol.h"
#include "doubles/doubles.h"
#include "faults/client_process.h"

namespace {

class BadInput : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(StartManager(&manager)) << "the recording manager did not come up";
        client = SpawnClient();
        ASSERT_TRUE(client);
        ASSERT_EQ(Ask(client, "load").compare(0, 2, "ok"), 0);
    }
    void TearDown() override
    {
        if (client) {
            EXPECT_EQ(Ask(client, "faults"), "ok 0");
        }
        EndClient(client);
        StopManager(&manager);
    }
    std::vector<RecEntry> Mine(uint32_t from = 0) { return RecordsOf(manager, client->pid, from); }
    ManagerSession manager;
    ClientProcess *client = nullptr;
};

// Before any start and after a stop: the stop, the tuning calls and the speed
// query answer 0 and send nothing; managed calls pass their results on and
// register (the manager's window is known) without sending.
TEST_F(BadInput, CallsOutsideManagedModeSendNothing)
{
    for (const char *phase : {"before any start", "after a stop"}) {
        SCOPED_TRACE(phase);
        uint32_t from = RecordCount(manager);
        EXPECT_EQ(Ask(client, "stop"), "ok 0");
        EXPECT_EQ(Ask(client, "stop"), "ok 0");
        EXPECT_EQ(Ask(client, "thr 500"), "ok 0");
        EXPECT_EQ(Ask(client, "ivl -1"), "ok 0");
        EXPECT_EQ(Ask(client, "speed"), "ok 0");
        EXPECT_EQ(Ask(client, "call u 1 10"), "ok 0");
        EXPECT_EQ(Ask(client, "call a 1 10"), "ok 0");
        EXPECT_EQ(Ask(client, "call p 1 10"), "ok 0");
        // What reaches the manager afterwards comes after all of the above.
        ASSERT_EQ(Ask(client, "start marker 50 5"), "ok 0 50 5");
        std::vector<RecEntry> mine = Mine(from);
        ASSERT_EQ(mine.size(), 2u) << "something was sent outside managed mode";
        EXPECT_EQ(mine[0].code, MSG_CLIENT_NAME);
        ASSERT_EQ(Ask(client, "stop"), "ok 0");
    }
    // Both rounds' calls were registered and counted: 3 x 10 each.
    ASSERT_EQ(Ask(client, "start total 50 5"), "ok 0 50 5");
    ASSERT_EQ(Ask(client, "stop"), "ok 0");
    std::vector<RecEntry> mine = Mine();
    ASSERT_EQ(mine.back().code, MSG_STOP);
    EXPECT_EQ(PayloadWord(mine.back()), 60u);
}

// No settings record: a start refuses at once while managed mode is down and
// answers 0 while it is up. Names: none, empty, and one of 1 MiB sent whole.
TEST_F(BadInput, NullSettingsAndEmptyAndHugeNames)
{
    EXPECT_EQ(Ask(client, "startnull"), "ok 2");
    EXPECT_TRUE(Mine().empty());
    EXPECT_EQ(Ask(client, "ownwindow"), "ok 0") << "a refused start left a client window";

    struct NameCase {
        const char *command;
        uint32_t size;
    } cases[] = {{"start - 50 5", 0}, {"start ~ 50 5", 1}, {"startlong 1048576", 1048577}};
    for (const NameCase &test : cases) {
        SCOPED_TRACE(test.command);
        uint32_t from = RecordCount(manager);
        std::string reply = Ask(client, test.command, 30000);
        ASSERT_EQ(Number(reply, 1), 0) << reply;
        EXPECT_EQ(Ask(client, "startnull"), "ok 0") << "managed mode is up: the record is not read";
        std::vector<RecEntry> mine = Mine(from);
        ASSERT_EQ(mine.size(), 2u);
        EXPECT_EQ(mine[0].code, MSG_CLIENT_NAME);
        EXPECT_EQ(mine[0].size, test.size);
        if (test.size == 1) {
            EXPECT_EQ(mine[0].data[0], 0);
        } else if (test.size > 1) {
            EXPECT_EQ(mine[0].hash, static_cast<uint32_t>(Number(reply, 2))) << "the name did not arrive whole";
        }
        EXPECT_EQ(mine[1].code, MSG_START);
        ASSERT_EQ(Ask(client, "stop"), "ok 0");
    }
}

// Out-of-range settings are replaced in the announcement and in the
// application's record; the tuning calls pass any value on unchanged.
TEST_F(BadInput, ExtremeThresholdsAndIntervals)
{
    struct Range {
        int32_t threshold, interval, announcedThreshold, announcedInterval;
    } cases[] = {{INT_MIN, INT_MIN, 30, 3}, {-1, 2, 30, 3}, {0, 9, 30, 3}, {101, INT_MAX, 30, 3},
                 {INT_MAX, -1, 30, 3},      {1, 3, 1, 3},   {100, 8, 100, 8}};
    for (const Range &r : cases) {
        SCOPED_TRACE(testing::Message() << r.threshold << " " << r.interval);
        uint32_t from = RecordCount(manager);
        std::string reply =
            Ask(client, "start range " + std::to_string(r.threshold) + " " + std::to_string(r.interval));
        EXPECT_EQ(reply, "ok 0 " + std::to_string(r.announcedThreshold) + " " + std::to_string(r.announcedInterval));
        for (int32_t value : {INT_MIN, -1, 0, INT_MAX}) {
            EXPECT_EQ(Ask(client, "thr " + std::to_string(value)), "ok 0");
            EXPECT_EQ(Ask(client, "ivl " + std::to_string(value)), "ok 0");
        }
        ASSERT_EQ(Ask(client, "stop"), "ok 0");
        std::vector<RecEntry> mine = Mine(from);
        ASSERT_EQ(mine.size(), 2u + 8u + 1u);
        EXPECT_EQ(static_cast<int32_t>(PayloadWord(mine[1], 2)), r.announcedThreshold);
        EXPECT_EQ(static_cast<int32_t>(PayloadWord(mine[1], 3)), r.announcedInterval);
        int at = 2;
        for (int32_t value : {INT_MIN, -1, 0, INT_MAX}) {
            EXPECT_EQ(mine[at].code, MSG_SET_THRESHOLD);
            EXPECT_EQ(static_cast<int32_t>(PayloadWord(mine[at++])), value);
            EXPECT_EQ(mine[at].code, MSG_SET_INTERVAL);
            EXPECT_EQ(static_cast<int32_t>(PayloadWord(mine[at++])), value);
        }
    }
}

// WM_COPYDATA that the manager would never send, from another process (the
// suite) and handed by the client to the window procedure itself (where
// nothing copies the data, so a read of a bogus size or address would fault):
// only the code counts.
// Absence is shown by order: a real query afterwards is answered by the
// first report, and a blocked call outlives every bogus order.
TEST_F(BadInput, MalformedCopyDataToTheClientWindow)
{
    ASSERT_EQ(Ask(client, "start bad 50 5"), "ok 0 50 5");
    HWND own = reinterpret_cast<HWND>(static_cast<uintptr_t>(Number(Ask(client, "ownwindow"), 1)));
    ASSERT_TRUE(own);
    ASSERT_EQ(Ask(client, "block 3"), "ok");
    ASSERT_EQ(Ask(client, "spawn live call u 3 25"), "ok");
    ASSERT_EQ(Ask(client, "entered 3 1 10000"), "ok 1");
    uint32_t from = RecordCount(manager);

    auto send = [&](uint32_t code, uint32_t size, void *data) {
        COPYDATASTRUCT copy = {code, size, data};
        DWORD_PTR result = 1;
        LRESULT sent = SendMessageTimeoutA(own, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy), SMTO_BLOCK, 5000,
                                           &result);
        return sent ? static_cast<int64_t>(result) : -1;
    };
    // lParam zero cannot cross processes (the sender's side refuses to pack
    // it); badcopydata hands it over within the client.
    uint32_t word = 0;
    for (uint32_t code : {0u, MSG_START, MSG_BYTES_REPORT, 0x201u, 0x301u, 0x80000300u, 0xFFFFFFFFu})
        EXPECT_EQ(send(code, sizeof word, &word), 0) << "code " << code;
    EXPECT_EQ(Ask(client, "badcopydata"), "ok 0 0 0 0");
    EXPECT_EQ(Ask(client, "join live 0"), "pending") << "a bogus code cut the call short";
    // Large, real data with a real code: one query like any other.
    std::vector<uint8_t> huge(1u << 20, 0xA5);
    EXPECT_EQ(send(MSG_BYTES_QUERY, static_cast<uint32_t>(huge.size()), huge.data()), 0);

    int report = WaitForCodeFrom(manager, MSG_BYTES_REPORT, client->pid, from, 10000);
    ASSERT_GE(report, 0);
    EXPECT_EQ(PayloadWord(RecordAt(manager, report)), 25u);
    // badcopydata's own query and the huge one: one or two reports, nothing else.
    ASSERT_EQ(Ask(client, "release 3"), "ok");
    EXPECT_EQ(Ask(client, "join live 10000"), "ok 0");
    ASSERT_EQ(Ask(client, "stop"), "ok 0");
    std::vector<RecEntry> mine = Mine(from);
    int reports = CountCode(mine, MSG_BYTES_REPORT);
    EXPECT_GE(reports, 1);
    EXPECT_LE(reports, 2);
    std::string codes;
    for (const RecEntry &r : mine)
        codes += " " + std::to_string(r.code);
    EXPECT_EQ(mine.size(), static_cast<size_t>(reports) + 2) << "besides reports only MSG_OP_END and MSG_STOP:" << codes;
    EXPECT_EQ(Ask(client, "dzlog").find(" 4:"), std::string::npos) << "something was cancelled";
}

// Update handles 0 and 0xFFFFFFFF reach the update library unchanged, in
// every call, in the byte samples and in a cancel.
TEST_F(BadInput, UpdateHandlesZeroAndAllOnesPassThrough)
{
    ASSERT_EQ(Ask(client, "start handles 50 5"), "ok 0 50 5");
    HWND own = reinterpret_cast<HWND>(static_cast<uintptr_t>(Number(Ask(client, "ownwindow"), 1)));
    EXPECT_EQ(Ask(client, "call u 0 5"), "ok 0");
    EXPECT_EQ(Ask(client, "call a 0xFFFFFFFF 7"), "ok 0");
    EXPECT_EQ(Ask(client, "call p 0"), "ok 0");
    ASSERT_EQ(Ask(client, "block 0xFFFFFFFF"), "ok");
    ASSERT_EQ(Ask(client, "spawn cut call u 0xFFFFFFFF"), "ok");
    ASSERT_EQ(Ask(client, "entered 0xFFFFFFFF 2 10000"), "ok 1");
    ManagerCommand(manager, REC_CMD_CANCEL, reinterpret_cast<WPARAM>(own));
    EXPECT_EQ(Ask(client, "join cut 10000"), "ok -5");
    ASSERT_EQ(Ask(client, "stop"), "ok 0");

    std::vector<std::string> log = Words(Ask(client, "dzlog"));
    auto seen = [&](uint32_t function, const char *handle) {
        std::string entry = std::to_string(function) + ":" + handle;
        return std::find(log.begin(), log.end(), entry) != log.end();
    };
    EXPECT_TRUE(seen(DZ_UPDATE, "0"));
    EXPECT_TRUE(seen(DZ_IS_AVAILABLE, "ffffffff"));
    EXPECT_TRUE(seen(DZ_PREPARE, "0"));
    EXPECT_TRUE(seen(DZ_BYTES, "0"));
    EXPECT_TRUE(seen(DZ_BYTES, "ffffffff"));
    EXPECT_TRUE(seen(DZ_CANCEL, "ffffffff"));
    for (const std::string &entry : log)
        if (entry != "ok") {
            const char *handle = strchr(entry.c_str(), ':') + 1;
            EXPECT_TRUE(!strcmp(handle, "0") || !strcmp(handle, "ffffffff")) << "a handle was changed: " << entry;
        }
    std::vector<RecEntry> mine = Mine();
    ASSERT_EQ(mine.back().code, MSG_STOP);
    EXPECT_EQ(PayloadWord(mine.back()), 5u + 7 + 5 + 7) << "bytes of handles 0 and all ones counted";
}

} // namespace
