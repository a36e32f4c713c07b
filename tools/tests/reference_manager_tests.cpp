// The reference manager in a process of its own: clients that misbehave
// (killed, malformed, slow), several managers, hand-ons and bad command
// lines, the plain table, --quiet, --json and the log, paths in any letters,
// files that can't be written; read from its log and its summary.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelupdm_protocol.h"
#include "manager_support.h"
#include "support/test_support.h"

namespace {

// docs/manager.md of the source tree, by the name Wine gives it.
std::string ManagerDoc()
{
    // ZELUPDM_MANAGER_DOC holds the path of docs/manager.md. A path that starts with "/" is a Unix
    // one, which Wine shows under its Z: drive, so "/src/docs/manager.md" becomes
    // "Z:/src/docs/manager.md"; any other form is passed on unchanged.
    std::string path = ZELUPDM_MANAGER_DOC;
    return path.compare(0, 1, "/") == 0 ? "Z:" + path : path;
}

// The one row a process may hold is never held by its own stopped start:
// an application that stops and starts again at once is taken each time.
TEST(ReferenceManager, TakesAnApplicationThatStopsAndStartsAgainAtOnce)
{
    // With one row allowed per process, a start that comes before the row of the previous stop is
    // given up would be refused. The helper's six rounds must therefore come out as clients=6 and
    // refused=0 in the totals; either number alone could hide a refused start.
    RefManager m;
    ASSERT_TRUE(StartRefManager(&m, "restart", "--clients-per-process 1 --capacity 100000 --exit-after 60")) << m.why;
    std::string out = ExeDir() + "\\restart-client.out";
    EXPECT_EQ(RunToEnd(LaunchProgram("tools_manager_tests.exe", "--restart 6", out)), 0) << ReadText(out);
    EXPECT_EQ(FinishRefManager(&m), 0);
    std::string totals = TotalsOf(ReadText(m.out));
    EXPECT_EQ(FieldOf(totals, "clients"), 6u) << totals << "\n" << ReadText(m.log);
    EXPECT_EQ(FieldOf(totals, "refused"), 0u) << totals;
}

// Kills a client while its download is open, so it never sends MSG_STOP, and checks that the
// manager notices by itself, goes on running and serves the next client. The summary must tell the
// two apart: "vanished" for the killed one, "stopped" for the one that left properly.
TEST(ReferenceManager, SurvivesAClientKilledInTheMiddleOfADownload)
{
    RefManager m;
    ASSERT_TRUE(StartRefManager(&m, "kill", "--capacity 100000000 --exit-after 60"))
        << "kovMngr.EXE did not come up: " << m.why;

    std::string cmd = "\"" + ExeDir() + "\\tools_manager_tests.exe\" --victim";
    // CreateProcess takes its command line as a writable buffer, so the string is copied into a
    // vector and given its own terminating zero.
    std::vector<char> line(cmd.begin(), cmd.end());
    line.push_back(0);
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION victim = {};
    ASSERT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &victim));
    CloseHandle(victim.hThread);
    // The kill must fall in the middle of a transfer, so wait until the manager's own log shows
    // bytes from the victim. Killing it earlier would only test a client that never reported.
    bool downloading = WaitUntil([&] { return ReportedBy(ReadText(m.log), "victim") > 0; }, 15000);
    // Read before the kill so that a failure can be explained: 259 (STILL_ACTIVE) means that the
    // victim was running but had not been heard, and another code means that it ended by itself.
    DWORD early = 0;
    GetExitCodeProcess(victim.hProcess, &early);
    EXPECT_TRUE(downloading) << "the manager never saw the victim's bytes; victim exit code " << early;
    TerminateProcess(victim.hProcess, 9);
    WaitForSingleObject(victim.hProcess, 5000);
    CloseHandle(victim.hProcess);

    EXPECT_TRUE(WaitUntil([&] { return ReadText(m.log).find("victim vanished") != std::string::npos; }, SOON_MS))
        << "the manager did not drop the killed client";
    EXPECT_TRUE(Running(m)) << "the manager ended with its client";

    // Still serving: a new client gets its first query at once.
    EXPECT_TRUE(ServesANewClient(m, "after", 3, 1234)) << "after the kill";

    EXPECT_EQ(FinishRefManager(&m), 0);
    std::string out = ReadText(m.out);
    std::string killed = SummaryOf(out, "victim");
    EXPECT_EQ(StateOf(killed), "vanished") << out;
    // The bytes and the one operation seen before the kill stay in the summary; dropping a client
    // must not wipe what it had already reported.
    EXPECT_GT(FieldOf(killed, "bytes"), 0u) << out;
    EXPECT_EQ(FieldOf(killed, "ops"), 1u) << out;
    std::string after = SummaryOf(out, "after");
    EXPECT_EQ(StateOf(after), "stopped") << out;
    EXPECT_EQ(FieldOf(after, "bytes"), 1234u) << out;
}

// Which of the manager's two counters a bad message must raise: MALFORMED for a known code with
// the wrong size, UNKNOWN for a code that the manager does not take from a client.
enum Verdict { MALFORMED, UNKNOWN };

// One message to send: the name used in failure texts, the message code, the number of junk bytes
// sent with it and the counter it belongs to. A size must not be larger than the junk buffer of
// the test that sends it.
struct BadMessage {
    const char *what;
    uint32_t code;
    uint32_t size;
    Verdict verdict;
};

// Nine rows are MALFORMED and four UNKNOWN. The last two use real protocol codes that go from the
// manager to a client, so they count as unknown when they arrive the other way. A new row needs no
// change to the totals, as the test counts them while it sends.
const BadMessage badMessages[] = {
    {"MSG_START of 15 bytes", MSG_START, 15, MALFORMED},
    {"MSG_START of 20 bytes", MSG_START, 20, MALFORMED},
    {"MSG_START without payload", MSG_START, 0, MALFORMED},
    {"MSG_STOP without payload", MSG_STOP, 0, MALFORMED},
    {"MSG_OP_BEGIN of 8 bytes", MSG_OP_BEGIN, 8, MALFORMED},
    {"MSG_OP_END of 3 bytes", MSG_OP_END, 3, MALFORMED},
    {"MSG_BYTES_REPORT of 2 bytes", MSG_BYTES_REPORT, 2, MALFORMED},
    {"MSG_SET_THRESHOLD of 5 bytes", MSG_SET_THRESHOLD, 5, MALFORMED},
    {"MSG_SET_INTERVAL of 1000 bytes", MSG_SET_INTERVAL, 1000, MALFORMED},
    {"unknown code 0x999", 0x999, 4, UNKNOWN},
    {"code 0xFFFFFFFF with 64 KiB", 0xFFFFFFFF, 65536, UNKNOWN},
    {"a query sent to the manager", MSG_BYTES_QUERY, 0, UNKNOWN},
    {"a cancel order sent to the manager", MSG_CANCEL_NEWEST, 4, UNKNOWN},
};

