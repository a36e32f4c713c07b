// The reference manager: a table of client processes, keyed by their client
// window, fed by the clients' WM_COPYDATA messages and served from a timer.
#pragma once
#include <windows.h>
#include <stdint.h>
#include <stdio.h>

constexpr uint32_t MAX_CLIENTS = 64;
constexpr uint32_t MAX_RUNNING = 32; // operation ids kept per client; the count goes on past it
constexpr uint32_t MAX_NAME = 48;
constexpr uint32_t MAX_REQUESTS = 2 * MAX_CLIENTS;
constexpr uint32_t MAX_EVENTS = 6; // last event lines shown under the live table on a console
constexpr uint32_t EVENT_CHARS = 120;

// The threshold a client gets when it announces one outside 1..100, as the
// library does for its own start.
constexpr int32_t DEFAULT_THRESHOLD = 30;
// A client whose rate is above its budget at this many successive samples
// gets MSG_CANCEL_NEWEST; one sample alone may be a burst. --over-samples.
constexpr uint32_t DEFAULT_OVER_SAMPLES = 2;
// The library sends MSG_CLIENT_NAME and MSG_START back to back; a name that
// waits longer than this for its start was not sent by a client.
constexpr DWORD NAME_WAIT_MS = 5000;
// A client window only signals an event on a request, so an answer within
// this time is ample; one that takes longer is skipped for SLOW_SKIP_MS.
constexpr UINT REQUEST_TIMEOUT_MS = 300;
constexpr DWORD SLOW_SKIP_MS = 10000;
// How long a manager started without arguments (as the library starts it)
// stays after its last client left.
constexpr uint32_t LAUNCHED_IDLE_EXIT_SECONDS = 30;
constexpr uint32_t DEFAULT_LOG_LIMIT = 1024 * 1024;
constexpr uint32_t MAX_EXIT_AFTER_SECONDS = 1000000; // tick arithmetic stays far from its wrap

// Private code, not part of the client protocol: a second kovMngr.EXE
// --capacity hands its value to the running manager with it. 4-byte payload.
constexpr uint32_t MANAGER_SET_CAPACITY = 0x4B4D0001;
#define MANAGER_INSTANCE_MUTEX "Velkari_kovMngrInstance"

enum ClientState : uint32_t { CLIENT_NAMED, CLIENT_ACTIVE, CLIENT_STOPPED, CLIENT_VANISHED };

struct Client {
    bool used;
    HWND window;            // from MSG_START; before it, the sender of MSG_CLIENT_NAME
    ClientState state;
    char name[MAX_NAME];
    int32_t threshold;      // percent of the line capacity the client may use, 1..100
    int32_t sampleInterval; // seconds between byte queries, as announced
    uint32_t running[MAX_RUNNING];
    uint32_t runningKept;      // ids in running[]
    uint32_t runningUntracked; // begun past the table's room, ids not kept
    uint32_t opsBegun;
    uint32_t cancelsSent;
    uint32_t total;         // latest byte total (MSG_BYTES_REPORT or MSG_STOP)
    bool haveBase;
    uint32_t baseTotal;     // the total the next rate is measured from
    DWORD baseTick;
    bool haveRate;
    uint32_t rate;          // bytes per second between the last two reports
    uint32_t overSamples;   // successive samples above budget
    bool cancelDue;
    DWORD nextQueryTick;
    DWORD namedTick;        // when MSG_CLIENT_NAME made the row, for expiring it
    DWORD leftTick;         // when it stopped or vanished, for reusing its slot
    bool slow;              // its last request timed out
    DWORD slowUntil;        // skipped until then
    uint32_t series;        // its series in the recording
};

