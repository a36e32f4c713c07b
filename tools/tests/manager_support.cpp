// What the manager's suites share (manager_support.h): the manager in a
// process of its own, client windows of the test process, and messages to a
// manager or to the table in-process.
#include "manager_support.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zelupdm_protocol.h"
#include "support/test_support.h"

namespace {

// Runs on the thread that made the window. The RawClient comes in as the creation parameter and is
// kept in GWLP_USERDATA; a window made without one has a null c, and its WM_COPYDATA goes to
// DefWindowProcA.
LRESULT CALLBACK RawClientProc(HWND w, UINT msg, WPARAM wp, LPARAM lp)
{
    RawClient *c = reinterpret_cast<RawClient *>(GetWindowLongPtrA(w, GWLP_USERDATA));
    if (msg == WM_NCCREATE) {
        // Windows can send a message before WM_NCCREATE, and such a message still finds a null c,
        // hence the checks of c below.
        SetWindowLongPtrA(w, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTA *>(lp)->lpCreateParams));
        return DefWindowProcA(w, msg, wp, lp);
    }
    if (msg == WM_COPYDATA && lp && c) {
        uint32_t code = static_cast<uint32_t>(reinterpret_cast<const COPYDATASTRUCT *>(lp)->dwData);
        if (code == MSG_BYTES_QUERY) {
            // The time is stored before the count rises, so a reader that sees n queries finds the
            // first n times filled in. Past MAX_TIMES only the count goes on.
            uint32_t n = c->queries.load();
            if (n < RawClient::MAX_TIMES)
                c->queryMs[n] = NowMs();
            c->queries++;
        }
        if (code == MSG_CANCEL_NEWEST)
            c->cancels++;
        // The report is posted to a later turn of the message loop, so the query is answered with
        // TRUE before the report goes out.
        if (code == MSG_BYTES_QUERY && c->rate)
            PostMessageA(w, WM_APP, 0, 0);
        // The message is already counted here, so a test can see it arrive while the client is
        // still busy. The delay needs a valid event in release: a wait on a null handle fails at
        // once.
        if (c->slowMs)
            WaitForSingleObject(c->release, c->slowMs);
        return TRUE;
    }
    if (msg == WM_APP && c) {
        // The total comes from the time elapsed, not from the number of queries, so a late or lost
        // query does not bend the rate. At 4000 B/s and 2500 ms after startMs it is 10000, plus
        // jump.
        uint32_t total = static_cast<uint32_t>((NowMs() - c->startMs) * c->rate / 1000) + c->jump.load();
        COPYDATASTRUCT cds = {MSG_BYTES_REPORT, 4, &total};
        DWORD_PTR r = 0;
        SendMessageTimeoutA(c->manager, WM_COPYDATA, reinterpret_cast<WPARAM>(w), reinterpret_cast<LPARAM>(&cds),
                            SMTO_ABORTIFHUNG, 5000, &r);
        // Counts the reports tried, whether or not the manager took them in time.
        c->reports++;
        return 0;
    }
    // A window can be destroyed only by its own thread, so CloseRawClient posts WM_CLOSE rather
    // than destroying it. The quit message then ends the loop in RunRawClient.
    if (msg == WM_CLOSE) {
        DestroyWindow(w);
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(w, msg, wp, lp);
}

void RegisterClientClass()
{
    WNDCLASSA wc = {};
    wc.lpfnWndProc = RawClientProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = CLIENT_CLASS_NAME;
    RegisterClassA(&wc); // once per process; later calls fail harmlessly
    wc.lpfnWndProc = DefWindowProcA;
    wc.lpszClassName = "notAClient";
    RegisterClassA(&wc);
}

// A window's messages go to the thread that created it, so the window is made here and not in
// OpenRawClient. If that fails, window stays null and OpenRawClient waits out its bound.
DWORD WINAPI RunRawClient(void *param)
{
    RawClient *c = static_cast<RawClient *>(param);
    HWND w = MakeWindow(CLIENT_CLASS_NAME, c);
    c->window.store(w);
    if (!w)
        return 1;
    MSG msg;
    // GetMessageA gives 0 for the quit message and -1 for an error; both end the loop. Messages
    // sent by the manager are handed to the window procedure inside this call, so an idle client
    // still answers.
    while (GetMessageA(&msg, nullptr, 0, 0) > 0)
        DispatchMessageA(&msg);
    return 0;
}

// Each '&' must open a reference that a ';' closes: "a &amp; b" passes, "a & b;" fails on the name
// " b". Of a character reference only the '#' is checked.
bool EntitiesValid(const std::string &text)
{
    for (size_t at = text.find('&'); at != std::string::npos; at = text.find('&', at + 1)) {
        size_t end = text.find(';', at);
        if (end == std::string::npos)
            return false;
        std::string e = text.substr(at + 1, end - at - 1);
        if (e != "amp" && e != "lt" && e != "gt" && e != "quot" && e != "apos" && (e.empty() || e[0] != '#'))
            return false;
    }
    return true;
}

} // namespace

