// The client window's close at the end of a mode, seen by its own procedure
// in a client process.
#include <gtest/gtest.h>

#include <string>

#include "channel/protocol.h"
#include "faults/client_process.h"

namespace {

class WindowClose : public ClientsTest {};

// The stop and the unload close the client window with WM_CLOSE once their
// MSG_STOP has gone. The window would go all the same (the mode's end posts
// WM_QUIT to its thread), so only its procedure tells: it is given one
// WM_CLOSE, and by then the manager holds the MSG_STOP.
TEST_F(WindowClose, TheEndOfAModeClosesItsWindowAfterItsMsgStop)
{
    const struct {
        const char *ending;
        const char *command;
    } cases[] = {{"stop", "stop"}, {"unload", "free"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ending);
        ClientProcess *client = LoadedClient();
        ASSERT_TRUE(client);
        ASSERT_EQ(Ask(client, "start closing 50 5"), "ok 0 50 5");
        ASSERT_EQ(Ask(client, "watchclose"), "ok");
        uint32_t from = RecordCount(manager);
        std::string ended = Ask(client, c.command);
        ASSERT_EQ(ended.compare(0, 2, "ok"), 0) << ended;
        int stop = WaitForCodeFrom(manager, MSG_STOP, client->pid, from, 10000);
        EXPECT_GE(stop, 0) << "no MSG_STOP reached the manager";
        // gone, WM_CLOSEs, records held at the close
        std::string closes = Ask(client, "closes 10000");
        ASSERT_EQ(Words(closes).size(), 4u) << closes;
        EXPECT_EQ(Number(closes, 1), 1) << "the client window was still there 10 s on: " << closes;
        EXPECT_EQ(Number(closes, 2), 1) << "WM_CLOSEs that the window was given (gone, closes, records): " << closes;
        if (Number(closes, 2) > 0) {
            EXPECT_GT(Number(closes, 3), stop)
                << "the window was closed before its MSG_STOP (record " << stop << ") reached the manager: " << closes;
        }
    }
}

} // namespace
