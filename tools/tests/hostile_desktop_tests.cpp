// The manager against a desktop process that is no client (hostile_sender.exe):
// what such a stranger can do to it and its clients, and what it can't.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelupdm_protocol.h"
#include "manager_support.h"
#include "support/test_support.h"

namespace {

// hostile_sender.exe, a desktop process that is no client, running with
// args; ended here if a test leaves early.
struct Hostile {
    HANDLE process = nullptr;
    std::string out;
    Hostile() = default;
    Hostile(const Hostile &) = delete;
    Hostile &operator=(const Hostile &) = delete;
    ~Hostile()
    {
        if (!process)
            return;
        TerminateProcess(process, 1);
        WaitForSingleObject(process, 5000);
        CloseHandle(process);
    }
};

// True once it has said "ready" (its windows exist, its sending begins).
bool StartHostile(Hostile *h, const char *tag, const std::string &args)
{
    h->out = ExeDir() + "\\" + tag + "-hostile.out";
    h->process = LaunchProgram("hostile_sender.exe", args, h->out);
    return h->process &&
           WaitUntil(
               [&] {
                   return ReadText(h->out).find("ready") != std::string::npos ||
                          WaitForSingleObject(h->process, 0) == WAIT_OBJECT_0;
               },
               SOON_MS) &&
           ReadText(h->out).find("ready") != std::string::npos;
}

// Its exit code once it has ended by itself (within timeoutMs), or -1.
long EndOf(Hostile *h, DWORD timeoutMs)
{
    DWORD exit = 0;
    if (!h->process || WaitForSingleObject(h->process, timeoutMs) != WAIT_OBJECT_0)
        return -1;
    GetExitCodeProcess(h->process, &exit);
    CloseHandle(h->process);
    h->process = nullptr;
    return static_cast<long>(exit);
}

// What no manager can keep from a stranger: the client window reads only
// the code of a request, so one MSG_CANCEL_NEWEST sent straight to it, with
// the manager's window as the sender, cuts a download that is well within
// its budget.
TEST(HostileDesktop, AStrangerCutsAClientThroughItsOwnWindow)
{
    RefManager m;
    ASSERT_TRUE(StartRefManager(&m, "direct", "--capacity 100000000 --exit-after 60")) << m.why;
    std::string out = ExeDir() + "\\direct-victim.out";
    Hostile victim; // ended at the end, however the test goes
    victim.process = LaunchProgram("tools_manager_tests.exe", "--victim", out);
    ASSERT_TRUE(victim.process);
    ASSERT_TRUE(WaitUntil([&] { return ReportedBy(ReadText(m.log), "victim") > 0; }, 15000)) << ReadText(m.log);
    std::string log = ReadText(m.log);
    const char *key = "in  MSG_CLIENT_NAME client=victim window=0x";
    size_t at = log.find(key);
    ASSERT_NE(at, std::string::npos) << log;
    HWND client = reinterpret_cast<HWND>(static_cast<uintptr_t>(strtoul(log.c_str() + at + strlen(key), nullptr, 16)));
    ASSERT_TRUE(IsWindow(client));
    EXPECT_EQ(log.find("in  MSG_OP_END client=victim"), std::string::npos) << "the download ended by itself";
    COPYDATASTRUCT cds = {MSG_CANCEL_NEWEST, 0, nullptr};
    DWORD_PTR r = 0;
    EXPECT_TRUE(SendMessageTimeoutA(client, WM_COPYDATA, reinterpret_cast<WPARAM>(m.window),
                                    reinterpret_cast<LPARAM>(&cds), SMTO_ABORTIFHUNG, 5000, &r));
    EXPECT_TRUE(
        WaitUntil([&] { return ReadText(m.log).find("in  MSG_OP_END client=victim") != std::string::npos; }, 5000))
        << "the residual the documents name is gone: update them";
    EXPECT_EQ(ReadText(m.log).find("out MSG_CANCEL_NEWEST"), std::string::npos) << "the manager cut it itself";
    EXPECT_EQ(FinishRefManager(&m), 0);
}

TEST(HostileDesktop, AMessageTooLargeToCopyDoesNotEndTheManager)
{
    RefManager m;
    ASSERT_TRUE(StartRefManager(&m, "big", "--exit-after 60")) << m.why;
    Hostile h;
    ASSERT_TRUE(StartHostile(&h, "big", "big"));
    EXPECT_EQ(EndOf(&h, 15000), 0);
    EXPECT_TRUE(Running(m)) << "the manager ended: " << ReadText(m.out);

    EXPECT_TRUE(ServesANewClient(m, "after", 1, 1)) << "after the large message";
    EXPECT_EQ(FinishRefManager(&m), 0);
    EXPECT_EQ(StateOf(SummaryOf(ReadText(m.out), "after")), "stopped") << ReadText(m.out);
}

// Names alone, from client windows, plain windows and made-up handles, as
// fast as the manager takes them: a real client still gets in and gets its
// queries, and the names leave no rows, lines or events, only a count.
TEST(HostileDesktop, NamesAloneKeepNoClientOutAndLeaveOnlyACount)
{
    RefManager m;
    std::string csv = ExeDir() + "\\names.csv";
    ASSERT_TRUE(StartRefManager(&m, "names", ("--exit-after 90 --csv \"" + csv + "\"").c_str())) << m.why;
    Hostile h;
    ASSERT_TRUE(StartHostile(&h, "names", "names 8"));
    RawClient c;
    ASSERT_TRUE(OpenRawClient(&c));
    EXPECT_TRUE(Announce(m.window, c.window.load(), "real", 30, 1)) << "the manager took no message";
    EXPECT_TRUE(WaitUntil([&] { return c.queries.load() >= 2; }, SOON_MS))
        << "the real client had " << c.queries.load() << " queries among the names";
    EXPECT_EQ(EndOf(&h, 20000), 0);
    EXPECT_TRUE(SendWord(m.window, c.window.load(), MSG_STOP, 1));
    CloseRawClient(&c);
    EXPECT_EQ(FinishRefManager(&m), 0);

    std::string out = ReadText(m.out);
    // Named "real", or "(unnamed)" had the flood pushed its name out
    // between its name and its start.
    EXPECT_EQ(Count(out, "MANAGER client="), 1u) << out;
    EXPECT_NE(out.find("state=stopped"), std::string::npos) << out;
    EXPECT_EQ(out.find("stray"), std::string::npos) << "a name shows on the output";
    EXPECT_EQ(out.find("table full"), std::string::npos) << out;
    std::string totals = TotalsOf(out);
    EXPECT_EQ(FieldOf(totals, "clients"), 1u) << totals;
    EXPECT_GT(FieldOf(totals, "unstarted"), 0u) << totals;
    EXPECT_GT(FieldOf(totals, "refused"), 0u) << totals;
    EXPECT_EQ(ReadText(csv).find("stray"), std::string::npos) << "a name reached the CSV";
}

TEST(HostileDesktop, AStrangersCapacityChangesNothing)
{
    RefManager m;
    ASSERT_TRUE(StartRefManager(&m, "strangecap", "--capacity 5000 --exit-after 60")) << m.why;
    Hostile h;
    ASSERT_TRUE(StartHostile(&h, "strangecap", "capacity 1"));
    EXPECT_EQ(EndOf(&h, 15000), 0);
    // The way that works: a second kovMngr.EXE, after the stranger.
    std::string second = ExeDir() + "\\strangecap-second.out";
    EXPECT_EQ(RunToEnd(LaunchManager("--capacity 6000", second)), 0) << ReadText(second);
    EXPECT_EQ(FinishRefManager(&m), 0);
    std::string log = ReadText(m.log);
    EXPECT_EQ(log.find("capacity now 1 "), std::string::npos) << log;
    EXPECT_NE(log.find("capacity now 6000 B/s"), std::string::npos) << log;
    std::string totals = TotalsOf(ReadText(m.out));
    EXPECT_EQ(FieldOf(totals, "capacity"), 6000u) << totals;
    EXPECT_EQ(FieldOf(totals, "refused"), 5u) << "the stranger's five tries" << totals;
}

// What a same-session stranger can still do with the named objects: one
// that holds the instance mutex keeps every manager out, and one that reads
// the hand-on mapping hands on a capacity as kovMngr.EXE does.
TEST(HostileDesktop, TheNamedObjectsAreOpenToTheSession)
{
    ASSERT_FALSE(FindWindowA(nullptr, MANAGER_WINDOW_TITLE)) << "another manager already runs";
    HANDLE squat = CreateMutexA(nullptr, FALSE, MANAGER_INSTANCE_MUTEX);
    ASSERT_TRUE(squat);
    std::string outPath = ExeDir() + "\\squat.out";
    EXPECT_EQ(RunToEnd(LaunchManager("--plain --exit-after 5", outPath)), 2) << ReadText(outPath);
    CloseHandle(squat);

    RefManager m;
    ASSERT_TRUE(StartRefManager(&m, "token", "--capacity 5000 --exit-after 60")) << m.why;
    HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, MANAGER_HAND_ON);
    ASSERT_TRUE(mapping);
    HandOn handOn = {0, 4321};
    const void *view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, sizeof handOn.token);
    ASSERT_TRUE(view);
    memcpy(&handOn.token, view, sizeof handOn.token);
    UnmapViewOfFile(view);
    CloseHandle(mapping);
    EXPECT_TRUE(SendRaw(m.window, nullptr, MANAGER_SET_CAPACITY, &handOn, sizeof handOn));
    EXPECT_EQ(FinishRefManager(&m), 0);
    EXPECT_EQ(FieldOf(TotalsOf(ReadText(m.out)), "capacity"), 4321u) << ReadText(m.out);
}

