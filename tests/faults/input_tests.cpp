// Bad input from whoever sends to the client window, and update handles at
// the ends of their range: no crash, nothing sent that should not be, handles
// untouched. (Settings and names out of range are cases of the lifecycle
// suite.)
#include <gtest/gtest.h>

#include <algorithm>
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
    for (uint32_t code : {0u, MSG_START, MSG_OP_END, MSG_BYTES_REPORT, 0x201u, 0x301u, 0x80000300u, 0xFFFFFFFFu})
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
