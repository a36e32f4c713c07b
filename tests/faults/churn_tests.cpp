// Lifecycle churn, unloads in and out of managed mode, with calls or the
// cancel worker inside and from an application's DllMain, and process exits
// under way, each in client processes of their own.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <ostream>

#include "channel/protocol.h"
#include "faults/client_process.h"
#include "zelupdm.h"

namespace {

// Growth that still counts as flat over a whole run, measured against the
// state after a warm-up round: Wine's heap and address space grow a little
// on their own.
constexpr int64_t PRIVATE_SLACK = 256 * 1024;
constexpr int64_t HEAP_SLACK = 32 * 1024;

class Churn : public ClientsTest {
protected:
    // After a FreeLibrary with calls inside: no thread of the library left, no
    // fault while the client lives on, every call ended before MSG_STOP,
    // which carries the total.
    void ExpectUnloaded(ClientProcess *c, const std::string &threads, int operations, uint32_t total)
    {
        // The library's threads count out before FreeLibrary returns; their
        // exits wait for the loader lock, and end just after.
        EXPECT_TRUE(WaitUntil([&] { return Ask(c, "threads") == threads; }, 20000))
            << "a thread outlived the unload: " << Ask(c, "threads") << ", " << threads << " before";
        EXPECT_EQ(Ask(c, "live 3500", 30000), "ok 0");
        std::vector<RecEntry> mine = RecordsOf(manager, c->pid);
        ASSERT_FALSE(mine.empty());
        EXPECT_EQ(CountCode(mine, MSG_OP_END), operations);
        EXPECT_EQ(mine.back().code, MSG_STOP);
        EXPECT_EQ(PayloadWord(mine.back()), total);
    }
};

void ExpectFlat(const std::string &reply)
{
    SCOPED_TRACE(reply);
    EXPECT_EQ(Field(reply, "threads"), SecondField(reply, "threads")) << reply;
    ASSERT_GT(Field(reply, "handles"), 0) << "no way to count handles here";
    EXPECT_EQ(Field(reply, "handles"), SecondField(reply, "handles")) << reply;
    EXPECT_LE(SecondField(reply, "private") - Field(reply, "private"), PRIVATE_SLACK) << reply;
    EXPECT_LE(SecondField(reply, "heap") - Field(reply, "heap"), HEAP_SLACK) << reply;
}

// 1,000 start/stop cycles, spread over eight client processes that cycle at
// the same time (each start sleeps 250 ms by design; in one process they
// would take four minutes). Each process stays flat.
TEST_F(Churn, AThousandStartStopCyclesLeaveNothingBehind)
{
    constexpr int CLIENTS = 8;
    constexpr int CYCLES = 125;
    std::vector<ClientProcess *> crowd;
    for (int i = 0; i < CLIENTS; ++i) {
        ClientProcess *c = LoadedClient();
        ASSERT_TRUE(c);
        crowd.push_back(c);
    }
    for (ClientProcess *c : crowd)
        Tell(c, "cycles " + std::to_string(CYCLES));
    int64_t slowest = 0;
    for (ClientProcess *c : crowd) {
        std::string reply = Await(c, 200000);
        SCOPED_TRACE(reply);
        printf("cycles: %s\n", reply.c_str());
        ASSERT_EQ(reply.compare(0, 2, "ok"), 0);
        EXPECT_EQ(Field(reply, "failed"), 0);
        ExpectFlat(reply);
        slowest = std::max(slowest, Field(reply, "ms"));
        EXPECT_EQ(Ask(c, "faults"), "ok 0");
    }
    std::vector<RecEntry> all = Records(manager);
    EXPECT_EQ(CountCode(all, MSG_START), CLIENTS * (CYCLES + 1));
    EXPECT_EQ(CountCode(all, MSG_STOP), CLIENTS * (CYCLES + 1));
    RecordProperty("ms_per_cycle", static_cast<int>(slowest / CYCLES));
}

// Load and unload again and again: with managed mode never started, left up
// at the unload, or stopped before it. Every second load finds the previous
// address taken and lands elsewhere. Right after each FreeLibrary no thread
// of the library is left and its window class is gone; after each reload the
// client window runs this load's procedure and managed mode works.
TEST_F(Churn, ReloadsLeaveNothingBehindAndWorkAgain)
{
    constexpr int RELOADS = 16;
    const char *modes[] = {"plain", "up", "stopped"};
    ClientProcess *runs[3];
    for (int i = 0; i < 3; ++i) {
        runs[i] = Spawned();
        ASSERT_TRUE(runs[i]);
        Tell(runs[i], std::string("reloads ") + std::to_string(RELOADS) + " " + modes[i]);
    }
    std::string replies[3];
    for (int i = 0; i < 3; ++i) {
        std::string reply = replies[i] = Await(runs[i], 120000);
        SCOPED_TRACE(modes[i]);
        printf("reloads %s: %s\n", modes[i], reply.c_str());
        ASSERT_EQ(reply.compare(0, 2, "ok"), 0) << reply;
        EXPECT_GE(Field(reply, "moved"), RELOADS / 2) << "the library never came back at another address";
        EXPECT_EQ(Field(reply, "leftthreads"), 0);
        EXPECT_EQ(Field(reply, "leftclass"), 0);
        EXPECT_EQ(Field(reply, "strayproc"), 0);
        EXPECT_EQ(Field(reply, "unqueried"), 0) << "a query in managed mode was not taken or not answered";
        EXPECT_EQ(Field(reply, "failed"), 0);
        if (i == 0)
            ExpectFlat(reply);
    }
    for (int i = 0; i < 3; ++i)
        Tell(runs[i], "live 3500");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Await(runs[i], 10000), "ok 0") << modes[i] << ": a fault after the last FreeLibrary";
    // Managed mode worked after every reload: announced, answered, ended, each
    // mode in that order and from its own window, the final report counting
    // that load's one operation.
    for (int i = 1; i < 3; ++i) {
        std::vector<RecEntry> mine = RecordsOf(manager, runs[i]->pid);
        SCOPED_TRACE(modes[i]);
        EXPECT_EQ(CountCode(mine, MSG_START), RELOADS + 1);
        EXPECT_EQ(CountCode(mine, MSG_OP_END), RELOADS + 1);
        EXPECT_EQ(CountCode(mine, MSG_BYTES_REPORT), RELOADS + 1);
        EXPECT_EQ(CountCode(mine, MSG_STOP), RELOADS + 1);
        const uint32_t order[] = {MSG_CLIENT_NAME, MSG_START, MSG_OP_BEGIN, MSG_OP_END, MSG_BYTES_REPORT, MSG_STOP};
        ASSERT_EQ(mine.size(), (RELOADS + 1) * sizeof order / sizeof order[0]);
        for (size_t at = 0; at < mine.size(); ++at) {
            const RecEntry &r = mine[at];
            size_t step = at % (sizeof order / sizeof order[0]);
            EXPECT_EQ(r.code, order[step]) << "message " << at;
            EXPECT_EQ(r.sender, mine[at - step + 1].sender) << "message " << at << " of another mode's window";
            if (r.code == MSG_BYTES_REPORT || r.code == MSG_STOP) {
                EXPECT_EQ(PayloadWord(r), 10u) << "message " << at;
            }
        }
    }
    for (int i = 1; i < 3; ++i) {
        SCOPED_TRACE(modes[i]);
        ExpectFlat(replies[i]);
    }
}