// Sends each bad message twice, from a window that the manager does not know yet and from a known
// client, then odd but well-formed ones. The manager must answer them all, count each under the
// right heading and still serve its client at the end.
TEST(ReferenceManager, SurvivesMalformedMessages)
{
    RefManager m;
    ASSERT_TRUE(StartRefManager(&m, "malformed", "--exit-after 60")) << "kovMngr.EXE did not come up: " << m.why;
    RawClient c;
    ASSERT_TRUE(OpenRawClient(&c));
    HWND me = c.window.load();
    // As large as the largest size in badMessages (65536), so every row can send its bytes from
    // the start of this buffer.
    std::vector<uint8_t> junk(65536, 0xA5);

    // Before the client has announced itself, and again while it is known.
    uint32_t malformed = 0, unknown = 0;
    for (int pass = 0; pass < 2; pass++) {
        if (pass == 1) {
            ASSERT_TRUE(Announce(m.window, me, "sane", 30, 3));
            // The first query proves that the manager has taken the client before the second pass
            // begins; without the wait that pass could again run against an unknown window.
            ASSERT_TRUE(WaitUntil([&] { return c.queries.load() > 0; }, SOON_MS)) << "no first query";
        }
        for (const BadMessage &b : badMessages) {
            EXPECT_TRUE(SendRaw(m.window, me, b.code, junk.data(), b.size))
                << b.what << ": not handled (pass " << pass << ")";
            // Checked after each message and fatal, so that the failure names the message that
            // ended the manager and not a later one. With the present table the two counters
            // finish at 2 * 9 = 18 malformed and 2 * 4 = 8 unknown.
            ASSERT_TRUE(Running(m)) << b.what << ": the manager ended (pass " << pass << ")";
            (b.verdict == MALFORMED ? malformed : unknown)++;
        }
    }

    // Well-formed but odd: handled, not counted as malformed.
    std::vector<char> longName(1000, '\xFF'); // no NUL, nothing printable; "sane" keeps its name
    EXPECT_TRUE(SendRaw(m.window, me, MSG_CLIENT_NAME, longName.data(), static_cast<uint32_t>(longName.size())));
    for (uint32_t id = 1; id <= 100; id++)
        EXPECT_TRUE(SendWord(m.window, me, MSG_OP_BEGIN, id));
    // Ended in the opposite order to the one they began in. The counter is unsigned, and the loop
    // ends when it reaches 0, before it could wrap. The hundred begins give ops=100 in the
    // summary; the end of 4242 below must not change that.
    for (uint32_t id = 100; id >= 1; id--)
        EXPECT_TRUE(SendWord(m.window, me, MSG_OP_END, id));
    EXPECT_TRUE(SendWord(m.window, me, MSG_OP_END, 4242)); // never begun
    // The record names a window that does not exist, so the start is refused. It is the single
    // "refused" in the totals, and "clients" stays at 1.
    StartRecord stray = {0x1234, 0, 30, 3};                // a window that does not exist
    EXPECT_TRUE(SendRaw(m.window, reinterpret_cast<HWND>(0x1234), MSG_START, &stray, sizeof stray));
    EXPECT_TRUE(Running(m));

    // Still serving its sane client at its interval.
    uint32_t before = c.queries.load();
    // The count was read after the last bad message, so one more query shows that the manager
    // still polls, not merely that its process is alive.
    EXPECT_TRUE(WaitUntil([&] { return c.queries.load() > before; }, SOON_MS)) << "no query after the bad messages";
    EXPECT_TRUE(SendWord(m.window, me, MSG_BYTES_REPORT, 500));
    // The stop carries the client's final total, which takes the place of the reported one: the
    // summary must say 777, not 500 and not 500 + 777 = 1277.
    EXPECT_TRUE(SendWord(m.window, me, MSG_STOP, 777));
    CloseRawClient(&c);

    EXPECT_EQ(FinishRefManager(&m), 0);
    std::string out = ReadText(m.out);
    std::string sane = SummaryOf(out, "sane");
    EXPECT_EQ(StateOf(sane), "stopped") << out;
    EXPECT_EQ(FieldOf(sane, "bytes"), 777u) << out;
    EXPECT_EQ(FieldOf(sane, "ops"), 100u) << out;
    std::string totals = TotalsOf(out);
    ASSERT_NE(totals, "") << out;
    EXPECT_EQ(FieldOf(totals, "malformed"), malformed) << totals;
    EXPECT_EQ(FieldOf(totals, "unknown"), unknown) << totals;
    EXPECT_EQ(FieldOf(totals, "clients"), 1u) << totals;
    EXPECT_EQ(FieldOf(totals, "refused"), 1u) << totals; // the start naming a window that does not exist
    // The messages of the first pass came from a window that had not announced itself, and they
    // must not have made a row for it.
    EXPECT_EQ(SummaryOf(out, "(unnamed)"), "") << out;
}