std::string ReadText(const std::string &path)
{
    std::string text;
    // Binary mode keeps "\r\n" as written, which is why the line searches below stop at either
    // character. A file that can not be opened reads as empty.
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    fclose(f);
    return text;
}

HWND OwnWindow(DWORD pid)
{
    // FindWindowA gives one window only. If another process's window with this title comes first,
    // ours is not found, so StartRefManager rules out a stray before it launches.
    HWND w = FindWindowA(nullptr, MANAGER_WINDOW_TITLE);
    DWORD owner = 0;
    if (w)
        GetWindowThreadProcessId(w, &owner);
    return w && owner == pid ? w : nullptr;
}

HANDLE LaunchProgram(const char *exe, const std::string &args, const std::string &outPath, DWORD *pid, std::string *why)
{
    // The handle must be inheritable, or the child could not write to it. The sharing flags let a
    // test read the file while the child still runs, and CREATE_ALWAYS drops the output of an
    // earlier run.
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE out =
        CreateFileA(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS, 0, nullptr);
    if (out == INVALID_HANDLE_VALUE) {
        if (why)
            *why = "can not create " + outPath;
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
    // CreateProcessA is given a writable, terminated copy of the command line. With no application
    // name passed, the quoted first word names the program, so a directory with spaces works.
    std::vector<char> line(cmd.begin(), cmd.end());
    line.push_back(0);
    BOOL ok = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    // Taken before CloseHandle, which could overwrite the last error.
    DWORD error = ok ? 0 : GetLastError();
    // Only our copy is closed; a started child holds the one it inherited.
    CloseHandle(out);
    if (!ok) {
        if (why)
            *why = std::string("can not start ") + exe + " (error " + std::to_string(error) + ")";
        return nullptr;
    }
    CloseHandle(pi.hThread);
    if (pid)
        *pid = pi.dwProcessId;
    // The caller owns this handle: RunToEnd, FinishRefManager or the destructor of RefManager
    // closes it.
    return pi.hProcess;
}

HANDLE LaunchManager(const std::string &args, const std::string &outPath, DWORD *pid, std::string *why)
{
    return LaunchProgram("kovMngr.EXE", args, outPath, pid, why);
}

bool StartRefManager(RefManager *m, const char *tag, const char *args)
{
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
    // The case's own arguments come last, after the defaults.
    m->process = LaunchManager("--plain " + rows + "--log \"" + m->log + "\" " + args, m->out, &pid, &m->why);
    if (!m->process)
        return false;
    // A manager that ends at once also stops the wait, so a bad argument does not cost the full
    // SOON_MS. The check of m->window afterwards tells that end from success.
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
        if (ended)
            GetExitCodeProcess(m->process, &exit);
        m->why = ended ? "kovMngr.EXE ended with " + std::to_string(exit) + ": " + ReadText(m->out)
                       : "no window of kovMngr.EXE's own within " + std::to_string(SOON_MS / 1000) + " s";
        // Waiting for the end before closing the handle keeps the title from still being owned
        // when the next start looks for a stray. With process null again, neither FinishRefManager
        // nor the destructor touches it.
        TerminateProcess(m->process, 1);
        WaitForSingleObject(m->process, 5000);
        CloseHandle(m->process);
        m->process = nullptr;
    }
    return up;
}