// FreeLibrary while managed calls are blocked in the update library: the
// registered calls are cut short and return MANAGED_ERR_CANCELLED, their
// operations end before the final report, which counts their bytes, and
// nothing faults afterwards. A fourth call is still announcing itself to a
// manager that takes 1.5 s over MSG_OP_BEGIN: it never goes into the update
// library, where it would stay 6 s, but returns MANAGED_ERR_CANCELLED too,
// and adds none of the 40 bytes that its handle reports to the total.
TEST_F(Churn, FreeLibraryWhileRegisteredCallsAreInside)
{
    ClientProcess *c = LoadedClient();
    ASSERT_TRUE(c);
    std::string threads = Ask(c, "threads");
    ASSERT_EQ(Ask(c, "start busy 50 5"), "ok 0 50 5");
    const char *kinds[] = {"u", "a", "p"};
    for (int i = 0; i < 3; ++i) {
        std::string handle = std::to_string(10 + i);
        ASSERT_EQ(Ask(c, "block " + handle), "ok");
        ASSERT_EQ(Ask(c, "spawn c" + handle + " call " + kinds[i] + " " + handle + " " + std::to_string(10 * (i + 1))),
                  "ok");
        ASSERT_EQ(Ask(c, "entered " + handle + " 1 10000"), "ok 1");
    }
    ManagerCommand(manager, REC_CMD_HANG_ON, MSG_OP_BEGIN, 1500);
    ASSERT_EQ(Ask(c, "delay 13 6000"), "ok");
    uint32_t from = RecordCount(manager);
    ASSERT_EQ(Ask(c, "spawn c13 call u 13 40"), "ok");
    ASSERT_GE(WaitForCodeFrom(manager, MSG_OP_BEGIN, c->pid, from, 10000), 0);
    ASSERT_EQ(Ask(c, "free", 30000), "ok");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Ask(c, "join c" + std::to_string(10 + i) + " 10000"), "ok -5") << kinds[i];
    EXPECT_EQ(Ask(c, "join c13 10000"), "ok -5") << "the call still announcing itself";
    EXPECT_EQ(Ask(c, "entered 13 1 0"), "ok 0") << "a call went into the update library after the unload began";
    ExpectUnloaded(c, threads, 4, 60);
    EXPECT_EQ(CountCode(RecordsOf(manager, c->pid), MSG_OP_BEGIN), 4);
}

// A start from an application DLL's attach runs under the loader lock, where
// its window thread cannot begin: it fails. Its window thread, running once
// the lock is free, must not bring that start's window back: the next start
// announces itself, its window answers, and it is the only client window.
TEST_F(Churn, AStartUnderTheLoaderLockLeavesNoWindowBehind)
{
    ClientProcess *c = LoadedClient();
    ASSERT_TRUE(c);
    std::string threads = Ask(c, "threads");
    std::string loaded = Ask(c, "loadapp attachstart", 30000);
    ASSERT_EQ(Number(loaded, 2), MANAGED_START_FAILED) << loaded;
    // The late window thread has run and ended before the next start; the
    // poll thread that the failed start created lives on.
    std::string withPoll = "ok " + std::to_string(Number(threads, 1) + 1);
    EXPECT_TRUE(WaitUntil([&] { return Ask(c, "threads") == withPoll; }, 10000)) << "the late window thread lives on";
    EXPECT_EQ(Ask(c, "start after 50 5"), "ok 0 50 5");
    std::vector<RecEntry> mine = RecordsOf(manager, c->pid);
    ASSERT_EQ(mine.size(), 2u) << "the second start did not announce itself";
    EXPECT_EQ(mine[0].code, MSG_CLIENT_NAME);
    EXPECT_EQ(memcmp(mine[0].data, "after", 6), 0);
    EXPECT_EQ(mine[1].code, MSG_START);
    uint32_t from = RecordCount(manager);
    EXPECT_EQ(Ask(c, "query"), "ok 0");
    EXPECT_GE(WaitForCodeFrom(manager, MSG_BYTES_REPORT, c->pid, from, 10000), 0);
    EXPECT_EQ(Ask(c, "ownwindows"), "ok 1");
    EXPECT_EQ(Ask(c, "stop"), "ok 0");
    EXPECT_EQ(Ask(c, "ownwindows"), "ok 0");
    EXPECT_EQ(Ask(c, "faults"), "ok 0");
}

