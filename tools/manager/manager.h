// The reference manager: a table of client processes, keyed by their client
// window, fed by the clients' WM_COPYDATA messages and served from the
// manager's own loop. One state record (Manager) that only the manager's
// thread touches; the sender threads and the picture's writer share nothing
// of it. A section per file, in the order the files build on each other.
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
// Names wait for their start here, never in the client table, so that
// windows that only announce names can't keep real clients out.
constexpr uint32_t MAX_PENDING_NAMES = 16;
// A client window only signals an event on a request, so an answer within
// this time is ample; one that takes longer is skipped for SLOW_SKIP_MS.
constexpr UINT REQUEST_TIMEOUT_MS = 300;
constexpr DWORD SLOW_SKIP_MS = 10000;
// An answer that takes this long is shown slow, though it still counts.
constexpr DWORD SLOW_ANSWER_MS = 100;
// A rate above ANY_LINE_BYTES is a malformed report: no desktop's line
// carries it. A rate above LINE_SLACK times the line-rate library's speed
// (what compression and a line faster than it says can add) is managed but
// doubtful: the learned capacity never rises from it.
constexpr uint32_t LINE_SLACK = 4;
constexpr uint32_t ANY_LINE_BYTES = 125000000; // 1 Gbit/s
// A client within this share of its budget is not over it. --tolerance.
constexpr uint32_t DEFAULT_TOLERANCE_PERCENT = 5;
// How long a manager started without arguments (as the library starts it)
// stays after its last client left.
constexpr uint32_t LAUNCHED_IDLE_EXIT_SECONDS = 30;
constexpr uint32_t DEFAULT_LOG_LIMIT = 1024 * 1024;
constexpr uint32_t MAX_EXIT_AFTER_SECONDS = 1000000; // tick arithmetic stays far from its wrap
// --expect counts clients that came and went; a thousand tables' worth is
// more than any run asks for.
constexpr uint32_t MAX_EXPECT_CLIENTS = MAX_CLIENTS * 1000;

// Private code, not part of the client protocol: a second kovMngr.EXE
// --capacity hands its value to the running manager with it. Its payload
// is a HandOn; the token comes from the file mapping MANAGER_HAND_ON that
// the running manager creates while it holds the instance mutex.
constexpr uint32_t MANAGER_SET_CAPACITY = 0x4B4D0001;
#define MANAGER_INSTANCE_MUTEX "Velkari_kovMngrInstance"
#define MANAGER_HAND_ON "Velkari_kovMngrHandOn"

struct HandOn {
    uint32_t token;
    uint32_t capacity;
};
static_assert(sizeof(HandOn) == 8, "HandOn is 8 bytes on the wire");

enum ClientState : uint32_t { CLIENT_NAMED, CLIENT_ACTIVE, CLIENT_STOPPED, CLIENT_VANISHED };

struct Client {
    bool used;
    HWND window; // from MSG_START; before it, the sender of MSG_CLIENT_NAME
    ClientState state;
    char name[MAX_NAME];
    int32_t threshold;      // percent of the line capacity the client may use, 1..100
    int32_t sampleInterval; // seconds between byte queries, as announced
    uint32_t running[MAX_RUNNING];
    uint32_t runningKept;      // ids in running[]
    uint32_t runningUntracked; // begun past the table's room, ids not kept
    uint32_t opsBegun;
    uint32_t cancelsSent;
    uint32_t total; // latest byte total (MSG_BYTES_REPORT or MSG_STOP)
    bool haveBase;
    uint32_t baseTotal; // the total the next rate is measured from
    DWORD baseTick;
    bool haveRate;
    uint32_t rate;        // bytes per second between the last two reports
    uint32_t overSamples; // successive samples above budget
    bool cancelDue;
    DWORD nextQueryTick;
    DWORD leftTick;     // when it stopped or vanished, for reusing its slot
    bool slow;          // its last request timed out, or took SLOW_ANSWER_MS or more
    bool queryQueued;   // a query is on its way, not yet known delivered
    bool asked;         // a query was delivered that no report has answered yet
    bool held;          // a report came before its query was known delivered
    bool heldContested; // and another after it
    uint32_t heldTotal;
    DWORD heldTick;
    uint32_t confirmedRate; // the lower of its last two rates: what the peak may learn from
    bool doubtful;          // its latest rate is above what the line carries, or was contested
    bool reported;          // a report was taken since the last query went out
    bool contested;         // its last query drew two answers: the next rate is doubtful too
    DWORD slowUntil;        // skipped until then
    uint32_t series;        // its series in the recording
    DWORD process;          // the process that owns its window
};