struct Options {
    uint32_t capacity = 0;         // bytes per second; 0: learned
    uint32_t exitAfterSeconds = 0; // 0: no bound
    uint32_t expectClients = 0;    // exit once this many have come and all have gone
    uint32_t idleExitSeconds = 0;  // exit this long after the last client left; 0: never
    uint32_t overSamples = DEFAULT_OVER_SAMPLES;
    const char *logPath = nullptr; // protocol log; "-" is standard error
    uint32_t logLimit = DEFAULT_LOG_LIMIT; // bytes before the log is rotated; 0: no bound
    const char *csvPath = nullptr;
    const char *timelinePath = nullptr;
    bool plain = false;            // plain lines even on a console
    bool quiet = false;            // no table and no event lines; the summary still
    const char *jsonPath = nullptr; // one JSON object per event and per sample; "-" is standard output
    bool launched = false;         // started without arguments, as the library starts it
};

// Where the capacity that the budgets share comes from.
struct Capacity {
    uint32_t given;     // --capacity, at start or handed on later; 0: learn
    uint32_t lineBytes; // the line-rate library's latest nonzero speed, in bytes per second
    uint32_t peakUse;   // the highest sum of the clients' rates seen
    bool lineKnown;     // the line-rate library has answered at least once
    bool lineUp;
};

struct Display {
    HANDLE out;
    bool onConsole;
    bool colour;         // the console takes text attributes
    WORD attributes;     // the console's own, restored after a coloured row
    COORD origin;
    int rowsDrawn;       // rows of the last draw, cleared when the next is shorter
    DWORD lastPlainTable;
};

struct Recording; // record.h

struct Manager {
    Options options;
    HWND window;
    FILE *log;
    char logPath[MAX_PATH];
    DWORD startTick;
    Capacity capacity;
    Client clients[MAX_CLIENTS];
    uint32_t clientsSeen; // MSG_START accepted, ever
    uint32_t malformed;   // no COPYDATASTRUCT, wrong payload size, or missing payload
    uint32_t unknownCodes;
    uint32_t unmatched;   // messages for a client or operation the table does not know
    uint32_t refused;     // MSG_START or names not taken: a foreign window, or the table full
    DWORD lastFullEvent;
    DWORD lastBusyTick;   // the last tick that saw a client in the table
    bool changed;         // the table changed since it was last drawn
    char events[MAX_EVENTS][EVENT_CHARS];
    uint32_t eventCount;  // total ever; the last MAX_EVENTS are kept
    Display display;
    Recording *recording; // nullptr without --csv and --timeline
};

struct Request {
    HWND window;
    uint32_t code;
};

// The capacity the budgets share now: the given one, else the larger of the
// line's speed and the peak of the clients' summed rates (0 while unknown).
uint32_t CapacityOf(const Manager &m);
// Budget of a client in bytes per second: its threshold's share of the line.
uint32_t BudgetOf(const Manager &m, const Client &c);
// The budget rule, on each new rate: true when a cancel order falls due.
bool OverBudgetRule(const Manager &m, Client &c);
// The line-rate library's speed (bits per second; 0: the line is down).
void OnLineSpeed(Manager &m, int32_t speed, DWORD now);

// Everything the manager does on a message to its window. Never sends:
// requests are only marked due here and go out from ServiceClients' list.
void HandleCopyData(Manager &m, HWND sender, const COPYDATASTRUCT *cds, DWORD now);

// Drops clients whose window is gone and names that never started, and
// collects the requests due now.
uint32_t ServiceClients(Manager &m, DWORD now, Request *out, uint32_t max);
// The outcome of a request to a client: a time-out makes it slow for a while.
void OnRequestSent(Manager &m, HWND window, bool answered, DWORD now);

uint32_t ActiveClients(const Manager &m);
uint32_t RunningOf(const Client &c);
uint32_t LineUse(const Manager &m);
void AddEvent(Manager &m, const char *format, ...);
void LogLine(Manager &m, const char *format, ...);
const char *CodeName(uint32_t code);
const char *StateName(const Client &c);
// "yyyy-mm-dd hh:mm:ss.mmm" of the local clock.
void ClockText(char *out, size_t size);

// Display, in display.cpp.
void InitDisplay(Manager &m);
void DrawTable(Manager &m, DWORD now);
void PrintSummary(Manager &m, FILE *out);