bool Running(const RefManager &m) { return m.process && WaitForSingleObject(m.process, 0) == WAIT_TIMEOUT; }

long FinishRefManager(RefManager *m)
{
    if (!m->process)
        return -1;
    DWORD_PTR r;
    // The result is not looked at: whether the close worked is judged by the process ending within
    // SOON_MS. Otherwise it is killed and the code stays -1, as it is when there was no process.
    SendMessageTimeoutA(m->window, WM_CLOSE, 0, 0, SMTO_ABORTIFHUNG, 5000, &r);
    long code = -1;
    if (WaitForSingleObject(m->process, SOON_MS) == WAIT_OBJECT_0) {
        DWORD exit = 0;
        GetExitCodeProcess(m->process, &exit);
        code = static_cast<long>(exit);
    } else {
        TerminateProcess(m->process, 1);
        WaitForSingleObject(m->process, 5000);
    }
    CloseHandle(m->process);
    // Cleared so that the destructor does not close the handle a second time.
    m->process = nullptr;
    return code;
}

// The window is never shown and belongs to the calling thread, which must also destroy it. param
// reaches RawClientProc as its RawClient; null makes a window that only exists.
HWND MakeWindow(const char *cls, void *param)
{
    RegisterClientClass();
    return CreateWindowExA(0, cls, CLIENT_WINDOW_TITLE, WS_CAPTION, 0, 0, 100, 100, nullptr, nullptr,
                           GetModuleHandleA(nullptr), param);
}

// Set slowMs, release, manager, rate and startMs before this call: they are not atomic and the new
// thread reads them. After false the thread may still run, so CloseRawClient is due either way.
bool OpenRawClient(RawClient *c)
{
    c->thread = CreateThread(nullptr, 0, RunRawClient, c, 0, nullptr);
    return c->thread && WaitUntil([&] { return c->window.load() != nullptr; }, SOON_MS);
}

void CloseRawClient(RawClient *c)
{
    // The release comes first: a slow client waits inside its window procedure and could not take
    // WM_CLOSE until slowMs had passed. The event itself remains the caller's to close.
    if (c->release)
        SetEvent(c->release);
    if (c->window.load())
        PostMessageA(c->window.load(), WM_CLOSE, 0, 0);
    if (c->thread) {
        // The thread uses *c to its end, so c must not go away before this wait is over.
        WaitForSingleObject(c->thread, 5000);
        CloseHandle(c->thread);
        c->thread = nullptr;
    }
}

bool SendRaw(HWND manager, HWND from, uint32_t code, const void *data, uint32_t size)
{
    COPYDATASTRUCT cds = {code, size, const_cast<void *>(data)};
    DWORD_PTR r = 0;
    // True means only that the window procedure returned in time; its answer in r is dropped. The
    // message has to be sent, not posted, because the data is valid only during the call.
    return SendMessageTimeoutA(manager, WM_COPYDATA, reinterpret_cast<WPARAM>(from), reinterpret_cast<LPARAM>(&cds),
                               SMTO_ABORTIFHUNG, 5000, &r) != 0;
}

bool SendWord(HWND manager, HWND from, uint32_t code, uint32_t value)
{
    return SendRaw(manager, from, code, &value, 4);
}

bool Announce(HWND manager, HWND from, const char *name, int32_t threshold, int32_t interval)
{
    // Window handles have 32 significant bits even in a 64-bit process, so the cast loses nothing.
    StartRecord start = {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(from)), 0, threshold, interval};
    // The name goes first, with its terminator ("abc" is 4 bytes), and a name that was not taken
    // keeps the start from being sent.
    return SendRaw(manager, from, MSG_CLIENT_NAME, name, static_cast<uint32_t>(strlen(name)) + 1) &&
           SendRaw(manager, from, MSG_START, &start, sizeof start);
}

