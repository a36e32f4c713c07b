// The manager's sender threads in-process, against client windows of the
// test process.
#include <windows.h>

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "zelupdm_protocol.h"
#include "manager_support.h"
#include "support/test_support.h"

namespace {

// The manager's sender threads, in-process: a request queued for a client
// that leaves before the request's turn comes (stopped, its row taken by
// another) is dropped, not sent.
TEST(ManagerSenders, DropARequestWhoseClientLeftBeforeItsTurn)
{
    HWND from = MakeWindow("notAClient");
    ASSERT_TRUE(from);
    StartSenders(from); // once per process; this is the only case that sends
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    RawClient a, b;
    a.slowMs = INFINITE;
    a.release = release;
    ASSERT_TRUE(OpenRawClient(&a) && OpenRawClient(&b));
    static Manager m;
    m = Manager();
    DeliverStart(m, a.window.load(), a.window.load(), 30, 1000);
    ASSERT_TRUE(m.clients[0].used && m.clients[0].window == a.window.load());
    SyncSenders(m);
    ASSERT_TRUE(QueueRequest(Request{a.window.load(), MSG_BYTES_QUERY, 0}));
    ASSERT_TRUE(WaitUntil([&] { return a.queries.load() == 1; }, SOON_MS)) << "the query never reached the client";
    // The query is out and held; a cancel order waits behind it.
    ASSERT_TRUE(QueueRequest(Request{a.window.load(), MSG_CANCEL_NEWEST, 0}));
    EXPECT_FALSE(QueueRequest(Request{a.window.load(), MSG_CANCEL_NEWEST, 0})) << "a second order of the same kind";
    DeliverWord(m, a.window.load(), MSG_STOP, 0, 1100);
    // The row goes to another client, whose query follows.
    m.clients[0].window = b.window.load();
    m.clients[0].state = CLIENT_ACTIVE;
    SyncSenders(m);
    ASSERT_TRUE(QueueRequest(Request{b.window.load(), MSG_BYTES_QUERY, 0}));
    std::vector<Outcome> seen;
    EXPECT_TRUE(WaitUntil(
        [&] {
            Outcome o[8];
            for (uint32_t n = TakeOutcomes(o, 8), i = 0; i < n; i++)
                seen.push_back(o[i]);
            return std::any_of(seen.begin(), seen.end(), [&](const Outcome &x) { return x.window == b.window.load(); });
        },
        5000))
        << "the next client's query never went out";
    for (const Outcome &o : seen)
        EXPECT_FALSE(o.window == a.window.load() && o.code == MSG_CANCEL_NEWEST) << "an order went to a stopped client";
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0].window, a.window.load());
    EXPECT_FALSE(seen[0].answered) << "a held query answered";
    EXPECT_GE(seen[0].tookMs + 20, REQUEST_TIMEOUT_MS) << "the held query came back before its time-out";
    EXPECT_EQ(b.queries.load(), 1u);
    SetEvent(release);
    CloseRawClient(&a);
    CloseRawClient(&b);
    EXPECT_EQ(a.cancels.load(), 0u);
    StopSenders();
    CloseHandle(release);
    DestroyWindow(from);
}

} // namespace