// The library has one client window per process: 64 windows of one process
// take one row, and a real client still gets in.
TEST(HostileDesktop, OneProcessCanNotFillTheTable)
{
    RefManager m;
    ASSERT_TRUE(StartRefManager(&m, "fill", "--clients-per-process 1 --exit-after 60")) << m.why;
    Hostile h;
    ASSERT_TRUE(StartHostile(&h, "fill", "fill 20"));
    EXPECT_TRUE(ServesANewClient(m, "real", 1, 1)) << "the real client was kept out";
    EXPECT_EQ(FinishRefManager(&m), 0);
    std::string out = ReadText(m.out);
    std::string totals = TotalsOf(out);
    EXPECT_EQ(FieldOf(totals, "clients"), 2u) << "one row for the filler, one for the real client: " << totals;
    EXPECT_EQ(FieldOf(totals, "refused"), 63u) << totals;
    EXPECT_EQ(out.find("table full"), std::string::npos) << out;
}

// The manager's title is how the library finds it, and only its own rules
// end it: a stranger's WM_SETTEXT and posted WM_QUIT change neither.
TEST(HostileDesktop, AStrangerCanNotRetitleOrQuitTheManager)
{
    RefManager m;
    ASSERT_TRUE(StartRefManager(&m, "retitle", "--exit-after 60")) << m.why;
    for (const char *mode : {"settext", "quit"}) {
        Hostile h;
        ASSERT_TRUE(StartHostile(&h, mode, mode));
        EXPECT_EQ(EndOf(&h, 15000), 0) << mode;
    }
    EXPECT_TRUE(
        WaitUntil([&] { return Count(ReadText(m.log), "WM_QUIT posted by another program ignored") == 2; }, SOON_MS))
        << ReadText(m.log);
    EXPECT_TRUE(Running(m)) << "a posted WM_QUIT ended the manager";
    EXPECT_EQ(FindWindowA(nullptr, MANAGER_WINDOW_TITLE), m.window) << "the manager's title changed";
    EXPECT_TRUE(ServesANewClient(m, "after", 1, 1)) << "after the stranger's WM_SETTEXT and WM_QUIT";
    EXPECT_EQ(FinishRefManager(&m), 0) << "WM_CLOSE still ends it";
}