struct Options {
    uint32_t capacity = 0;         // bytes per second; 0: learned
    uint32_t exitAfterSeconds = 0; // 0: no bound
    uint32_t expectClients = 0;    // exit once this many have come and all have gone
    uint32_t idleExitSeconds = 0;  // exit this long after the last client left; 0: never
    uint32_t overSamples = DEFAULT_OVER_SAMPLES;
    uint32_t tolerancePercent = DEFAULT_TOLERANCE_PERCENT;
    // The library has one client window per process at a time, so a process
    // with more is making them up. --clients-per-process, for test rigs.
    uint32_t clientsPerProcess = 1;
    const char *logPath = nullptr;         // protocol log; "-" is standard error
    uint32_t logLimit = DEFAULT_LOG_LIMIT; // bytes before the log is rotated; 0: no bound
    const char *csvPath = nullptr;
    const char *timelinePath = nullptr;
    bool plain = false;                // plain lines even on a console
    bool quiet = false;                // no table and no event lines; the summary still
    const char *jsonPath = nullptr;    // one JSON object per event and per sample; "-" is standard output
    const char *metricsPath = nullptr; // Prometheus text, rewritten each round
    bool launched = false;             // started without arguments, as the library starts it
    bool capacityAlone = false;        // only --capacity: handed on while a manager runs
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
    bool colour;     // the console takes text attributes
    WORD attributes; // the console's own, restored after a coloured row
    COORD origin;
    int rowsDrawn; // rows of the last draw, cleared when the next is shorter
    DWORD lastPlainTable;
};

// The files of a run, opened at its start and closed at its end.
struct Files {
    FILE *log;
    char logPath[MAX_PATH * 3]; // UTF-8
    FILE *csv;
    FILE *json; // stdout with --json -
    FILE *text; // the first line and the summary: stdout, or stderr when --json - takes stdout
};

// A MSG_CLIENT_NAME waiting for the MSG_START of its window.
struct PendingName {
    HWND window;
    DWORD tick; // of the first name from this window: sending it again buys no time
    char name[MAX_NAME];
};

struct Recording; // record.h

// Repeated events of one kind from one sender are summed per second.
// A window that starts and stops over and over is one of them too.
enum EventKind : uint32_t {
    EVENT_START_REFUSED,
    EVENT_THRESHOLD,
    EVENT_MALFORMED_REPORT,
    EVENT_PROCESS_FULL,
    EVENT_JOINED,
    EVENT_LEFT
};
constexpr uint32_t MAX_QUIET = 16;
static_assert(MAX_QUIET > EVENT_LEFT + 1, "room for each kind's summed-together entry and more");
constexpr uintptr_t MANY_SENDERS = ~static_cast<uintptr_t>(0); // the key of senders past the room
struct QuietEvent {
    bool used;
    EventKind kind;
    uintptr_t key; // the sender's window
    DWORD since;   // the last event let through
    uint32_t held; // events summed since then
    char latest[EVENT_CHARS];
};

