// The reference manager: in a process of its own against clients that
// misbehave (killed, malformed, slow), several managers and bad command
// lines, reading its log and summary; its table and the picture's writer
// in-process.
#include <windows.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelupdm_protocol.h"
#include "manager/manager.h"
#include "manager/record.h"
#include "support/test_support.h"
#include "zelupdm.h"

namespace {

// The bound of a wait for what a quiet machine sees within a round or two
// (a query, a log line, a window): a wait ends as soon as it holds, so the
// bound is there for a machine several times slower that others load.
constexpr DWORD SOON_MS = 20000;

// docs/manager.md of the source tree, by the name Wine gives it.
std::string ManagerDoc() {
    std::string path = ZELUPDM_MANAGER_DOC;
    return path.compare(0, 1, "/") == 0 ? "Z:" + path : path;
}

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

// Starts exe from beside this executable with args, its standard output
// and error in the file outPath; the process, or nullptr and why.
HANDLE LaunchProgram(const char *exe, const std::string &args, const std::string &outPath, DWORD *pid = nullptr,
                     std::string *why = nullptr) {
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE out = CreateFileA(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS,
                             0, nullptr);
    if (out == INVALID_HANDLE_VALUE) {
        if (why) *why = "can not create " + outPath;
        return nullptr;
    }
    std::string cmd = "\"" + ExeDir() + "\\" + exe + "\" " + args;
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
        if (why) *why = std::string("can not start ") + exe + " (error " + std::to_string(error) + ")";
        return nullptr;
    }
    CloseHandle(pi.hThread);
    if (pid) *pid = pi.dwProcessId;
    return pi.hProcess;
}