// FreeLibrary with a notification callback installed while the cancel
// worker is inside zelCancelUpdate, its call cut short and waiting for the
// mark: once zelCancelUpdate comes back, the call returns cancelled before
// the final report, the unload comes back, and nothing of the library runs
// afterwards.
TEST_F(Churn, FreeLibraryWhileTheCancelWorkerIsInsideZelCancelUpdate)
{
    ClientProcess *c = LoadedClient();
    ASSERT_TRUE(c);
    std::string threads = Ask(c, "threads");
    ASSERT_EQ(Ask(c, "linespeed 57600"), "ok");
    ASSERT_EQ(Ask(c, "start cancelling 50 5 cb"), "ok 0 50 5");
    ASSERT_EQ(Ask(c, "notified 1 10000"), "ok 1") << "the callback was never called";
    HWND own = AnnouncedWindow(c);
    ASSERT_TRUE(own);
    ASSERT_EQ(Ask(c, "block 5"), "ok");
    ASSERT_EQ(Ask(c, "spawn cut call u 5 30"), "ok");
    ASSERT_EQ(Ask(c, "entered 5 1 10000"), "ok 1");
    ASSERT_EQ(Ask(c, "cancelblock 1"), "ok");
    ManagerCommand(manager, REC_CMD_CANCEL, reinterpret_cast<WPARAM>(own));
    ASSERT_EQ(Ask(c, "cancelentered 10000"), "ok 1");
    ASSERT_EQ(Ask(c, "spawn unload free"), "ok");
    ASSERT_EQ(Ask(c, "waitratestop 10000"), "ok 1") << "the unload did not begin";
    // From here on zelCancelUpdate comes back, the unload's own cuts included.
    ASSERT_EQ(Ask(c, "cancelblock 0"), "ok");
    ASSERT_EQ(Ask(c, "releasecancel"), "ok");
    EXPECT_EQ(Ask(c, "join unload 30000", 35000), "ok") << "FreeLibrary did not come back";
    EXPECT_EQ(Ask(c, "join cut 10000"), "ok -5");
    ExpectUnloaded(c, threads, 1, 30);
}

// The unload in managed mode, in order: the line-rate library is stopped,
// then MSG_STOP goes out while the client window still exists, then the
// window is closed. The manager holds MSG_STOP to look at the moment.
TEST_F(Churn, UnloadStopsTheLineRateLibraryThenReportsThenClosesTheWindow)
{
    ClientProcess *c = LoadedClient();
    ASSERT_TRUE(c);
    ASSERT_EQ(Ask(c, "start order 50 5"), "ok 0 50 5");
    HWND own = AnnouncedWindow(c);
    ASSERT_TRUE(own);
    ASSERT_EQ(Ask(c, "call u 1 25"), "ok 0");
    ASSERT_EQ(Ask(c, "drcount"), "ok 1 0");
    uint32_t from = RecordCount(manager);
    ASSERT_EQ(ManagerCommand(manager, REC_CMD_HOLD, MSG_STOP), 1);
    ASSERT_EQ(Ask(c, "spawn unload free"), "ok");
    int stop = WaitForCodeFrom(manager, MSG_STOP, c->pid, from, 10000);
    EXPECT_GE(stop, 0) << "no MSG_STOP from the client's window";
    EXPECT_EQ(Ask(c, "drcount"), "ok 1 1") << "MSG_STOP before the line-rate library was stopped";
    EXPECT_TRUE(IsWindow(own)) << "the window was closed before MSG_STOP";
    ManagerLetGo(manager);
    EXPECT_EQ(Ask(c, "join unload 30000", 35000), "ok");
    EXPECT_TRUE(WaitUntil([&] { return !IsWindow(own); }, 10000)) << "the window outlived the unload";
    std::vector<RecEntry> mine = RecordsOf(manager, c->pid, from);
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(PayloadWord(mine[0]), 25u);
    EXPECT_EQ(Ask(c, "live 3500", 30000), "ok 0");
}

// Unloads outside managed mode: without a start or a speed query nothing is
// sent and the line-rate library is left alone; after a speed query it is
// stopped once, and still nothing is sent.
TEST_F(Churn, UnloadWithoutManagedModeSendsNothing)
{
    struct Case {
        const char *name;
        const char *before; // command before the unload, or none
        const char *rateCalls; // kovStartBandwidthManager and kovStopBandwidthManager calls
    };
    const Case cases[] = {{"idle", nullptr, "ok 0 0"}, {"after a speed query", "speed", "ok 1 1"}};
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        ClientProcess *c = LoadedClient();
        ASSERT_TRUE(c);
        if (test.before) {
            ASSERT_EQ(Ask(c, test.before).compare(0, 2, "ok"), 0);
        }
        ASSERT_EQ(Ask(c, "free", 30000), "ok");
        EXPECT_EQ(Ask(c, "drcount"), test.rateCalls);
        EXPECT_EQ(Ask(c, "live 3500", 30000), "ok 0");
        EXPECT_TRUE(RecordsOf(manager, c->pid).empty());
    }
}

