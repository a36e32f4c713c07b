// FreeLibrary on the paths where a thread could be left running code of the
// unloaded module, or where the unload could wait for ever: a cut that the
// update library takes late, a pass-through call longer than the unload's
// bound, starts under way, the callback that frees the library or waits for
// the unloading thread, and a load after an unload that kept the module.
#include <gtest/gtest.h>

#include <string>

#include "channel/protocol.h"
#include "faults/client_process.h"
#include "zelupdm.h"

namespace {

class Unload : public ClientsTest {
protected:
    // Nothing faults while the client lives on past the poll thread's pause,
    // and the mode ended with one MSG_STOP, its last message.
    void ExpectEndedCleanly(ClientProcess *c)
    {
        EXPECT_EQ(Ask(c, "live 3500", 30000), "ok 0") << "code of the unloaded module ran";
        std::vector<RecEntry> mine = RecordsOf(manager, c->pid);
        ASSERT_FALSE(mine.empty());
        EXPECT_EQ(CountCode(mine, MSG_STOP), 1);
        EXPECT_EQ(mine.back().code, MSG_STOP);
    }
};

// The update library drops a cut that comes before it has taken the call:
// the call is held at the first instruction of zelUpdate until the unload's
// zelCancelUpdate has been made. The unload cuts again, reaches the call once
// the library has it, and returns without waiting out its bound; the call
// comes back cancelled, before MSG_STOP, and counted in it.
// The same when the library takes the call only after the unload's bound
// for its users (5 s) has run out: the module stays mapped, and the cuts go
// on until the call has returned, which is before its download would end;
// the call has ended after MSG_STOP, so its MSG_OP_END is not sent.
TEST_F(Unload, ACutThatTheUpdateLibraryTakesLateIsMadeAgain)
{
    struct Case {
        const char *name;
        const char *hold;   // entryhold's MS: how long the call stays at its entry at least
        int64_t freeBelow;  // FreeLibrary's time, in ms
        int operationEnds;  // past the bound the call ends after MSG_STOP, and sends nothing
    } cases[] = {
        {"taken within the bound", "1", 2500, 1},
        {"taken past the bound", "7000", 7000, 0},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        ClientProcess *c = LoadedClient();
        ASSERT_TRUE(c);
        ASSERT_EQ(Ask(c, "start late 50 5"), "ok 0 50 5");
        ASSERT_EQ(Ask(c, "block 30"), "ok");
        ASSERT_EQ(Ask(c, std::string("entryhold 30 ") + test.hold), "ok");
        ASSERT_EQ(Ask(c, "spawn held call u 30 10"), "ok");
        ASSERT_EQ(Ask(c, "entryheld 10000"), "ok 1");
        std::string freed = Ask(c, "freems", 30000);
        ASSERT_EQ(freed.compare(0, 2, "ok"), 0) << freed;
        EXPECT_LT(Number(freed, 1), test.freeBelow) << "no cut reached the call";
        EXPECT_EQ(Ask(c, "join held 10000"), "ok -5") << "the call was not cut short";
        // The download's end: a call that no cut reached would return into
        // the unloaded module now.
        ASSERT_EQ(Ask(c, "release 30"), "ok");
        EXPECT_EQ(Ask(c, "cuts"), "ok 1");
        ExpectEndedCleanly(c);
        std::vector<RecEntry> mine = RecordsOf(manager, c->pid);
        EXPECT_EQ(CountCode(mine, MSG_OP_END), test.operationEnds);
        EXPECT_EQ(PayloadWord(mine.back()), 10u);
    }
}

// FreeLibrary while a stop is inside its final report (the update library
// holds its byte sample): the unload begins at once, every entry point called
// from then on answers without waiting for the stop, the stop is seen out and
// its MSG_STOP is the mode's only one, and the call still inside is cut when
// the stop is done.
TEST_F(Unload, BeginsAtOnceWhileAStopIsUnderWayAndSeesItOut)
{
    ClientProcess *c = LoadedClient();
    ASSERT_TRUE(c);
    ASSERT_EQ(Ask(c, "start stopping 50 5"), "ok 0 50 5");
    ASSERT_EQ(Ask(c, "block 40"), "ok");
    ASSERT_EQ(Ask(c, "spawn inside call u 40 10"), "ok");
    ASSERT_EQ(Ask(c, "entered 40 1 10000"), "ok 1");
    ASSERT_EQ(Ask(c, "bytesblock 40 1"), "ok");
    ASSERT_EQ(Ask(c, "spawn stop stop"), "ok");
    ASSERT_EQ(Ask(c, "bytesblocked 1 10000"), "ok 1");
    ASSERT_EQ(Ask(c, "spawn unload free"), "ok");
    // The stop holds modeLock (and lock) until its sample comes back; the
    // unload is under way all the same: a speed query, which takes neither,
    // answers without asking the line-rate library.
    EXPECT_TRUE(WaitUntil(
        [&] {
            std::string before = Ask(c, "drqueries");
            return Ask(c, "speed") == "ok 0" && Ask(c, "drqueries") == before;
        },
        10000))
        << "the unload did not begin";
    ASSERT_EQ(Ask(c, "bytesblock 40 0"), "ok");
    ASSERT_EQ(Ask(c, "bytesrelease 40"), "ok");
    EXPECT_EQ(Ask(c, "join stop 10000"), "ok 0");
    EXPECT_EQ(Ask(c, "join unload 30000", 35000), "ok") << "FreeLibrary did not come back";
    EXPECT_EQ(Ask(c, "join inside 10000"), "ok -5");
    ExpectEndedCleanly(c);
    EXPECT_EQ(PayloadWord(RecordsOf(manager, c->pid).back()), 10u);
}

// A pass-through call (no manager) cannot be cut short; one that stays in the
// update library past the unload's bound keeps the module mapped, and
// returns into it when it ends.
TEST_F(Unload, APassThroughCallPastTheBoundKeepsTheModule)
{
    StopManager(&manager);
    ClientProcess *c = LoadedClient();
    ASSERT_TRUE(c);
    ASSERT_EQ(Ask(c, "delay 20 8000"), "ok");
    ASSERT_EQ(Ask(c, "spawn slow call u 20 5"), "ok");
    ASSERT_EQ(Ask(c, "entered 20 1 10000"), "ok 1");
    std::string freed = Ask(c, "freems", 30000);
    ASSERT_EQ(freed.compare(0, 2, "ok"), 0) << freed;
    EXPECT_LT(Number(freed, 1), 7500) << "the unload waited for the whole call";
    EXPECT_EQ(Ask(c, "join slow 15000"), "ok 0");
    EXPECT_EQ(Ask(c, "live 3500", 30000), "ok 0");
}

// FreeLibrary while starts are under way with no manager to be found: one
// waits for the manager's window, holding modeLock, the others wait for
// modeLock. Each gives up at once when the unload begins, rather than waiting
// out its 4.25 s, and FreeLibrary comes back in a fraction of that.
TEST_F(Unload, StartsUnderWayGiveUpAtOnce)
{
    StopManager(&manager);
    ClientProcess *c = LoadedClient();
    ASSERT_TRUE(c);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(Ask(c, "spawn s" + std::to_string(i) + " start racing 50 5"), "ok");
    // The first start's window is up: it waits for the manager's.
    ASSERT_TRUE(WaitUntil([&] { return Ask(c, "ownwindows") == "ok 1"; }, 10000));
    std::string freed = Ask(c, "freems", 60000);
    ASSERT_EQ(freed.compare(0, 2, "ok"), 0) << freed;
    EXPECT_LT(Number(freed, 1), 2000) << "FreeLibrary waited for the starts";
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Ask(c, "join s" + std::to_string(i) + " 10000"), "ok 2 50 5");
    EXPECT_EQ(Ask(c, "live 3500", 30000), "ok 0");
}