// A second manager started with nothing but --capacity passes the value to the running one and
// ends with 0. The first then has to stay as long as it has a client, and to leave by itself about
// one second after the last one stops.
TEST(ReferenceManager, TakesACapacityHandedOnAndEndsAfterItsLastClient)
{
    RefManager m;
    ASSERT_TRUE(StartRefManager(&m, "handoff", "--idle-exit 1 --exit-after 60")) << m.why;
    std::string second = ExeDir() + "\\handoff-second.out";
    EXPECT_EQ(RunToEnd(LaunchManager("--capacity 5000", second)), 0) << ReadText(second);
    EXPECT_NE(ReadText(m.log).find("capacity now 5000 B/s"), std::string::npos) << ReadText(m.log);

    // The idle time runs only once the last client has left.
    RawClient c;
    ASSERT_TRUE(OpenRawClient(&c));
    ASSERT_TRUE(Announce(m.window, c.window.load(), "last", 100, 1));
    // Three queries at one per second take about two seconds, longer than the idle time of one
    // second. A manager that counted idle time while it had a client would have ended by now.
    ASSERT_TRUE(WaitUntil([&] { return c.queries.load() >= 3; }, SOON_MS)) << "no queries each second";
    EXPECT_TRUE(Running(m)) << "ended with a client in the table";
    // Taken before the stop is sent, so the measured time includes the whole idle second. The
    // check below asks for 900 ms and not 1000 to allow for the coarse steps of GetTickCount; the
    // unsigned difference stays right when the tick count wraps.
    DWORD left = GetTickCount();
    EXPECT_TRUE(SendWord(m.window, c.window.load(), MSG_STOP, 10));
    // The manager has to end on its own here, so the test waits on the process itself and does not
    // call FinishRefManager.
    bool ended = WaitForSingleObject(m.process, 15000) == WAIT_OBJECT_0;
    EXPECT_TRUE(ended) << "still running 15 s after its last client left";
    EXPECT_GE(GetTickCount() - left, 900u) << "ended before its idle time";
    CloseRawClient(&c);
    std::string out = ReadText(m.out);
    EXPECT_NE(out.find("capacity=5000"), std::string::npos) << out;
    if (ended) {
        // Starts as a failure code, so a failed GetExitCodeProcess can't pass for a good exit.
        DWORD exit = 1;
        GetExitCodeProcess(m.process, &exit);
        EXPECT_EQ(exit, 0u);
    }
}

// Splits at "\n" and drops one "\r" before it, so output with either line ending compares alike.
// Empty lines in the middle are kept, a last line without a line end still counts, and a final
// line end adds nothing: "a\r\nb\n" gives "a" and "b", and an empty text gives no lines.
std::vector<std::string> LinesOf(const std::string &text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

// The rows of the last plain table in a manager's output, total row last.
std::vector<std::string> LastTable(const std::string &out)
{
    std::vector<std::string> lines = LinesOf(out), rows;
    // Searches from the end for a table's title line. The rows begin two lines below it, after the
    // column headings, and each starts with two blanks or with the "! " mark.
    for (size_t i = lines.size(); i-- > 0;) {
        if (lines[i].find(" table, ") == std::string::npos)
            continue;
        for (size_t k = i + 2;
             k < lines.size() && (lines[k].compare(0, 2, "  ") == 0 || lines[k].compare(0, 2, "! ") == 0); k++) {
            rows.push_back(lines[k]);
            if (lines[k].compare(0, 7, "  total") == 0)
                return rows;
        }
        // The newest table has no total row yet, because the output was read while the manager was
        // still printing it. Giving back nothing, rather than an older table, makes a polling
        // caller try again.
        return {};
    }
    return {};
}

// True when the row of that client contains the text. A row starts with a mark of two characters,
// so the blank before the name is at index 1: " fast " is found there in "! fast " and in "  fast
// ". The blank after the name keeps "fast" from matching "faster".
bool RowHas(const std::vector<std::string> &rows, const char *name, const char *text)
{
    for (const std::string &r : rows)
        if (r.find(std::string(" ") + name + " ") == 1 && r.find(text) != std::string::npos)
            return true;
    return false;
}

// The RATE column of a client's row ("-" before its first rate).
std::string RateOf(const std::vector<std::string> &rows, const char *name)
{
    for (const std::string &r : rows)
        if (r.find(std::string(" ") + name + " ") == 1 && r.size() > 45)
            return r.substr(35, 10);
    return "";
}

// Clients that report whenever the manager asks, each at a rate of its own.
struct Reporter {
    // What one simulated client has sent so far. The struct only points to the client, which must
    // outlive it.
    RawClient *client;
    uint32_t perQuery;
    // The value of the client's query counter at its latest report; a counter that differs means
    // that a new query has come.
    uint32_t answered = 0;
    // Reports carry the running total since the start, not the bytes since the last query, so it
    // is kept here and sent again with the stop.
    uint32_t total = 0;
};

// Called again and again from inside WaitUntil; it never blocks for a query. Passing a smaller n
// leaves the later reporters silent, which is how a test goes on with one client after another has
// stopped.
void Report(HWND manager, Reporter *reporters, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        Reporter &r = reporters[i];
        uint32_t asked = r.client->queries.load();
        if (asked == r.answered)
            continue;
        // Catches up in one step: if the counter went from 3 to 5 between two calls, one report is
        // sent and perQuery is added once. Calls without a new query send nothing, so the rate
        // follows the manager's interval and not the polling speed of the test.
        r.answered = asked;
        r.total += r.perQuery;
        SendWord(manager, r.client->window.load(), MSG_BYTES_REPORT, r.total);
    }
}