// FreeLibrary while a speed query is under way on another thread: in the
// pause after its own start of the line-rate library, or inside a slow query
// that writes into the library's own variable. The query comes back with the
// speed, the line-rate library is stopped only after it, and nothing of the
// library runs once FreeLibrary is back.
TEST_F(Churn, FreeLibraryDuringASpeedQuery)
{
    struct Case {
        const char *name;
        const char *before;  // a command before the query, or none
        const char *under;   // the line-rate log once the query is under way
        const char *rateLog; // after the unload
    };
    const Case cases[] = {
        {"in its first pause", nullptr, "ok 1", "ok 1 2 3"},
        {"inside a slow query", "querydelay 1500", "ok 1 2 2", "ok 1 2 2 3"},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        ClientProcess *c = LoadedClient();
        ASSERT_TRUE(c);
        ASSERT_EQ(Ask(c, "linespeed 57600"), "ok");
        if (test.before) {
            ASSERT_EQ(Ask(c, "speed"), "ok 57600");
            ASSERT_EQ(Ask(c, test.before), "ok");
        }
        ASSERT_EQ(Ask(c, "spawn query speed"), "ok");
        ASSERT_TRUE(WaitUntil([&] { return Ask(c, "drlog") == test.under; }, 10000)) << Ask(c, "drlog");
        ASSERT_EQ(Ask(c, "free", 30000), "ok");
        // A client that faulted answers nothing more.
        ASSERT_EQ(Ask(c, "join query 10000"), "ok 57600");
        EXPECT_EQ(Ask(c, "drlog"), test.rateLog) << "the line-rate library was stopped under the query";
        EXPECT_EQ(Ask(c, "live 3500", 30000), "ok 0") << "the query returned into the unloaded module";
    }
}

// FreeLibrary while a speed query is in a line-rate start that comes back
// only just before the unload's bound for it runs out: the query then sleeps
// out its first-query delay past that bound, and the module is pinned for it.
// The line-rate library must not be stopped under the query that goes on.
TEST_F(Churn, FreeLibraryDuringASpeedQueryPastTheBoundStopsNothingUnderIt)
{
    ClientProcess *c = LoadedClient();
    ASSERT_TRUE(c);
    ASSERT_EQ(Ask(c, "linespeed 57600"), "ok");
    ASSERT_EQ(Ask(c, "ratestart 4900 0"), "ok");
    ASSERT_EQ(Ask(c, "spawn query speed"), "ok");
    ASSERT_TRUE(WaitUntil([&] { return Ask(c, "drlog") == "ok 1"; }, 10000)) << Ask(c, "drlog");
    ASSERT_EQ(Ask(c, "free", 30000), "ok");
    ASSERT_NE(Ask(c, "join query 10000"), "pending");
    std::string log = Ask(c, "drlog");
    size_t stop = log.find(" 3");
    EXPECT_TRUE(stop == std::string::npos || log.find(" 2", stop) == std::string::npos)
        << log << ": the line-rate library was asked after its stop";
    EXPECT_EQ(Ask(c, "live 3500", 30000), "ok 0");
}

// An application DLL stops managed mode from its own detach when it is
// freed, under the loader lock: the stop comes back, reports once, and
// closes the window; the library's own unload later reports nothing more.
TEST_F(Churn, AStopUnderTheLoaderLockComesBack)
{
    ClientProcess *c = LoadedClient();
    ASSERT_TRUE(c);
    ASSERT_EQ(Number(Ask(c, "loadapp freestop"), 2), -1);
    ASSERT_EQ(Ask(c, "start dllmain 50 5"), "ok 0 50 5");
    ASSERT_EQ(Ask(c, "call u 1 25"), "ok 0");
    EXPECT_EQ(Ask(c, "freeapp", 30000), "ok") << "the stop under the loader lock hung";
    EXPECT_EQ(Ask(c, "ownwindows"), "ok 0") << "the client window outlived the stop";
    ASSERT_EQ(Ask(c, "free", 30000), "ok");
    EXPECT_EQ(Ask(c, "live 3500", 30000), "ok 0");
    std::vector<RecEntry> mine = RecordsOf(manager, c->pid);
    ASSERT_FALSE(mine.empty());
    EXPECT_EQ(CountCode(mine, MSG_STOP), 1) << "the unload after the stop reported again";
    EXPECT_EQ(mine.back().code, MSG_STOP);
    EXPECT_EQ(PayloadWord(mine.back()), 25u);
}

// Threads of the client back to what they were, without any loader activity
// meanwhile: the library's threads end once FreeLibrary has let go of the
// loader lock, none is killed and none waits for the next loader operation.
void ExpectThreadsBack(ClientProcess *c, const std::string &threads)
{
    EXPECT_TRUE(WaitUntil([&] { return Ask(c, "threads") == threads; }, 20000))
        << Ask(c, "threads") << " threads, " << threads << " before";
}

// The plug-in's case: an application DLL that is the library's only user
// stops managed mode in its own detach, so that one FreeLibrary runs the stop
// under the loader lock and then the library's unload. It takes about the
// stop's own time, and leaves no thread of the library behind.
TEST_F(Churn, APlugInThatStopsInItsDetachIsFreedInTheStopsTime)
{
    ClientProcess *c = LoadedClient();
    ASSERT_TRUE(c);
    std::string threads = Ask(c, "threads");
    ASSERT_EQ(Number(Ask(c, "loadapp freestop"), 2), -1);
    ASSERT_EQ(Ask(c, "start plugin 50 5"), "ok 0 50 5");
    ASSERT_EQ(Ask(c, "call u 1 25"), "ok 0");
    // From here only the plug-in holds the library.
    ASSERT_EQ(Ask(c, "free"), "ok");
    double began = NowMs();
    EXPECT_EQ(Ask(c, "freeapp", 30000), "ok");
    double spent = NowMs() - began;
    EXPECT_LT(spent, 1500.0) << "the plug-in's FreeLibrary";
    RecordProperty("plugin_free_ms", static_cast<int>(spent));
    ExpectThreadsBack(c, threads);
    EXPECT_EQ(Ask(c, "live 3500", 30000), "ok 0");
    std::vector<RecEntry> mine = RecordsOf(manager, c->pid);
    ASSERT_FALSE(mine.empty());
    EXPECT_EQ(CountCode(mine, MSG_STOP), 1);
    EXPECT_EQ(mine.back().code, MSG_STOP);
    EXPECT_EQ(PayloadWord(mine.back()), 25u);
}

