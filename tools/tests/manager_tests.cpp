// The reference manager against clients that misbehave: one killed in the
// middle of a download, one sending malformed WM_COPYDATA. Each case runs
// kovMngr.EXE in a process of its own and reads its log and summary.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channel/protocol.h"
#include "manager/manager.h"
#include "support/test_support.h"
#include "zelupdm.h"

namespace {

std::string ReadText(const std::string &path) {
    std::string text;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    return text;
}

// A manager that a test leaves early (a failed ASSERT) is ended here rather
// than lingering until its --exit-after, where it would own the manager's
// title and take the next run's clients.
struct RefManager {
    HANDLE process = nullptr;
    HWND window = nullptr;
    std::string out;
    std::string log;
    std::string why; // why it did not come up
    RefManager() = default;
    RefManager(const RefManager &) = delete;
    RefManager &operator=(const RefManager &) = delete;
    ~RefManager() {
        if (!process) return;
        TerminateProcess(process, 1);
        WaitForSingleObject(process, 5000);
        CloseHandle(process);
    }
};

// The window with the manager's title if our own process owns it.
HWND OwnWindow(DWORD pid) {
    HWND w = FindWindowA(nullptr, MANAGER_WINDOW_TITLE);
    DWORD owner = 0;
    if (w) GetWindowThreadProcessId(w, &owner);
    return w && owner == pid ? w : nullptr;
}

// Starts kovMngr.EXE from beside this executable with its standard output in
// a file, and waits for its window. Refuses while another manager owns the
// title: clients would report to that one, not to ours.
bool StartRefManager(RefManager *m, const char *tag, const char *args) {
    m->out = ExeDir() + "\\" + tag + "-manager.out";
    m->log = ExeDir() + "\\" + tag + "-manager.log";
    HWND stray = FindWindowA(nullptr, MANAGER_WINDOW_TITLE);
    if (stray) {
        DWORD pid = 0;
        GetWindowThreadProcessId(stray, &pid);
        m->why = "another manager (process " + std::to_string(pid) + ") already owns the manager's title";
        return false;
    }
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE out = CreateFileA(m->out.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                             CREATE_ALWAYS, 0, nullptr);
    if (out == INVALID_HANDLE_VALUE) {
        m->why = "can not create " + m->out;
        return false;
    }
    std::string cmd = "\"" + ExeDir() + "\\kovMngr.EXE\" --plain --log \"" + m->log + "\" " + args;
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = out;
    si.hStdError = out;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION pi = {};
    std::vector<char> line(cmd.begin(), cmd.end());
    line.push_back(0);
    BOOL ok = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    DWORD error = ok ? 0 : GetLastError();
    CloseHandle(out);
    if (!ok) {
        m->why = "can not start kovMngr.EXE (error " + std::to_string(error) + ")";
        return false;
    }
    CloseHandle(pi.hThread);
    m->process = pi.hProcess;
    bool up = WaitUntil(
        [&] {
            m->window = OwnWindow(pi.dwProcessId);
            return m->window || WaitForSingleObject(m->process, 0) == WAIT_OBJECT_0;
        },
        10000) &&
              m->window;
    if (!up) {
        DWORD exit = 0;
        bool ended = WaitForSingleObject(m->process, 0) == WAIT_OBJECT_0;
        if (ended) GetExitCodeProcess(m->process, &exit);
        m->why = ended ? "kovMngr.EXE ended with " + std::to_string(exit) + ": " + ReadText(m->out)
                       : std::string("no window of kovMngr.EXE's own within 10 s");
        TerminateProcess(m->process, 1);
        WaitForSingleObject(m->process, 5000);
        CloseHandle(m->process);
        m->process = nullptr;
    }
    return up;
}

bool Running(const RefManager &m) { return m.process && WaitForSingleObject(m.process, 0) == WAIT_TIMEOUT; }

// Closes the manager's window and waits for the process; its exit code, or -1
// if it had to be killed.
long FinishRefManager(RefManager *m) {
    if (!m->process) return -1;
    DWORD_PTR r;
    SendMessageTimeoutA(m->window, WM_CLOSE, 0, 0, SMTO_ABORTIFHUNG, 5000, &r);
    long code = -1;
    if (WaitForSingleObject(m->process, 10000) == WAIT_OBJECT_0) {
        DWORD exit = 0;
        GetExitCodeProcess(m->process, &exit);
        code = (long)exit;
    } else {
        TerminateProcess(m->process, 1);
        WaitForSingleObject(m->process, 5000);
    }
    CloseHandle(m->process);
    m->process = nullptr;
    return code;
}

// A client window of our own on its own thread, so that the manager's
// requests are taken while the test thread is inside a send to the manager.
std::atomic<uint32_t> queriesSeen{0};
std::atomic<uint32_t> cancelsSeen{0};

LRESULT CALLBACK RawClientProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_COPYDATA && lp) {
        uint32_t code = (uint32_t)((const COPYDATASTRUCT *)lp)->dwData;
        if (code == MSG_BYTES_QUERY) queriesSeen++;
        if (code == MSG_CANCEL_NEWEST) cancelsSeen++;
        return TRUE;
    }
    if (msg == WM_CLOSE) {
        DestroyWindow(w);
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(w, msg, wp, lp);
}