// Nor can a stranger hide the manager from the library's FindWindowA for
// long: neither by a WM_NCDESTROY (which may drop a window's title) nor by
// making the window a child of its own.
TEST(HostileDesktop, AStrangerCanNotHideTheManager)
{
    for (const char *mode : {"ncdestroy", "setparent"}) {
        RefManager m;
        ASSERT_TRUE(StartRefManager(&m, mode, "--exit-after 60")) << m.why;
        Hostile h;
        ASSERT_TRUE(StartHostile(&h, mode, mode));
        ASSERT_TRUE(WaitUntil([&] { return ReadText(h.out).find("sent") != std::string::npos; }, SOON_MS)) << mode;
        // Found again within a few rounds of the manager's loop, while the stranger still holds on.
        EXPECT_TRUE(WaitUntil([&] { return FindWindowA(nullptr, MANAGER_WINDOW_TITLE) == m.window; }, SOON_MS))
            << mode << ": the library no longer finds the manager";
        EXPECT_EQ(EndOf(&h, 15000), 0) << mode;
        EXPECT_EQ(FindWindowA(nullptr, MANAGER_WINDOW_TITLE), m.window) << mode << ": hidden once the stranger left";
        EXPECT_EQ(FinishRefManager(&m), 0) << mode;
    }
    // A parent that ends at once would take the manager's window with it.
    {
        RefManager m;
        ASSERT_TRUE(StartRefManager(&m, "setparent-exit", "--exit-after 60")) << m.why;
        Hostile h;
        ASSERT_TRUE(StartHostile(&h, "setparent-exit", "setparent-exit"));
        EXPECT_EQ(EndOf(&h, 15000), 0);
        EXPECT_TRUE(WaitUntil([&] { return FindWindowA(nullptr, MANAGER_WINDOW_TITLE) == m.window; }, SOON_MS))
            << "the manager's window went with the stranger's";
        EXPECT_TRUE(Running(m)) << ReadText(m.out);
        EXPECT_EQ(FinishRefManager(&m), 0);
    }
    // What is left to it: a window of its own with the manager's title,
    // which FindWindowA finds first while it lives.
    RefManager m;
    ASSERT_TRUE(StartRefManager(&m, "impostor", "--exit-after 60")) << m.why;
    Hostile h;
    ASSERT_TRUE(StartHostile(&h, "impostor", "impostor"));
    ASSERT_TRUE(WaitUntil([&] { return ReadText(h.out).find("sent") != std::string::npos; }, SOON_MS));
    HWND found = FindWindowA(nullptr, MANAGER_WINDOW_TITLE);
    EXPECT_TRUE(found && found != m.window) << "the residual the documents name is gone: update them";
    EXPECT_EQ(EndOf(&h, 15000), 0);
    EXPECT_EQ(FindWindowA(nullptr, MANAGER_WINDOW_TITLE), m.window);
    EXPECT_EQ(FinishRefManager(&m), 0);
}