// FreeLibrary while the poll thread runs the application's callback: one
// that stops managed mode once the unload has begun, one that takes 4 s, and
// one whose stop is inside a MSG_STOP that the manager holds when the unload
// begins. Each runs to its end, FreeLibrary waits for it, and nobody leaves
// the send mutex abandoned.
TEST_F(Churn, FreeLibraryWaitsForTheCallbackThatRuns)
{
    struct Case {
        const char *name;
        const char *plan;
        bool holdStop;
        const char *callbacks; // "ok DONE STOPRESULT"
    } cases[] = {
        {"a callback that stops once the unload has begun", "cbstop", false, "ok 1 0"},
        {"a callback that takes 4 s", "cbslow", false, "ok 1 -1"},
        {"a callback whose stop is inside a held MSG_STOP", "cbstopnow", true, "ok 1 0"},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        ClientProcess *c = LoadedClient();
        ASSERT_TRUE(c);
        std::string threads = Ask(c, "threads");
        uint32_t from = RecordCount(manager);
        if (test.holdStop) {
            ASSERT_EQ(ManagerCommand(manager, REC_CMD_HOLD, MSG_STOP), 1);
        }
        ASSERT_EQ(Ask(c, "linespeed 57600"), "ok");
        ASSERT_EQ(Ask(c, std::string("start callback 50 5 ") + test.plan), "ok 0 50 5");
        ASSERT_EQ(Ask(c, "incallback 10000"), "ok 1") << "the callback was never called";
        if (test.holdStop) {
            ASSERT_GE(WaitForCodeFrom(manager, MSG_STOP, c->pid, from, 10000), 0);
        }
        ASSERT_EQ(Ask(c, "spawn unload free"), "ok");
        if (test.holdStop) {
            // Longer than any bound after which a thread used to be given up.
            EXPECT_EQ(Ask(c, "join unload 6000", 10000), "pending") << "FreeLibrary did not wait for the stop";
            ManagerLetGo(manager);
        }
        EXPECT_EQ(Ask(c, "join unload 30000", 35000), "ok") << "FreeLibrary did not come back";
        EXPECT_EQ(Ask(c, "callbacks"), test.callbacks) << "the callback did not run to its end";
        EXPECT_NE(SendMutexState(), "abandoned");
        ExpectThreadsBack(c, threads);
        EXPECT_EQ(Ask(c, "live 3500", 30000), "ok 0");
        std::vector<RecEntry> mine = RecordsOf(manager, c->pid);
        ASSERT_FALSE(mine.empty());
        EXPECT_EQ(CountCode(mine, MSG_STOP), 1);
        EXPECT_EQ(mine.back().code, MSG_STOP);
    }
}

// FreeLibrary while the poll thread tells a restarted manager of the client
// and that manager holds the MSG_CLIENT_NAME: the unload waits for the
// re-announcement, however long, kills nothing, and ends the mode with
// MSG_STOP to the new manager, after the announcement.
TEST_F(Churn, FreeLibraryWaitsForAReannouncementUnderWay)
{
    ClientProcess *c = LoadedClient();
    ASSERT_TRUE(c);
    std::string threads = Ask(c, "threads");
    ASSERT_EQ(Ask(c, "start again 50 5"), "ok 0 50 5");
    StopManager(&manager);
    // Found by its title only once the hold is set.
    ASSERT_TRUE(StartRecorder(&manager, nullptr, "zelupdm restarted manager"));
    ASSERT_EQ(ManagerCommand(manager, REC_CMD_HOLD, MSG_CLIENT_NAME), 1);
    ASSERT_TRUE(SetWindowTextA(manager.window, MANAGER_WINDOW_TITLE));
    ASSERT_GE(WaitForCodeFrom(manager, MSG_CLIENT_NAME, c->pid, 0, 8000), 0) << "the new manager was not told";
    ASSERT_EQ(Ask(c, "spawn unload free"), "ok");
    EXPECT_EQ(Ask(c, "join unload 2000", 10000), "pending") << "FreeLibrary did not wait for the re-announcement";
    ManagerLetGo(manager);
    EXPECT_EQ(Ask(c, "join unload 30000", 35000), "ok") << "FreeLibrary did not come back";
    EXPECT_NE(SendMutexState(), "abandoned");
    ExpectThreadsBack(c, threads);
    EXPECT_EQ(Ask(c, "live 3500", 30000), "ok 0");
    std::vector<uint32_t> codes;
    for (const RecEntry &r : RecordsOf(manager, c->pid))
        codes.push_back(r.code);
    EXPECT_EQ(codes, (std::vector<uint32_t>{MSG_CLIENT_NAME, MSG_START, MSG_STOP}));
}