struct RawClient {
    HANDLE thread = nullptr;
    std::atomic<HWND> window{nullptr};
};

DWORD WINAPI RunRawClient(void *param) {
    RawClient *c = (RawClient *)param;
    WNDCLASSA wc = {};
    wc.lpfnWndProc = RawClientProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "zelupdmRawClient";
    RegisterClassA(&wc);
    HWND w = CreateWindowExA(0, wc.lpszClassName, "raw client", WS_CAPTION, 0, 0, 100, 100, nullptr, nullptr,
                             wc.hInstance, nullptr);
    c->window.store(w);
    if (!w) return 1;
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
    return 0;
}

bool OpenRawClient(RawClient *c) {
    queriesSeen = 0;
    cancelsSeen = 0;
    c->thread = CreateThread(nullptr, 0, RunRawClient, c, 0, nullptr);
    return c->thread && WaitUntil([&] { return c->window.load() != nullptr; }, 5000);
}

void CloseRawClient(RawClient *c) {
    if (c->window.load()) PostMessageA(c->window.load(), WM_CLOSE, 0, 0);
    if (c->thread) {
        WaitForSingleObject(c->thread, 5000);
        CloseHandle(c->thread);
    }
}

// One message to the manager, bounded: false when it was not handled in time.
bool SendRaw(HWND manager, HWND from, uint32_t code, const void *data, uint32_t size) {
    COPYDATASTRUCT cds = {code, size, const_cast<void *>(data)};
    DWORD_PTR r = 0;
    return SendMessageTimeoutA(manager, WM_COPYDATA, (WPARAM)from, (LPARAM)&cds, SMTO_ABORTIFHUNG,
                               5000, &r) != 0;
}

bool SendWord(HWND manager, HWND from, uint32_t code, uint32_t value) {
    return SendRaw(manager, from, code, &value, 4);
}

bool Announce(HWND manager, HWND from, const char *name, int32_t threshold, int32_t interval) {
    StartRecord start = {(uint32_t)(uintptr_t)from, 0, threshold, interval};
    return SendRaw(manager, from, MSG_CLIENT_NAME, name, (uint32_t)strlen(name) + 1) &&
           SendRaw(manager, from, MSG_START, &start, sizeof start);
}