// Under a learned capacity (the simulated line: 7200 B/s), a client at
// 6000 B/s against a budget of 3600 B/s is cut again and again; one report
// 2 GB above the one before changes none of that.
TEST(HostileDesktop, AnAbsurdReportLeavesTheBudgetRuleOn)
{
    RefManager m;
    ASSERT_TRUE(StartRefManager(&m, "absurd", "--exit-after 90")) << m.why;
    RawClient c;
    c.manager = m.window;
    c.rate = 6000;
    c.startMs = NowMs();
    ASSERT_TRUE(OpenRawClient(&c));
    HWND w = c.window.load();
    ASSERT_TRUE(Announce(m.window, w, "over", 50, 1));
    ASSERT_TRUE(SendWord(m.window, w, MSG_OP_BEGIN, 1));
    EXPECT_TRUE(WaitUntil([&] { return c.cancels.load() >= 1; }, 15000)) << "not cut before the absurd report";
    uint32_t reports = c.reports.load();
    c.jump.store(2000000000u);
    ASSERT_TRUE(WaitUntil([&] { return c.reports.load() > reports; }, SOON_MS));
    uint32_t cancels = c.cancels.load();
    EXPECT_TRUE(WaitUntil([&] { return c.cancels.load() >= cancels + 2; }, 15000))
        << "cuts after the absurd report: " << c.cancels.load() - cancels;
    EXPECT_TRUE(SendWord(m.window, w, MSG_STOP, 1));
    CloseRawClient(&c);
    EXPECT_EQ(FinishRefManager(&m), 0);
    EXPECT_NE(ReadText(m.log).find("report of over malformed"), std::string::npos);
    EXPECT_LT(FieldOf(TotalsOf(ReadText(m.out)), "capacity"), 100000u) << ReadText(m.out);
}