// The cancel worker picks a call whose MSG_OP_BEGIN the manager still holds
// and is slow inside zelCancelUpdate, which so misses the call; the call then
// goes in and blocks. The unload's own cut still reaches it after it went in,
// the call comes back cancelled once the worker is done, and nothing faults.
TEST_F(Churn, FreeLibraryCutsACallThatTheCancelWorkerPickedBeforeItWentIn)
{
    ClientProcess *c = LoadedClient();
    ASSERT_TRUE(c);
    std::string threads = Ask(c, "threads");
    ASSERT_EQ(Ask(c, "start picked 50 5"), "ok 0 50 5");
    HWND own = AnnouncedWindow(c);
    ASSERT_TRUE(own);
    uint32_t from = RecordCount(manager);
    ASSERT_EQ(Ask(c, "block 7"), "ok");
    ASSERT_EQ(Ask(c, "cancelblock 1"), "ok");
    ASSERT_EQ(ManagerCommand(manager, REC_CMD_HOLD, MSG_OP_BEGIN), 1);
    ASSERT_EQ(Ask(c, "spawn picked call u 7 30"), "ok");
    ASSERT_GE(WaitForCodeFrom(manager, MSG_OP_BEGIN, c->pid, from, 10000), 0);
    // The manager is busy holding: the order comes from here.
    COPYDATASTRUCT order = {MSG_CANCEL_NEWEST, 0, nullptr};
    DWORD_PTR ignored;
    ASSERT_NE(SendMessageTimeoutA(own, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&order), SMTO_NORMAL, 10000, &ignored), 0);
    // The order marks the call; no cut is made before it is inside.
    EXPECT_EQ(Ask(c, "cancelentered 300"), "ok 0") << "the worker cut a call that was not yet inside";
    ManagerLetGo(manager);
    ASSERT_EQ(Ask(c, "entered 7 1 10000"), "ok 1");
    // Inside, the worker's repeated cut reaches it, and stays in zelCancelUpdate.
    ASSERT_EQ(Ask(c, "cancelentered 10000"), "ok 1") << "the marked call was never cut once inside";
    EXPECT_EQ(Ask(c, "waitcuts 1 10000", 15000), "ok 1") << "nothing cut the call that had gone in";
    ASSERT_EQ(Ask(c, "spawn unload free"), "ok");
    // Later cuts come back at once; the worker's is let go now.
    ASSERT_EQ(Ask(c, "cancelblock 0"), "ok");
    ASSERT_EQ(Ask(c, "releasecancel"), "ok");
    EXPECT_EQ(Ask(c, "join unload 30000", 35000), "ok") << "FreeLibrary did not come back";
    EXPECT_EQ(Ask(c, "join picked 10000"), "ok -5");
    ExpectThreadsBack(c, threads);
    ExpectUnloaded(c, threads, 1, 30);
}

// FreeLibrary while a start on another thread is in its first pause: the
// unload waits for the start, whose workers are created while FreeLibrary
// holds the loader lock and so cannot begin before it returns. None of them
// may begin afterwards in the unloaded module, and none is left behind.
TEST_F(Churn, FreeLibraryDuringAStartLeavesNoThreadToBeginInUnloadedCode)
{
    ClientProcess *c = LoadedClient();
    ASSERT_TRUE(c);
    std::string threads = Ask(c, "threads");
    ASSERT_EQ(Ask(c, "spawn starting start racing 50 5"), "ok");
    // The window comes within milliseconds; the start then sleeps 250 ms.
    ASSERT_TRUE(WaitUntil([&] { return Ask(c, "ownwindows") == "ok 1"; }, 10000));
    ASSERT_EQ(Ask(c, "spawn unload free"), "ok");
    EXPECT_EQ(Ask(c, "join unload 30000", 35000), "ok") << "FreeLibrary did not come back";
    EXPECT_NE(Ask(c, "join starting 10000"), "pending") << "the start did not come back";
    ExpectThreadsBack(c, threads);
    EXPECT_EQ(Ask(c, "live 3500", 30000), "ok 0") << "a thread began in the unloaded module";
}

// The same with FreeLibrary at once, while the start's window thread may
// still be creating its window: whatever that thread waits for, FreeLibrary
// comes back and nothing begins in the unloaded module.
TEST_F(Churn, FreeLibraryRightAfterAStartBeganComesBack)
{
    ClientProcess *c = LoadedClient();
    ASSERT_TRUE(c);
    std::string threads = Ask(c, "threads");
    ASSERT_EQ(Ask(c, "spawn starting start racing 50 5"), "ok");
    ASSERT_EQ(Ask(c, "spawn unload free"), "ok");
    EXPECT_EQ(Ask(c, "join unload 30000", 35000), "ok") << "FreeLibrary did not come back";
    EXPECT_NE(Ask(c, "join starting 10000"), "pending") << "the start did not come back";
    ExpectThreadsBack(c, threads);
    EXPECT_EQ(Ask(c, "live 3500", 30000), "ok 0") << "a thread began in the unloaded module";
}

// FreeLibrary while a start on another thread is inside the line-rate
// library's start, which loads a DLL of its own as it comes up and so waits
// for the loader lock that FreeLibrary holds: FreeLibrary must still come
// back, and so must the start, with nothing left to run in unloaded code.
TEST_F(Churn, FreeLibraryWhileAStartIsInTheLineRateLibrarysStart)
{
    ClientProcess *c = LoadedClient();
    ASSERT_TRUE(c);
    ASSERT_EQ(Ask(c, "ratestart 1000 1"), "ok");
    ASSERT_EQ(Ask(c, "spawn starting start loading 50 5"), "ok");
    ASSERT_TRUE(WaitUntil([&] { return Ask(c, "drlog") == "ok 1"; }, 10000)) << "the start did not begin";
    ASSERT_EQ(Ask(c, "spawn unload free"), "ok");
    EXPECT_EQ(Ask(c, "join unload 30000", 35000), "ok") << "FreeLibrary did not come back";
    EXPECT_NE(Ask(c, "join starting 10000"), "pending") << "the start did not come back";
    EXPECT_EQ(Ask(c, "live 3500", 30000), "ok 0");
}