// The line-change callback frees the library itself, on the poll thread:
// FreeLibrary comes back, MSG_STOP reaches the manager, the callback returns
// into code still mapped, and the process can exit.
TEST_F(Unload, FromTheCallbackItselfComesBackAndTheProcessCanExit)
{
    ClientProcess *c = LoadedClient();
    ASSERT_TRUE(c);
    ASSERT_EQ(Ask(c, "linespeed 57600"), "ok");
    ASSERT_EQ(Ask(c, "start callback 50 5 cbfree"), "ok 0 50 5");
    std::string done = Ask(c, "callbacksdone 1 20000", 25000);
    ASSERT_EQ(Number(done, 1), 1) << "FreeLibrary from the callback did not come back: " << done;
    EXPECT_LT(Number(done, 2), 5000) << done;
    ExpectEndedCleanly(c);
    Tell(c, "exit 7");
    EXPECT_EQ(WaitForExit(c, 10000), 7) << "the process did not end";
}

// FreeLibrary while the callback waits for something that FreeLibrary holds:
// the loader lock, or the unloading thread itself (a SendMessage to its
// window). The unload gives the callback a bounded time, then keeps the
// module mapped for it and returns; the callback then gets what it waited
// for and returns into the module, and the process can exit.
TEST_F(Unload, ACallbackWaitingForTheUnloadingThreadOrTheLoaderLockDoesNotHoldIt)
{
    struct Case {
        const char *name;
        const char *plan;
        const char *command; // the FreeLibrary: "ok MS", and for freeui the messages its window had
    } cases[] = {
        {"a callback that asks for the loader lock", "cbloader", "freems"},
        {"a callback that sends to the unloading thread's window", "cbsendui", "freeui"},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        ClientProcess *c = LoadedClient();
        ASSERT_TRUE(c);
        ASSERT_EQ(Ask(c, "linespeed 57600"), "ok");
        ASSERT_EQ(Ask(c, std::string("start callback 50 5 ") + test.plan), "ok 0 50 5");
        ASSERT_EQ(Ask(c, "incallback 10000"), "ok 1") << "the callback was never called";
        std::string freed = Ask(c, test.command, 30000);
        ASSERT_EQ(freed.compare(0, 2, "ok"), 0) << "FreeLibrary did not come back: " << freed;
        // The unload's own bounds (5 s for its users, 1 s for the mode's
        // threads under the loader lock) and its sends, with room for a loaded
        // machine (11 s seen once there); held by the callback it would not
        // come back at all.
        EXPECT_LT(Number(freed, 1), 20000) << freed;
        if (std::string(test.command) == "freeui") {
            EXPECT_EQ(Number(freed, 2), 1) << "the callback's message never came: " << freed;
        }
        EXPECT_EQ(Number(Ask(c, "callbacksdone 1 10000"), 1), 1) << "the callback did not run to its end";
        ExpectEndedCleanly(c);
        Tell(c, "exit 7");
        EXPECT_EQ(WaitForExit(c, 10000), 7) << "the process did not end";
    }
}

