// The library-wide state record, the record of one managed mode, and the few
// helpers that every module uses. It includes no other module's header: the
// modules above it declare their own routines. docs/internals.md has the
// states, the locks and the order of the headers.
#pragma once
#include <windows.h>

#include <atomic>
#include <stdint.h>

#include "zelupdm.h"

enum OperationState : LONG { OP_RUNNING = 0, OP_CANCELLING = 1, OP_CANCELLED = 2 };

// One registered managed call. All but id, handle and entered are guarded by
// lock. Records live in the registry's pool (registry.cpp), not one heap
// block each.
struct OperationRecord {
    DWORD id;        // written and read only by the registering call
    LONG state;      // OperationState: OP_CANCELLING while any cutter holds it
    DWORD lastBytes; // latest sample of zelGetBytesReceived
    DWORD handle;    // the update handle, set before linking, never changed
    OperationRecord *next; // newer; in the pool's spare list, the next spare one
    OperationRecord *prev; // older
    // Cutters (the cancel worker, the unload) between their pick and their
    // let-go: each calls zelCancelUpdate without lock, so the record outlives
    // its call until the last of them lets go.
    LONG holders;
    LONG released; // the call has unregistered while held: the last holder gives it back
    // Raised (without lock) as the call goes into the update library; the
    // unload cuts short only calls that have raised it.
    std::atomic<LONG> entered;
    // GetTickCount (with its low bit raised) of the unload's latest cut of
    // this call; 0 before its first. The unload cuts again every 100 ms: the
    // update library may drop a cut that comes before it has taken the call.
    DWORD cutAtUnload;
    // Raised (Interlocked) once the call's own MSG_OP_BEGIN has been sent,
    // inside the hold that delivers it, or dropped: from then on a manager
    // that replaces the announced one is told of the operation by the mode.
    LONG beginDone;
};

// The copy of the latest start's settings; the poll thread reads context.
struct StoredSettings {
    std::atomic<int32_t> threshold;
    std::atomic<int32_t> sampleInterval;
    std::atomic<const char *> name;
    std::atomic<uint32_t> context;
    std::atomic<ManagedNotifyCallback> callback;
};

// The library as a whole. Written only under modeLock; read without it by
// whoever only needs to know whether the unload has begun.
enum LibraryMode : LONG { MODE_DOWN, MODE_STARTING, MODE_UP, MODE_STOPPING, MODE_UNLOADING };

enum ModeThread { WINDOW_THREAD, REPORT_THREAD, CANCEL_THREAD, MODE_THREADS };
enum WindowClaim : LONG { WINDOW_PENDING, WINDOW_CLAIMED, WINDOW_REVOKED };

// One managed mode: everything its start creates. Each of its threads gets
// the record as its parameter and looks at nothing of another mode. The
// record is freed by the stop, the failed start, a later reap or the unload,
// once every one of its threads has set its left event and no sender can
// still hold it; never by its threads.
struct ModeRecord {
    // Its threads and their objects (src/lifecycle/ makes and ends them).
    DWORD generation;               // under modeLock: which start made it
    std::atomic<HWND> window;       // the window thread publishes it, once claimed
    // The window thread claims its window (PENDING to CLAIMED) before it
    // publishes it; a start that gives up first revokes (PENDING to REVOKED),
    // and the thread, when it runs, destroys its window and leaves.
    std::atomic<LONG> windowClaim;
    HANDLE threads[MODE_THREADS];   // the start creates them; closed with the record
    // Manual-reset, one per thread: set by the thread as its last act, in a
    // call that returns into ExitThread, never into this module.
    HANDLE left[MODE_THREADS];
    std::atomic<LONG> began[MODE_THREADS]; // raised by each thread as it begins
    HANDLE quit;                    // manual-reset: the mode has ended, the workers leave
    HANDLE reportEvent;             // auto-reset; the client window signals them
    HANDLE cancelEvent;
    ModeRecord *nextLingering;      // under modeLock

    // The channel (src/channel/).
    HANDLE sendMutex;
    // What the mode has told its manager, to tell one that replaces it.
    // manager: where every message of the mode goes; the start's, replaced
    // only inside the hold of the mutex that tells its successor.
    std::atomic<HWND> manager;
    // In force: the start's validated values, then each tuning call's, both
    // written inside the hold that sends them.
    std::atomic<int32_t> threshold;
    std::atomic<int32_t> sampleInterval;
    // What the start's MSG_START carried (validated), for a manager that
    // replaces the announced one; the start writes them under modeLock.
    int32_t startThreshold;
    int32_t startSampleInterval;
    char *name;                     // under modeLock: the mode's own copy, with its NUL; null without one
    uint32_t nameSize;              // as MSG_CLIENT_NAME carries it
};

struct OperationBlock;