struct Manager {
    Options options;
    HWND window;
    Files files;
    DWORD startTick;
    Capacity capacity;
    Client clients[MAX_CLIENTS];
    uint32_t clientsSeen; // MSG_START accepted, ever
    uint32_t malformed;   // no COPYDATASTRUCT, wrong payload size, or missing payload
    uint32_t unknownCodes;
    uint32_t unmatched; // messages for a client or operation the table does not know
    uint32_t refused;   // MSG_START, names or capacities not taken: a foreign window, the table full, no token
    PendingName pending[MAX_PENDING_NAMES];
    uint32_t pendingCount;
    uint32_t unstarted;     // names that no start followed: expired or pushed out
    uint32_t vanishedTotal; // clients whose window went without MSG_STOP
    uint32_t slowTotal;     // times a client was found slow
    uint32_t handOnToken;   // what a capacity handed on must carry; 0: none is taken
    DWORD lastFullEvent;
    QuietEvent quiet[MAX_QUIET];
    DWORD lastRound;    // the line's last sampling round
    bool rounds;        // lastRound holds one
    DWORD lastBusyTick; // the last tick that saw a client in the table
    bool changed;       // the table changed since it was last drawn
    char events[MAX_EVENTS][EVENT_CHARS];
    uint32_t eventCount; // total ever; the last MAX_EVENTS are kept
    Display display;
    Recording *recording; // nullptr without --csv, --json and --timeline
};

// A window handle as the log and the table print it (0x%08lx).
inline unsigned long HandleValue(HWND window)
{
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(window));
}

struct Request {
    HWND window;
    uint32_t code;
    uint32_t slot; // the client's row
};

// The command line (options.cpp).
enum CommandLine : uint32_t { COMMAND_RUN, COMMAND_HELP, COMMAND_VERSION, COMMAND_BAD };
// What the command line asks. COMMAND_BAD has said why on standard error.
CommandLine ReadCommandLine(int argc, char **argv, Options *o);
void PrintUsage();
void PrintVersion();

// The files it writes (files.cpp). Paths are UTF-8 inside the manager,
// wide at the system.
FILE *OpenPath(const char *path, const char *mode);
bool MovePath(const char *from, const char *to);
void DeletePath(const char *path);
// "yyyy-mm-dd hh:mm:ss.mmm" of the local clock.
void ClockText(char *out, size_t size);
// The log, the CSV, the JSON lines, the first picture and the first
// figures, each made at once: false (and said) when one can't be written.
bool OpenFiles(Manager &m, Recording &r);
// What was written last; a close that fails is noted as a write failure.
// The log is closed apart, after its last line.
void CloseFiles(Manager &m);
void CloseLog(Manager &m);
void LogLine(Manager &m, const char *format, ...);
// The first write to a file that fails is said once, with the reason, and
// the run ends with 1. False when f has failed.
bool CheckWritten(FILE *f, const char *what, const char *path);
struct WriteFailure {
    const char *what;
    char path[MAX_PATH * 3];
    char reason[128];
    bool said; // on the console and in the events; only the manager's thread writes it
};
constexpr uint32_t MAX_WRITE_FAILURES = 8;
// Noted by the manager's thread and by the picture's writer; the entries
// before the count returned are complete and stay as they are.
uint32_t WriteFailures(WriteFailure **out);
void NoteWriteFailure(const char *what, const char *path, int error);
// Each failure not yet said, as an event and on standard error when the
// events are not shown.
void SayWriteFailures(Manager &m);
// The summary's line for each failure; standard error for those never said.
void PrintWriteFailures(FILE *to);
// The picture is rewritten during the run from a copy, on a thread of its
// own. False while the writer is still busy with the last one.
bool WritePicture(const Recording &r, const char *path);
// Waits (bounded) for a picture under way, before the last one is written.
void StopPictureWriter();

// Events (events.cpp): the latest kept for the console, each in the log
// and the recording, printed at once when the output is plain.
void AddEvent(Manager &m, const char *format, ...);
// An event that a sender can repeat at will: the first of a second goes
// out, the rest are summed into one line when the second has passed.
void AddQuietEvent(Manager &m, EventKind kind, uintptr_t key, const char *format, ...);
// Events summed over their second, once it has passed (or all, at the end).
void FlushQuietEvents(Manager &m, DWORD now, bool all = false);