// The plain table: within 80 columns, human units, highest rate first, the
// client over budget marked, a total row; a client that stopped at rate 0.
TEST(ReferenceManager, PlainTableFitsEightyColumnsAndMarksWhoIsOver)
{
    RefManager m;
    ASSERT_TRUE(StartRefManager(&m, "table", "--capacity 10000 --exit-after 90")) << m.why;
    RawClient fast, steady;
    ASSERT_TRUE(OpenRawClient(&fast));
    ASSERT_TRUE(OpenRawClient(&steady));
    // Both get 50 percent of 10000 B/s, a budget of 5.0 KB/s each. Asked every second, "fast" adds
    // 9000 bytes and is over it, while "steady" adds 1000 and is under. "steady" joins first, so a
    // table in join order would fail the check for the fastest row.
    ASSERT_TRUE(Announce(m.window, steady.window.load(), "steady", 50, 1));
    ASSERT_TRUE(Announce(m.window, fast.window.load(), "fast", 50, 1));
    SendWord(m.window, fast.window.load(), MSG_OP_BEGIN, 1);
    Reporter reporters[] = {{&fast, 9000}, {&steady, 1000}};
    std::vector<std::string> rows;
    // A rate needs more than one report, and the column shows "-" until then, so the table is
    // checked only once both clients have a rate.
    bool shown = WaitUntil(
        [&] {
            Report(m.window, reporters, 2);
            rows = LastTable(ReadText(m.out));
            return RateOf(rows, "fast").find("B/s") != std::string::npos &&
                   RateOf(rows, "steady").find("B/s") != std::string::npos;
        },
        30000);
    ASSERT_TRUE(shown) << ReadText(m.out);
    // Two clients and the total. This one is fatal because the checks below index all three rows.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].compare(0, 7, "! fast "), 0) << "the fastest first, marked over its budget: " << rows[0];
    EXPECT_EQ(rows[1].compare(0, 9, "  steady "), 0) << rows[1];
    EXPECT_NE(rows[0].find("5.0 KB/s"), std::string::npos) << "its budget, in KB/s: " << rows[0];
    EXPECT_NE(rows[2].find("10.0 KB/s"), std::string::npos) << "the total against the capacity: " << rows[2];

    EXPECT_TRUE(SendWord(m.window, steady.window.load(), MSG_STOP, reporters[1].total));
    bool stopped = WaitUntil(
        [&] {
            // Only "fast" still answers. It has to go on, or its own rate would no longer be that
            // of a working client while the test waits for the table to show "steady" as stopped.
            Report(m.window, reporters, 1);
            rows = LastTable(ReadText(m.out));
            return RowHas(rows, "steady", "stopped");
        },
        30000);
    EXPECT_TRUE(stopped) << ReadText(m.out);
    EXPECT_TRUE(RowHas(rows, "steady", " 0 B/s")) << "a stopped client shows rate 0";
    EXPECT_TRUE(SendWord(m.window, fast.window.load(), MSG_STOP, reporters[0].total));
    CloseRawClient(&fast);
    CloseRawClient(&steady);
    EXPECT_EQ(FinishRefManager(&m), 0);
    // Done after the manager has ended, so it covers everything printed, the summary included, and
    // not just the last table.
    for (const std::string &line : LinesOf(ReadText(m.out)))
        EXPECT_LE(line.size(), 80u) << "wider than 80 columns: " << line;
}

// --quiet, --json, the dated log and why the run ended; a name that needs
// quotes in the summary; --version; and --capacity with other options while
// a manager runs is refused, as the documents say.
TEST(ReferenceManager, QuietJsonLogAndVersion)
{
    // The client's name contains a double quote, so it has to come out escaped both in the summary
    // line and in the JSON lines, and still leave each JSON object on one line.
    RefManager m;
    std::string json = ExeDir() + "\\options.jsonl";
    std::string args = "--quiet --capacity 10000 --exit-after 60 --json \"" + json + "\"";
    ASSERT_TRUE(StartRefManager(&m, "options", args.c_str())) << m.why;
    std::string second = ExeDir() + "\\options-second.out";
    // The same --capacity 5000 alone would be handed on with exit code 0; the added --plain makes
    // it an attempt to run a second manager, which ends with 2.
    EXPECT_EQ(RunToEnd(LaunchManager("--capacity 5000 --plain", second)), 2) << ReadText(second);
    RawClient c;
    ASSERT_TRUE(OpenRawClient(&c));
    ASSERT_TRUE(Announce(m.window, c.window.load(), "say\"what", 50, 1));
    Reporter reporter[] = {{&c, 2000}};
    bool sampled = WaitUntil(
        [&] {
            Report(m.window, reporter, 1);
            return ReadText(json).find("\"type\":\"sample\",\"event\":\"sample\",\"row\":\"client\"") !=
                   std::string::npos;
        },
        15000);
    EXPECT_TRUE(sampled) << ReadText(json);
    EXPECT_TRUE(SendWord(m.window, c.window.load(), MSG_STOP, reporter[0].total));
    CloseRawClient(&c);
    EXPECT_EQ(FinishRefManager(&m), 0);

    std::string out = ReadText(m.out);
    EXPECT_EQ(out.find("manager:"), std::string::npos) << "--quiet printed events: " << out;
    // --quiet silences the events only: the summary and the line that says the run ended must
    // still be printed.
    EXPECT_NE(out.find("MANAGER client=\"say\\\"what\" bytes="), std::string::npos) << out;
    EXPECT_NE(out.find("kovMngr: ended after"), std::string::npos) << out;
    std::string log = ReadText(m.log);
    EXPECT_NE(log.find(": WM_CLOSE"), std::string::npos) << "the log does not say why it ended: " << log;
    EXPECT_NE(log.find(" started with options"), std::string::npos) << log;
    EXPECT_EQ(log.find("by the library"), std::string::npos) << log;
    std::vector<std::string> logLines = LinesOf(log);
    ASSERT_FALSE(logLines.empty());
    for (const std::string &line : logLines) {
        if (line.empty())
            continue;
        // The stamp has the shape YYYY-MM-DD HH:MM:SS.mmm, 23 characters, with its separators at
        // 4, 7, 10, 13 and 19. The length is tested first, which keeps the indexing inside the
        // line and also demands some text after the stamp.
        EXPECT_TRUE(line.size() > 24 && line[4] == '-' && line[7] == '-' && line[10] == ' ' && line[13] == ':' &&
                    line[19] == '.')
            << "no date and time: " << line;
    }
    // One object a line, each with its time and type; the name escaped.
    uint32_t objects = 0, events = 0;
    for (const std::string &line : LinesOf(ReadText(json))) {
        if (line.empty())
            continue;
        objects++;
        EXPECT_EQ(line.compare(0, 9, "{\"time\":\""), 0) << line;
        EXPECT_EQ(line.back(), '}') << line;
        EXPECT_NE(line.find("\"type\":\""), std::string::npos) << line;
        // Adds 1 for each line whose type is "event". Joining and stopping give two of them, and
        // with the start and at least one sample there are four objects or more.
        events += line.find("\"type\":\"event\"") != std::string::npos;
    }
    EXPECT_GE(objects, 4u);
    EXPECT_GE(events, 2u) << "joined and stopped";
    EXPECT_NE(ReadText(json).find("\"client\":\"say\\\"what\""), std::string::npos);

    std::string version = ExeDir() + "\\version.out";
    EXPECT_EQ(RunToEnd(LaunchManager("--version", version)), 0);
    EXPECT_EQ(ReadText(version).compare(0, 12, "kovMngr.EXE "), 0) << ReadText(version);
    EXPECT_NE(ReadText(version).find("."), std::string::npos) << ReadText(version);
}