HANDLE LaunchManager(const std::string &args, const std::string &outPath, DWORD *pid = nullptr,
                     std::string *why = nullptr) {
    return LaunchProgram("kovMngr.EXE", args, outPath, pid, why);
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
    DWORD pid = 0;
    // The suite's clients are windows of its own process, many at once,
    // unless the case sets the rows a process may hold itself.
    std::string rows = strstr(args, "--clients-per-process") ? "" : "--clients-per-process 64 ";
    m->process = LaunchManager("--plain " + rows + "--log \"" + m->log + "\" " + args, m->out, &pid, &m->why);
    if (!m->process) return false;
    bool up = WaitUntil(
        [&] {
            m->window = OwnWindow(pid);
            return m->window || WaitForSingleObject(m->process, 0) == WAIT_OBJECT_0;
        },
        SOON_MS) &&
              m->window;
    if (!up) {
        DWORD exit = 0;
        bool ended = WaitForSingleObject(m->process, 0) == WAIT_OBJECT_0;
        if (ended) GetExitCodeProcess(m->process, &exit);
        m->why = ended ? "kovMngr.EXE ended with " + std::to_string(exit) + ": " + ReadText(m->out)
                       : "no window of kovMngr.EXE's own within " + std::to_string(SOON_MS / 1000) + " s";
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
    if (WaitForSingleObject(m->process, SOON_MS) == WAIT_OBJECT_0) {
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

// Client windows of our own, of the client window's class, each on a thread
// of its own so that the manager's requests are taken while the test thread
// is inside a send to the manager. A slow one takes slowMs (or until
// released) over each request. One given a rate answers each query with a
// report, as the library's report worker does: a total that grows by rate
// bytes a second, plus jump once jump is set.
struct RawClient {
    HANDLE thread = nullptr;
    std::atomic<HWND> window{nullptr};
    std::atomic<uint32_t> queries{0};
    std::atomic<uint32_t> cancels{0};
    std::atomic<uint32_t> reports{0};
    DWORD slowMs = 0;
    HANDLE release = nullptr;
    HWND manager = nullptr;
    uint32_t rate = 0;
    double startMs = 0;
    std::atomic<uint32_t> jump{0};
    static constexpr uint32_t MAX_TIMES = 64;
    double queryMs[MAX_TIMES] = {}; // written by the client's thread before queries rises
};

LRESULT CALLBACK RawClientProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    RawClient *c = (RawClient *)GetWindowLongPtrA(w, GWLP_USERDATA);
    if (msg == WM_NCCREATE) {
        SetWindowLongPtrA(w, GWLP_USERDATA, (LONG_PTR)((CREATESTRUCTA *)lp)->lpCreateParams);
        return DefWindowProcA(w, msg, wp, lp);
    }
    if (msg == WM_COPYDATA && lp && c) {
        uint32_t code = (uint32_t)((const COPYDATASTRUCT *)lp)->dwData;
        if (code == MSG_BYTES_QUERY) {
            uint32_t n = c->queries.load();
            if (n < RawClient::MAX_TIMES) c->queryMs[n] = NowMs();
            c->queries++;
        }
        if (code == MSG_CANCEL_NEWEST) c->cancels++;
        if (code == MSG_BYTES_QUERY && c->rate) PostMessageA(w, WM_APP, 0, 0);
        if (c->slowMs) WaitForSingleObject(c->release, c->slowMs);
        return TRUE;
    }
    if (msg == WM_APP && c) {
        uint32_t total = (uint32_t)((NowMs() - c->startMs) * c->rate / 1000) + c->jump.load();
        COPYDATASTRUCT cds = {MSG_BYTES_REPORT, 4, &total};
        DWORD_PTR r = 0;
        SendMessageTimeoutA(c->manager, WM_COPYDATA, (WPARAM)w, (LPARAM)&cds, SMTO_ABORTIFHUNG, 5000, &r);
        c->reports++;
        return 0;
    }
    if (msg == WM_CLOSE) {
        DestroyWindow(w);
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(w, msg, wp, lp);
}

void RegisterClientClass() {
    WNDCLASSA wc = {};
    wc.lpfnWndProc = RawClientProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = CLIENT_CLASS_NAME;
    RegisterClassA(&wc); // once per process; later calls fail harmlessly
    wc.lpfnWndProc = DefWindowProcA;
    wc.lpszClassName = "notAClient";
    RegisterClassA(&wc);
}

HWND MakeWindow(const char *cls, void *param = nullptr) {
    RegisterClientClass();
    return CreateWindowExA(0, cls, CLIENT_WINDOW_TITLE, WS_CAPTION, 0, 0, 100, 100, nullptr, nullptr,
                           GetModuleHandleA(nullptr), param);
}

DWORD WINAPI RunRawClient(void *param) {
    RawClient *c = (RawClient *)param;
    HWND w = MakeWindow(CLIENT_CLASS_NAME, c);
    c->window.store(w);
    if (!w) return 1;
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
    return 0;
}

bool OpenRawClient(RawClient *c) {
    c->thread = CreateThread(nullptr, 0, RunRawClient, c, 0, nullptr);
    return c->thread && WaitUntil([&] { return c->window.load() != nullptr; }, SOON_MS);
}

void CloseRawClient(RawClient *c) {
    if (c->release) SetEvent(c->release);
    if (c->window.load()) PostMessageA(c->window.load(), WM_CLOSE, 0, 0);
    if (c->thread) {
        WaitForSingleObject(c->thread, 5000);
        CloseHandle(c->thread);
        c->thread = nullptr;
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

// The summary's lines of totals, joined.
std::string TotalsOf(const std::string &out) {
    std::string totals;
    for (const char *key : {"MANAGER clients=", "MANAGER malformed="}) {
        size_t at = out.find(key);
        if (at != std::string::npos) totals += " " + out.substr(at, out.find_first_of("\r\n", at) - at);
    }
    return totals;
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

typedef int32_t(ZELUPDM_CALL *StopFn)(void);
long RunToEnd(HANDLE process);

// --restart N: a real client through the library that stops and starts
// again at once, N starts in all.
int RunRestarts(int n) {
    HMODULE lib = LoadLibraryA("zelupdm.dll");
    if (!lib) return 10;
    StartFn start = (StartFn)(void *)GetProcAddress(lib, "zelManagedStart");
    StopFn stop = (StopFn)(void *)GetProcAddress(lib, "zelManagedStop");
    if (!start || !stop) return 11;
    for (int i = 0; i < n; i++) {
        ManagedSettings settings = {50, 1, "restarter", 0, nullptr};
        if (start(&settings) != 0) return 12;
        if (stop() != 0) return 13;
    }
    return 0;
}

// The one row a process may hold is never held by its own stopped start:
// an application that stops and starts again at once is taken each time.
TEST(ReferenceManager, TakesAnApplicationThatStopsAndStartsAgainAtOnce) {
    RefManager m;
    ASSERT_TRUE(StartRefManager(&m, "restart", "--clients-per-process 1 --capacity 100000 --exit-after 60")) << m.why;
    std::string out = ExeDir() + "\\restart-client.out";
    EXPECT_EQ(RunToEnd(LaunchProgram("tools_manager_tests.exe", "--restart 6", out)), 0) << ReadText(out);
    EXPECT_EQ(FinishRefManager(&m), 0);
    std::string totals = TotalsOf(ReadText(m.out));
    EXPECT_EQ(FieldOf(totals, "clients"), 6u) << totals << "\n" << ReadText(m.log);
    EXPECT_EQ(FieldOf(totals, "refused"), 0u) << totals;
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

    EXPECT_TRUE(WaitUntil([&] { return ReadText(m.log).find("victim vanished") != std::string::npos; }, SOON_MS))
        << "the manager did not drop the killed client";
    EXPECT_TRUE(Running(m)) << "the manager ended with its client";

    // Still serving: a new client gets its first query at once.
    RawClient c;
    ASSERT_TRUE(OpenRawClient(&c));
    EXPECT_TRUE(Announce(m.window, c.window.load(), "after", 30, 3)) << "the manager took no message";
    EXPECT_TRUE(WaitUntil([&] { return c.queries.load() > 0; }, SOON_MS)) << "no MSG_BYTES_QUERY after the kill";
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
            ASSERT_TRUE(WaitUntil([&] { return c.queries.load() > 0; }, SOON_MS)) << "no first query";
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
    uint32_t before = c.queries.load();
    EXPECT_TRUE(WaitUntil([&] { return c.queries.load() > before; }, SOON_MS)) << "no query after the bad messages";
    EXPECT_TRUE(SendWord(m.window, me, MSG_BYTES_REPORT, 500));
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
    EXPECT_EQ(SummaryOf(out, "(unnamed)"), "") << out;
}

// The table's own rules, in-process: cases that no other process can deliver
// and the budget rule on exact timings.
void Deliver(Manager &m, HWND from, uint32_t code, const void *data, uint32_t size, DWORD now) {
    COPYDATASTRUCT cds = {code, size, const_cast<void *>(data)};
    HandleCopyData(m, from, &cds, now);
}

void DeliverWord(Manager &m, HWND from, uint32_t code, uint32_t value, DWORD now) {
    Deliver(m, from, code, &value, 4, now);
}

void DeliverStart(Manager &m, HWND from, HWND named, int32_t threshold, DWORD now, const char *name = "t",
                  int32_t interval = 3) {
    StartRecord start = {(uint32_t)(uintptr_t)named, 0, threshold, interval};
    Deliver(m, from, MSG_CLIENT_NAME, name, (uint32_t)strlen(name) + 1, now);
    Deliver(m, from, MSG_START, &start, sizeof start, now);
}

Client *RowOf(Manager &m, HWND w) {
    for (Client &c : m.clients)
        if (c.used && c.window == w && c.state == CLIENT_ACTIVE) return &c;
    return nullptr;
}

uint32_t RowsUsed(const Manager &m) {
    uint32_t n = 0;
    for (const Client &c : m.clients) n += c.used;
    return n;
}

// A report answering a query that went out to w's row just before.
void DeliverReport(Manager &m, HWND w, uint32_t total, DWORD now) {
    if (Client *c = RowOf(m, w)) c->asked = true;
    DeliverWord(m, w, MSG_BYTES_REPORT, total, now);
}

// A client on window w with ops running, queried each second, answers each
// query with a total that grows by rates[i] (plus jumps[i], if given); the
// samples (1-based) after which a cancel fell due.
std::vector<uint32_t> RunSamples(Manager &m, HWND w, int32_t threshold, uint32_t ops,
                                 const std::vector<uint32_t> &rates, const std::vector<uint32_t> &jumps = {}) {
    DWORD now = 100000;
    DeliverStart(m, w, w, threshold, now, "t", 1);
    for (uint32_t id = 1; id <= ops; id++) DeliverWord(m, w, MSG_OP_BEGIN, id, now);
    std::vector<uint32_t> cancels;
    Request out[MAX_REQUESTS];
    auto serve = [&](uint32_t sample) {
        uint32_t n = ServiceClients(m, now, out, MAX_REQUESTS);
        for (uint32_t k = 0; k < n; k++) {
            if (out[k].code == MSG_CANCEL_NEWEST) cancels.push_back(sample);
            OnRequestSent(m, out[k].window, out[k].code, true, 1, now); // delivered
        }
    };
    // Round k: what sample k-1 made due, with the next query; then the
    // client's answer, sample k (sample 0 is the base).
    uint32_t total = 0;
    for (size_t k = 0; k <= rates.size(); k++, now += 1000) {
        if (k > 0) {
            total += rates[k - 1] + (k - 1 < jumps.size() ? jumps[k - 1] : 0);
            serve((uint32_t)k - 1);
        } else {
            serve(0);
        }
        DeliverWord(m, w, MSG_BYTES_REPORT, total, now);
    }
    serve((uint32_t)rates.size());
    return cancels;
}

struct TableCase {
    const char *what;
    uint32_t overSamples;
    uint32_t opsRunning;
    std::vector<uint32_t> rates; // bytes per second over each one-second sample
    std::vector<uint32_t> cancelAfter; // 1-based samples after which MSG_CANCEL_NEWEST is due
    uint32_t tolerance = DEFAULT_TOLERANCE_PERCENT;
};

const TableCase budgetCases[] = {
    {"over budget twice in a row", 2, 1, {4800, 4800}, {2}},
    {"one burst alone", 2, 1, {4800, 3000, 4800}, {}},
    {"exactly at budget", 2, 1, {4000, 4000, 4000}, {}},
    {"staying over: one order per two samples", 2, 1, {4800, 4800, 4800, 4800, 4800}, {2, 4}},
    {"over budget with nothing running", 2, 0, {9000, 9000, 9000}, {}},
    {"--over-samples 1: every sample over orders", 1, 1, {4800, 3000, 4800}, {1, 3}},
    {"--over-samples 3", 3, 1, {4800, 4800, 3000, 4800, 4800, 4800}, {6}},
    {"within the 5% tolerance", 2, 1, {4200, 4200, 4200}, {}},
    {"past the tolerance", 2, 1, {4201, 4201}, {2}},
    {"--tolerance 0", 2, 1, {4001, 4001}, {2}, 0},
    {"--tolerance 100", 2, 1, {8000, 8000, 8001, 8001}, {4}, 100},
};

TEST(ManagerTable, CancelsNewestOnlyWhenTheRateStaysOverBudget) {
    HWND w = MakeWindow(CLIENT_CLASS_NAME); // a window that exists, so the table keeps the client
    ASSERT_TRUE(w);
    static Manager m; // large; one at a time
    for (const TableCase &tc : budgetCases) {
        m = Manager();
        m.capacity.given = 8000; // threshold 50: budget 4000 B/s
        m.options.overSamples = tc.overSamples;
        m.options.tolerancePercent = tc.tolerance;
        EXPECT_EQ(RunSamples(m, w, 50, tc.opsRunning, tc.rates), tc.cancelAfter) << tc.what;
        EXPECT_EQ(m.malformed + m.unknownCodes, 0u) << tc.what;
    }
    DestroyWindow(w);
}

// Without --capacity: the larger of the line's speed and the peak of the
// clients' summed rates.
struct LearnCase {
    const char *what;
    uint32_t given;      // --capacity, 0 for none
    int32_t lineSpeed;   // bit/s from kovRate.dll; -1: no kovRate.dll
    int32_t threshold;
    std::vector<uint32_t> rates;
    std::vector<uint32_t> cancelAfter;
    uint32_t capacity;   // at the end
};

const LearnCase learnCases[] = {
    {"alone at 100% faster than the line says", 0, 57600, 100, {20000, 20000, 20000, 20000}, {}, 20000},
    {"no kovRate.dll: the peak alone", 0, -1, 100, {20000, 20000, 20000}, {}, 20000},
    {"line down from the start", 0, 0, 100, {20000, 20000, 20000}, {}, 20000},
    {"half of a line that is faster than the client", 0, 57600, 50, {3000, 3000, 3000}, {}, 7200},
    {"half of a line, over it", 0, 57600, 50, {5000, 5000, 5000}, {2}, 7200},
    {"a given capacity is not learned past", 8000, 57600, 100, {20000, 20000, 20000, 20000}, {2, 4}, 8000},
};

TEST(ManagerTable, LearnsTheCapacityWhenNoneIsGiven) {
    HWND w = MakeWindow(CLIENT_CLASS_NAME);
    ASSERT_TRUE(w);
    static Manager m;
    for (const LearnCase &lc : learnCases) {
        m = Manager();
        m.capacity.given = lc.given;
        if (lc.lineSpeed >= 0) OnLineSpeed(m, lc.lineSpeed, 100000);
        EXPECT_EQ(RunSamples(m, w, lc.threshold, 1, lc.rates), lc.cancelAfter) << lc.what;
        EXPECT_EQ(CapacityOf(m), lc.capacity) << lc.what;
    }
    // While the line is down the last speed stands: a capacity of 0 would cut everything.
    m = Manager();
    OnLineSpeed(m, 57600, 1000);
    OnLineSpeed(m, 0, 2000);
    EXPECT_EQ(CapacityOf(m), 7200u);
    DestroyWindow(w);
}

TEST(ManagerTable, TakesAStartOnlyFromTheClientWindowItNames) {
    HWND a = MakeWindow(CLIENT_CLASS_NAME), b = MakeWindow(CLIENT_CLASS_NAME), other = MakeWindow("notAClient");
    ASSERT_TRUE(a && b && other);
    static Manager m;
    struct Case { const char *what; HWND sender; HWND named; };
    const Case refused[] = {
        {"another client window than the sender's", a, b},
        {"a window of another class", other, other},
        {"no window", a, nullptr},
        {"a window that does not exist", (HWND)0x1234, (HWND)0x1234},
    };
    for (const Case &rc : refused) {
        m = Manager();
        DeliverStart(m, rc.sender, rc.named, 30, 1000);
        EXPECT_EQ(m.clientsSeen, 0u) << rc.what;
        EXPECT_GE(m.refused, 1u) << rc.what;
        EXPECT_EQ(RowsUsed(m), 0u) << rc.what;
        Request out[MAX_REQUESTS];
        EXPECT_EQ(ServiceClients(m, 1000, out, MAX_REQUESTS), 0u) << rc.what << ": a request would go out";
    }
    // A live client's window named by another client: still one row for it.
    m = Manager();
    DeliverStart(m, a, a, 30, 1000);
    DeliverStart(m, b, a, 30, 1000);
    uint32_t rowsForA = 0;
    for (const Client &c : m.clients) rowsForA += c.used && c.window == a;
    EXPECT_EQ(rowsForA, 1u);
    EXPECT_EQ(m.clientsSeen, 1u);
    DestroyWindow(a);
    DestroyWindow(b);
    DestroyWindow(other);
}

bool LastEventHas(const Manager &m, const char *text) {
    return m.eventCount && strstr(m.events[(m.eventCount - 1) % MAX_EVENTS], text);
}

TEST(ManagerTable, NamesWaitApartAndNeverKeepAClientOut) {
    std::vector<HWND> strays;
    for (uint32_t i = 0; i < MAX_CLIENTS; i++) strays.push_back(MakeWindow(CLIENT_CLASS_NAME));
    HWND plain = MakeWindow("notAClient"), real = MakeWindow(CLIENT_CLASS_NAME), late = MakeWindow(CLIENT_CLASS_NAME);
    ASSERT_TRUE(real && late && plain && strays.back());
    static Manager m;
    m = Manager();
    m.options.clientsPerProcess = MAX_CLIENTS; // every window here is of this process
    DWORD now = 1000;
    // Names from a client window of every row's worth, a plain window and
    // made-up handles: none takes a row, none counts as a client.
    for (HWND s : strays) Deliver(m, s, MSG_CLIENT_NAME, "stray", 6, now);
    Deliver(m, plain, MSG_CLIENT_NAME, "plain", 6, now);
    // Made-up handles that are no window now: on a busy prefix a guessed
    // value can be a real window (another test's), which is no stranger.
    uint32_t madeUp = 0;
    for (uintptr_t h = 0x00D00000u; madeUp < 100; h += 2) {
        if (IsWindow((HWND)h)) continue;
        Deliver(m, (HWND)h, MSG_CLIENT_NAME, "x", 2, now);
        madeUp++;
    }
    EXPECT_EQ(RowsUsed(m), 0u);
    EXPECT_EQ(ActiveClients(m), 0u) << "a name holds off the idle exit and --expect";
    EXPECT_EQ(m.pendingCount, MAX_PENDING_NAMES);
    EXPECT_EQ(m.unstarted, MAX_CLIENTS - MAX_PENDING_NAMES) << "names pushed out, oldest first";
    EXPECT_EQ(m.refused, 101u) << "names from windows that are not client windows";

    DeliverStart(m, real, real, 30, now, "real");
    ASSERT_TRUE(RowOf(m, real)) << "a real client was kept out by names";
    EXPECT_STREQ(RowOf(m, real)->name, "real");
    EXPECT_EQ(m.clientsSeen, 1u);
    // A start whose name was pushed out still starts, unnamed.
    StartRecord start = {(uint32_t)(uintptr_t)late, 0, 30, 3};
    Deliver(m, late, MSG_CLIENT_NAME, "late", 5, now);
    for (uint32_t i = 0; i < MAX_PENDING_NAMES; i++) Deliver(m, strays[i], MSG_CLIENT_NAME, "again", 6, now);
    Deliver(m, late, MSG_START, &start, sizeof start, now);
    ASSERT_TRUE(RowOf(m, late));
    EXPECT_STREQ(RowOf(m, late)->name, "(unnamed)");

    // A name sent again buys no time: each expires NAME_WAIT_MS after its
    // first, and leaves nothing but the count.
    Request out[MAX_REQUESTS];
    uint32_t before = m.unstarted;
    for (HWND s : strays) Deliver(m, s, MSG_CLIENT_NAME, "stray", 6, now + NAME_WAIT_MS - 100);
    ServiceClients(m, now + NAME_WAIT_MS - 100, out, MAX_REQUESTS);
    ServiceClients(m, now + NAME_WAIT_MS + 1, out, MAX_REQUESTS);
    EXPECT_EQ(m.pendingCount, MAX_PENDING_NAMES) << "the names sent again at the end";
    EXPECT_GT(m.unstarted, before);
    ServiceClients(m, now + 2 * NAME_WAIT_MS, out, MAX_REQUESTS);
    EXPECT_EQ(m.pendingCount, 0u);
    EXPECT_EQ(RowsUsed(m), 2u) << "only the two clients have rows";
    for (HWND s : strays) DestroyWindow(s);
    DestroyWindow(real);
    DestroyWindow(late);
    DestroyWindow(plain);
}

TEST(ManagerTable, SaysWhenTheTableIsFull) {
    std::vector<HWND> clients;
    for (uint32_t i = 0; i <= MAX_CLIENTS; i++) clients.push_back(MakeWindow(CLIENT_CLASS_NAME));
    ASSERT_TRUE(clients.back());
    static Manager m;
    m = Manager();
    m.options.clientsPerProcess = MAX_CLIENTS + 1; // the table fills before the process's share
    for (HWND c : clients) DeliverStart(m, c, c, 30, 1000);
    EXPECT_EQ(m.clientsSeen, MAX_CLIENTS);
    EXPECT_EQ(m.refused, 1u);
    EXPECT_TRUE(LastEventHas(m, "table full")) << "no event says why the client was refused";
    // One leaves; its row takes the next.
    DeliverWord(m, clients[0], MSG_STOP, 0, 2000);
    DeliverStart(m, clients.back(), clients.back(), 30, 2000);
    EXPECT_TRUE(RowOf(m, clients.back()));
    for (HWND c : clients) DestroyWindow(c);
}

// What a sender that is not the client can do in its name: reports that
// answer no query, and rates that no line carries, change nothing.
TEST(ManagerTable, TakesReportsOnlyAsAnswersAndOnlyWhatALineCarries) {
    HWND w = MakeWindow(CLIENT_CLASS_NAME);
    ASSERT_TRUE(w);
    static Manager m;
    // Learned capacity from a 57600 bit/s line: 7200 B/s, threshold 50: 3600.
    // One absurd report among rates over budget: it is malformed, and the
    // cuts go on as before it.
    m = Manager();
    OnLineSpeed(m, 57600, 100000);
    std::vector<uint32_t> over(7, 6000);
    EXPECT_EQ(RunSamples(m, w, 50, 1, over, {0, 0, 2000000000u}), (std::vector<uint32_t>{2, 5, 7}));
    EXPECT_EQ(CapacityOf(m), 7200u) << "the absurd report reached the peak";
    EXPECT_EQ(m.malformed, 1u);
    EXPECT_EQ(PlausibleRate(m), ANY_LINE_BYTES);

    // Reports that answer no query: a flood of rising totals orders nothing.
    m = Manager();
    m.capacity.given = 5000;
    DWORD now = 100000;
    DeliverStart(m, w, w, 100, now, "victim", 1);
    DeliverWord(m, w, MSG_OP_BEGIN, 1, now);
    Request out[MAX_REQUESTS];
    uint32_t cancels = 0, total = 0;
    for (uint32_t i = 0; i < 20; i++, now += 500) {
        for (uint32_t k = ServiceClients(m, now, out, MAX_REQUESTS); k-- > 0;) {
            cancels += out[k].code == MSG_CANCEL_NEWEST;
            OnRequestSent(m, out[k].window, out[k].code, true, 1, now);
        }
        if (i % 2 == 0) DeliverWord(m, w, MSG_BYTES_REPORT, total += 333, now); // the client's answer
        for (uint32_t j = 0; j < 5; j++) DeliverWord(m, w, MSG_BYTES_REPORT, total + 9000 * (j + 1), now + 10 * j);
    }
    EXPECT_EQ(cancels, 0u) << "reports that answered no query got the client cut";
    EXPECT_LE(RowOf(m, w)->rate, 333u);
    EXPECT_EQ(m.unmatched, 100u);
    DestroyWindow(w);
}

TEST(ManagerTable, AClientThatVanishedHasNothingRunning) {
    HWND w = MakeWindow(CLIENT_CLASS_NAME);
    ASSERT_TRUE(w);
    static Manager m;
    m = Manager();
    DeliverStart(m, w, w, 30, 1000);
    for (uint32_t id = 1; id <= 3; id++) DeliverWord(m, w, MSG_OP_BEGIN, id, 1000);
    DestroyWindow(w);
    Request out[MAX_REQUESTS];
    EXPECT_EQ(ServiceClients(m, 2000, out, MAX_REQUESTS), 0u);
    const Client *c = nullptr;
    for (const Client &row : m.clients)
        if (row.used && row.window == w) c = &row;
    ASSERT_TRUE(c);
    EXPECT_EQ(c->state, CLIENT_VANISHED);
    EXPECT_EQ(RunningOf(*c), 0u);
    EXPECT_EQ(c->opsBegun, 3u);
    EXPECT_EQ(LineUse(m), 0u);
}

TEST(ManagerTable, KeepsThresholdsAndRatesInRange) {
    HWND w = MakeWindow(CLIENT_CLASS_NAME);
    ASSERT_TRUE(w);
    static Manager m;
    // Thresholds outside 1..100 get 30, at the start and when set later.
    const struct { int32_t threshold; uint32_t budget; } thresholds[] = {
        {59652324, 2400}, {-1, 2400}, {0, 2400}, {101, 2400}, {100, 8000}, {1, 80}, {INT32_MIN, 2400},
    };
    for (const auto &t : thresholds) {
        m = Manager();
        m.capacity.given = 8000;
        DeliverStart(m, w, w, t.threshold, 1000);
        Client *c = RowOf(m, w);
        ASSERT_TRUE(c) << t.threshold;
        EXPECT_EQ(BudgetOf(m, *c), t.budget) << "start with threshold " << t.threshold;
        DeliverWord(m, w, MSG_SET_THRESHOLD, 50, 1000);
        DeliverWord(m, w, MSG_SET_THRESHOLD, (uint32_t)t.threshold, 1000);
        EXPECT_EQ(BudgetOf(m, *c), t.budget) << "MSG_SET_THRESHOLD " << t.threshold;
    }
    m = Manager();
    m.capacity.given = 0xFFFFFFFFu;
    DeliverStart(m, w, w, 100, 1000);
    EXPECT_EQ(BudgetOf(m, *RowOf(m, w)), 0xFFFFFFFFu);

    // Totals a second apart (or 300 ms for the last): the rate each gives.
    const struct { const char *what; uint32_t from, to; DWORD ms; bool rate; uint32_t expected; } totals[] = {
        {"a total that falls by one byte is a new base", 1000000, 999999, 1000, false, 0},
        {"a single wrap past 2^32", 0xFFFFF000u, 0x00000F00u, 1000, true, 0x1F00},
        {"a rate that no line carries is no rate", 0, 0x7FFFFFFFu, 300, false, 0},
        {"just under any line's bound", 0, ANY_LINE_BYTES, 1000, true, ANY_LINE_BYTES},
        {"just over it", 0, ANY_LINE_BYTES + 1000, 1000, false, 0},
    };
    for (const auto &t : totals) {
        m = Manager();
        m.capacity.given = 8000;
        DeliverStart(m, w, w, 50, 1000);
        DeliverWord(m, w, MSG_OP_BEGIN, 1, 1000);
        DeliverReport(m, w, t.from, 1000);
        DeliverReport(m, w, t.to, 1000 + t.ms);
        Client *c = RowOf(m, w);
        ASSERT_TRUE(c) << t.what;
        EXPECT_EQ(c->haveRate, t.rate) << t.what;
        if (t.rate) {
            EXPECT_EQ(c->rate, t.expected) << t.what;
        }
        // From the new base, a modest rise is a modest rate.
        DeliverReport(m, w, t.to + 1000, 2000 + t.ms);
        EXPECT_EQ(c->rate, 1000u) << t.what << ", then 1000 bytes in a second";
    }
    // A total falling by one byte at every sample orders nothing.
    m = Manager();
    m.capacity.given = 8000;
    EXPECT_EQ(RunSamples(m, w, 50, 1, {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}),
              std::vector<uint32_t>{});
    DestroyWindow(w);
}

TEST(ManagerTable, CountsRunningOperationsPastItsIdTable) {
    HWND w = MakeWindow(CLIENT_CLASS_NAME);
    ASSERT_TRUE(w);
    static Manager m;
    const uint32_t count = MAX_RUNNING + 1;
    for (bool reverse : {false, true}) {
        m = Manager();
        DeliverStart(m, w, w, 30, 1000);
        for (uint32_t id = 1; id <= count; id++) DeliverWord(m, w, MSG_OP_BEGIN, id, 1000);
        EXPECT_EQ(RunningOf(*RowOf(m, w)), count);
        for (uint32_t i = 0; i < count; i++) DeliverWord(m, w, MSG_OP_END, reverse ? count - i : i + 1, 1000);
        EXPECT_EQ(RunningOf(*RowOf(m, w)), 0u) << (reverse ? "ended newest first" : "ended oldest first");
        EXPECT_EQ(m.unmatched, 0u) << (reverse ? "ended newest first" : "ended oldest first");
        DeliverWord(m, w, MSG_OP_END, 4242, 1000); // never begun
        EXPECT_EQ(m.unmatched, 1u);
    }
    DestroyWindow(w);
}

// However far a client's rate is past the line's speed, it is managed: only
// a rate that no line carries is malformed, and a rate past what the line
// carries is managed but never learned from.
TEST(ManagerTable, ManagesAClientFasterThanTheLineSays) {
    HWND w = MakeWindow(CLIENT_CLASS_NAME);
    ASSERT_TRUE(w);
    static Manager m;
    const struct {
        const char *what;
        std::vector<uint32_t> rates, jumps, cancelAfter;
        uint32_t malformed, capacity;
    } cases[] = {
        {"2.8 times the line: learned, and cut against it", {20000, 20000, 20000, 20000}, {}, {2, 4}, 0, 20000},
        {"5.6 times the line: cut against the line", {40000, 40000, 40000, 40000}, {}, {2, 4}, 0, 7200},
        {"500 times the line", {3600000, 3600000, 3600000, 3600000}, {}, {2, 4}, 0, 7200},
        {"a 1 GiB jump among real rates", {3000, 3000, 3000, 3000}, {0, 1u << 30}, {}, 1, 7200},
    };
    for (const auto &tc : cases) {
        m = Manager();
        OnLineSpeed(m, 57600, 100000); // 7200 B/s; threshold 50
        EXPECT_EQ(RunSamples(m, w, 50, 1, tc.rates, tc.jumps), tc.cancelAfter) << tc.what;
        EXPECT_EQ(m.malformed, tc.malformed) << tc.what;
        EXPECT_EQ(CapacityOf(m), tc.capacity) << tc.what;
    }
    DestroyWindow(w);
}

// The "!" and the red mark what the budget rule counts as over: past the
// tolerance, not past the budget alone.
TEST(ManagerTable, MarksOverOnlyPastTheTolerance) {
    HWND w = MakeWindow(CLIENT_CLASS_NAME);
    ASSERT_TRUE(w);
    static Manager m;
    const struct { uint32_t rate, tolerance; bool over; } cases[] = {
        {4040, 5, false}, {4200, 5, false}, {4201, 5, true}, {4001, 0, true}, {4000, 0, false}, {8000, 100, false},
    };
    for (const auto &tc : cases) {
        m = Manager();
        m.capacity.given = 8000; // threshold 50: budget 4000
        m.options.tolerancePercent = tc.tolerance;
        m.options.overSamples = 1;
        DeliverStart(m, w, w, 50, 1000);
        DeliverWord(m, w, MSG_OP_BEGIN, 1, 1000);
        DeliverReport(m, w, 0, 1000);
        DeliverReport(m, w, tc.rate, 2000);
        Client *c = RowOf(m, w);
        ASSERT_TRUE(c);
        EXPECT_EQ(MarkedOver(m, *c), tc.over) << tc.rate << " B/s, tolerance " << tc.tolerance;
        EXPECT_EQ(c->cancelDue, tc.over) << tc.rate << " B/s, tolerance " << tc.tolerance << ": the rule disagrees";
    }
    DestroyWindow(w);
}

// A sender can repeat a refused start or a threshold as fast as it likes:
// each second shows one event of each, and the rest summed in one line.
TEST(ManagerTable, SumsRepeatedEventsPerSecond) {
    HWND w = MakeWindow(CLIENT_CLASS_NAME), other = MakeWindow(CLIENT_CLASS_NAME);
    ASSERT_TRUE(w && other);
    static Manager m;
    m = Manager();
    DeliverStart(m, w, w, 30, 1000, "flooder");
    uint32_t before = m.eventCount;
    DWORD began = GetTickCount();
    StartRecord start = {(uint32_t)(uintptr_t)other, 0, 30, 1};
    for (uint32_t i = 0; i < 500; i++) {
        Deliver(m, w, MSG_START, &start, sizeof start, 1000); // naming another window: refused
        DeliverWord(m, w, MSG_SET_THRESHOLD, 10 + i % 50, 1000);
    }
    DWORD seconds = (GetTickCount() - began) / 1000 + 1;
    EXPECT_EQ(m.refused, 500u);
    EXPECT_LE(m.eventCount - before, 2 * (2 * seconds)) << "1000 repeats made " << m.eventCount - before << " events";
    FlushQuietEvents(m, GetTickCount() + 1000);
    EXPECT_TRUE(LastEventHas(m, " more ")) << m.events[(m.eventCount - 1) % MAX_EVENTS];
    bool summed = false;
    for (uint32_t i = 0; i < MAX_EVENTS && i < m.eventCount; i++)
        summed = summed || strstr(m.events[i], "more starts refused in the last second");
    EXPECT_TRUE(summed) << "no event sums the refused starts";
    EXPECT_EQ(RowOf(m, w)->threshold, 10 + 499 % 50) << "a threshold summed away was not taken";

    // The sender is only what wParam says: a flood that names a new one in
    // each message is summed all the same.
    m = Manager();
    before = m.eventCount;
    began = GetTickCount();
    for (uint32_t i = 0; i < 500; i++) Deliver(m, (HWND)(uintptr_t)(0x00E00000u + 2 * i), MSG_START, &start, sizeof start, 1000);
    seconds = (GetTickCount() - began) / 1000 + 1;
    EXPECT_EQ(m.refused, 500u);
    EXPECT_LE(m.eventCount - before, MAX_QUIET + 2 * seconds) << "500 senders made " << m.eventCount - before << " events";
    FlushQuietEvents(m, GetTickCount() + 1000, true);
    EXPECT_TRUE(LastEventHas(m, "more starts refused in the last second")) << m.events[(m.eventCount - 1) % MAX_EVENTS];

    // Starts and stops over and over, from one client window and from 40.
    std::vector<HWND> many;
    for (int i = 0; i < 40; i++) many.push_back(MakeWindow(CLIENT_CLASS_NAME));
    for (bool one : {true, false}) {
        m = Manager();
        before = m.eventCount;
        began = GetTickCount();
        for (uint32_t i = 0; i < 400; i++) {
            HWND from = one ? w : many[i % many.size()];
            DeliverStart(m, from, from, 30, 1000, "churn");
            DeliverWord(m, from, MSG_STOP, i, 1000);
        }
        seconds = (GetTickCount() - began) / 1000 + 1;
        EXPECT_EQ(m.clientsSeen, 400u) << "every start is still taken";
        EXPECT_LE(m.eventCount - before, 2 * (MAX_QUIET + 2 * seconds))
            << (one ? "one window" : "40 windows") << ": 400 starts and stops made " << m.eventCount - before << " events";
    }
    for (HWND h : many) DestroyWindow(h);
    DestroyWindow(w);
    DestroyWindow(other);
}

// A report counts only as the answer to a query that reached the client's
// window, and two answers to one query count for nothing.
TEST(ManagerTable, CountsAReportOnlyForADeliveredQuery) {
    HWND w = MakeWindow(CLIENT_CLASS_NAME);
    ASSERT_TRUE(w);
    static Manager m;
    Request out[MAX_REQUESTS];
    auto round = [&](DWORD now, bool delivered, std::vector<uint32_t> reports, bool reportsFirst) {
        uint32_t cancels = 0;
        uint32_t n = ServiceClients(m, now, out, MAX_REQUESTS);
        for (uint32_t k = 0; k < n; k++) cancels += out[k].code == MSG_CANCEL_NEWEST;
        if (!reportsFirst)
            for (uint32_t k = 0; k < n; k++) OnRequestSent(m, out[k].window, out[k].code, delivered, 1, now);
        for (uint32_t r : reports) DeliverWord(m, w, MSG_BYTES_REPORT, r, now + 20);
        if (reportsFirst)
            for (uint32_t k = 0; k < n; k++) OnRequestSent(m, out[k].window, out[k].code, delivered, 1, now + 30);
        return cancels;
    };
    // The client runs at 1000 B/s of a 5000 B/s budget; a stranger answers
    // each query first with 9000 bytes more, before or after its delivery
    // is known.
    for (bool reportsFirst : {false, true}) {
        m = Manager();
        m.capacity.given = 5000;
        m.options.overSamples = 1;
        DeliverStart(m, w, w, 100, 100000, "victim", 1);
        DeliverWord(m, w, MSG_OP_BEGIN, 1, 100000);
        uint32_t cancels = 0, total = 0;
        for (DWORD now = 100000; now < 110000; now += 1000) {
            total += 1000;
            cancels += round(now, true, {total + 9000 + now, total}, reportsFirst);
        }
        cancels += round(110000, true, {}, reportsFirst);
        EXPECT_EQ(cancels, 0u) << (reportsFirst ? "reports before the delivery: " : "") << "the stranger got it cut";
        EXPECT_LE(m.capacity.peakUse, 1000u) << "the peak learned from answers that were contested";
    }
    // A stranger that answers every other query first with a total far
    // below the client's: the contested answer leaves its total as the
    // base, and the next, uncontested rate would rest on it.
    for (uint32_t overSamples : {1u, 2u}) {
        m = Manager();
        m.capacity.given = 5000;
        m.options.overSamples = overSamples;
        DeliverStart(m, w, w, 100, 100000, "victim", 1);
        DeliverWord(m, w, MSG_OP_BEGIN, 1, 100000);
        uint32_t cancels = 0, total = 100000;
        for (DWORD now = 100000; now < 110000; now += 1000) {
            total += 1000;
            bool forge = (now / 1000) % 2 == 0;
            cancels += round(now, true, forge ? std::vector<uint32_t>{total - 20000, total} : std::vector<uint32_t>{total},
                             false);
        }
        cancels += round(110000, true, {}, false);
        EXPECT_EQ(cancels, 0u) << "--over-samples " << overSamples << ": a forged base got the client cut";
    }

    // What is left to a stranger: a client that does not answer its
    // delivered queries has the stranger's answers taken for its own.
    m = Manager();
    m.capacity.given = 5000;
    m.options.overSamples = 1;
    DeliverStart(m, w, w, 100, 100000, "silent", 1);
    DeliverWord(m, w, MSG_OP_BEGIN, 1, 100000);
    uint32_t cuts = 0;
    for (DWORD now = 100000; now < 104000; now += 1000) cuts += round(now, true, {(now - 100000) * 9}, false);
    cuts += round(104000, true, {}, false);
    EXPECT_GT(cuts, 0u) << "the residual the documents name is gone: update them";

    // A query that never reached the window: no report answers it.
    m = Manager();
    m.capacity.given = 5000;
    DeliverStart(m, w, w, 100, 100000, "victim", 1);
    round(100000, true, {0}, false);
    round(101000, false, {1000}, true);
    round(102000, false, {2000}, false);
    EXPECT_FALSE(RowOf(m, w)->haveRate) << "a report for an undelivered query counted";
    EXPECT_EQ(m.unmatched, 2u);
    DestroyWindow(w);
}

// One row per process: a second client window of a process that has one
// live is refused; once the first is gone, the next is taken.
TEST(ManagerTable, TakesOneClientPerProcess) {
    HWND a = MakeWindow(CLIENT_CLASS_NAME), b = MakeWindow(CLIENT_CLASS_NAME);
    ASSERT_TRUE(a && b);
    static Manager m;
    m = Manager();
    DeliverStart(m, a, a, 30, 1000, "first");
    DeliverStart(m, b, b, 30, 1000, "second");
    EXPECT_TRUE(RowOf(m, a));
    EXPECT_FALSE(RowOf(m, b)) << "a second client window of one process took a row";
    EXPECT_EQ(m.refused, 1u);
    DestroyWindow(a);
    DeliverStart(m, b, b, 30, 2000, "second");
    EXPECT_TRUE(RowOf(m, b)) << "refused after the first client's window went";
    DestroyWindow(b);
}

// What fits a column: long names keep what tells them apart, long event
// lines end at a word.
TEST(ManagerTable, FitsNamesAndEventsToTheirColumns) {
    const struct { const char *name; const char *shown; } names[] = {
        {"appA", "appA"}, {"exactly14chars", "exactly14chars"},
        {"updater-service-01", "update...ce-01"}, {"updater-service-02", "update...ce-02"},
    };
    for (const auto &n : names) {
        char out[MAX_NAME];
        FitName(n.name, 14, out);
        EXPECT_STREQ(out, n.shown);
    }
    const struct { const char *text; int width; const char *shown; } events[] = {
        {"  12.3s short", 40, "  12.3s short"},
        {"  12.3s cancel newest of updater-service-20: 5150 B/s over budget", 40, "  12.3s cancel newest of..."},
        {"  12.3s report of app malformed: 1073741824 bytes", 30, "  12.3s report of app..."},
    };
    for (const auto &e : events) {
        char out[EVENT_CHARS];
        FitEvent(e.text, e.width, out, sizeof out);
        EXPECT_STREQ(out, e.shown) << e.text;
        EXPECT_LE((int)strlen(out), e.width) << e.text;
    }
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

// The exit code of a manager run that should end by itself soon (SOON_MS), or
// -1 (and ended) if it did not.
long RunToEnd(HANDLE process) {
    if (!process) return -2;
    long code = -1;
    if (WaitForSingleObject(process, SOON_MS) == WAIT_OBJECT_0) {
        DWORD exit = 0;
        GetExitCodeProcess(process, &exit);
        code = (long)exit;
    } else {
        TerminateProcess(process, 1);
        WaitForSingleObject(process, 5000);
    }
    CloseHandle(process);
    return code;
}

TEST(ReferenceManager, TakesACapacityHandedOnAndEndsAfterItsLastClient) {
    RefManager m;
    ASSERT_TRUE(StartRefManager(&m, "handoff", "--idle-exit 1 --exit-after 60")) << m.why;
    std::string second = ExeDir() + "\\handoff-second.out";
    EXPECT_EQ(RunToEnd(LaunchManager("--capacity 5000", second)), 0) << ReadText(second);
    EXPECT_NE(ReadText(m.log).find("capacity now 5000 B/s"), std::string::npos) << ReadText(m.log);

    // The idle time runs only once the last client has left.
    RawClient c;
    ASSERT_TRUE(OpenRawClient(&c));
    ASSERT_TRUE(Announce(m.window, c.window.load(), "last", 100, 1));
    ASSERT_TRUE(WaitUntil([&] { return c.queries.load() >= 3; }, SOON_MS)) << "no queries each second";
    EXPECT_TRUE(Running(m)) << "ended with a client in the table";
    DWORD left = GetTickCount();
    EXPECT_TRUE(SendWord(m.window, c.window.load(), MSG_STOP, 10));
    bool ended = WaitForSingleObject(m.process, 15000) == WAIT_OBJECT_0;
    EXPECT_TRUE(ended) << "still running 15 s after its last client left";
    EXPECT_GE(GetTickCount() - left, 900u) << "ended before its idle time";
    CloseRawClient(&c);
    std::string out = ReadText(m.out);
    EXPECT_NE(out.find("capacity=5000"), std::string::npos) << out;
    if (ended) {
        DWORD exit = 1;
        GetExitCodeProcess(m.process, &exit);
        EXPECT_EQ(exit, 0u);
    }
}

std::vector<std::string> LinesOf(const std::string &text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

// The rows of the last plain table in a manager's output, total row last.
std::vector<std::string> LastTable(const std::string &out) {
    std::vector<std::string> lines = LinesOf(out), rows;
    for (size_t i = lines.size(); i-- > 0;) {
        if (lines[i].find(" table, ") == std::string::npos) continue;
        for (size_t k = i + 2; k < lines.size() && (lines[k].compare(0, 2, "  ") == 0 || lines[k].compare(0, 2, "! ") == 0);
             k++) {
            rows.push_back(lines[k]);
            if (lines[k].compare(0, 7, "  total") == 0) return rows;
        }
        return {};
    }
    return {};
}

bool RowHas(const std::vector<std::string> &rows, const char *name, const char *text) {
    for (const std::string &r : rows)
        if (r.find(std::string(" ") + name + " ") == 1 && r.find(text) != std::string::npos) return true;
    return false;
}

// The RATE column of a client's row ("-" before its first rate).
std::string RateOf(const std::vector<std::string> &rows, const char *name) {
    for (const std::string &r : rows)
        if (r.find(std::string(" ") + name + " ") == 1 && r.size() > 45) return r.substr(35, 10);
    return "";
}

// Clients that report whenever the manager asks, each at a rate of its own.
struct Reporter {
    RawClient *client;
    uint32_t perQuery;
    uint32_t answered = 0;
    uint32_t total = 0;
};

void Report(HWND manager, Reporter *reporters, size_t n) {
    for (size_t i = 0; i < n; i++) {
        Reporter &r = reporters[i];
        uint32_t asked = r.client->queries.load();
        if (asked == r.answered) continue;
        r.answered = asked;
        r.total += r.perQuery;
        SendWord(manager, r.client->window.load(), MSG_BYTES_REPORT, r.total);
    }
}

// The plain table: within 80 columns, human units, highest rate first, the
// client over budget marked, a total row; a client that stopped at rate 0.
TEST(ReferenceManager, PlainTableFitsEightyColumnsAndMarksWhoIsOver) {
    RefManager m;
    ASSERT_TRUE(StartRefManager(&m, "table", "--capacity 10000 --exit-after 90")) << m.why;
    RawClient fast, steady;
    ASSERT_TRUE(OpenRawClient(&fast));
    ASSERT_TRUE(OpenRawClient(&steady));
    ASSERT_TRUE(Announce(m.window, steady.window.load(), "steady", 50, 1));
    ASSERT_TRUE(Announce(m.window, fast.window.load(), "fast", 50, 1));
    SendWord(m.window, fast.window.load(), MSG_OP_BEGIN, 1);
    Reporter reporters[] = {{&fast, 9000}, {&steady, 1000}};
    std::vector<std::string> rows;
    bool shown = WaitUntil(
        [&] {
            Report(m.window, reporters, 2);
            rows = LastTable(ReadText(m.out));
            return RateOf(rows, "fast").find("B/s") != std::string::npos &&
                   RateOf(rows, "steady").find("B/s") != std::string::npos;
        },
        30000);
    ASSERT_TRUE(shown) << ReadText(m.out);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].compare(0, 7, "! fast "), 0) << "the fastest first, marked over its budget: " << rows[0];
    EXPECT_EQ(rows[1].compare(0, 9, "  steady "), 0) << rows[1];
    EXPECT_NE(rows[0].find("5.0 KB/s"), std::string::npos) << "its budget, in KB/s: " << rows[0];
    EXPECT_NE(rows[2].find("10.0 KB/s"), std::string::npos) << "the total against the capacity: " << rows[2];

    EXPECT_TRUE(SendWord(m.window, steady.window.load(), MSG_STOP, reporters[1].total));
    bool stopped = WaitUntil(
        [&] {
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
    for (const std::string &line : LinesOf(ReadText(m.out)))
        EXPECT_LE(line.size(), 80u) << "wider than 80 columns: " << line;
}

// --quiet, --json, the dated log and why the run ended; a name that needs
// quotes in the summary; --version; and --capacity with other options while
// a manager runs is refused, as the documents say.
TEST(ReferenceManager, QuietJsonLogAndVersion) {
    RefManager m;
    std::string json = ExeDir() + "\\options.jsonl";
    std::string args = "--quiet --capacity 10000 --exit-after 60 --json \"" + json + "\"";
    ASSERT_TRUE(StartRefManager(&m, "options", args.c_str())) << m.why;
    std::string second = ExeDir() + "\\options-second.out";
    EXPECT_EQ(RunToEnd(LaunchManager("--capacity 5000 --plain", second)), 2) << ReadText(second);
    RawClient c;
    ASSERT_TRUE(OpenRawClient(&c));
    ASSERT_TRUE(Announce(m.window, c.window.load(), "say\"what", 50, 1));
    Reporter reporter[] = {{&c, 2000}};
    bool sampled = WaitUntil(
        [&] {
            Report(m.window, reporter, 1);
            return ReadText(json).find("\"type\":\"sample\",\"event\":\"sample\",\"row\":\"client\"") != std::string::npos;
        },
        15000);
    EXPECT_TRUE(sampled) << ReadText(json);
    EXPECT_TRUE(SendWord(m.window, c.window.load(), MSG_STOP, reporter[0].total));
    CloseRawClient(&c);
    EXPECT_EQ(FinishRefManager(&m), 0);

    std::string out = ReadText(m.out);
    EXPECT_EQ(out.find("manager:"), std::string::npos) << "--quiet printed events: " << out;
    EXPECT_NE(out.find("MANAGER client=\"say\\\"what\" bytes="), std::string::npos) << out;
    EXPECT_NE(out.find("kovMngr: ended after"), std::string::npos) << out;
    std::string log = ReadText(m.log);
    EXPECT_NE(log.find(": WM_CLOSE"), std::string::npos) << "the log does not say why it ended: " << log;
    EXPECT_NE(log.find(" started with options"), std::string::npos) << log;
    EXPECT_EQ(log.find("by the library"), std::string::npos) << log;
    std::vector<std::string> logLines = LinesOf(log);
    ASSERT_FALSE(logLines.empty());
    for (const std::string &line : logLines) {
        if (line.empty()) continue;
        EXPECT_TRUE(line.size() > 24 && line[4] == '-' && line[7] == '-' && line[10] == ' ' && line[13] == ':' &&
                    line[19] == '.')
            << "no date and time: " << line;
    }
    // One object a line, each with its time and type; the name escaped.
    uint32_t objects = 0, events = 0;
    for (const std::string &line : LinesOf(ReadText(json))) {
        if (line.empty()) continue;
        objects++;
        EXPECT_EQ(line.compare(0, 9, "{\"time\":\""), 0) << line;
        EXPECT_EQ(line.back(), '}') << line;
        EXPECT_NE(line.find("\"type\":\""), std::string::npos) << line;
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

TEST(ReferenceManager, SlowClientsDoNotStallAGoodOne) {
    RefManager m;
    ASSERT_TRUE(StartRefManager(&m, "slow", "--capacity 100000 --exit-after 90")) << m.why;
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
    for (uint32_t i = 1; i < good.queries.load() && i < wanted; i++)
        longest = std::max(longest, good.queryMs[i] - good.queryMs[i - 1]);
    // Each slow client costs one short time-out per skip period, not its 1.9 s per round.
    EXPECT_LT(longest, interval * 1000 + 3000) << "the good client's interval stretched to " << longest << " ms";
    std::string log = ReadText(m.log);
    for (int i = 0; i < 4; i++)
        EXPECT_NE(log.find("slow" + std::to_string(i) + " is slow"), std::string::npos) << "slow" << i << " not shown slow";
    SetEvent(release);
    for (RawClient &c : slow) CloseRawClient(&c);
    EXPECT_TRUE(SendWord(m.window, good.window.load(), MSG_STOP, 1));
    CloseRawClient(&good);
    CloseHandle(release);
    EXPECT_EQ(FinishRefManager(&m), 0);
}

// The manager's sender threads, in-process: a request queued for a client
// that leaves before the request's turn comes (stopped, its row taken by
// another) is dropped, not sent.
TEST(ManagerSenders, DropARequestWhoseClientLeftBeforeItsTurn) {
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
            for (uint32_t n = TakeOutcomes(o, 8), i = 0; i < n; i++) seen.push_back(o[i]);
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

// hostile_sender.exe, a desktop process that is no client, running with
// args; ended here if a test leaves early.
struct Hostile {
    HANDLE process = nullptr;
    std::string out;
    Hostile() = default;
    Hostile(const Hostile &) = delete;
    Hostile &operator=(const Hostile &) = delete;
    ~Hostile() {
        if (!process) return;
        TerminateProcess(process, 1);
        WaitForSingleObject(process, 5000);
        CloseHandle(process);
    }
};

// True once it has said "ready" (its windows exist, its sending begins).
bool StartHostile(Hostile *h, const char *tag, const std::string &args) {
    h->out = ExeDir() + "\\" + tag + "-hostile.out";
    h->process = LaunchProgram("hostile_sender.exe", args, h->out);
    return h->process && WaitUntil(
                             [&] {
                                 return ReadText(h->out).find("ready") != std::string::npos ||
                                        WaitForSingleObject(h->process, 0) == WAIT_OBJECT_0;
                             },
                             SOON_MS) &&
           ReadText(h->out).find("ready") != std::string::npos;
}

// Its exit code once it has ended by itself (within timeoutMs), or -1.
long EndOf(Hostile *h, DWORD timeoutMs) {
    DWORD exit = 0;
    if (!h->process || WaitForSingleObject(h->process, timeoutMs) != WAIT_OBJECT_0) return -1;
    GetExitCodeProcess(h->process, &exit);
    CloseHandle(h->process);
    h->process = nullptr;
    return (long)exit;
}


size_t Count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// What no manager can keep from a stranger: the client window reads only
// the code of a request, so one MSG_CANCEL_NEWEST sent straight to it, with
// the manager's window as the sender, cuts a download that is well within
// its budget.
TEST(HostileDesktop, AStrangerCutsAClientThroughItsOwnWindow) {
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
    HWND client = (HWND)(uintptr_t)strtoul(log.c_str() + at + strlen(key), nullptr, 16);
    ASSERT_TRUE(IsWindow(client));
    EXPECT_EQ(log.find("in  MSG_OP_END client=victim"), std::string::npos) << "the download ended by itself";
    COPYDATASTRUCT cds = {MSG_CANCEL_NEWEST, 0, nullptr};
    DWORD_PTR r = 0;
    EXPECT_TRUE(SendMessageTimeoutA(client, WM_COPYDATA, (WPARAM)m.window, (LPARAM)&cds, SMTO_ABORTIFHUNG, 5000, &r));
    EXPECT_TRUE(WaitUntil([&] { return ReadText(m.log).find("in  MSG_OP_END client=victim") != std::string::npos; },
                          5000))
        << "the residual the documents name is gone: update them";
    EXPECT_EQ(ReadText(m.log).find("out MSG_CANCEL_NEWEST"), std::string::npos) << "the manager cut it itself";
    EXPECT_EQ(FinishRefManager(&m), 0);
}

TEST(HostileDesktop, AMessageTooLargeToCopyDoesNotEndTheManager) {
    RefManager m;
    ASSERT_TRUE(StartRefManager(&m, "big", "--exit-after 60")) << m.why;
    Hostile h;
    ASSERT_TRUE(StartHostile(&h, "big", "big"));
    EXPECT_EQ(EndOf(&h, 15000), 0);
    EXPECT_TRUE(Running(m)) << "the manager ended: " << ReadText(m.out);

    RawClient c;
    ASSERT_TRUE(OpenRawClient(&c));
    EXPECT_TRUE(Announce(m.window, c.window.load(), "after", 30, 1));
    EXPECT_TRUE(WaitUntil([&] { return c.queries.load() > 0; }, SOON_MS)) << "no query after the large message";
    EXPECT_TRUE(SendWord(m.window, c.window.load(), MSG_STOP, 1));
    CloseRawClient(&c);
    EXPECT_EQ(FinishRefManager(&m), 0);
    EXPECT_EQ(StateOf(SummaryOf(ReadText(m.out), "after")), "stopped") << ReadText(m.out);
}

// Names alone, from client windows, plain windows and made-up handles, as
// fast as the manager takes them: a real client still gets in and gets its
// queries, and the names leave no rows, lines or events, only a count.
TEST(HostileDesktop, NamesAloneKeepNoClientOutAndLeaveOnlyACount) {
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

TEST(HostileDesktop, AStrangersCapacityChangesNothing) {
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
TEST(HostileDesktop, TheNamedObjectsAreOpenToTheSession) {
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
TEST(HostileDesktop, OneProcessCanNotFillTheTable) {
    RefManager m;
    ASSERT_TRUE(StartRefManager(&m, "fill", "--clients-per-process 1 --exit-after 60")) << m.why;
    Hostile h;
    ASSERT_TRUE(StartHostile(&h, "fill", "fill 20"));
    RawClient c;
    ASSERT_TRUE(OpenRawClient(&c));
    EXPECT_TRUE(Announce(m.window, c.window.load(), "real", 30, 1));
    EXPECT_TRUE(WaitUntil([&] { return c.queries.load() > 0; }, SOON_MS)) << "the real client was kept out";
    EXPECT_TRUE(SendWord(m.window, c.window.load(), MSG_STOP, 1));
    CloseRawClient(&c);
    EXPECT_EQ(FinishRefManager(&m), 0);
    std::string out = ReadText(m.out);
    std::string totals = TotalsOf(out);
    EXPECT_EQ(FieldOf(totals, "clients"), 2u) << "one row for the filler, one for the real client: " << totals;
    EXPECT_EQ(FieldOf(totals, "refused"), 63u) << totals;
    EXPECT_EQ(out.find("table full"), std::string::npos) << out;
}

// The manager's title is how the library finds it, and only its own rules
// end it: a stranger's WM_SETTEXT and posted WM_QUIT change neither.
TEST(HostileDesktop, AStrangerCanNotRetitleOrQuitTheManager) {
    RefManager m;
    ASSERT_TRUE(StartRefManager(&m, "retitle", "--exit-after 60")) << m.why;
    for (const char *mode : {"settext", "quit"}) {
        Hostile h;
        ASSERT_TRUE(StartHostile(&h, mode, mode));
        EXPECT_EQ(EndOf(&h, 15000), 0) << mode;
    }
    EXPECT_TRUE(WaitUntil([&] { return Count(ReadText(m.log), "WM_QUIT posted by another program ignored") == 2; },
                          SOON_MS))
        << ReadText(m.log);
    EXPECT_TRUE(Running(m)) << "a posted WM_QUIT ended the manager";
    EXPECT_EQ(FindWindowA(nullptr, MANAGER_WINDOW_TITLE), m.window) << "the manager's title changed";
    RawClient c;
    ASSERT_TRUE(OpenRawClient(&c));
    EXPECT_TRUE(Announce(m.window, c.window.load(), "after", 30, 1));
    EXPECT_TRUE(WaitUntil([&] { return c.queries.load() > 0; }, SOON_MS));
    EXPECT_TRUE(SendWord(m.window, c.window.load(), MSG_STOP, 1));
    CloseRawClient(&c);
    EXPECT_EQ(FinishRefManager(&m), 0) << "WM_CLOSE still ends it";
}

// Nor can a stranger hide the manager from the library's FindWindowA for
// long: neither by a WM_NCDESTROY (which may drop a window's title) nor by
// making the window a child of its own.
TEST(HostileDesktop, AStrangerCanNotHideTheManager) {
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
TEST(HostileDesktop, AnAbsurdReportLeavesTheBudgetRuleOn) {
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
TEST(HostileDesktop, AStrangerSpeakingForAClientDoesNotGetItCut) {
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
    _snprintf(args, sizeof args, "speak %lx 6", (unsigned long)(uintptr_t)w);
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
TEST(HostileDesktop, ANewcomerIsQueriedWithinItsIntervalWhateverTheOthersDo) {
    const struct { const char *what; DWORD slowMs; const char *shown; } cases[] = {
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
            for (const RawClient &s : slow) n += s.queries.load() > 0;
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
        for (RawClient &s : slow) CloseRawClient(&s);
        CloseHandle(release);
        EXPECT_EQ(FinishRefManager(&m), 0) << tc.what;
    }
}

BOOL CALLBACK CountManagerWindow(HWND w, LPARAM count) {
    char title[64] = "";
    GetWindowTextA(w, title, sizeof title);
    if (!strcmp(title, MANAGER_WINDOW_TITLE)) ++*(uint32_t *)count;
    return TRUE;
}

TEST(ReferenceManager, OnlyOneOfManagersStartedTogetherGoesOn) {
    ASSERT_FALSE(FindWindowA(nullptr, MANAGER_WINDOW_TITLE)) << "another manager already runs";
    const int count = 4;
    HANDLE managers[count];
    for (int i = 0; i < count; i++) {
        managers[i] = LaunchManager("--plain --exit-after 30", ExeDir() + "\\together" + std::to_string(i) + ".out");
        ASSERT_TRUE(managers[i]);
    }
    auto ended = [&] {
        int n = 0;
        for (HANDLE h : managers) n += WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
        return n;
    };
    EXPECT_TRUE(WaitUntil([&] { return ended() == count - 1; }, 15000)) << ended() << " of " << count << " ended";
    EXPECT_TRUE(WaitUntil([] { return FindWindowA(nullptr, MANAGER_WINDOW_TITLE) != nullptr; }, SOON_MS));
    uint32_t windows = 0;
    EnumWindows(CountManagerWindow, (LPARAM)&windows);
    EXPECT_EQ(windows, 1u) << "windows with the manager's title";
    for (HANDLE h : managers) {
        DWORD exit = 0;
        if (WaitForSingleObject(h, 0) == WAIT_OBJECT_0 && GetExitCodeProcess(h, &exit)) {
            EXPECT_EQ(exit, 2u);
        }
        TerminateProcess(h, 1);
        WaitForSingleObject(h, 5000);
        CloseHandle(h);
    }
    WaitUntil([] { return !FindWindowA(nullptr, MANAGER_WINDOW_TITLE); }, SOON_MS);
}

TEST(ReferenceManager, RefusesBadCommandLines) {
    ASSERT_FALSE(FindWindowA(nullptr, MANAGER_WINDOW_TITLE)) << "another manager already runs";
    // What the message must say: the option, and for one given twice, that.
    const struct { const char *args; const char *said; } bad[] = {
        {"--capacity -1", "--capacity"},       {"--capacity 0", "--capacity"},
        {"--capacity 4294967296", "--capacity"}, {"--capacity 12x", "--capacity"},
        {"--capacity", "--capacity"},          {"--exit-after 4294968", "--exit-after"},
        {"--exit-after 0", "--exit-after"},    {"--expect -3", "--expect"},
        {"--expect 64001", "--expect"},        {"--log-limit 4294967296", "--log-limit"},
        {"--over-samples 0", "--over-samples"}, {"--idle-exit 1e3", "--idle-exit"},
        {"--bogus 1", "--bogus"},              {"--csv", "--csv"},
        {"--tolerance 101", "--tolerance"},    {"--tolerance -5", "--tolerance"},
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
    EXPECT_EQ(RunToEnd(LaunchManager("--capacity", outPath)), 1);
    EXPECT_EQ(ReadText(outPath).find("\"\""), std::string::npos) << "a missing value read as one: " << ReadText(outPath);
    EXPECT_EQ(RunToEnd(LaunchManager("--help", outPath)), 0);
    std::string help = ReadText(outPath);
    for (const char *option : {"--capacity", "--idle-exit", "--csv", "--timeline", "--log-limit", "--tolerance",
                               "--metrics", "--help", "--version", "docs/manager.md"})
        EXPECT_NE(help.find(option), std::string::npos) << option << " missing from --help";
    for (const std::string &line : LinesOf(help)) EXPECT_LE(line.size(), 79u) << "--help wider than 80 columns: " << line;

    // The help and the table of docs/manager.md name the same options, and
    // give each number option the bounds that the manager takes (as its
    // message for a value that is no number says them).
    std::string doc = ReadText(ManagerDoc());
    ASSERT_NE(doc.find("## Options"), std::string::npos) << "no docs/manager.md at " << ManagerDoc();
    std::vector<std::string> documented;
    for (const std::string &line : LinesOf(doc))
        if (line.compare(0, 5, "| `--") == 0) documented.push_back(line.substr(3, line.find_first_of(" `", 3) - 3));
    std::vector<std::string> helped;
    for (const std::string &line : LinesOf(help))
        if (line.compare(0, 4, "  --") == 0) helped.push_back(line.substr(2, line.find(' ', 2) - 2));
    std::sort(documented.begin(), documented.end());
    std::sort(helped.begin(), helped.end());
    EXPECT_EQ(helped, documented) << "the options of --help and of docs/manager.md's table";
    for (const char *option : {"--capacity", "--idle-exit", "--exit-after", "--expect", "--over-samples",
                               "--tolerance", "--log-limit", "--clients-per-process"}) {
        EXPECT_EQ(RunToEnd(LaunchManager(std::string(option) + " x", outPath)), 1) << option;
        std::string said = ReadText(outPath);
        unsigned long least = 0, most = 0;
        size_t at = said.find("a whole number from ");
        ASSERT_TRUE(at != std::string::npos && sscanf(said.c_str() + at, "a whole number from %lu to %lu", &least,
                                                       &most) == 2)
            << option << ": " << said;
        std::string range = std::to_string(least) + "-" + std::to_string(most);
        size_t entry = help.find(std::string("\n  ") + option + " ");
        ASSERT_NE(entry, std::string::npos) << option;
        std::string text = help.substr(entry + 1, help.find("\n  --", entry + 1) - entry - 1);
        EXPECT_NE(text.find(range), std::string::npos) << option << " takes " << range << "; --help says: " << text;
        size_t row = doc.find(std::string("| `") + option + " ");
        ASSERT_NE(row, std::string::npos) << option;
        std::string cells = doc.substr(row, doc.find('\n', row) - row);
        std::string bounds = std::to_string(least) + " to " + std::to_string(most);
        EXPECT_NE(cells.find(bounds), std::string::npos) << option << " takes " << bounds << "; the docs say: " << cells;
    }
}

// kovMngr.EXE with a wide command line and environment, as a user whose
// folders are named in any script starts it; its exit code or -1.
HANDLE LaunchWide(const std::wstring &args, const std::string &outPath, const std::wstring &temp, DWORD *pid) {
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE out = CreateFileA(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS,
                             0, nullptr);
    if (out == INVALID_HANDLE_VALUE) return nullptr;
    std::wstring env;
    if (!temp.empty()) {
        wchar_t *block = GetEnvironmentStringsW();
        for (const wchar_t *p = block; *p; p += wcslen(p) + 1)
            if (_wcsnicmp(p, L"TEMP=", 5) && _wcsnicmp(p, L"TMP=", 4)) env += std::wstring(p) + L'\0';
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
    BOOL ok = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                             env.empty() ? nullptr : (void *)env.data(), nullptr, &si, &pi);
    CloseHandle(out);
    if (!ok) return nullptr;
    CloseHandle(pi.hThread);
    if (pid) *pid = pi.dwProcessId;
    return pi.hProcess;
}

bool WideFileHas(const std::wstring &path, const char *text) {
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    std::string data(1 << 16, 0);
    DWORD n = 0;
    ReadFile(f, &data[0], (DWORD)data.size(), &n, nullptr);
    CloseHandle(f);
    data.resize(n);
    return data.find(text) != std::string::npos;
}

// Every path the manager takes or makes works with letters outside the
// ANSI code page; a default log that can't be opened (another program
// holds it without sharing) never keeps the manager from coming up.
TEST(ReferenceManager, TakesAnyLettersInItsPathsAndGoesOnWithoutItsDefaultLog) {
    ASSERT_FALSE(FindWindowA(nullptr, MANAGER_WINDOW_TITLE)) << "another manager already runs";
    std::string dir = ExeDir();
    std::wstring folder = std::wstring(dir.begin(), dir.end()) + L"\\Temp \u043f\u0430\u043f\u043a\u0430 \u03b1\u6587";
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
        HANDLE holder = held ? CreateFileW(log.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr) : nullptr;
        if (held) {
            ASSERT_NE(holder, INVALID_HANDLE_VALUE);
        }
        DWORD pid = 0;
        RefManager m;
        m.process = LaunchWide(L"", outPath, folder + L"\\", &pid);
        ASSERT_TRUE(m.process);
        EXPECT_TRUE(WaitUntil([&] { return (m.window = OwnWindow(pid)) != nullptr; }, SOON_MS))
            << (held ? "with its log held: " : "") << "no manager window; " << ReadText(outPath);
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
TEST(ReferenceManager, SaysAFileThatCanNotBeWritten) {
    ASSERT_FALSE(FindWindowA(nullptr, MANAGER_WINDOW_TITLE)) << "another manager already runs";
    const struct { const char *option; const char *what; } cases[] = {
        {"--csv", "CSV"}, {"--json", "JSON"}, {"--log", "log"},
    }; // not the files written aside and renamed: they would replace the device
    std::string outPath = ExeDir() + "\\full.out";
    for (const auto &tc : cases) {
        std::string args = std::string("--plain --exit-after 3 ") + tc.option + " Z:\\dev\\full";
        EXPECT_EQ(RunToEnd(LaunchManager(args, outPath)), 1) << args << ": " << ReadText(outPath);
        std::string out = ReadText(outPath);
        std::string said = std::string("can not write the ") + tc.what + " Z:\\dev\\full: ";
        EXPECT_EQ(Count(out, said), 1u) << args << ": " << out;
        size_t at = out.find(said);
        if (at != std::string::npos) {
            EXPECT_GT(out.find_first_of("\r\n", at) - at, said.size() + 3) << "no reason";
        }
        EXPECT_NE(out.find(std::string("MANAGER write_failed=") + tc.what + " "), std::string::npos) << out;
    }
    // The files written aside and renamed are written once at the start,
    // before the window: one that can't be ends the manager at once (it has
    // no --exit-after here), and the reason is the write's, not whatever
    // errno held by then.
    const struct { const char *option; const char *what; } first[] = {
        {"--timeline", "timeline"}, {"--metrics", "metrics"},
    };
    for (const auto &tc : first) {
        std::string args = std::string("--plain ") + tc.option + " Z:\\no\\such\\folder\\p";
        EXPECT_EQ(RunToEnd(LaunchManager(args, outPath)), 1) << args << ": " << ReadText(outPath);
        std::string out = ReadText(outPath);
        std::string said = std::string("can not write the ") + tc.what + " Z:\\no\\such\\folder\\p: ";
        EXPECT_EQ(Count(out, said), 1u) << args << ": " << out;
        EXPECT_EQ(out.find(": Success"), std::string::npos) << args << ": " << out;
        EXPECT_EQ(out.find("kovMngr: managing"), std::string::npos) << args << ": it came up: " << out;
    }
}

// A small XML reader for the picture: well-formedness (nesting, quoting,
// entities) and the elements with their attributes.
struct XmlElement {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::string Get(const char *key) const {
        for (const auto &a : attributes)
            if (a.first == key) return a.second;
        return "";
    }
};

bool EntitiesValid(const std::string &text) {
    for (size_t at = text.find('&'); at != std::string::npos; at = text.find('&', at + 1)) {
        size_t end = text.find(';', at);
        if (end == std::string::npos) return false;
        std::string e = text.substr(at + 1, end - at - 1);
        if (e != "amp" && e != "lt" && e != "gt" && e != "quot" && e != "apos" && (e.empty() || e[0] != '#'))
            return false;
    }
    return true;
}

bool ParseXml(const std::string &text, std::vector<XmlElement> *out, std::string *why) {
    std::vector<std::string> open;
    size_t at = 0;
    int roots = 0;
    if (text.compare(0, 5, "<?xml") == 0) at = text.find("?>") + 2;
    while (at < text.size()) {
        size_t lt = text.find('<', at);
        std::string between = text.substr(at, lt == std::string::npos ? std::string::npos : lt - at);
        if (!EntitiesValid(between) || between.find('>') != std::string::npos) return *why = "bad text: " + between, false;
        if (open.empty() && between.find_first_not_of(" \t\r\n") != std::string::npos)
            return *why = "text outside the root", false;
        if (lt == std::string::npos) break;
        size_t gt = text.find('>', lt);
        if (gt == std::string::npos) return *why = "unclosed tag", false;
        std::string tag = text.substr(lt + 1, gt - lt - 1);
        at = gt + 1;
        if (tag.compare(0, 3, "!--") == 0) continue;
        if (tag[0] == '/') {
            if (open.empty() || open.back() != tag.substr(1)) return *why = "mismatched </" + tag.substr(1) + ">", false;
            open.pop_back();
            continue;
        }
        bool empty = tag.back() == '/';
        if (empty) tag.pop_back();
        XmlElement e;
        size_t p = tag.find_first_of(" \t\r\n");
        e.name = tag.substr(0, p);
        if (e.name.empty() || e.name.find_first_of("\"'=<&") != std::string::npos) return *why = "bad name " + e.name, false;
        while (p != std::string::npos && (p = tag.find_first_not_of(" \t\r\n", p)) != std::string::npos) {
            size_t eq = tag.find('=', p);
            if (eq == std::string::npos || eq + 1 >= tag.size() || tag[eq + 1] != '"') return *why = "bad attribute in <" + tag + ">", false;
            size_t close = tag.find('"', eq + 2);
            if (close == std::string::npos) return *why = "unquoted attribute in <" + tag + ">", false;
            std::string value = tag.substr(eq + 2, close - eq - 2);
            if (!EntitiesValid(value) || value.find('<') != std::string::npos) return *why = "bad value " + value, false;
            e.attributes.push_back({tag.substr(p, eq - p), value});
            p = close + 1;
            if (p < tag.size() && tag.find_first_of(" \t\r\n", p) != p) return *why = "no space between attributes", false;
        }
        if (open.empty() && ++roots > 1) return *why = "two roots", false;
        out->push_back(e);
        if (!empty) open.push_back(e.name);
    }
    if (!open.empty()) return *why = "<" + open.back() + "> not closed", false;
    return roots == 1 || (*why = "no root", false);
}

std::vector<std::pair<double, double>> PointsOf(const std::string &points) {
    std::vector<std::pair<double, double>> out;
    const char *p = points.c_str();
    double x, y;
    int used;
    while (sscanf(p, "%lf,%lf%n", &x, &y, &used) == 2) {
        out.push_back({x, y});
        p += used;
    }
    return out;
}

// The straight map a*v + b that takes values to coordinates, fitted on the
// first and the last pair; false when one map does not take every value to
// its coordinate (to the writer's one decimal).
bool Fit(const std::vector<double> &values, const std::vector<double> &coords, double *a, double *b) {
    if (values.size() != coords.size() || values.size() < 2 || values.front() == values.back()) return false;
    *a = (coords.back() - coords.front()) / (values.back() - values.front());
    *b = coords.front() - *a * values.front();
    for (size_t i = 0; i < values.size(); i++)
        if (fabs(*a * values[i] + *b - coords[i]) > 0.15) return false;
    return true;
}

double Attr(const XmlElement &e, const char *key) { return atof(e.Get(key).c_str()); }

std::vector<const XmlElement *> Having(const std::vector<XmlElement> &elements, const char *name, const char *cls,
                                       const std::string &client) {
    std::vector<const XmlElement *> out;
    for (const XmlElement &e : elements)
        if (e.name == name && e.Get("class") == cls && (client.empty() || e.Get("data-client") == client))
            out.push_back(&e);
    return out;
}

std::vector<XmlElement> Picture(const Recording &r, const char *tag) {
    std::string path = ExeDir() + "\\" + tag + ".svg";
    std::vector<XmlElement> elements;
    if (!WriteTimelineFile(r, path.c_str())) return elements;
    std::string svg = ReadText(path);
    std::string why;
    EXPECT_TRUE(ParseXml(svg, &elements, &why)) << why;
    return elements;
}

// A client over budget until a cut, and one that freezes for 6 s: each
// rate a step over the interval it averages, the frozen stretch a gap with
// a slow band, both panels on one scale, a marker at each join, cut and end.
TEST(Timeline, DrawsStepsGapsOneScaleAndMarkers) {
    static Recording r;
    StartRecording(r, 10000, nullptr);
    ASSERT_EQ(AddSeries(r, "busy"), 0u);
    ASSERT_EQ(AddSeries(r, "frozen"), 1u);
    for (uint32_t s = 0; s < 2; s++) RecordMark(r, Mark{10000, s, MARK_JOINED}, Sample{});
    struct Row { DWORD tick; uint32_t series, rate, budget; };
    const Row rows[] = {
        {11000, 0, 3000, 4000}, {11010, 1, 1000, 2000}, {12000, 0, 5000, 4000}, {12010, 1, 1200, 2000},
        {13000, 0, 5200, 4000}, {14000, 0, 3500, 4000}, {18010, 1, 800, 2000},  {19010, 1, 900, 2000},
    };
    uint32_t latest[2] = {};
    for (const Row &row : rows) {
        if (row.tick == 12500) continue;
        RecordSample(r, Sample{row.tick, row.series, 1, 0, row.rate, row.budget, 8000});
        latest[row.series] = row.rate;
        RecordSample(r, Sample{row.tick, NO_SERIES, 0, 0, latest[0] + latest[1], 0, 8000});
    }
    RecordMark(r, Mark{12500, 1, MARK_SLOW}, Sample{});
    RecordMark(r, Mark{13100, 0, MARK_CANCEL}, Sample{});
    RecordMark(r, Mark{13200, 0, MARK_ENDED}, Sample{});
    RecordLine(r, false, 15000);
    RecordLine(r, true, 16000);
    FlushRecording(r, 20000, true);
    std::vector<XmlElement> elements = Picture(r, "timeline-steps");
    ASSERT_FALSE(elements.empty());

    // One scale for both clients' panels, high enough for every rate.
    std::vector<const XmlElement *> panels;
    for (const XmlElement &e : elements)
        if (e.Get("class") == "panel" && !e.Get("data-client").empty()) panels.push_back(&e);
    ASSERT_EQ(panels.size(), 2u);
    EXPECT_EQ(panels[0]->Get("data-ymax"), panels[1]->Get("data-ymax"));
    EXPECT_GE(Attr(*panels[0], "data-ymax"), 5200);

    // Steps: each sample a level stretch from the sample before (or the
    // join) to its own tick; the frozen client's 6 s sample is not drawn.
    double ax = 0, bx = 0;
    std::vector<double> allTicks, allXs;
    const struct { uint32_t series; std::vector<std::vector<uint32_t>> runs; } expected[] = {
        {0, {{0, 2, 4, 5}}},
        {1, {{1, 3}, {7}}},
    };
    for (const auto &want : expected) {
        const XmlElement &panel = *panels[want.series];
        double top = Attr(panel, "data-top"), bottom = Attr(panel, "data-bottom"), ymax = Attr(panel, "data-ymax");
        auto lines = Having(elements, "polyline", "rate", std::to_string(want.series));
        ASSERT_EQ(lines.size(), want.runs.size()) << "rate stretches of client " << want.series;
        for (size_t k = 0; k < lines.size(); k++) {
            auto points = PointsOf(lines[k]->Get("points"));
            ASSERT_EQ(points.size(), 2 * want.runs[k].size()) << "client " << want.series << ": " << lines[k]->Get("points");
            std::vector<double> ticks, xs;
            for (size_t i = 0; i < want.runs[k].size(); i++) {
                const Row &row = rows[want.runs[k][i]];
                DWORD from = 10000;
                for (uint32_t j = 0; j < want.runs[k][i]; j++)
                    if (rows[j].series == row.series) from = rows[j].tick;
                ticks.push_back(from), ticks.push_back(row.tick);
                xs.push_back(points[2 * i].first), xs.push_back(points[2 * i + 1].first);
                for (int end = 0; end < 2; end++)
                    EXPECT_NEAR(points[2 * i + end].second, bottom - row.rate / ymax * (bottom - top), 0.15)
                        << "client " << want.series << " at " << row.tick << ": not its rate on the shared scale";
            }
            allTicks.insert(allTicks.end(), ticks.begin(), ticks.end());
            allXs.insert(allXs.end(), xs.begin(), xs.end());
        }
    }
    // One map from time to x for every step of both clients.
    std::vector<size_t> order(allTicks.size());
    for (size_t i = 0; i < order.size(); i++) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return allTicks[a] < allTicks[b]; });
    std::vector<double> ticks, xs;
    for (size_t i : order) ticks.push_back(allTicks[i]), xs.push_back(allXs[i]);
    ASSERT_TRUE(Fit(ticks, xs, &ax, &bx)) << "x does not follow the samples' spans";
    ASSERT_GT(ax, 0);
    auto x = [&](DWORD tick) { return ax * tick + bx; };

    // Over budget: busy's two samples above 4000, nothing for frozen.
    auto over = Having(elements, "rect", "over", "0");
    ASSERT_EQ(over.size(), 2u);
    EXPECT_NEAR(Attr(*over[0], "x"), x(11000), 0.15);
    EXPECT_NEAR(Attr(*over[1], "x") + Attr(*over[1], "width"), x(13000), 0.15);
    EXPECT_TRUE(Having(elements, "rect", "over", "1").empty());
    auto band = Having(elements, "rect", "slow-band", "1");
    ASSERT_EQ(band.size(), 1u);
    EXPECT_NEAR(Attr(*band[0], "x"), x(12500), 0.15);
    EXPECT_NEAR(Attr(*band[0], "x") + Attr(*band[0], "width"), x(18010), 0.15) << "the band ends at the next answer";

    auto cuts = Having(elements, "path", "cancel", "");
    ASSERT_EQ(cuts.size(), 1u);
    EXPECT_EQ(cuts[0]->Get("data-client"), "0");
    double cx = 0, cy = 0;
    ASSERT_EQ(sscanf(cuts[0]->Get("d").c_str(), "M%lf %lf", &cx, &cy), 2);
    EXPECT_NEAR(cx, x(13100), 0.15);
    for (const char *client : {"0", "1"}) {
        auto joined = Having(elements, "path", "joined", client);
        ASSERT_EQ(joined.size(), 1u) << client;
        ASSERT_EQ(sscanf(joined[0]->Get("d").c_str(), "M%lf", &cx), 1);
        EXPECT_NEAR(cx, x(10000), 0.15);
    }
    auto ended = Having(elements, "circle", "ended", "0");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_NEAR(Attr(*ended[0], "cx"), x(13200), 0.15);
    EXPECT_EQ(Having(elements, "rect", "line-down", "").size(), 3u) << "one line-down span in each of the three panels";

    // Who used the line: at the round of 12010, both clients stacked up to
    // the line's use.
    double stacked = 0;
    uint32_t parts = 0;
    for (const XmlElement *e : Having(elements, "rect", "stack", ""))
        if (!e->Get("data-client").empty() && fabs(Attr(*e, "x") + Attr(*e, "width") - x(12010)) < 0.15)
            stacked += Attr(*e, "height"), parts++;
    const XmlElement *linePanel = nullptr;
    for (const XmlElement &e : elements)
        if (e.Get("class") == "panel" && e.Get("data-client").empty()) linePanel = &e;
    ASSERT_TRUE(linePanel);
    double span = Attr(*linePanel, "data-bottom") - Attr(*linePanel, "data-top");
    EXPECT_EQ(parts, 2u);
    EXPECT_NEAR(stacked, (5000 + 1200) / Attr(*linePanel, "data-ymax") * span, 0.3);
}

// A sample whose interval the line was down for part of: its bytes came
// while the line was up, so its step covers only that part, at the rate
// those bytes make there. The stretch from the last sample to the stop is
// drawn from the stop's total, and a client's lines take its colour in the
// stack.
TEST(Timeline, StepsLeaveOutTheLineDownAndReachTheStop) {
    static Recording r;
    StartRecording(r, 10000, nullptr);
    ASSERT_EQ(AddSeries(r, "busy"), 0u);
    RecordMark(r, Mark{10000, 0, MARK_JOINED}, Sample{});
    RecordSample(r, Sample{13000, 0, 1, 9000, 3000, 2000, 8000});
    RecordSample(r, Sample{13000, NO_SERIES, 0, 0, 3000, 0, 8000});
    RecordLine(r, false, 14000);
    RecordLine(r, true, 15000);
    RecordSample(r, Sample{16000, 0, 1, 15000, 2000, 2000, 8000}); // 6000 B in the 2 s the line was up
    RecordSample(r, Sample{16000, NO_SERIES, 0, 0, 2000, 0, 8000});
    RecordMark(r, Mark{17000, 0, MARK_STOPPED}, Sample{17000, 0, 0, 16500, 2000, 2000, 8000});
    FlushRecording(r, 17000, true);
    std::vector<XmlElement> elements = Picture(r, "timeline-down");
    ASSERT_FALSE(elements.empty());
    const XmlElement *panel = nullptr;
    for (const XmlElement &e : elements)
        if (e.Get("class") == "panel" && e.Get("data-client") == "0") panel = &e;
    ASSERT_TRUE(panel);
    double top = Attr(*panel, "data-top"), bottom = Attr(*panel, "data-bottom"), ymax = Attr(*panel, "data-ymax");
    auto x = [](double tick) { return 78 + (tick - 10000) / 7000 * (960 - 78 - 24); };
    auto y = [&](double rate) { return bottom - rate / ymax * (bottom - top); };
    // (from, to, rate) of every level drawn, in order.
    const double want[][3] = {{10000, 13000, 3000}, {13000, 14000, 3000}, {15000, 16000, 3000}, {16000, 17000, 1500}};
    std::vector<std::pair<double, double>> points;
    auto lines = Having(elements, "polyline", "rate", "0");
    ASSERT_EQ(lines.size(), 2u) << "one break, where the line was down";
    for (const XmlElement *line : lines)
        for (auto p : PointsOf(line->Get("points"))) points.push_back(p);
    ASSERT_EQ(points.size(), 2 * (sizeof want / sizeof want[0]));
    for (size_t i = 0; i < points.size(); i++) {
        const double *w = want[i / 2];
        EXPECT_NEAR(points[i].first, x(w[i % 2]), 0.15) << "point " << i;
        EXPECT_NEAR(points[i].second, y(w[2]), 0.15) << "point " << i << ": not " << w[2] << " B/s";
    }
    // Over budget on each side of the outage, never across it.
    for (const XmlElement *e : Having(elements, "rect", "over", "0"))
        EXPECT_FALSE(Attr(*e, "x") < x(15000) - 0.15 && Attr(*e, "x") + Attr(*e, "width") > x(14000) + 0.15)
            << "over budget drawn across the line's outage at x " << Attr(*e, "x");
    auto stack = Having(elements, "rect", "stack", "0");
    ASSERT_FALSE(stack.empty());
    for (const XmlElement *e : stack)
        EXPECT_FALSE(Attr(*e, "x") < x(15000) - 0.15 && Attr(*e, "x") + Attr(*e, "width") > x(14000) + 0.15)
            << "a share of the line drawn while it was down";
    EXPECT_NEAR(Attr(*stack.back(), "x") + Attr(*stack.back(), "width"), x(17000), 0.15) << "the stack stops short";
    EXPECT_NE(lines[0]->Get("style").find(stack[0]->Get("fill")), std::string::npos)
        << lines[0]->Get("style") << " is not the stack's " << stack[0]->Get("fill");
}

// Twenty clients: the line panel's key names each one that the stack
// draws, in the colour that its own panel draws its rate in, no two alike;
// the shading marks only what the budget rule counts as over; a picture
// past its sample cap says so.
TEST(Timeline, KeysEveryClientInItsOwnColourAndShadesWhatIsOver) {
    static Recording r;
    StartRecording(r, 10000, nullptr);
    const uint32_t clients = 20;
    for (uint32_t s = 0; s < clients; s++) {
        char name[32];
        _snprintf(name, sizeof name, "updater-service-%02u", (unsigned)s + 1);
        AddSeries(r, name);
        RecordMark(r, Mark{10000, s, MARK_JOINED}, Sample{});
    }
    // Client 0 at 101% of its budget, client 1 at 110%; the rest under.
    for (DWORD t = 11000; t <= 15000; t += 1000) {
        for (uint32_t s = 0; s < clients; s++)
            RecordSample(r, Sample{t, s, 1, 0, s == 0 ? 1010u : s == 1 ? 1100u : 500u, 1000, 40000});
        RecordSample(r, Sample{t + 500, NO_SERIES, 0, 0, 1010 + 1100 + 500 * (clients - 2), 0, 40000});
    }
    std::vector<XmlElement> e = Picture(r, "keys-test");
    ASSERT_FALSE(e.empty());
    std::vector<std::string> key(clients), stack(clients), rate(clients);
    std::vector<uint32_t> over(clients);
    for (const XmlElement &x : e) {
        std::string cls = x.Get("class"), id = x.Get("data-client");
        if (id.empty()) continue;
        uint32_t s = (uint32_t)atoi(id.c_str());
        ASSERT_LT(s, clients) << id;
        if (cls == "stack key") key[s] = x.Get("fill");
        else if (cls == "stack") stack[s] = x.Get("fill");
        else if (cls == "rate") rate[s] = x.Get("style");
        else if (cls == "over") over[s]++;
    }
    for (uint32_t s = 0; s < clients; s++) {
        EXPECT_NE(key[s], "") << "client " << s << " is not in the line panel's key";
        EXPECT_EQ(key[s], stack[s]) << "client " << s << ": the key's colour is not the stack's";
        EXPECT_EQ(rate[s], "stroke:" + stack[s]) << "client " << s << ": its panel is not in its stack colour";
        for (uint32_t k = 0; k < s; k++) EXPECT_NE(stack[k], stack[s]) << "clients " << k << " and " << s << " alike";
    }
    EXPECT_EQ(over[0], 0u) << "101% of the budget, within the tolerance, shaded over";
    EXPECT_EQ(over[1], 5u) << "110% of the budget not shaded on each sample";
    std::string svg = ReadText(ExeDir() + "\\keys-test.svg");
    for (uint32_t s = 0; s < clients; s++) {
        char name[32];
        _snprintf(name, sizeof name, "updater-service-%02u", (unsigned)s + 1);
        EXPECT_EQ(Count(svg, std::string(">") + name + "</text>"), 1u) << name << " is not in the key";
        EXPECT_EQ(Count(svg, std::string(">") + name + " (client"), 1u) << name << " has no panel";
    }
    EXPECT_EQ(svg.find("CSV only"), std::string::npos);
    while (r.sampleCount < MAX_SAMPLES) RecordSample(r, Sample{16000 + r.sampleCount, 2, 1, 0, 500, 1000, 40000});
    RecordSample(r, Sample{40000, 2, 1, 0, 500, 1000, 40000});
    Picture(r, "keys-test");
    EXPECT_NE(ReadText(ExeDir() + "\\keys-test.svg").find("CSV only"), std::string::npos)
        << "a picture past its cap does not say so";
}

std::vector<std::vector<std::string>> CsvRows(const std::string &text) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    bool quoted = false;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') field += '"', i++;
            else if (c == '"') quoted = false;
            else field += c;
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            row.push_back(field), field.clear();
        } else if (c == '\n') {
            row.push_back(field), field.clear();
            rows.push_back(row), row.clear();
        } else if (c != '\r') {
            field += c;
        }
    }
    return rows;
}

// Each client by an id of its own, whatever its name and however many came
// before; the line's rows apart from any client's, one per round; fields
// that a spreadsheet would run as formulas kept as text.
TEST(Timeline, CsvNamesEachClientByIdAndTheLineApart) {
    static Recording r;
    std::string path = ExeDir() + "\\samples-test.csv";
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_TRUE(f);
    StartRecording(r, 50000, f, nullptr, 9000);
    const char *names[] = {"appA", "(line)", "appA", "=1+2", "-x", "@y", "+z"};
    for (const char *name : names) AddSeries(r, name);
    while (r.seriesCount < 130) AddSeries(r, "many");
    uint32_t last = AddSeries(r, "last");
    const struct { DWORD tick; uint32_t series; uint32_t rate; } samples[] = {
        {51000, 0, 100}, {51100, 1, 200}, {51200, 2, 300},   {51500, NO_SERIES, 600}, {52500, last, 50},
        {52600, 3, 1},   {52700, 4, 1},   {52800, 5, 1},     {52900, 6, 1},           {53000, NO_SERIES, 654},
    };
    for (const auto &s : samples) RecordSample(r, Sample{s.tick, s.series, 0, 0, s.rate, 0, 9000});
    RecordLine(r, false, 53500);
    FlushRecording(r, 60000, true);
    fclose(f);

    auto rows = CsvRows(ReadText(path));
    ASSERT_GE(rows.size(), 2u);
    const std::vector<std::string> header = {"time", "seconds", "row", "client_id", "client", "operations",
                                             "total_bytes", "rate_Bps", "budget_Bps", "capacity_Bps", "event"};
    EXPECT_EQ(rows[0], header);
    std::vector<std::vector<std::string>> lines, clients;
    for (size_t i = 1; i < rows.size(); i++) {
        ASSERT_EQ(rows[i].size(), header.size()) << "row " << i;
        const std::string &t = rows[i][0];
        EXPECT_TRUE(t.size() == 24 && t[4] == '-' && t[7] == '-' && t[10] == 'T' && t[13] == ':' && t[19] == '.' &&
                    t[23] == 'Z')
            << "not an ISO 8601 time: " << t;
        EXPECT_EQ(rows[i][9], "9000") << "capacity missing in row " << i;
        (rows[i][2] == "line" ? lines : clients).push_back(rows[i]);
    }
    // One line row per round, each written at its time, then the line going down.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0][7], "600");
    EXPECT_EQ(lines[0][1], "1.500") << "seconds since the start of the recording";
    for (size_t i = 2; i < rows.size(); i++)
        EXPECT_LE(atof(rows[i - 1][1].c_str()), atof(rows[i][1].c_str())) << "rows out of time order at " << i;
    EXPECT_EQ(lines[1][7], "654");
    EXPECT_EQ(lines[2][10], "line-down");
    for (const auto &l : lines) EXPECT_EQ(l[3] + l[4], "") << "a line row names no client";

    const struct { const char *id; const char *name; } want[] = {
        {"1", "appA"}, {"2", "(line)"}, {"3", "appA"}, {"131", "last"}, {"4", "'=1+2"}, {"5", "'-x"}, {"6", "'@y"}, {"7", "'+z"},
    };
    ASSERT_EQ(clients.size(), sizeof want / sizeof want[0]);
    for (size_t i = 0; i < clients.size(); i++) {
        EXPECT_EQ(clients[i][2], "client");
        EXPECT_EQ(clients[i][3], want[i].id) << want[i].name;
        EXPECT_EQ(clients[i][4], want[i].name);
    }
}

// A manager killed outright leaves the last picture it wrote, whole: one
// at its start, and one every 10 s with what it saw.
TEST(ReferenceManager, AKilledManagerLeavesAValidPicture) {
    RefManager m;
    std::string svgPath = ExeDir() + "\\killed-timeline.svg";
    DeleteFileA(svgPath.c_str());
    std::string args = "--capacity 100000 --exit-after 60 --timeline \"" + svgPath + "\"";
    ASSERT_TRUE(StartRefManager(&m, "killed", args.c_str())) << m.why;
    std::vector<XmlElement> elements;
    std::string why;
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
            return ReadText(svgPath).find("data-client=\"0\"") != std::string::npos;
        },
        30000);
    EXPECT_TRUE(drawn) << "no picture with the client within 30 s";
    TerminateProcess(m.process, 9);
    WaitForSingleObject(m.process, 5000);
    std::string svg = ReadText(svgPath);
    elements.clear();
    EXPECT_TRUE(ParseXml(svg, &elements, &why)) << why << "\n" << svg.substr(0, 400);
    EXPECT_FALSE(Having(elements, "polyline", "rate", "0").empty()) << "the client's rate is not in the picture";
    CloseRawClient(&c);
}

} // namespace

// The standard input's end: a reader's word that it has seen what it needed.
DWORD WINAPI ReadToEnd(void *) {
    char buf[256];
    DWORD n = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) {
    }
    return 0;
}

// --crowd N SECONDS: N clients of one process joining 0.3 s apart, each
// downloading and answering every query at a rate of its own, until they
// stop together when the standard input ends (the console's check has seen
// what it waits for), or after SECONDS at most; for the console's check of a
// full screen.
int RunCrowd(uint32_t n, uint32_t seconds) {
    HWND manager = nullptr;
    WaitUntil([&] { return (manager = FindWindowA(nullptr, MANAGER_WINDOW_TITLE)) != nullptr; }, SOON_MS);
    if (!manager || n > 64) return 20;
    HANDLE input = CreateThread(nullptr, 0, ReadToEnd, nullptr, 0, nullptr);
    if (!input) return 22;
    static RawClient clients[64];
    double start = NowMs();
    for (uint32_t i = 0; i < n; i++) {
        RawClient &c = clients[i];
        c.manager = manager;
        c.rate = 400 + 250 * i;
        c.startMs = NowMs();
        if (!OpenRawClient(&c)) return 21;
        char name[32];
        // Some with a quote and a backslash, which the metrics' labels escape.
        _snprintf(name, sizeof name, i % 4 == 1 ? "updater-\"q\\-%02u" : "updater-service-%02u", (unsigned)i + 1);
        Announce(manager, c.window.load(), name, 10, 1);
        SendWord(manager, c.window.load(), MSG_OP_BEGIN, 1);
        Sleep(300); // the pace of the joins, not a wait for anything
    }
    double left = seconds * 1000.0 - (NowMs() - start);
    WaitForSingleObject(input, left > 0 ? (DWORD)left : 0);
    for (uint32_t i = 0; i < n; i++) {
        // What the client's last answer would say now: never less than it reported.
        uint32_t total = (uint32_t)((NowMs() - clients[i].startMs) * clients[i].rate / 1000) + clients[i].jump.load();
        SendWord(manager, clients[i].window.load(), MSG_STOP, total);
        CloseRawClient(&clients[i]);
    }
    return 0;
}

int main(int argc, char **argv) {
    if (argc > 1 && !strcmp(argv[1], "--victim")) return RunVictim();
    // --linger SECONDS: a process that lives until its standard input ends, or
    // SECONDS at most; left behind on purpose by the check of suite_run.py.
    if (argc > 2 && !strcmp(argv[1], "--linger")) {
        HANDLE input = CreateThread(nullptr, 0, ReadToEnd, nullptr, 0, nullptr);
        return input && WaitForSingleObject(input, (DWORD)atoi(argv[2]) * 1000) == WAIT_OBJECT_0 ? 0 : 1;
    }
    if (argc > 2 && !strcmp(argv[1], "--restart")) return RunRestarts(atoi(argv[2]));
    if (argc > 3 && !strcmp(argv[1], "--crowd")) return RunCrowd(atoi(argv[2]), atoi(argv[3]));
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