// The client table and the budgets (clients.cpp). Nothing there sends.
// The capacity the budgets share now: the given one, else the larger of the
// line's speed and the peak of the clients' summed rates (0 while unknown).
uint32_t CapacityOf(const Manager &m);
// Budget of a client in bytes per second: its threshold's share of the line.
uint32_t BudgetOf(const Manager &m, const Client &c);
// The budget rule, on each new rate: true when a cancel order falls due.
bool OverBudgetRule(const Manager &m, Client &c);
// The rate above which a client counts as over: its budget and the tolerance.
uint32_t OverLimitOf(const Manager &m, const Client &c);
// The highest rate a report may give; above it the report is malformed.
uint32_t PlausibleRate(const Manager &m);
// The line-rate library's speed (bits per second; 0: the line is down).
void OnLineSpeed(Manager &m, int32_t speed, DWORD now);
// Everything the manager does on a message to its window. Never sends:
// requests are only marked due here and go out from ServiceClients' list.
void HandleCopyData(Manager &m, HWND sender, const COPYDATASTRUCT *cds, DWORD now);
// Drops clients whose window is gone and names that never started, and
// collects the requests due now.
uint32_t ServiceClients(Manager &m, DWORD now, Request *out, uint32_t max);
// The outcome of a request to a client that took tookMs: a time-out makes it
// slow and skipped for a while; a late answer shows it slow.
// A query known delivered lets its report count.
void OnRequestSent(Manager &m, HWND window, uint32_t code, bool answered, DWORD tookMs, DWORD now);
// The line's use, sampled every ROUND_MS whatever the clients' reports do.
constexpr DWORD ROUND_MS = 1000;
void SampleLine(Manager &m, DWORD now);
uint32_t ActiveClients(const Manager &m);
uint32_t RunningOf(const Client &c);
uint32_t LineUse(const Manager &m);
const char *CodeName(uint32_t code);
const char *StateName(const Client &c);

// The line-rate library (line.cpp): the same kovRate.dll that the
// applications use, for the line's speed and its down spans.
void OpenLineRate(Manager &m);
void PollLine(Manager &m, DWORD now);
void CloseLineRate();

// The console (console.cpp).
void InitDisplay(Manager &m);
// A name in width columns, a long one as head...tail; an event line cut
// at a word's end to width columns, with "...".
void FitName(const char *name, int width, char *out);
void FitEvent(const char *text, int width, char *out, size_t size);
// The table's "!" and red: what the budget rule counts as over.
bool MarkedOver(const Manager &m, const Client &c);
void DrawTable(Manager &m, DWORD now);
void PrintSummary(Manager &m, FILE *out);

// The metrics (metrics.cpp): the figures in Prometheus' text format, to a
// temporary file renamed over path. False (and noted) when not written.
bool WriteMetrics(const Manager &m, const char *path, DWORD now);

// The only manager (instance.cpp): the instance mutex, the hand-on token,
// and who started it.
// The instance mutex, taken before the window exists so that of two
// managers started at once only one goes on; nullptr when another has it.
HANDLE TakeInstance();
// The token that a capacity handed on must carry, in a named mapping that a
// second kovMngr.EXE reads; the mapping, kept open for the run.
HANDLE PublishHandOnToken(uint32_t *token);
// A second manager's part: the capacity to the running one; its exit code.
int HandOnCapacity(uint32_t capacity);
// The process that started this one when it has zelupdm.dll loaded, else 0.
DWORD LibraryParent();

// The senders (senders.cpp): a sender thread per row, so that a slow or
// hung client holds up nobody but itself.
struct Outcome {
    HWND window;
    uint32_t code;
    bool answered;
    DWORD tookMs;
    DWORD error; // when not answered
};
void StartSenders(HWND managerWindow);
// The rows' windows as the table has them now: a request for a window that
// has left by the time its turn comes is dropped, not sent.
void SyncSenders(const Manager &m);
// False for a request that waits behind one of the same code to its row.
bool QueueRequest(const Request &r);
uint32_t TakeOutcomes(Outcome *out, uint32_t max);
void StopSenders();