// Four clients take 1.9 s over their messages while a fifth answers promptly. Waiting for each
// slow one in turn would cost 4 * 1.9 = 7.6 s a round, so the test measures the longest gap
// between two queries to the good client and also wants the slow ones named in the log.
TEST(ReferenceManager, SlowClientsDoNotStallAGoodOne)
{
    RefManager m;
    ASSERT_TRUE(StartRefManager(&m, "slow", "--capacity 100000 --exit-after 90")) << m.why;
    // A manual-reset event: once set it stays set, so a single SetEvent lets all four slow clients
    // go.
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    RawClient slow[4];
    RawClient good;
    for (int i = 0; i < 4; i++) {
        slow[i].slowMs = 1900;
        slow[i].release = release;
        ASSERT_TRUE(OpenRawClient(&slow[i]));
        std::string name = "slow" + std::to_string(i);
        ASSERT_TRUE(Announce(m.window, slow[i].window.load(), name.c_str(), 30, 1));
    }
    ASSERT_TRUE(OpenRawClient(&good));
    const int32_t interval = 2;
    ASSERT_TRUE(Announce(m.window, good.window.load(), "good", 30, interval));
    const uint32_t wanted = 6;
    EXPECT_TRUE(WaitUntil([&] { return good.queries.load() >= wanted; }, 40000))
        << "the good client had " << good.queries.load() << " queries";
    double longest = 0;
    // Looks at the gaps between the first six queries at most, even if more have come by now. The
    // limit for an interval of 2 s is 2 * 1000 + 3000 = 5000 ms.
    for (uint32_t i = 1; i < good.queries.load() && i < wanted; i++)
        longest = std::max(longest, good.queryMs[i] - good.queryMs[i - 1]);
    // Each slow client costs one short time-out per skip period, not its 1.9 s per round.
    EXPECT_LT(longest, interval * 1000 + 3000) << "the good client's interval stretched to " << longest << " ms";
    std::string log = ReadText(m.log);
    for (int i = 0; i < 4; i++)
        EXPECT_NE(log.find("slow" + std::to_string(i) + " is slow"), std::string::npos)
            << "slow" << i << " not shown slow";
    // Set before the clients are closed, so that none has to be waited for in the middle of a slow
    // answer. The event's handle is closed only after the last client that uses it.
    SetEvent(release);
    for (RawClient &c : slow)
        CloseRawClient(&c);
    EXPECT_TRUE(SendWord(m.window, good.window.load(), MSG_STOP, 1));
    CloseRawClient(&good);
    CloseHandle(release);
    EXPECT_EQ(FinishRefManager(&m), 0);
}

// A callback for EnumWindows: count is the address of a uint32_t, raised for each window whose
// title is exactly the manager's. Returning TRUE keeps the enumeration going; FindWindow would
// stop at the first match and could not show a second one.
BOOL CALLBACK CountManagerWindow(HWND w, LPARAM count)
{
    char title[64] = "";
    GetWindowTextA(w, title, sizeof title);
    if (!strcmp(title, MANAGER_WINDOW_TITLE))
        ++*reinterpret_cast<uint32_t *>(count);
    return TRUE;
}

// Starts four managers without waiting in between, so that they race for the one place. Exactly
// three must end, each with exit code 2, and one window must remain.
TEST(ReferenceManager, OnlyOneOfManagersStartedTogetherGoesOn)
{
    // A manager left over from elsewhere would make all four newcomers end, so the test does not
    // begin while one is there.
    ASSERT_FALSE(FindWindowA(nullptr, MANAGER_WINDOW_TITLE)) << "another manager already runs";
    const int count = 4;
    HANDLE managers[count];
    for (int i = 0; i < count; i++) {
        // The time limit of 30 s is longer than the 15 s wait below, so the winner does not end by
        // itself while the others are being counted.
        managers[i] = LaunchManager("--plain --exit-after 30", ExeDir() + "\\together" + std::to_string(i) + ".out");
        ASSERT_TRUE(managers[i]);
    }
    auto ended = [&] {
        // Counts with a time-out of 0, so each call is a glance at the state now and can be
        // repeated by WaitUntil.
        int n = 0;
        for (HANDLE h : managers)
            n += WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
        return n;
    };
    EXPECT_TRUE(WaitUntil([&] { return ended() == count - 1; }, 15000)) << ended() << " of " << count << " ended";
    EXPECT_TRUE(WaitUntil([] { return FindWindowA(nullptr, MANAGER_WINDOW_TITLE) != nullptr; }, SOON_MS));
    uint32_t windows = 0;
    EnumWindows(CountManagerWindow, reinterpret_cast<LPARAM>(&windows));
    EXPECT_EQ(windows, 1u) << "windows with the manager's title";
    for (HANDLE h : managers) {
        DWORD exit = 0;
        // The winner is still running and has no exit code yet, so only the processes that have
        // ended are checked.
        if (WaitForSingleObject(h, 0) == WAIT_OBJECT_0 && GetExitCodeProcess(h, &exit)) {
            EXPECT_EQ(exit, 2u);
        }
        TerminateProcess(h, 1);
        WaitForSingleObject(h, 5000);
        CloseHandle(h);
    }
    // The tests that follow refuse to start while a window with this title exists, so give the
    // killed winner's window time to go.
    WaitUntil([] { return !FindWindowA(nullptr, MANAGER_WINDOW_TITLE); }, SOON_MS);
}

