// The recording manager (recmgr.exe): a separate process that owns the
// manager's window and records every WM_COPYDATA it receives in shared memory.
#pragma once
#include <stdint.h>

// Shared memory name when none is given on the command line (as when the
// library launches it as the manager).
#define RECORDER_DEFAULT_SHARED "zelupdmRecorder"
#define RECORDER_CAPACITY 65536u
#define RECORDER_DATA_BYTES 64u

// A WM_COPYDATA whose lParam is 0 is recorded with code 0 and size 0.
typedef struct RecEntry {
    uint32_t code;      // dwData
    uint32_t size;      // cbData
    uint32_t sender;    // wParam: the sender's window
    uint32_t senderPid; // process of the sender's window, 0 if it has none
    uint32_t hash;      // FNV-1a over all size bytes
    uint32_t timeMs;    // GetTickCount on arrival
    uint8_t data[RECORDER_DATA_BYTES]; // the first bytes of the payload
} RecEntry;

typedef struct RecShared {
    volatile long count;   // entries written so far, up to RECORDER_CAPACITY (later ones are dropped);
                           // an entry is complete before count covers it
    uint32_t managerPid;
    uint32_t window;       // the manager window
    uint32_t ready;        // 1 once the window exists
    // Processes attached to the recorder's console as it began (0: none or
    // unknown), and the first of them: 1 and its own id in a console of its own.
    uint32_t consoleProcesses;
    uint32_t consoleProcess;
    // Milliseconds from the process's creation to its window's (see
    // RECORDER_WINDOW_AFTER_ENV).
    uint32_t windowAfterMs;
    RecEntry entries[RECORDER_CAPACITY];
} RecShared;

// Commands: SendMessageA(recorderWindow, command, wParam, lParam). None is recorded.
#define REC_CMD_QUERY   (0x8000 + 1) // wParam: client window; sends MSG_BYTES_QUERY (no payload); returns 1 if sent
#define REC_CMD_CANCEL  (0x8000 + 2) // wParam: client window; sends MSG_CANCEL_NEWEST (no payload)
#define REC_CMD_COPYDATA (0x8000 + 3) // wParam: client window, lParam: code; 4-byte payload 0
#define REC_CMD_HANG    (0x8000 + 4) // wParam: ms that each later WM_COPYDATA takes (0: none)
#define REC_CMD_DIE_ON  (0x8000 + 5) // wParam: code whose arrival ends the process at once, unrecorded
#define REC_CMD_RESET   (0x8000 + 6) // count back to 0
#define REC_CMD_GRAB_MUTEX_AND_DIE (0x8000 + 7) // take the send mutex and end holding it
#define REC_CMD_HANG_ON (0x8000 + 8) // wParam: code, lParam: ms that each later WM_COPYDATA with it takes (0: none)
// wParam: code. The next WM_COPYDATA with that code is recorded, then held
// in the window procedure (so its sender waits) until the event named
// RECORDER_LET_GO_PREFIX and the recorder's decimal process id is set, or 60 s
// have passed.
#define REC_CMD_HOLD (0x8000 + 9)
#define RECORDER_LET_GO_PREFIX "zelupdmRecorderLetGo"
// wParam: code, lParam: a request code. The next WM_COPYDATA with that code
// is recorded, then answered from inside the window procedure (before any
// hold) by a WM_COPYDATA with the request code and no payload to its sender's
// window, as a manager that gives an order while it handles a message.
#define REC_CMD_REQUEST_ON (0x8000 + 10)
// Command line: recmgr.exe [--shared NAME] [--title TITLE]
// When this environment variable holds a number of milliseconds, the recorder
// creates its window only that long after its process was created, as a
// manager slow to come up: a launching process sets it for its children (the
// library launches the manager with its own environment).
#define RECORDER_WINDOW_AFTER_ENV "ZELUPDM_RECORDER_WINDOW_AFTER_MS"
