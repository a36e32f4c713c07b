// What the manager's suites share: kovMngr.EXE in a process of its own and
// its output read back, client windows of the test process that answer its
// requests, messages to a manager (a real one, or the table in-process), and
// a small reader for the picture's XML.
#pragma once
#include <windows.h>

#include <stdint.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "manager/manager.h"

// The bound of a wait for what a quiet machine sees within a round or two
// (a query, a log line, a window): a wait ends as soon as it holds, so the
// bound is there for a machine several times slower that others load.
constexpr DWORD SOON_MS = 20000;

std::string ReadText(const std::string &path);
// How often what occurs in text.
size_t Count(const std::string &text, const std::string &what);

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
    ~RefManager()
    {
        if (!process)
            return;
        TerminateProcess(process, 1);
        WaitForSingleObject(process, 5000);
        CloseHandle(process);
    }
};

// The window with the manager's title if our own process owns it.
HWND OwnWindow(DWORD pid);
// Starts exe from beside this executable with args, its standard output
// and error in the file outPath; the process, or nullptr and why.
HANDLE LaunchProgram(const char *exe, const std::string &args, const std::string &outPath, DWORD *pid = nullptr,
                     std::string *why = nullptr);
HANDLE LaunchManager(const std::string &args, const std::string &outPath, DWORD *pid = nullptr,
                     std::string *why = nullptr);
// Starts kovMngr.EXE from beside this executable with its standard output in
// a file, and waits for its window. Refuses while another manager owns the
// title: clients would report to that one, not to ours.
bool StartRefManager(RefManager *m, const char *tag, const char *args);
bool Running(const RefManager &m);
// Closes the manager's window and waits for the process; its exit code, or -1
// if it had to be killed.
long FinishRefManager(RefManager *m);
// The exit code of a manager run that should end by itself soon (SOON_MS), or
// -1 (and ended) if it did not.
long RunToEnd(HANDLE process);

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

// A window of the class cls ("notAClient" for one that is no client window).
HWND MakeWindow(const char *cls, void *param = nullptr);
bool OpenRawClient(RawClient *c);
void CloseRawClient(RawClient *c);

// One message to the manager, bounded: false when it was not handled in time.
bool SendRaw(HWND manager, HWND from, uint32_t code, const void *data, uint32_t size);
bool SendWord(HWND manager, HWND from, uint32_t code, uint32_t value);
bool Announce(HWND manager, HWND from, const char *name, int32_t threshold, int32_t interval);

// A new client (a window of ours, threshold 30, queried every interval
// seconds) gets its first query from m, and stops with total bytes: the
// manager still serves. What failed, if anything.
::testing::AssertionResult ServesANewClient(const RefManager &m, const char *name, int32_t interval, uint32_t total);

// The summary line of one client, or "" when there is none.
std::string SummaryOf(const std::string &out, const char *name);
// The summary's lines of totals, joined.
std::string TotalsOf(const std::string &out);
uint32_t FieldOf(const std::string &line, const char *field);
std::string StateOf(const std::string &line);
// The largest total that the log shows a client reporting.
uint32_t ReportedBy(const std::string &log, const char *name);

// The table's own rules, in-process: cases that no other process can deliver
// and the budget rule on exact timings.
void Deliver(Manager &m, HWND from, uint32_t code, const void *data, uint32_t size, DWORD now);
void DeliverWord(Manager &m, HWND from, uint32_t code, uint32_t value, DWORD now);
void DeliverStart(Manager &m, HWND from, HWND named, int32_t threshold, DWORD now, const char *name = "t",
                  int32_t interval = 3);

// A small XML reader for the picture: well-formedness (nesting, quoting,
// entities) and the elements with their attributes.
struct XmlElement {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::string Get(const char *key) const
    {
        for (const auto &a : attributes)
            if (a.first == key)
                return a.second;
        return "";
    }
};

bool ParseXml(const std::string &text, std::vector<XmlElement> *out, std::string *why);
std::vector<const XmlElement *> Having(const std::vector<XmlElement> &elements, const char *name, const char *cls,
                                       const std::string &client);