::testing::AssertionResult ServesANewClient(const RefManager &m, const char *name, int32_t interval, uint32_t total)
{
    RawClient c;
    if (!OpenRawClient(&c)) {
        CloseRawClient(&c);
        return ::testing::AssertionFailure() << "no client window for " << name;
    }
    bool announced = Announce(m.window, c.window.load(), name, 30, interval);
    bool queried = announced && WaitUntil([&] { return c.queries.load() > 0; }, SOON_MS);
    // Sent whatever came before, while the client's window still exists. The outcomes are judged
    // only after CloseRawClient, so no return leaves a thread using the local c.
    bool stopped = SendWord(m.window, c.window.load(), MSG_STOP, total);
    CloseRawClient(&c);
    if (!announced)
        return ::testing::AssertionFailure() << "the manager took no message from " << name;
    if (!queried)
        return ::testing::AssertionFailure()
               << "no MSG_BYTES_QUERY to " << name << " within " << SOON_MS / 1000 << " s";
    if (!stopped)
        return ::testing::AssertionFailure() << "the manager took no MSG_STOP from " << name;
    return ::testing::AssertionSuccess();
}

std::string SummaryOf(const std::string &out, const char *name)
{
    // The space at the end keeps "app1" from finding the line of "app10".
    std::string key = std::string("MANAGER client=") + name + " ";
    size_t at = out.find(key);
    if (at == std::string::npos)
        return "";
    size_t end = out.find_first_of("\r\n", at);
    return out.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::string TotalsOf(const std::string &out)
{
    std::string totals;
    for (const char *key : {"MANAGER clients=", "MANAGER malformed="}) {
        size_t at = out.find(key);
        // The space before each part keeps the last field of one line apart from the next, and
        // lets FieldOf find the parts' fields. Without a line end the rest of the text is taken.
        if (at != std::string::npos)
            totals += " " + out.substr(at, out.find_first_of("\r\n", at) - at);
    }
    return totals;
}

uint32_t FieldOf(const std::string &line, const char *field)
{
    // The space and the '=' make the whole field name match: "rate" does not find "peakrate=5". A
    // missing field reads as 0, just like a field that is 0.
    std::string key = std::string(" ") + field + "=";
    size_t at = line.find(key);
    return at == std::string::npos ? 0 : static_cast<uint32_t>(strtoul(line.c_str() + at + key.size(), nullptr, 10));
}

std::string StateOf(const std::string &line)
{
    size_t at = line.find(" state=");
    // 7 is the length of " state="; everything after it is returned, up to the end of the line.
    return at == std::string::npos ? "" : line.substr(at + 7);
}

uint32_t ReportedBy(const std::string &log, const char *name)
{
    std::string key = std::string("in  MSG_BYTES_REPORT client=") + name + " total=";
    uint32_t best = 0;
    // Takes the maximum, not the last: totals of 100, 900 and 400 give 900. With no report it is
    // 0.
    for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1)) {
        uint32_t v = static_cast<uint32_t>(strtoul(log.c_str() + at + key.size(), nullptr, 10));
        if (v > best)
            best = v;
    }
    return best;
}

// Takes over the handle and closes it. -2 stands for a null process, so a failed launch can be
// told from a run that had to be killed, which gives -1.
long RunToEnd(HANDLE process)
{
    if (!process)
        return -2;
    long code = -1;
    if (WaitForSingleObject(process, SOON_MS) == WAIT_OBJECT_0) {
        DWORD exit = 0;
        GetExitCodeProcess(process, &exit);
        code = static_cast<long>(exit);
    } else {
        TerminateProcess(process, 1);
        WaitForSingleObject(process, 5000);
    }
    CloseHandle(process);
    return code;
}

size_t Count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    // Steps on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// Calls the table's handler directly, with no window message and no clock: now is whatever the
// test says, and from need not be a real window.
void Deliver(Manager &m, HWND from, uint32_t code, const void *data, uint32_t size, DWORD now)
{
    COPYDATASTRUCT cds = {code, size, const_cast<void *>(data)};
    HandleCopyData(m, from, &cds, now);
}

void DeliverWord(Manager &m, HWND from, uint32_t code, uint32_t value, DWORD now)
{
    Deliver(m, from, code, &value, 4, now);
}

// from sends and named is the window put in the record; a test passes two different ones to have a
// start name somebody else's window.
void DeliverStart(Manager &m, HWND from, HWND named, int32_t threshold, DWORD now, const char *name, int32_t interval)
{
    StartRecord start = {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(named)), 0, threshold, interval};
    Deliver(m, from, MSG_CLIENT_NAME, name, static_cast<uint32_t>(strlen(name)) + 1, now);
    Deliver(m, from, MSG_START, &start, sizeof start, now);
}

