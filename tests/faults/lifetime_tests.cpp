// Lifetimes that every user of the library shares: a cut that holds until
// the call returns, the exit with a call inside the update library, and a
// module kept past its unload that comes back.
#include <gtest/gtest.h>

#include <string>

#include "channel/protocol.h"
#include "doubles/recorder.h"
#include "faults/client_process.h"
#include "zelupdm.h"

namespace {

constexpr int64_t PRIVATE_SLACK = 256 * 1024;
constexpr int64_t HEAP_SLACK = 32 * 1024;

class Lifetime : public ClientsTest {};

// A manager that cuts a new download at once: its order comes while the
// newest call is registered but not yet taken by the update library, which
// drops a cut made then. The cut is made again until the call returns, so it
// comes back cancelled; the older call beside it, which no order reached,
// returns its own result.
TEST_F(Lifetime, AnOrderBeforeTheLibraryTookTheCallIsMadeAgainUntilItReturns)
{
    ClientProcess *c = LoadedClient();
    ASSERT_TRUE(c);
    ASSERT_EQ(Ask(c, "start early 50 5"), "ok 0 50 5");
    HWND own = AnnouncedWindow(c);
    ASSERT_TRUE(own);
    ASSERT_EQ(Ask(c, "block 30"), "ok");
    ASSERT_EQ(Ask(c, "spawn older call u 30 4"), "ok");
    ASSERT_EQ(Ask(c, "entered 30 1 10000"), "ok 1");
    ASSERT_EQ(Ask(c, "block 31"), "ok");
    ASSERT_EQ(Ask(c, "entryhold 31 1"), "ok");
    ASSERT_EQ(Ask(c, "spawn newest call u 31 6"), "ok");
    ASSERT_EQ(Ask(c, "entryheld 10000"), "ok 1");
    ASSERT_EQ(ManagerCommand(manager, REC_CMD_CANCEL, reinterpret_cast<uintptr_t>(own)), 1);
    EXPECT_EQ(Ask(c, "join newest 10000", 15000), "ok -5") << "the order was lost: no cut reached the call";
    EXPECT_EQ(Ask(c, "join older 300"), "pending") << "the order reached the older call";
    ASSERT_EQ(Ask(c, "release 30"), "ok");
    EXPECT_EQ(Ask(c, "join older 10000"), "ok 0");
    EXPECT_EQ(Ask(c, "cuts"), "ok 1");
    EXPECT_EQ(Ask(c, "stop"), "ok 0");
    EXPECT_EQ(Ask(c, "faults"), "ok 0");
}

// The same order with the mode stopped before the update library took the
// call: the worker that made the missed cut has gone with its mode, and the
// cut is still made again until the call returns.
TEST_F(Lifetime, AnOrderOutlivesTheStopOfItsModeUntilTheCallReturns)
{
    ClientProcess *c = LoadedClient();
    ASSERT_TRUE(c);
    ASSERT_EQ(Ask(c, "start early 50 5"), "ok 0 50 5");
    HWND own = AnnouncedWindow(c);
    ASSERT_TRUE(own);
    ASSERT_EQ(Ask(c, "block 31"), "ok");
    // Held at the entry until a cut has come and 6 s have passed: the stop
    // below comes well within them.
    ASSERT_EQ(Ask(c, "entryhold 31 6000"), "ok");
    ASSERT_EQ(Ask(c, "spawn newest call u 31 6"), "ok");
    ASSERT_EQ(Ask(c, "entryheld 10000"), "ok 1");
    double held = NowMs();
    ASSERT_EQ(ManagerCommand(manager, REC_CMD_CANCEL, reinterpret_cast<uintptr_t>(own)), 1);
    ASSERT_EQ(Ask(c, "cancelcalls 1 10000"), "ok 1"); // the worker's cut, which the call misses
    ASSERT_EQ(Ask(c, "stop"), "ok 0");
    ASSERT_LT(NowMs() - held, 5000) << "the stop came after the hold: the case shows nothing";
    std::string cut = Ask(c, "join newest 20000", 25000);
    EXPECT_EQ(cut, "ok -5") << "the cut ended with the mode that ordered it";
    if (cut == "pending") {
        Ask(c, "release 31");
        Ask(c, "join newest 10000");
    }
    EXPECT_EQ(Ask(c, "faults"), "ok 0");
}

// The exit ends a managed call inside the update library while that library
// holds a lock of its own (its byte count waits for it): the exit's final
// report counts that call by its last sample and asks the library nothing,
// so the process ends, and the manager has its MSG_STOP.
TEST_F(Lifetime, TheExitAsksNothingOfTheUpdateLibraryForACallItEnded)
{
    ClientProcess *c = LoadedClient();
    ASSERT_TRUE(c);
    ASSERT_EQ(Ask(c, "start exiting 50 5"), "ok 0 50 5");
    ASSERT_EQ(Ask(c, "block 40"), "ok");
    ASSERT_EQ(Ask(c, "spawn inside call u 40 9"), "ok");
    ASSERT_EQ(Ask(c, "entered 40 1 10000"), "ok 1");
    // A byte report first: the call's last sample, 9 bytes.
    uint32_t from = RecordCount(manager);
    HWND own = AnnouncedWindow(c);
    ASSERT_EQ(ManagerCommand(manager, REC_CMD_QUERY, reinterpret_cast<uintptr_t>(own)), 1);
    ASSERT_GE(WaitForCodeFrom(manager, MSG_BYTES_REPORT, c->pid, from, 10000), 0);
    ASSERT_EQ(Ask(c, "bytesblock 40 1"), "ok");
    from = RecordCount(manager);
    Tell(c, "exit 7");
    EXPECT_EQ(WaitForExit(c, 15000), 7) << "the exit waited for the update library's lock";
    // By the window it names: its process is gone, and with it what tells
    // the sender's process.
    int stops = 0;
    for (const RecEntry &r : Records(manager, from)) {
        if (r.code == MSG_STOP && r.sender == reinterpret_cast<uintptr_t>(own)) {
            ++stops;
            EXPECT_EQ(PayloadWord(r), 9u) << "the call's last sample is not in the total";
        }
    }
    EXPECT_EQ(stops, 1) << "no MSG_STOP at the exit";
}

// A module kept past its unload (a call that no cut ends in time) is given
// back once that call has returned: a load made meanwhile finds the library
// inert until then, then a first load, whose own FreeLibrary stops its mode
// with MSG_STOP and leaves no client window.
TEST_F(Lifetime, ALoadMadeAtOnceAfterAKeepWorksOnceTheCallHasLeft)
{
    ClientProcess *c = LoadedClient();
    ASSERT_TRUE(c);
    ASSERT_EQ(Ask(c, "entryhold 40 6500"), "ok");
    ASSERT_EQ(Ask(c, "spawn kept call u 40"), "ok");
    ASSERT_EQ(Ask(c, "entryheld 10000"), "ok 1");
    ASSERT_EQ(Ask(c, "freems", 30000).compare(0, 2, "ok"), 0);
    ASSERT_EQ(Ask(c, "load").compare(0, 2, "ok"), 0);
    EXPECT_EQ(Ask(c, "start inert 50 5"), "ok 2 50 5") << "the load began under the call it was kept for";
    EXPECT_EQ(Ask(c, "join kept 15000"), "ok 0");
    EXPECT_TRUE(WaitUntil([&] { return Ask(c, "start again 50 5") == "ok 0 50 5"; }, 10000))
        << "the load never began after the call left";
    uint32_t from = RecordCount(manager);
    ASSERT_EQ(Ask(c, "free"), "ok");
    EXPECT_GE(WaitForCodeFrom(manager, MSG_STOP, c->pid, from, 10000), 0)
        << "FreeLibrary returned and the mode is still up";
    EXPECT_TRUE(WaitUntil([&] { return Ask(c, "ownwindows") == "ok 0"; }, 10000)) << "the client window stayed";
    EXPECT_EQ(Ask(c, "live 3500", 30000), "ok 0");
}

// The one lifetime that cannot be given back: a keep when the process can
// make no thread to end it. The module stays mapped for the process, so the
// call it was kept for returns into it; a later load finds the library inert
// (its start refused at once, where after a keeper's end it would work); the
// process still exits with its own code.
TEST_F(Lifetime, AKeepWithoutAKeeperLeavesTheLibraryInertForTheProcess)
{
    ClientProcess *c = LoadedClient();
    ASSERT_TRUE(c);
    ASSERT_EQ(Ask(c, "entryhold 40 6500"), "ok");
    ASSERT_EQ(Ask(c, "spawn kept call u 40"), "ok");
    ASSERT_EQ(Ask(c, "entryheld 10000"), "ok 1");
    ASSERT_EQ(Ask(c, "nothreads"), "ok");
    ASSERT_EQ(Ask(c, "freems", 30000).compare(0, 2, "ok"), 0);
    EXPECT_EQ(Ask(c, "join kept 15000"), "ok 0");
    EXPECT_EQ(Ask(c, "mapped"), "ok 1") << "the module was unmapped under its own kept load";
    // Threads can be made again: a start that fails now fails for the keep.
    ASSERT_EQ(Ask(c, "threadsback"), "ok");
    ASSERT_EQ(Ask(c, "load").compare(0, 2, "ok"), 0);
    EXPECT_EQ(Ask(c, "start inert 50 5"), "ok 2 50 5") << "a load began with nothing to end the kept one";
    ASSERT_EQ(Ask(c, "free"), "ok");
    EXPECT_EQ(Ask(c, "mapped"), "ok 1");
    EXPECT_EQ(Ask(c, "faults"), "ok 0");
    Tell(c, "exit 7");
    EXPECT_EQ(WaitForExit(c, 15000), 7) << "the exit hung on a library kept for the process";
}

// Twenty rounds of a managed load whose FreeLibrary has to keep the module:
// each time the module is gone once the call has returned, and threads,
// handles, memory and the records' pool stay flat.
TEST_F(Lifetime, KeepsAndReloadsLeaveNothingBehind)
{
    constexpr int ROUNDS = 20;
    ClientProcess *c = Spawned();
    ASSERT_TRUE(c);
    std::string reply = Ask(c, "reloads " + std::to_string(ROUNDS) + " kept", 240000);
    printf("reloads kept: %s\n", reply.c_str());
    ASSERT_EQ(reply.compare(0, 2, "ok"), 0) << reply;
    EXPECT_EQ(Field(reply, "kept"), 0) << "a kept module was never given back";
    EXPECT_EQ(Field(reply, "failed"), 0);
    EXPECT_EQ(Field(reply, "leftthreads"), 0);
    EXPECT_EQ(Field(reply, "strayproc"), 0);
    EXPECT_EQ(Field(reply, "threads"), SecondField(reply, "threads"));
    ASSERT_GT(Field(reply, "handles"), 0) << "no way to count handles here";
    EXPECT_EQ(Field(reply, "handles"), SecondField(reply, "handles"));
    EXPECT_LE(SecondField(reply, "private") - Field(reply, "private"), PRIVATE_SLACK);
    EXPECT_LE(SecondField(reply, "heap") - Field(reply, "heap"), HEAP_SLACK);
    EXPECT_EQ(CountCode(RecordsOf(manager, c->pid), MSG_STOP), ROUNDS + 1);
    EXPECT_EQ(Ask(c, "live 3500", 30000), "ok 0");
}

} // namespace