// Every bad command line must end with exit code 1, name the option at fault and stop before the
// manager comes up. The second half then compares the options and their bounds in three places:
// the manager's own messages, --help and the manual.
TEST(ReferenceManager, RefusesBadCommandLines)
{
    ASSERT_FALSE(FindWindowA(nullptr, MANAGER_WINDOW_TITLE)) << "another manager already runs";
    // What the message must say: the option, and for one given twice, that.
    const struct {
        // The large values lie just past a 32-bit limit: 4294967296 is 2^32, and 4294968 s is
        // 4294968000 ms, more than the 4294967295 that 32 bits hold. An option given twice is
        // refused even when both values are the same.
        const char *args;
        const char *said;
    } bad[] = {
        {"--capacity -1", "--capacity"},
        {"--capacity 0", "--capacity"},
        {"--capacity 4294967296", "--capacity"},
        {"--capacity 12x", "--capacity"},
        {"--capacity", "--capacity"},
        {"--exit-after 4294968", "--exit-after"},
        {"--exit-after 0", "--exit-after"},
        {"--expect -3", "--expect"},
        {"--expect 64001", "--expect"},
        {"--log-limit 4294967296", "--log-limit"},
        {"--over-samples 0", "--over-samples"},
        {"--idle-exit 1e3", "--idle-exit"},
        {"--bogus 1", "--bogus"},
        {"--csv", "--csv"},
        {"--tolerance 101", "--tolerance"},
        {"--tolerance -5", "--tolerance"},
        {"--capacity 5000 --capacity 6000", "--capacity is given twice"},
        {"--capacity 5000 --capacity 5000", "--capacity is given twice"},
        {"--plain --quiet --plain", "--plain is given twice"},
        {"--log a.log --exit-after 5 --log b.log", "--log is given twice"},
        {"--tolerance 5 --over-samples 2 --tolerance 5", "--tolerance is given twice"},
        {"--clients-per-process 1 --clients-per-process 64", "--clients-per-process is given twice"},
    };
    std::string outPath = ExeDir() + "\\badargs.out";
    for (const auto &b : bad) {
        EXPECT_EQ(RunToEnd(LaunchManager(b.args, outPath)), 1) << b.args;
        std::string out = ReadText(outPath);
        EXPECT_NE(out.find(b.said), std::string::npos) << b.args << ": " << out;
        EXPECT_EQ(out.find("kovMngr: managing"), std::string::npos) << b.args << ": it came up: " << out;
    }
    // With no value after the option, the message must not quote an empty one as if the user had
    // typed it.
    EXPECT_EQ(RunToEnd(LaunchManager("--capacity", outPath)), 1);
    EXPECT_EQ(ReadText(outPath).find("\"\""), std::string::npos)
        << "a missing value read as one: " << ReadText(outPath);
    EXPECT_EQ(RunToEnd(LaunchManager("--help", outPath)), 0);
    std::string help = ReadText(outPath);
    for (const char *option : {"--capacity", "--idle-exit", "--csv", "--timeline", "--log-limit", "--tolerance",
                               "--metrics", "--help", "--version", "docs/manager.md"})
        EXPECT_NE(help.find(option), std::string::npos) << option << " missing from --help";
    for (const std::string &line : LinesOf(help))
        EXPECT_LE(line.size(), 79u) << "--help wider than 80 columns: " << line;

    // The help and the table of docs/manager.md name the same options, and
    // give each number option the bounds that the manager takes (as its
    // message for a value that is no number says them).
    std::string doc = ReadText(ManagerDoc());
    ASSERT_NE(doc.find("## Options"), std::string::npos) << "no docs/manager.md at " << ManagerDoc();
    // Takes the name from each table row that starts with "| `--": from index 3 up to the first
    // blank or backquote, so both "| `--capacity N`" and "| `--quiet`" give just the option.
    std::vector<std::string> documented;
    for (const std::string &line : LinesOf(doc))
        if (line.compare(0, 5, "| `--") == 0)
            documented.push_back(line.substr(3, line.find_first_of(" `", 3) - 3));
    std::vector<std::string> helped;
    for (const std::string &line : LinesOf(help))
        if (line.compare(0, 4, "  --") == 0)
            helped.push_back(line.substr(2, line.find(' ', 2) - 2));
    // Sorted, so the two may list their options in any order. The lists are compared whole, so an
    // option missing from one side or listed twice on it fails.
    std::sort(documented.begin(), documented.end());
    std::sort(helped.begin(), helped.end());
    EXPECT_EQ(helped, documented) << "the options of --help and of docs/manager.md's table";
    for (const char *option : {"--capacity", "--idle-exit", "--exit-after", "--expect", "--over-samples", "--tolerance",
                               "--log-limit", "--clients-per-process"}) {
        // "x" is no number for any of these options, so each one answers with the message that
        // states its bounds. The texts are then held against what the program itself says and not
        // against numbers repeated here.
        EXPECT_EQ(RunToEnd(LaunchManager(std::string(option) + " x", outPath)), 1) << option;
        std::string said = ReadText(outPath);
        unsigned long least = 0, most = 0;
        size_t at = said.find("a whole number from ");
        // The position is tested before it is added to the pointer, and both numbers must be read.
        // --help writes the bounds as "1-64" and the manual as "1 to 64", hence the two strings
        // built from them.
        ASSERT_TRUE(at != std::string::npos &&
                    sscanf(said.c_str() + at, "a whole number from %lu to %lu", &least, &most) == 2)
            << option << ": " << said;
        std::string range = std::to_string(least) + "-" + std::to_string(most);
        size_t entry = help.find(std::string("\n  ") + option + " ");
        ASSERT_NE(entry, std::string::npos) << option;
        // An entry of --help may run over several lines, so the text goes up to the next line that
        // starts an option, or to the end of the help for the last one.
        std::string text = help.substr(entry + 1, help.find("\n  --", entry + 1) - entry - 1);
        EXPECT_NE(text.find(range), std::string::npos) << option << " takes " << range << "; --help says: " << text;
        size_t row = doc.find(std::string("| `") + option + " ");
        ASSERT_NE(row, std::string::npos) << option;
        std::string cells = doc.substr(row, doc.find('\n', row) - row);
        std::string bounds = std::to_string(least) + " to " + std::to_string(most);
        EXPECT_NE(cells.find(bounds), std::string::npos)
            << option << " takes " << bounds << "; the docs say: " << cells;
    }
}