// The summary line of one client, or "" when there is none.
std::string SummaryOf(const std::string &out, const char *name) {
    std::string key = std::string("MANAGER client=") + name + " ";
    size_t at = out.find(key);
    if (at == std::string::npos) return "";
    size_t end = out.find_first_of("\r\n", at);
    return out.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

uint32_t FieldOf(const std::string &line, const char *field) {
    std::string key = std::string(" ") + field + "=";
    size_t at = line.find(key);
    return at == std::string::npos ? 0 : (uint32_t)strtoul(line.c_str() + at + key.size(), nullptr, 10);
}

std::string StateOf(const std::string &line) {
    size_t at = line.find(" state=");
    return at == std::string::npos ? "" : line.substr(at + 7);
}

// The largest total that the log shows a client reporting.
uint32_t ReportedBy(const std::string &log, const char *name) {
    std::string key = std::string("in  MSG_BYTES_REPORT client=") + name + " total=";
    uint32_t best = 0;
    for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1)) {
        uint32_t v = (uint32_t)strtoul(log.c_str() + at + key.size(), nullptr, 10);
        if (v > best) best = v;
    }
    return best;
}

typedef int32_t(ZELUPDM_CALL *StartFn)(ManagedSettings *);
typedef int32_t(ZELUPDM_CALL *UpdateFn)(uint32_t, uint32_t, uint32_t);

DWORD WINAPI VictimDownload(void *update) {
    // 10 MB at 20000 B/s: far longer than the test lets it run.
    ((UpdateFn)update)(7, 10000000, 20000);
    return 0;
}

// The process that the kill case kills: a real client through the library,
// on the simulated update library beside it.
int RunVictim() {
    HMODULE lib = LoadLibraryA("zelupdm.dll");
    if (!lib) return 10;
    StartFn start = (StartFn)(void *)GetProcAddress(lib, "zelManagedStart");
    UpdateFn update = (UpdateFn)(void *)GetProcAddress(lib, "zelManagedUpdate");
    if (!start || !update) return 11;
    ManagedSettings settings = {100, 3, "victim", 0, nullptr};
    if (start(&settings) != 0) return 12;
    CreateThread(nullptr, 0, VictimDownload, (void *)update, 0, nullptr);
    Sleep(60000);
    return 13;
}

TEST(ReferenceManager, SurvivesAClientKilledInTheMiddleOfADownload) {
    RefManager m;
    ASSERT_TRUE(StartRefManager(&m, "kill", "--capacity 100000000 --exit-after 60"))
        << "kovMngr.EXE did not come up: " << m.why;

    std::string cmd = "\"" + ExeDir() + "\\tools_manager_tests.exe\" --victim";
    std::vector<char> line(cmd.begin(), cmd.end());
    line.push_back(0);
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION victim = {};
    ASSERT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &victim));
    CloseHandle(victim.hThread);
    bool downloading = WaitUntil([&] { return ReportedBy(ReadText(m.log), "victim") > 0; }, 15000);
    DWORD early = 0;
    GetExitCodeProcess(victim.hProcess, &early);
    EXPECT_TRUE(downloading) << "the manager never saw the victim's bytes; victim exit code " << early;
    TerminateProcess(victim.hProcess, 9);
    WaitForSingleObject(victim.hProcess, 5000);
    CloseHandle(victim.hProcess);

    EXPECT_TRUE(WaitUntil([&] { return ReadText(m.log).find("victim vanished") != std::string::npos; }, 5000))
        << "the manager did not drop the killed client";
    EXPECT_TRUE(Running(m)) << "the manager ended with its client";

    // Still serving: a new client gets its first query at once.
    RawClient c;
    ASSERT_TRUE(OpenRawClient(&c));
    EXPECT_TRUE(Announce(m.window, c.window.load(), "after", 30, 3)) << "the manager took no message";
    EXPECT_TRUE(WaitUntil([] { return queriesSeen.load() > 0; }, 5000)) << "no MSG_BYTES_QUERY after the kill";
    EXPECT_TRUE(SendWord(m.window, c.window.load(), MSG_STOP, 1234));
    CloseRawClient(&c);

    EXPECT_EQ(FinishRefManager(&m), 0);
    std::string out = ReadText(m.out);
    std::string killed = SummaryOf(out, "victim");
    EXPECT_EQ(StateOf(killed), "vanished") << out;
    EXPECT_GT(FieldOf(killed, "bytes"), 0u) << out;
    EXPECT_EQ(FieldOf(killed, "ops"), 1u) << out;
    std::string after = SummaryOf(out, "after");
    EXPECT_EQ(StateOf(after), "stopped") << out;
    EXPECT_EQ(FieldOf(after, "bytes"), 1234u) << out;
}

