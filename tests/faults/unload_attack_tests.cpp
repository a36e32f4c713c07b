// Unloads attacked where the lifecycle's counts, pins and bounds leave a gap.
#include <gtest/gtest.h>

#include <string>

#include "channel/protocol.h"
#include "faults/client_process.h"

namespace {

class UnloadAttack : public ClientsTest {};

// The keeper (past the unload's bound) cuts while a user is inside: a call
// that ends, then a load and a call on the same thread at once, find the
// keeper still in its round. Its cuts must not go on into the new load: the
// new load's call waits for the keeper to begin that load, then runs as
// scripted: the one delay of 1.5 s, no cut.
TEST_F(UnloadAttack, TheLateCutterDoesNotOutliveTheUnloadIntoTheNextLoad)
{
    ClientProcess *c = LoadedClient();
    ASSERT_TRUE(c);
    // Taken past the unload's 5 s bound, and in the library only a moment.
    ASSERT_EQ(Ask(c, "entryhold 40 8000"), "ok");
    ASSERT_EQ(Ask(c, "delay 41 1500"), "ok");
    ASSERT_EQ(Ask(c, "spawn seq callreload u 40 41"), "ok");
    ASSERT_EQ(Ask(c, "entryheld 10000"), "ok 1");
    std::string freed = Ask(c, "freems", 30000);
    ASSERT_EQ(freed.compare(0, 2, "ok"), 0) << freed;
    std::string calls = Ask(c, "join seq 20000", 25000);
    ASSERT_EQ(calls.compare(0, 2, "ok"), 0) << calls;
    EXPECT_EQ(Number(calls, 1), 0) << calls;
    EXPECT_EQ(Number(calls, 3), 0) << "a cutter of the unloaded copy cut the new load's call: " << calls;
    EXPECT_EQ(Number(calls, 2), 0) << calls;
    EXPECT_EQ(Ask(c, "live 500", 10000), "ok 0");
}

// Finding, not fixed: the send mutex is one for the whole session, and the
// unload waits for it without bound twice, under the loader lock: the drain
// restarts its bound while a call waits for the mutex in its MSG_OP_BEGIN
// (DrainManagedCalls, outside != active), and the final report takes it with
// an INFINITE wait (SendFinalReport, SendLastMessage). So another process
// that holds the mutex (its own send held by its manager, or a process that
// is merely suspended) holds this process's FreeLibrary, and with it the
// loader lock, for as long as it likes. Fails today: FreeLibrary is still
// inside after 15 s, and returns only once the mutex is let go.
TEST_F(UnloadAttack, DISABLED_AnotherProcessHoldingTheSendMutexDoesNotHoldFreeLibrary)
{
    ClientProcess *c = LoadedClient();
    ASSERT_TRUE(c);
    ASSERT_EQ(Ask(c, "start held 50 5"), "ok 0 50 5");
    MutexHolder holder;
    ASSERT_TRUE(HoldMutex(holder));
    ASSERT_EQ(Ask(c, "spawn waiting call u 50 5"), "ok");
    ASSERT_EQ(Ask(c, "spawn unload freems"), "ok");
    std::string freed = Ask(c, "join unload 15000", 20000);
    LetGo(holder);
    EXPECT_EQ(freed.compare(0, 2, "ok"), 0) << "FreeLibrary waited for the other process's mutex: " << freed;
    EXPECT_EQ(Ask(c, "join unload 15000", 20000).compare(0, 2, "ok"), 0);
    EXPECT_EQ(Ask(c, "join waiting 15000", 20000), "ok -5");
    EXPECT_EQ(Ask(c, "live 3500", 30000), "ok 0");
}

// A load that follows a keep once the call it was kept for has gone is a
// first load: its own FreeLibrary reaches the detach, which ends its mode
// with MSG_STOP and takes its client window.
TEST_F(UnloadAttack, AFreeLibraryAfterTheModuleWasTakenBackEndsTheMode)
{
    ClientProcess *c = LoadedClient();
    ASSERT_TRUE(c);
    // A call taken past the unload's bound: the unload keeps the module.
    ASSERT_EQ(Ask(c, "entryhold 40 6500"), "ok");
    ASSERT_EQ(Ask(c, "spawn pinning call u 40"), "ok");
    ASSERT_EQ(Ask(c, "entryheld 10000"), "ok 1");
    ASSERT_EQ(Ask(c, "freems", 30000).compare(0, 2, "ok"), 0);
    ASSERT_EQ(Ask(c, "join pinning 15000"), "ok 0");
    // Everything the keep was for has gone: the load begins afresh.
    ASSERT_EQ(Ask(c, "load").compare(0, 2, "ok"), 0);
    ASSERT_EQ(Ask(c, "start again 50 5"), "ok 0 50 5");
    uint32_t from = RecordCount(manager);
    ASSERT_EQ(Ask(c, "free"), "ok");
    EXPECT_GE(WaitForCodeFrom(manager, MSG_STOP, c->pid, from, 10000), 0)
        << "FreeLibrary returned and the mode is still up";
    EXPECT_EQ(Ask(c, "ownwindows"), "ok 0");
}

} // namespace