struct LibraryState {
    // The load, its modes and the unload (src/lifecycle/).
    std::atomic<HMODULE> moduleHandle;  // attach
    StoredSettings storedSettings;      // start writes, poll thread reads context
    // Serialises start, stop and the unload's step into MODE_UNLOADING; held
    // by a start or a stop for its whole transition. Managed calls never take
    // it, nor does anything at exit.
    CRITICAL_SECTION modeLock;
    std::atomic<LONG> libraryMode;      // LibraryMode; written under modeLock
    std::atomic<ModeRecord *> mode;     // the mode that is up or starting; under modeLock
    ModeRecord *lingering;              // under modeLock: ended modes whose threads had not all left
    DWORD launchPending;                // under modeLock: a start has launched and not yet gone on
    DWORD generation;                   // under modeLock: the latest mode's
    // Stops and tuning calls inside the library: the unload sees them out
    // before it frees what they use, or keeps the module for them.
    std::atomic<LONG> entryUsers;
    // Raised once the unload has pinned the module for a thread that goes on
    // after it: what that thread still uses is left in place, and a later
    // attach resets nothing until that thread has gone (ReclaimPinnedLoad).
    std::atomic<LONG> pinned;
    // Late cutters (RunLateCuts) from their creation to their last look at
    // activeCalls: a later attach waits for them before it resets anything.
    std::atomic<LONG> lateCutters;
    // ExitThread itself: where id threads start and where leaving threads return.
    std::atomic<void *> exitThread;
    // ntdll's RtlDllShutdownInProgress, if it has one.
    std::atomic<void *> shutdownInProgress;

    // The manager and the send path (src/channel/).
    std::atomic<HWND> managerWindow;    // every lookup by title
    // The mode whose messages may go out, read by every sender once counted
    // in sendUsers; cleared before its MSG_STOP, so nothing of it follows.
    std::atomic<ModeRecord *> sending;
    // Senders between reading sending and done with it, and threads of the
    // library in user32 for a lookup of the manager's window.
    std::atomic<LONG> sendUsers;
    // A TLS slot per load: each window thread's mode, for its window procedure.
    std::atomic<DWORD> windowSlot;

    // The managed calls and their records (src/operations/).
    DWORD finishedBytes;                // under lock
    OperationRecord *head;              // under lock: oldest
    OperationRecord *tail;              // under lock: newest
    OperationBlock *blocks;             // under lock: the records' pool, newest block first
    OperationRecord *spareRecords;      // under lock: the pool's records that no call has
    CRITICAL_SECTION lock;
    std::atomic<LONG> cutsUnderWay;     // under lock: records held by a cutter
    std::atomic<LONG> activeCalls;      // managed calls inside the library
    std::atomic<LONG> outsideCalls;     // of them, those inside the update library's call

    // The line rate and the poll thread (src/line/).
    std::atomic<HANDLE> pollThread;     // once per load; closed at unload
    std::atomic<LONG> lastSpeed;        // every speed query writes it whole
    std::atomic<LONG> bandwidthStarted; // raised once kovStartBandwidthManager succeeded
    std::atomic<LONG> lineUp;           // poll thread only
    std::atomic<LONG> bandwidthClaim;   // whoever raises it from 0 makes the one start attempt
    // GetTickCount at which a speed query's own start of the line-rate
    // library has had its first-query delay; 0 after a start by zelManagedStart.
    std::atomic<DWORD> lineRateSettledAt;
    std::atomic<HANDLE> pollWake;       // manual-reset, per load: cuts the poll pause short at unload
    std::atomic<HANDLE> pollLeft;       // manual-reset, per load: the poll thread's last act
    std::atomic<LONG> pollBegan;        // raised by the poll thread as it begins
    // Speed queries and starts inside the library, which may be in the
    // line-rate library: the unload waits for them before it stops the
    // line-rate library, whose query writes into lastSpeed.
    std::atomic<LONG> lineRateUsers;
};

extern LibraryState g;

// True once the process has begun to exit: every other thread is gone, and
// nothing may wait for one of them.
bool ProcessExiting();
bool Unloading();
// A library thread's last act: sets left (if any) in a call that returns
// straight into ExitThread(0), so that from the moment left is seen set the
// thread runs no code of this module.
[[noreturn]] void LeaveForGood(HANDLE left);
void *AllocZeroed(SIZE_T size);
void FreeBlock(void *block);
// Test seam: the next n allocations through AllocZeroed fail.
extern std::atomic<LONG> failAllocations;
// CreateThread, but for the seam: the next n thread creations fail.
HANDLE CreateLibraryThread(LPSECURITY_ATTRIBUTES security, SIZE_T stack, LPTHREAD_START_ROUTINE routine,
                           LPVOID parameter, DWORD flags, LPDWORD threadId);
extern std::atomic<LONG> failThreads;
// Test seam: what the launch asks for the system directory; GetSystemDirectoryA.
typedef UINT(WINAPI *SystemDirectoryQuery)(LPSTR buffer, UINT size);
extern std::atomic<SystemDirectoryQuery> systemDirectory;