enum Verdict { MALFORMED, UNKNOWN };

struct BadMessage {
    const char *what;
    uint32_t code;
    uint32_t size;
    Verdict verdict;
};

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

TEST(ReferenceManager, SurvivesMalformedMessages) {
    RefManager m;
    ASSERT_TRUE(StartRefManager(&m, "malformed", "--exit-after 60"))
        << "kovMngr.EXE did not come up: " << m.why;
    RawClient c;
    ASSERT_TRUE(OpenRawClient(&c));
    HWND me = c.window.load();
    std::vector<uint8_t> junk(65536, 0xA5);

    // Before the client has announced itself, and again while it is known.
    uint32_t malformed = 0, unknown = 0;
    for (int pass = 0; pass < 2; pass++) {
        if (pass == 1) {
            ASSERT_TRUE(Announce(m.window, me, "sane", 30, 3));
            ASSERT_TRUE(WaitUntil([] { return queriesSeen.load() > 0; }, 5000)) << "no first query";
        }
        for (const BadMessage &b : badMessages) {
            EXPECT_TRUE(SendRaw(m.window, me, b.code, junk.data(), b.size))
                << b.what << ": not handled (pass " << pass << ")";
            ASSERT_TRUE(Running(m)) << b.what << ": the manager ended (pass " << pass << ")";
            (b.verdict == MALFORMED ? malformed : unknown)++;
        }
    }

    // Well-formed but odd: handled, not counted as malformed.
    std::vector<char> longName(1000, '\xFF'); // no NUL, nothing printable; "sane" keeps its name
    EXPECT_TRUE(SendRaw(m.window, me, MSG_CLIENT_NAME, longName.data(), (uint32_t)longName.size()));
    for (uint32_t id = 1; id <= 100; id++) EXPECT_TRUE(SendWord(m.window, me, MSG_OP_BEGIN, id));
    for (uint32_t id = 100; id >= 1; id--) EXPECT_TRUE(SendWord(m.window, me, MSG_OP_END, id));
    EXPECT_TRUE(SendWord(m.window, me, MSG_OP_END, 4242)); // never begun
    StartRecord stray = {0x1234, 0, 30, 3};                // a window that does not exist
    EXPECT_TRUE(SendRaw(m.window, (HWND)0x1234, MSG_START, &stray, sizeof stray));
    EXPECT_TRUE(Running(m));

    // Still serving its sane client at its interval.
    uint32_t before = queriesSeen.load();
    EXPECT_TRUE(WaitUntil([&] { return queriesSeen.load() > before; }, 5000)) << "no query after the bad messages";
    EXPECT_TRUE(SendWord(m.window, me, MSG_BYTES_REPORT, 500));
    EXPECT_TRUE(SendWord(m.window, me, MSG_STOP, 777));
    CloseRawClient(&c);

    EXPECT_EQ(FinishRefManager(&m), 0);
    std::string out = ReadText(m.out);
    std::string sane = SummaryOf(out, "sane");
    EXPECT_EQ(StateOf(sane), "stopped") << out;
    EXPECT_EQ(FieldOf(sane, "bytes"), 777u) << out;
    EXPECT_EQ(FieldOf(sane, "ops"), 100u) << out;
    size_t at = out.find("MANAGER clients=");
    ASSERT_NE(at, std::string::npos) << out;
    std::string totals = out.substr(at, out.find_first_of("\r\n", at) - at);
    EXPECT_EQ(FieldOf(totals, "malformed"), malformed) << totals;
    EXPECT_EQ(FieldOf(totals, "unknown"), unknown) << totals;
    EXPECT_EQ(FieldOf(totals, "clients"), 2u) << totals; // sane and the stray window
    EXPECT_EQ(StateOf(SummaryOf(out, "(unnamed)")), "vanished") << out;
}