// A call inside the update library while another call holds lock across a
// MSG_OP_END that the manager holds longer than the unload gives its calls:
// the unload's cut must still reach the call inside once lock is free.
TEST_F(Churn, FreeLibraryCutsACallInsideWhileAnotherHoldsLockInItsEnd)
{
    ClientProcess *c = LoadedClient();
    ASSERT_TRUE(c);
    std::string threads = Ask(c, "threads");
    ASSERT_EQ(Ask(c, "start lockheld 50 5"), "ok 0 50 5");
    ASSERT_EQ(Ask(c, "block 10"), "ok");
    ASSERT_EQ(Ask(c, "spawn inside call u 10 30"), "ok");
    ASSERT_EQ(Ask(c, "entered 10 1 10000"), "ok 1");
    uint32_t from = RecordCount(manager);
    ASSERT_EQ(ManagerCommand(manager, REC_CMD_HOLD, MSG_OP_END), 1);
    ASSERT_EQ(Ask(c, "spawn ending call u 11 20"), "ok");
    ASSERT_GE(WaitForCodeFrom(manager, MSG_OP_END, c->pid, from, 10000), 0);
    ASSERT_EQ(Ask(c, "spawn unload free"), "ok");
    // Longer than the unload's bound for its calls.
    EXPECT_EQ(Ask(c, "join unload 4500", 10000), "pending");
    ManagerLetGo(manager);
    EXPECT_EQ(Ask(c, "join unload 30000", 35000), "ok") << "FreeLibrary did not come back";
    EXPECT_EQ(Ask(c, "join ending 10000"), "ok 0");
    EXPECT_EQ(Ask(c, "join inside 10000"), "ok -5") << "the call inside was never cut";
    ExpectUnloaded(c, threads, 2, 50);
}

// A call whose MSG_OP_BEGIN the manager holds longer than the unload gives
// its calls is in the library's own code, not in the update library: the
// unload must not sample its final total and go on to unmap the module
// while that call has yet to leave. Once the unload has sampled (the fault),
// the call's own final sample is held, so that it returns into the module
// after FreeLibrary has.
TEST_F(Churn, FreeLibraryWaitsForACallStillAnnouncingItself)
{
    ClientProcess *c = LoadedClient();
    ASSERT_TRUE(c);
    ASSERT_EQ(Ask(c, "start announcing 50 5"), "ok 0 50 5");
    uint32_t from = RecordCount(manager);
    ASSERT_EQ(ManagerCommand(manager, REC_CMD_HOLD, MSG_OP_BEGIN), 1);
    ASSERT_EQ(Ask(c, "spawn announcing call u 13 40"), "ok");
    ASSERT_GE(WaitForCodeFrom(manager, MSG_OP_BEGIN, c->pid, from, 10000), 0);
    std::string samples = Ask(c, "bytescalls");
    ASSERT_EQ(Ask(c, "spawn unload free"), "ok");
    bool gaveUp = WaitUntil([&] { return Ask(c, "bytescalls") != samples; }, 6000);
    if (gaveUp) {
        ASSERT_EQ(Ask(c, "bytesblock 13 1"), "ok");
    }
    ManagerLetGo(manager);
    EXPECT_EQ(Ask(c, "join unload 30000", 35000), "ok") << "FreeLibrary did not come back";
    if (gaveUp) {
        ASSERT_EQ(Ask(c, "bytesrelease 13"), "ok");
    }
    EXPECT_FALSE(gaveUp) << "the unload went on while a call was still in the library's code";
    EXPECT_EQ(Ask(c, "join announcing 10000"), "ok -5");
    EXPECT_EQ(Ask(c, "live 3500", 30000), "ok 0");
}

// A pass-through call (no manager window) cannot be cut short; one that ends
// by itself within the unload's grace time is waited for and returns safely.
TEST_F(Churn, FreeLibraryWaitsForAPassThroughCallThatEndsInTime)
{
    StopManager(&manager);
    ClientProcess *c = LoadedClient();
    ASSERT_TRUE(c);
    ASSERT_EQ(Ask(c, "delay 20 1500"), "ok");
    ASSERT_EQ(Ask(c, "spawn slow call u 20 5"), "ok");
    ASSERT_EQ(Ask(c, "entered 20 1 10000"), "ok 1");
    ASSERT_EQ(Ask(c, "free", 30000), "ok");
    EXPECT_EQ(Ask(c, "join slow 0"), "ok 0") << "FreeLibrary came back before the call had left the library";
    EXPECT_EQ(Ask(c, "live 3500", 30000), "ok 0");
}

enum ExitCase {
    EXIT_QUIET,
    EXIT_CALL_IN_UPDATE_LIBRARY,
    EXIT_CALL_HOLDING_LOCK,
    EXIT_SEND_TO_HUNG_MANAGER,
    // An application DLL stops managed mode from its own detach at exit.
    EXIT_STOP_FROM_DLL,
    EXIT_STOP_FROM_DLL_WITH_SENDS, // while four threads are inside tuning calls
};

struct ExitExpectation {
    ExitCase which;
    const char *name;
    bool stopSent;  // the platform lets the library send MSG_STOP
    uint32_t total; // what MSG_STOP carries
};

void PrintTo(const ExitExpectation &expect, std::ostream *out) { *out << expect.name; }

// The records as a failure shows them: each code with its tick, and whether
// another window than the client's sent it.
std::string Describe(const std::vector<RecEntry> &records, HWND own)
{
    std::string text;
    for (const RecEntry &r : records)
        text += " " + std::to_string(r.code) + (r.sender == reinterpret_cast<uintptr_t>(own) ? "" : "(other)") + "@" +
                std::to_string(r.timeMs);
    return text.empty() ? " none" : text;
}

class ProcessExit : public Churn, public ::testing::WithParamInterface<ExitExpectation> {};