// kovMngr.EXE with a wide command line and environment, as a user whose
// folders are named in any script starts it; its exit code or -1.
HANDLE LaunchWide(const std::wstring &args, const std::string &outPath, const std::wstring &temp, DWORD *pid)
{
    // The handle must be inheritable, and CreateProcessW must be told to inherit, for the manager
    // to write its output to this file. Sharing for reading and writing lets a test read it while
    // the manager runs.
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE out =
        CreateFileA(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS, 0, nullptr);
    if (out == INVALID_HANDLE_VALUE)
        return nullptr;
    std::wstring env;
    // An empty temp leaves env empty, and the child then gets this process's environment.
    // Otherwise the block is copied string by string without TEMP and TMP, in any case of letters,
    // and new ones are added; the extra zero at the end closes the block.
    if (!temp.empty()) {
        wchar_t *block = GetEnvironmentStringsW();
        for (const wchar_t *p = block; *p; p += wcslen(p) + 1)
            if (_wcsnicmp(p, L"TEMP=", 5) && _wcsnicmp(p, L"TMP=", 4))
                env += std::wstring(p) + L'\0';
        FreeEnvironmentStringsW(block);
        env += L"TEMP=" + temp + L'\0' + L"TMP=" + temp + L'\0' + L'\0';
    }
    std::string dir = ExeDir();
    std::wstring cmd = L"\"" + std::wstring(dir.begin(), dir.end()) + L"\\kovMngr.EXE\" " + args;
    std::vector<wchar_t> line(cmd.begin(), cmd.end());
    line.push_back(0);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = si.hStdError = out;
    PROCESS_INFORMATION pi = {};
    // The flag is needed because the block holds wide characters; without it they would be read as
    // ANSI text.
    BOOL ok = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                             env.empty() ? nullptr : const_cast<wchar_t *>(env.data()), nullptr, &si, &pi);
    CloseHandle(out);
    if (!ok)
        return nullptr;
    CloseHandle(pi.hThread);
    if (pid)
        *pid = pi.dwProcessId;
    // Gives the caller the open process handle, not an exit code; it is null when the output file
    // or the process could not be made. RunToEnd or FinishRefManager turns it into an exit code.
    return pi.hProcess;
}

// Looks for the text in the first 65536 bytes only, so a picture has to be smaller than that for
// its closing tag to be found. A file that is missing or can't be read counts as not having the
// text.
bool WideFileHas(const std::wstring &path, const char *text)
{
    HANDLE f =
        CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return false;
    std::string data(1 << 16, 0);
    DWORD n = 0;
    ReadFile(f, &data[0], static_cast<DWORD>(data.size()), &n, nullptr);
    CloseHandle(f);
    data.resize(n);
    return data.find(text) != std::string::npos;
}

// Every path the manager takes or makes works with letters outside the
// ANSI code page; a default log that can't be opened (another program
// holds it without sharing) never keeps the manager from coming up.
TEST(ReferenceManager, TakesAnyLettersInItsPathsAndGoesOnWithoutItsDefaultLog)
{
    ASSERT_FALSE(FindWindowA(nullptr, MANAGER_WINDOW_TITLE)) << "another manager already runs";
    std::string dir = ExeDir();
    std::wstring folder = std::wstring(dir.begin(), dir.end()) + L"\\Temp \u043f\u0430\u043f\u043a\u0430 \u03b1\u6587";
    // The result is not checked: the folder may be there from an earlier run, and if it can't be
    // made the checks for the files fail.
    CreateDirectoryW(folder.c_str(), nullptr);
    std::string outPath = dir + "\\unicode.out";
    std::wstring args = L"--plain --exit-after 2 --log \"" + folder + L"\\p.log\" --csv \"" + folder +
                        L"\\p.csv\" --json \"" + folder + L"\\p.jsonl\" --timeline \"" + folder + L"\\p.svg\"";
    EXPECT_EQ(RunToEnd(LaunchWide(args, outPath, L"", nullptr)), 0) << ReadText(outPath);
    EXPECT_TRUE(WideFileHas(folder + L"\\p.log", "started with options")) << "no log in the folder";
    EXPECT_TRUE(WideFileHas(folder + L"\\p.csv", "time,seconds,row")) << "no CSV in the folder";
    EXPECT_TRUE(WideFileHas(folder + L"\\p.jsonl", "\"type\":\"start\"")) << "no JSON lines in the folder";
    EXPECT_TRUE(WideFileHas(folder + L"\\p.svg", "</svg>")) << "no picture in the folder";

    // A path well within MAX_PATH letters whose UTF-8 is longer than
    // MAX_PATH bytes: the files written aside and renamed too.
    std::wstring deep = folder;
    for (int i = 0; i < 2; i++) { // two folders: a name of a file system holds 255 bytes
        // The letter takes two bytes in UTF-8, so each folder name is 75 letters but 150 bytes,
        // below 255. The two names come to 300 bytes, past the 260 of MAX_PATH, while they add
        // only 152 letters with their separators.
        deep += L"\\" + std::wstring(75, L'\u043f');
        CreateDirectoryW(deep.c_str(), nullptr);
    }
    args = L"--plain --exit-after 2 --timeline \"" + deep + L"\\p.svg\" --metrics \"" + deep + L"\\p.prom\"";
    EXPECT_EQ(RunToEnd(LaunchWide(args, outPath, L"", nullptr)), 0) << ReadText(outPath);
    EXPECT_TRUE(WideFileHas(deep + L"\\p.svg", "</svg>")) << "no picture in the deep folder";
    EXPECT_TRUE(WideFileHas(deep + L"\\p.prom", "kovmngr_up_seconds")) << "no metrics in the deep folder";

    // Started as the library starts it, with that folder as its temp folder:
    // its log there, and once that log is held, it comes up all the same.
    for (bool held : {false, true}) {
        std::wstring log = folder + L"\\kovMngr.log";
        // A share mode of 0 keeps every other program from opening the file until the handle is
        // closed.
        HANDLE holder = held ? CreateFileW(log.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr) : nullptr;
        if (held) {
            ASSERT_NE(holder, INVALID_HANDLE_VALUE);
        }
        DWORD pid = 0;
        RefManager m;
        m.process = LaunchWide(L"", outPath, folder + L"\\", &pid);
        ASSERT_TRUE(m.process);
        // The manager was not started by StartRefManager, so its window is looked up by process id
        // and stored in m for FinishRefManager to work with.
        EXPECT_TRUE(WaitUntil([&] { return (m.window = OwnWindow(pid)) != nullptr; }, SOON_MS))
            << (held ? "with its log held: " : "") << "no manager window; " << ReadText(outPath);
        // The exit code is 0 even when the log is held, as nobody asked for that log by name. A
        // file named on the command line that can't be written gives 1 instead, as the next test
        // shows.
        EXPECT_EQ(FinishRefManager(&m), 0) << ReadText(outPath);
        if (held) {
            CloseHandle(holder);
            EXPECT_EQ(Count(ReadText(outPath), "can not write the log"), 1u) << ReadText(outPath);
        } else {
            EXPECT_TRUE(WideFileHas(log, "started without arguments")) << "no log in the temp folder";
        }
    }
}