// The table's own rules, in-process: cases that no other process can deliver
// and the budget rule on exact timings.
struct TableCase {
    const char *what;
    uint32_t opsRunning;
    std::vector<uint32_t> rates; // bytes per second over each one-second sample
    std::vector<uint32_t> cancelAfter; // 1-based samples after which MSG_CANCEL_NEWEST is due
};

const TableCase budgetCases[] = {
    {"over budget twice in a row", 1, {4800, 4800}, {2}},
    {"one burst alone", 1, {4800, 3000, 4800}, {}},
    {"exactly at budget", 1, {4000, 4000, 4000}, {}},
    {"staying over: one order per two samples", 1, {4800, 4800, 4800, 4800, 4800}, {2, 4}},
    {"over budget with nothing running", 0, {9000, 9000, 9000}, {}},
};

void Deliver(Manager &m, HWND from, uint32_t code, const void *data, uint32_t size, DWORD now) {
    COPYDATASTRUCT cds = {code, size, const_cast<void *>(data)};
    HandleCopyData(m, from, &cds, now);
}

TEST(ManagerTable, CancelsNewestOnlyWhenTheRateStaysOverBudget) {
    RawClient c; // a window that exists, so the table keeps the client
    ASSERT_TRUE(OpenRawClient(&c));
    HWND w = c.window.load();
    static Manager m; // large; one at a time
    for (const TableCase &tc : budgetCases) {
        m = Manager();
        m.options.capacity = 8000; // threshold 50: budget 4000 B/s
        DWORD now = 100000;
        StartRecord start = {(uint32_t)(uintptr_t)w, 0, 50, 3};
        Deliver(m, w, MSG_CLIENT_NAME, "t", 2, now);
        Deliver(m, w, MSG_START, &start, sizeof start, now);
        for (uint32_t id = 1; id <= tc.opsRunning; id++) Deliver(m, w, MSG_OP_BEGIN, &id, 4, now);
        uint32_t total = 0;
        Deliver(m, w, MSG_BYTES_REPORT, &total, 4, now);
        std::vector<uint32_t> cancels;
        for (size_t i = 0; i < tc.rates.size(); i++) {
            now += 1000;
            total += tc.rates[i];
            Deliver(m, w, MSG_BYTES_REPORT, &total, 4, now);
            Request out[MAX_REQUESTS];
            uint32_t n = ServiceClients(m, now, out, MAX_REQUESTS);
            for (uint32_t k = 0; k < n; k++)
                if (out[k].code == MSG_CANCEL_NEWEST) cancels.push_back((uint32_t)i + 1);
        }
        EXPECT_EQ(cancels, tc.cancelAfter) << tc.what;
        EXPECT_EQ(m.malformed + m.unknownCodes, 0u) << tc.what;
    }
    CloseRawClient(&c);
}

TEST(ManagerTable, IgnoresWmCopyDataWithoutData) {
    // No other process can send this (the system refuses to carry it), so
    // only a thread of the manager's own could.
    static Manager m;
    m = Manager();
    HandleCopyData(m, (HWND)0x1234, nullptr, 1000);
    COPYDATASTRUCT noData = {MSG_START, sizeof(StartRecord), nullptr};
    HandleCopyData(m, (HWND)0x1234, &noData, 1000);
    EXPECT_EQ(m.malformed, 2u);
    EXPECT_EQ(m.clientsSeen, 0u);
    for (const Client &c : m.clients) EXPECT_FALSE(c.used);
}

} // namespace

int main(int argc, char **argv) {
    if (argc > 1 && !strcmp(argv[1], "--victim")) return RunVictim();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
