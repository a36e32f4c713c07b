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
constexpr uint32_t MAX_EVENTS = 6;  // last event lines shown under the live table
constexpr uint32_t EVENT_CHARS = 120;

// A client whose rate is above its budget at this many successive samples
// gets MSG_CANCEL_NEWEST; one sample alone may be a burst.
constexpr uint32_t OVER_BUDGET_SAMPLES = 2;
// The line capacity the budgets share when none is given: a 57600 bit/s line.
constexpr uint32_t DEFAULT_CAPACITY = 7200;

enum ClientState : uint32_t { CLIENT_NAMED, CLIENT_ACTIVE, CLIENT_STOPPED, CLIENT_VANISHED };

struct Client {
    bool used;
    HWND window;            // from MSG_START; before it, the sender of MSG_CLIENT_NAME
    ClientState state;
    char name[MAX_NAME];
    int32_t threshold;      // percent of the line capacity the client may use
    int32_t sampleInterval; // seconds between byte queries
    uint32_t running[MAX_RUNNING];
    uint32_t runningCount;  // may exceed MAX_RUNNING; ids past it are not kept
    uint32_t opsBegun;
    uint32_t opsEnded;
    uint32_t cancelsSent;
    bool haveTotal;
    uint32_t total;         // latest byte total (MSG_BYTES_REPORT or MSG_STOP)
    bool haveBase;
    uint32_t baseTotal;     // the total the next rate is measured from
    DWORD baseTick;
    bool haveRate;
    uint32_t rate;          // bytes per second between the last two reports
    uint32_t overSamples;   // successive reports above budget
    bool cancelDue;
    DWORD nextQueryTick;
    DWORD joinTick;
    DWORD leftTick;         // when it stopped or vanished, for reusing its slot
};

struct Options {
    uint32_t capacity = DEFAULT_CAPACITY; // bytes per second
    uint32_t exitAfterSeconds = 0;        // 0: run until closed
    uint32_t expectClients = 0;           // exit once this many have come and all have gone
    const char *logPath = nullptr;        // protocol log; "-" is standard error
    bool plain = false;                   // plain lines even on a console
};

struct Manager {
    Options options;
    HWND window;
    FILE *log;
    DWORD startTick;
    Client clients[MAX_CLIENTS];
    uint32_t clientsSeen;   // MSG_START received, ever
    uint32_t malformed;     // no COPYDATASTRUCT, wrong payload size, or missing payload
    uint32_t unknownCodes;
    uint32_t unmatched;     // messages for a client or operation the table does not know
    bool changed;           // the table changed since it was last drawn
    char events[MAX_EVENTS][EVENT_CHARS];
    uint32_t eventCount;    // total ever; the last MAX_EVENTS are kept
};

enum RequestKind : uint32_t { REQUEST_QUERY, REQUEST_CANCEL };
struct Request {
    HWND window;
    uint32_t code;
};

// Budget of a client in bytes per second: its threshold's share of the line.
uint32_t BudgetOf(const Manager &m, const Client &c);

// Everything the manager does on a client's message. Never sends: requests
// are only marked due here and go out from ServiceClients' list.
void HandleCopyData(Manager &m, HWND sender, const COPYDATASTRUCT *cds, DWORD now);

// Drops clients whose window is gone and collects the requests due now.
uint32_t ServiceClients(Manager &m, DWORD now, Request *out, uint32_t max);

uint32_t ActiveClients(const Manager &m);
void AddEvent(Manager &m, const char *format, ...);
void LogLine(Manager &m, const char *format, ...);
const char *CodeName(uint32_t code);
const char *StateName(ClientState state);

// Display, in display.cpp.
void InitDisplay(Manager &m);
void DrawTable(Manager &m, DWORD now);
void PrintSummary(Manager &m, FILE *out);