// A file that can't be written (a full disk) is said once, with its name
// and the reason, and the exit code says it.
TEST(ReferenceManager, SaysAFileThatCanNotBeWritten)
{
    ASSERT_FALSE(FindWindowA(nullptr, MANAGER_WINDOW_TITLE)) << "another manager already runs";
    const struct {
        const char *option;
        const char *what;
    } cases[] = {
        {"--csv", "CSV"},
        {"--json", "JSON"},
        {"--log", "log"},
    }; // not the files written aside and renamed: they would replace the device
    std::string outPath = ExeDir() + "\\full.out";
    for (const auto &tc : cases) {
        // Under Wine this is Linux's /dev/full, which can be opened but fails each write for lack
        // of space. The failure therefore comes while the manager is running, not when it opens
        // the file.
        std::string args = std::string("--plain --exit-after 3 ") + tc.option + " Z:\\dev\\full";
        EXPECT_EQ(RunToEnd(LaunchManager(args, outPath)), 1) << args << ": " << ReadText(outPath);
        std::string out = ReadText(outPath);
        std::string said = std::string("can not write the ") + tc.what + " Z:\\dev\\full: ";
        EXPECT_EQ(Count(out, said), 1u) << args << ": " << out;
        size_t at = out.find(said);
        if (at != std::string::npos) {
            // After the message's fixed part the line must go on for more than three characters,
            // so a bare colon or a stray mark does not pass for a reason.
            EXPECT_GT(out.find_first_of("\r\n", at) - at, said.size() + 3) << "no reason";
        }
        EXPECT_NE(out.find(std::string("MANAGER write_failed=") + tc.what + " "), std::string::npos) << out;
    }
    // The files written aside and renamed are written once at the start,
    // before the window: one that can't be ends the manager at once (it has
    // no --exit-after here), and the reason is the write's, not whatever
    // errno held by then.
    const struct {
        const char *option;
        const char *what;
    } first[] = {
        {"--timeline", "timeline"},
        {"--metrics", "metrics"},
    };
    for (const auto &tc : first) {
        std::string args = std::string("--plain ") + tc.option + " Z:\\no\\such\\folder\\p";
        EXPECT_EQ(RunToEnd(LaunchManager(args, outPath)), 1) << args << ": " << ReadText(outPath);
        std::string out = ReadText(outPath);
        std::string said = std::string("can not write the ") + tc.what + " Z:\\no\\such\\folder\\p: ";
        EXPECT_EQ(Count(out, said), 1u) << args << ": " << out;
        // "Success" is the system's text for error number 0, which would show that the message was
        // made after the real error had been lost.
        EXPECT_EQ(out.find(": Success"), std::string::npos) << args << ": " << out;
        EXPECT_EQ(out.find("kovMngr: managing"), std::string::npos) << args << ": it came up: " << out;
    }
}

// A manager killed outright leaves the last picture it wrote, whole: one
// at its start, and one every 10 s with what it saw.
TEST(ReferenceManager, AKilledManagerLeavesAValidPicture)
{
    RefManager m;
    std::string svgPath = ExeDir() + "\\killed-timeline.svg";
    // Removes the picture of an earlier run; otherwise the checks below could pass on a file that
    // this manager never wrote.
    DeleteFileA(svgPath.c_str());
    std::string args = "--capacity 100000 --exit-after 60 --timeline \"" + svgPath + "\"";
    ASSERT_TRUE(StartRefManager(&m, "killed", args.c_str())) << m.why;
    std::vector<XmlElement> elements;
    std::string why;
    // Needs no wait, because the manager writes its first picture before it opens its window.
    EXPECT_TRUE(ParseXml(ReadText(svgPath), &elements, &why)) << "the picture at the start: " << why;

    RawClient c;
    ASSERT_TRUE(OpenRawClient(&c));
    ASSERT_TRUE(Announce(m.window, c.window.load(), "victim", 50, 1));
    uint32_t total = 0, answered = 0;
    // Reports a rate each time the manager asks, until a picture shows it.
    bool drawn = WaitUntil(
        [&] {
            uint32_t asked = c.queries.load();
            if (asked != answered) {
                answered = asked;
                total += 5000;
                SendWord(m.window, c.window.load(), MSG_BYTES_REPORT, total);
            }
            // The picture is written anew every 10 s, so 30 s leaves room for a few tries until
            // one shows the first client.
            return ReadText(svgPath).find("data-client=\"0\"") != std::string::npos;
        },
        30000);
    EXPECT_TRUE(drawn) << "no picture with the client within 30 s";
    // Killed, the manager can't write a last picture on its way out, so what is read next is the
    // latest periodic one. It must be whole, even if the kill came while a newer one was being
    // written.
    TerminateProcess(m.process, 9);
    WaitForSingleObject(m.process, 5000);
    std::string svg = ReadText(svgPath);
    // Emptied so that the search for the client's line can only find elements of the second
    // picture.
    elements.clear();
    EXPECT_TRUE(ParseXml(svg, &elements, &why)) << why << "\n" << svg.substr(0, 400);
    EXPECT_FALSE(Having(elements, "polyline", "rate", "0").empty()) << "the client's rate is not in the picture";
    CloseRawClient(&c);
}

} // namespace