// An unload that gives up on a speed query inside the line-rate library's
// start keeps the module for it; Wine attaches the module again at the next
// LoadLibrary. That attach must not reset the state under the query, which
// still returns the speed: while the query is inside, the new load is the
// unloaded one (a start fails, a query answers the last speed); once it has
// left, the kept load's end stops the line-rate library it started, and the
// new load begins afresh and starts its own.
TEST_F(Unload, ALoadAfterAnUnloadThatKeptTheModuleIsSound)
{
    struct Case {
        const char *name;
        bool queryLeftFirst;
    } cases[] = {
        {"loaded again while the query is inside", false},
        {"loaded again once the query has left", true},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        ClientProcess *c = LoadedClient();
        ASSERT_TRUE(c);
        ASSERT_EQ(Ask(c, "linespeed 57600"), "ok");
        // The start takes 8 s: past the unload's 5 s bound, with 3 s to spare.
        ASSERT_EQ(Ask(c, "ratestart 8000 0"), "ok");
        ASSERT_EQ(Ask(c, "spawn query speed"), "ok");
        ASSERT_TRUE(WaitUntil([&] { return Ask(c, "drlog") == "ok 1"; }, 10000)) << Ask(c, "drlog");
        std::string freed = Ask(c, "freems", 30000);
        ASSERT_EQ(freed.compare(0, 2, "ok"), 0) << freed;
        if (test.queryLeftFirst) {
            EXPECT_EQ(Ask(c, "join query 15000"), "ok 57600");
        }
        ASSERT_EQ(Ask(c, "load").compare(0, 2, "ok"), 0);
        if (!test.queryLeftFirst) {
            EXPECT_EQ(Ask(c, "start inert 50 5"), "ok 2 50 5") << "the load began under the query it was kept for";
            EXPECT_EQ(Ask(c, "join query 15000"), "ok 57600") << "the attach reset the state under the query";
        }
        // Once the query has left: a first load.
        EXPECT_TRUE(WaitUntil([&] { return Ask(c, "start again 50 5") == "ok 0 50 5"; }, 10000));
        EXPECT_EQ(Ask(c, "speed", 15000), "ok 57600");
        // Started by the kept load's query and stopped at that load's end,
        // then started by the new load.
        EXPECT_EQ(Ask(c, "drcount"), "ok 2 1") << "started or stopped under a load that used it";
        EXPECT_EQ(Ask(c, "stop"), "ok 0");
        EXPECT_EQ(Ask(c, "live 3500", 30000), "ok 0");
        Tell(c, "exit 7");
        EXPECT_EQ(WaitForExit(c, 10000), 7) << "the process did not end";
    }
}

} // namespace