// ExitProcess in managed mode: every other thread is gone before the library
// hears of it. The process ends without waiting for anything; MSG_STOP goes
// out unless a killed thread held the library's lock, was counted in as a
// sender, or the manager hangs; and a send mutex that a killed thread held
// never blocks anyone later.
TEST_P(ProcessExit, EndsWithoutAHang)
{
    const ExitExpectation &expect = GetParam();
    ClientProcess *c = LoadedClient();
    ASSERT_TRUE(c);
    ASSERT_EQ(Ask(c, "start exiting 50 5"), "ok 0 50 5");
    HWND own = AnnouncedWindow(c);
    // Without it no MSG_STOP could be told from another's.
    ASSERT_TRUE(own) << "no MSG_START from the client";
    ASSERT_EQ(Ask(c, "call u 1 25"), "ok 0");
    uint32_t from = RecordCount(manager);
    switch (expect.which) {
    case EXIT_QUIET:
        break;
    case EXIT_CALL_IN_UPDATE_LIBRARY:
        ASSERT_EQ(Ask(c, "block 2"), "ok");
        ASSERT_EQ(Ask(c, "spawn inside call u 2 40"), "ok");
        ASSERT_EQ(Ask(c, "entered 2 1 10000"), "ok 1");
        break;
    case EXIT_CALL_HOLDING_LOCK:
        // The call's MSG_OP_END is sent with lock held; the manager hangs in it.
        ASSERT_EQ(Ask(c, "block 3"), "ok");
        ASSERT_EQ(Ask(c, "spawn holder call u 3 50"), "ok");
        ASSERT_EQ(Ask(c, "entered 3 1 10000"), "ok 1");
        ManagerCommand(manager, REC_CMD_HANG, 30000);
        ASSERT_EQ(Ask(c, "release 3"), "ok");
        ASSERT_GE(WaitForCodeFrom(manager, MSG_OP_END, c->pid, from, 10000), 0);
        break;
    case EXIT_SEND_TO_HUNG_MANAGER:
        // A tuning call holds the send mutex in a send the manager hangs in.
        ManagerCommand(manager, REC_CMD_HANG, 30000);
        ASSERT_EQ(Ask(c, "spawn tuning thr 5"), "ok");
        ASSERT_GE(WaitForCodeFrom(manager, MSG_SET_THRESHOLD, c->pid, from, 10000), 0);
        break;
    case EXIT_STOP_FROM_DLL:
        ASSERT_EQ(Number(Ask(c, "loadapp exitstop"), 2), -1);
        break;
    case EXIT_STOP_FROM_DLL_WITH_SENDS:
        ASSERT_EQ(Number(Ask(c, "loadapp exitstop"), 2), -1);
        ManagerCommand(manager, REC_CMD_HANG_ON, MSG_SET_THRESHOLD, 300);
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ(Ask(c, "spawn t" + std::to_string(i) + " thrs 100000"), "ok");
        ASSERT_GE(WaitForCodeFrom(manager, MSG_SET_THRESHOLD, c->pid, from, 10000), 0);
        break;
    }
    double began = NowMs();
    Tell(c, "exit 7");
    EXPECT_EQ(WaitForExit(c, 10000), 7) << "the process did not end";
    int exitMs = static_cast<int>(NowMs() - began);
    RecordProperty("exit_ms", exitMs);

    std::vector<RecEntry> after = Records(manager, from);
    int stops = 0;
    for (const RecEntry &r : after) {
        if (r.code == MSG_STOP && r.sender == reinterpret_cast<uintptr_t>(own)) {
            ++stops;
            EXPECT_EQ(PayloadWord(r), expect.total);
        }
    }
    std::string late;
    if (expect.stopSent && stops == 0) {
        // A send that gave up while the manager still held the message: it is recorded after the exit.
        bool came = WaitUntil(
            [&] {
                for (const RecEntry &r : Records(manager, from))
                    if (r.code == MSG_STOP && r.sender == reinterpret_cast<uintptr_t>(own))
                        return true;
                return false;
            },
            3000);
        late = came ? "; MSG_STOP came after the exit" : "; MSG_STOP never came";
    }
    EXPECT_EQ(stops, expect.stopSent ? 1 : 0)
        << "the exit took " << exitMs << " ms; recorded since the call, at tick " << GetTickCount() << ":"
        << Describe(after, own) << late;

    if (expect.which == EXIT_CALL_HOLDING_LOCK || expect.which == EXIT_SEND_TO_HUNG_MANAGER) {
        // The hung manager goes; the mutex that the killed thread held is free.
        StopManager(&manager);
        ASSERT_TRUE(StartManager(&manager));
        ClientProcess *next = LoadedClient();
        ASSERT_TRUE(next);
        EXPECT_EQ(Ask(next, "start next 50 5", 15000), "ok 0 50 5");
        EXPECT_EQ(Ask(next, "stop", 15000), "ok 0");
        EXPECT_EQ(CountCode(RecordsOf(manager, next->pid), MSG_START), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Exits, ProcessExit,
                         ::testing::Values(ExitExpectation{EXIT_QUIET, "Quiet", true, 25},
                                           // The call inside the update library counts by its
                                           // last sample (none was taken): the exit asks that
                                           // library nothing for it.
                                           ExitExpectation{EXIT_CALL_IN_UPDATE_LIBRARY, "CallInUpdateLibrary", true,
                                                           25},
                                           ExitExpectation{EXIT_CALL_HOLDING_LOCK, "CallHoldingLock", false, 0},
                                           ExitExpectation{EXIT_SEND_TO_HUNG_MANAGER, "SendToHungManager", false, 0},
                                           ExitExpectation{EXIT_STOP_FROM_DLL, "StopFromDll", true, 25},
                                           // A tuning call that the exit ended may have been anywhere in
                                           // user32: no report then, rather than a hang inside it.
                                           ExitExpectation{EXIT_STOP_FROM_DLL_WITH_SENDS, "StopFromDllWithSends",
                                                           false, 0}),
                         [](const ::testing::TestParamInfo<ExitExpectation> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
