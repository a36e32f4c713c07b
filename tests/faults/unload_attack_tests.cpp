// Unloads attacked where the lifecycle's counts, pins and bounds leave a gap.
#include <gtest/gtest.h>

#include <string>

#include "channel/protocol.h"
#include "faults/client_process.h"

namespace {

class UnloadAttack : public ClientsTest {};

// The late cutter (past the drain's bound) loops while activeCalls is not 0
// and is counted nowhere: a call that ends, then a load and a call on the
// same thread at once, find the cutter still in its pause. The attach took
// the pinned copy back (every count 0) and the cutter went on into the new
// load, cutting its call short though nobody asked. The new load's call must
// run as scripted: the one delay of 1.5 s, no cut.
TEST_F(UnloadAttack, TheLateCutterDoesNotOutliveTheUnloadIntoTheNextLoad)
{
    ClientProcess *c = LoadedClient();
    ASSERT_TRUE(c);
    // Taken past the drain's 3 s bound, and in the library only a moment.
    ASSERT_EQ(Ask(c, "entryhold 40 6000"), "ok");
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
    EXPECT_EQ(Ask(c, "live 3500", 10000), "ok 0");
}

// Finding, not fixed: the pin (GET_MODULE_HANDLE_EX_FLAG_PIN) is for the
// rest of the process, and the loader never detaches a pinned module again.
// A load that ReclaimPinnedLoad takes back therefore never sees its
// FreeLibrary: a mode started in it stays up after FreeLibrary has returned,
// MSG_STOP never reaches the manager, and the poll thread goes on calling the
// application's callback, which may be in code the application has unloaded
// since. Fails today: no MSG_STOP within 10 s of the second FreeLibrary.
TEST_F(UnloadAttack, DISABLED_AFreeLibraryAfterTheModuleWasTakenBackEndsTheMode)
{
    ClientProcess *c = LoadedClient();
    ASSERT_TRUE(c);
    // A call taken past the drain's bound: the unload pins the module.
    ASSERT_EQ(Ask(c, "entryhold 40 4000"), "ok");
    ASSERT_EQ(Ask(c, "spawn pinning call u 40"), "ok");
    ASSERT_EQ(Ask(c, "entryheld 10000"), "ok 1");
    ASSERT_EQ(Ask(c, "freems", 30000).compare(0, 2, "ok"), 0);
    ASSERT_EQ(Ask(c, "join pinning 15000"), "ok 0");
    // Everything the pin was taken for has gone: the load begins afresh.
    ASSERT_EQ(Ask(c, "load").compare(0, 2, "ok"), 0);
    ASSERT_EQ(Ask(c, "start again 50 5"), "ok 0 50 5");
    uint32_t from = RecordCount(manager);
    ASSERT_EQ(Ask(c, "free"), "ok");
    EXPECT_GE(WaitForCodeFrom(manager, MSG_STOP, c->pid, from, 10000), 0)
        << "FreeLibrary returned and the mode is still up";
    EXPECT_EQ(Ask(c, "ownwindows"), "ok 0");
}

} // namespace