// A stranger sends operations and a megabyte more every few milliseconds
// in the name of a client that runs at 333 B/s against 5000 B/s.
TEST(HostileDesktop, AStrangerSpeakingForAClientDoesNotGetItCut)
{
    RefManager m;
    ASSERT_TRUE(StartRefManager(&m, "speak", "--capacity 5000 --exit-after 60")) << m.why;
    RawClient c;
    c.manager = m.window;
    c.rate = 333;
    c.startMs = NowMs();
    ASSERT_TRUE(OpenRawClient(&c));
    HWND w = c.window.load();
    ASSERT_TRUE(Announce(m.window, w, "victim", 100, 1));
    ASSERT_TRUE(SendWord(m.window, w, MSG_OP_BEGIN, 1));
    ASSERT_TRUE(WaitUntil([&] { return c.reports.load() >= 2; }, SOON_MS));
    Hostile h;
    char args[64];
    _snprintf(args, sizeof args, "speak %lx 6", HandleValue(w));
    ASSERT_TRUE(StartHostile(&h, "speak", args));
    EXPECT_EQ(EndOf(&h, 20000), 0);
    uint32_t reports = c.reports.load();
    EXPECT_TRUE(WaitUntil([&] { return c.reports.load() >= reports + 3; }, SOON_MS));
    EXPECT_EQ(c.cancels.load(), 0u) << "the stranger got the client cut";
    EXPECT_TRUE(SendWord(m.window, w, MSG_STOP, 1));
    CloseRawClient(&c);
    EXPECT_EQ(FinishRefManager(&m), 0);
    EXPECT_GT(FieldOf(TotalsOf(ReadText(m.out)), "unmatched"), 0u) << ReadText(m.out);
}

// Sixty clients that each take 280 ms over a request, or that hang: a
// client joining among them gets its first query within its interval and
// the next one an interval later.
TEST(HostileDesktop, ANewcomerIsQueriedWithinItsIntervalWhateverTheOthersDo)
{
    const struct {
        const char *what;
        DWORD slowMs;
        const char *shown;
    } cases[] = {
        {"60 clients answering in 280 ms", 280, "is slow: answered in"},
        {"60 hung clients", INFINITE, "is slow: no answer within"},
    };
    const int32_t interval = 3;
    for (const auto &tc : cases) {
        RefManager m;
        ASSERT_TRUE(StartRefManager(&m, "sixty", "--capacity 100000 --exit-after 120")) << tc.what << ": " << m.why;
        HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        std::vector<RawClient> slow(60);
        for (size_t i = 0; i < slow.size(); i++) {
            slow[i].slowMs = tc.slowMs;
            slow[i].release = release;
            ASSERT_TRUE(OpenRawClient(&slow[i])) << tc.what;
            ASSERT_TRUE(Announce(m.window, slow[i].window.load(), ("slow" + std::to_string(i)).c_str(), 30, 1))
                << tc.what;
        }
        // Rounds under way: most of them have had a query.
        auto queried = [&] {
            uint32_t n = 0;
            for (const RawClient &s : slow)
                n += s.queries.load() > 0;
            return n;
        };
        EXPECT_TRUE(WaitUntil([&] { return queried() >= 50; }, 30000)) << tc.what << ": " << queried() << " queried";
        RawClient newcomer;
        ASSERT_TRUE(OpenRawClient(&newcomer));
        double joined = NowMs();
        ASSERT_TRUE(Announce(m.window, newcomer.window.load(), "newcomer", 30, interval)) << tc.what;
        EXPECT_TRUE(WaitUntil([&] { return newcomer.queries.load() >= 2; }, 20000)) << tc.what;
        if (newcomer.queries.load() >= 2) {
            EXPECT_LT(newcomer.queryMs[0] - joined, interval * 1000.0) << tc.what << ": first query";
            EXPECT_LT(newcomer.queryMs[1] - newcomer.queryMs[0], interval * 1000.0 + 1000) << tc.what << ": second";
        }
        EXPECT_NE(ReadText(m.log).find(tc.shown), std::string::npos) << tc.what << ": not shown slow";
        SetEvent(release);
        EXPECT_TRUE(SendWord(m.window, newcomer.window.load(), MSG_STOP, 1));
        CloseRawClient(&newcomer);
        for (RawClient &s : slow)
            CloseRawClient(&s);
        CloseHandle(release);
        EXPECT_EQ(FinishRefManager(&m), 0) << tc.what;
    }
}

} // namespace
