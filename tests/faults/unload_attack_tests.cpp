// Unloads attacked where the lifecycle's counts and pins leave a gap.
#include <gtest/gtest.h>

#include <string>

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

} // namespace