// Each turn of the loop takes the text up to the next '<', then the tag. open holds the names of
// the elements not yet closed. Elements are appended to out, so a failure leaves those read before
// it, with the reason in why.
bool ParseXml(const std::string &text, std::vector<XmlElement> *out, std::string *why)
{
    std::vector<std::string> open;
    size_t at = 0;
    int roots = 0;
    if (text.compare(0, 5, "<?xml") == 0)
        at = text.find("?>") + 2;
    while (at < text.size()) {
        size_t lt = text.find('<', at);
        std::string between = text.substr(at, lt == std::string::npos ? std::string::npos : lt - at);
        if (!EntitiesValid(between) || between.find('>') != std::string::npos)
            return *why = "bad text: " + between, false;
        // With nothing open we are before or after the root, where only white space may stand.
        if (open.empty() && between.find_first_not_of(" \t\r\n") != std::string::npos)
            return *why = "text outside the root", false;
        if (lt == std::string::npos)
            break;
        // The tag ends at the first '>', so an attribute value has to write that character as
        // &gt;.
        size_t gt = text.find('>', lt);
        if (gt == std::string::npos)
            return *why = "unclosed tag", false;
        std::string tag = text.substr(lt + 1, gt - lt - 1);
        at = gt + 1;
        if (tag.compare(0, 3, "!--") == 0)
            continue;
        if (tag[0] == '/') {
            // The name must equal the innermost open one exactly, so "<a><b></a>" fails at "</a>".
            if (open.empty() || open.back() != tag.substr(1))
                return *why = "mismatched </" + tag.substr(1) + ">", false;
            open.pop_back();
            continue;
        }
        // The slash of "<r/>" is taken off first, so that it ends up in neither the name nor the
        // attributes.
        bool empty = tag.back() == '/';
        if (empty)
            tag.pop_back();
        XmlElement e;
        size_t p = tag.find_first_of(" \t\r\n");
        e.name = tag.substr(0, p);
        if (e.name.empty() || e.name.find_first_of("\"'=<&") != std::string::npos)
            return *why = "bad name " + e.name, false;
        // For r x="5" y="7", p moves to 2, eq is 3 and close is 6, so the value is the one
        // character at 5. p then becomes 7, and the next turn skips the space to y.
        while (p != std::string::npos && (p = tag.find_first_not_of(" \t\r\n", p)) != std::string::npos) {
            size_t eq = tag.find('=', p);
            if (eq == std::string::npos || eq + 1 >= tag.size() || tag[eq + 1] != '"')
                return *why = "bad attribute in <" + tag + ">", false;
            size_t close = tag.find('"', eq + 2);
            if (close == std::string::npos)
                return *why = "unquoted attribute in <" + tag + ">", false;
            std::string value = tag.substr(eq + 2, close - eq - 2);
            if (!EntitiesValid(value) || value.find('<') != std::string::npos)
                return *why = "bad value " + value, false;
            e.attributes.push_back({tag.substr(p, eq - p), value});
            p = close + 1;
            // Refuses x="5"y="7"; the end of the tag right after the quote is fine.
            if (p < tag.size() && tag.find_first_of(" \t\r\n", p) != p)
                return *why = "no space between attributes", false;
        }
        // Roots are counted only when nothing is open, so nested elements do not raise the number.
        if (open.empty() && ++roots > 1)
            return *why = "two roots", false;
        out->push_back(e);
        if (!empty)
            open.push_back(e.name);
    }
    if (!open.empty())
        return *why = "<" + open.back() + "> not closed", false;
    return roots == 1 || (*why = "no root", false);
}

// The pointers lead into elements, so they hold only while that vector lives and does not change.
// An empty client matches elements of any client.
std::vector<const XmlElement *> Having(const std::vector<XmlElement> &elements, const char *name, const char *cls,
                                       const std::string &client)
{
    std::vector<const XmlElement *> out;
    for (const XmlElement &e : elements)
        if (e.name == name && e.Get("class") == cls && (client.empty() || e.Get("data-client") == client))
            out.push_back(&e);
    return out;
}
