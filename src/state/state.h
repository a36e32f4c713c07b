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

// Where a managed call is, for the cutters and the exit: it counts itself in
// (CALL_INSIDE) before it looks at the library's state, and out as the update
// library returns.
enum CallPlace : LONG { CALL_OUTSIDE = 0, CALL_INSIDE = 1, CALL_RETURNED = 2 };

// One registered managed call. All but id, handle and place are guarded by
// lock. Records live in the registry's pool (registry.cpp), not one heap
// block each. A record is held only while it is linked: its call waits for
// its cutters before it unregisters (see FinishCall).
struct OperationRecord {
    DWORD id;        // written and read only by the registering call
    // OP_RUNNING until an order or the unload marks it for cuts; then
    // OP_CANCELLING while a cutter is inside zelCancelUpdate, OP_CANCELLED
    // between cuts. It never goes back.
    LONG state;
    DWORD lastBytes; // latest sample of zelGetBytesReceived
    DWORD handle;    // the update handle, set before linking, never changed
    OperationRecord *next; // newer; in the pool's spare list, the next spare one
    OperationRecord *prev; // older
    LONG holders;    // cutters inside zelCancelUpdate for it
    std::atomic<LONG> place; // CallPlace: written by the call, without lock
    // GetTickCount (low bit raised) of the latest cut made while the call was
    // inside; 0 before the first. A marked call is cut again every
    // CUT_REPEAT_MS until it returns, and counts as cut only if one was made.
    DWORD cutAt;
    // Raised (Interlocked) once the call's own MSG_OP_BEGIN has been sent,
    // inside the hold that delivers it, or dropped: from then on a manager
    // that replaces the announced one is told of the operation by the mode.
    LONG beginDone;
};

// What the library keeps of the latest start's settings: what it reads
// again, the notification's context and callback (the poll thread's).
struct StoredSettings {
    std::atomic<uint32_t> context;
    std::atomic<ManagedNotifyCallback> callback;
};

// The one way in (life.cpp). A life word holds a state in its low bits and,
// above them, how many users are inside: a user counts itself in with one
// compare-exchange that fails once the state has reached the closing one, so
// "count in, then look" holds by construction, and whoever closes waits in
// one place for the count to drain. The library's word (g.life) and each
// mode's (mode->life) work alike.
constexpr LONG LIFE_STATE_MASK = 7;
constexpr LONG LIFE_USER = 8;

// The library's state. MODE_STARTING and MODE_STOPPING exist only while the
// start or stop holds modeLock; MODE_UNLOADING and MODE_EXITING last for the
// rest of the load, and refuse every entry.
enum LibraryMode : LONG {
    MODE_DOWN,
    MODE_STARTING,
    MODE_UP,
    MODE_STOPPING,
    MODE_UNLOADING,
    MODE_EXITING
};

// A mode record's state: its threads and senders count in while it is open.
enum ModeRecordState : LONG { MODE_OPEN = 0, MODE_ENDED = 1 };

// A module kept past its unload (unload.cpp): HELD while the keeper waits for
// the users it was kept for, REATTACHED once a LoadLibrary attached it again
// meanwhile (the keeper then begins that load), FOREVER when no keeper could
// be made.
enum KeepState : LONG { KEEP_NONE, KEEP_HELD, KEEP_REATTACHED, KEEP_FOREVER };

enum ModeThread { WINDOW_THREAD, REPORT_THREAD, CANCEL_THREAD, MODE_THREADS };
// In a mode's life word each thread is counted by a unit of its own, so that
// one killed from outside (its handle signalled, its unit still in) is told
// from one that is still there; senders count above them.
constexpr LONG ModeThreadUnit(int thread) { return LIFE_USER << thread; }
constexpr LONG MODE_SENDER = LIFE_USER << MODE_THREADS;

// One managed mode: everything its start creates. Each of its threads is
// created counted in on the record's life and gets the record as its
// parameter; it looks at nothing of another mode. The record is freed by
// whoever ends the mode (the stop, the failed start, a later reap, the
// unload or the keeper) once its life has no user left; never by its threads.
struct ModeRecord {
    // Its threads and their objects (src/lifecycle/ makes and ends them).
    std::atomic<LONG> life;         // ModeRecordState and its users: its threads, its senders
    std::atomic<HWND> window;       // the window thread publishes it, then looks at life
    HANDLE threads[MODE_THREADS];   // the start creates them; closed with the record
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
    // LibraryMode and the users inside: every entry point, the poll thread
    // (for its life, and again for each round), the keeper's cuts.
    std::atomic<LONG> life;
    // Serialises start, stop and the unload's taking of the mode; held by a
    // start or a stop for its whole transition. Managed calls never take it,
    // nor does anything at exit.
    CRITICAL_SECTION modeLock;
    // The announced mode, from its announcement to its end: written under
    // modeLock and lock both, so a sender that reads it under lock counts
    // itself in on it before it can be freed.
    std::atomic<ModeRecord *> mode;
    ModeRecord *lingering;              // under modeLock: ended modes with users left
    DWORD launchPending;                // under modeLock: a start has launched and not yet gone on
    std::atomic<LONG> keep;             // KeepState
    // Found at attach: ExitThread, where id threads start and leaving threads
    // return; kernel32's InterlockedExchangeAdd, a leaving thread's last
    // call; ntdll's RtlDllShutdownInProgress, if it has one.
    std::atomic<void *> exitThread;
    std::atomic<void *> exchangeAdd;
    std::atomic<void *> shutdownInProgress;

    // The manager and the send path (src/channel/).
    std::atomic<HWND> managerWindow;    // every lookup by title
    // For the exit only: threads inside a call into user32 of ours (a lookup,
    // a send), where one that the exit ended may have left a lock of user32.
    std::atomic<LONG> inUser32;
    // A TLS slot per load: each window thread's mode, for its window procedure.
    std::atomic<DWORD> windowSlot;

    // The managed calls and their records (src/operations/).
    DWORD finishedBytes;                // under lock
    OperationRecord *head;              // under lock: oldest
    OperationRecord *tail;              // under lock: newest
    OperationBlock *blocks;             // under lock: the records' pool, newest block first
    OperationRecord *spareRecords;      // under lock: the pool's records that no call has
    CRITICAL_SECTION lock;
    // Threads inside the update library (managed calls, registered or not,
    // counted in before they look at the state; cutters inside
    // zelCancelUpdate): the exit asks that library nothing while one was.
    std::atomic<LONG> inUpdateLibrary;

    // The line rate and the poll thread (src/line/).
    std::atomic<HANDLE> pollThread;     // once per load; closed with the load
    std::atomic<LONG> lastSpeed;        // every speed query writes it whole
    std::atomic<LONG> bandwidthStarted; // raised once kovStartBandwidthManager succeeded
    std::atomic<LONG> lineUp;           // poll thread only
    std::atomic<LONG> bandwidthClaim;   // whoever raises it from 0 makes the one start attempt
    // GetTickCount at which a speed query's own start of the line-rate
    // library has had its first-query delay; 0 after a start by zelManagedStart.
    std::atomic<DWORD> lineRateSettledAt;
    std::atomic<HANDLE> pollWake;       // manual-reset, per load: cuts the poll pause short at unload
    // For the exit only: threads inside the line-rate library, where one that
    // the exit ended may have left a lock of that library.
    std::atomic<LONG> inLineRate;
};

extern LibraryState g;

// True once the process has begun to exit: every other thread is gone, and
// nothing may wait for one of them. Asked once, by the exit's way in.
bool ProcessExiting();

// The one way in (life.cpp).
LONG StateOf(LONG life);
LONG UsersOf(LONG life);
// Counts a user in unless the state has reached refuseFrom.
bool CountIn(std::atomic<LONG> &life, LONG refuseFrom, LONG unit = LIFE_USER);
void CountOut(std::atomic<LONG> &life, LONG unit = LIFE_USER);
// The state from `from` to `to`, the users kept; false if it was not `from`.
bool ChangeState(std::atomic<LONG> &life, LONG from, LONG to);
// The state to `to` whatever it was; returns the state before.
LONG EnterState(std::atomic<LONG> &life, LONG to);
// Every entry point, each round of the poll thread, each library thread.
bool EnterLibrary();
void LeaveLibrary();
LONG LibraryModeNow();
bool Unloading(); // MODE_UNLOADING or MODE_EXITING: the load is ending
bool Exiting();   // MODE_EXITING
// Whether this thread holds the loader lock (a DllMain, the unload).
bool HoldsLoaderLock();
// A sender's hold on the announced mode, taken under lock; null when none is
// announced or it has ended. ReleaseMode counts out.
ModeRecord *HoldAnnouncedMode();
bool HoldMode(ModeRecord *mode);
void ReleaseMode(ModeRecord *mode);
bool ModeEnded(const ModeRecord *mode);
// Whether anything still holds the mode: a sender, or a thread that has not
// counted out and has not ended (killed from outside, it never will).
bool ModeInUse(const ModeRecord *mode);
// Written under modeLock; takes lock for the senders.
void PublishMode(ModeRecord *mode);
ModeRecord *TakeMode();
// A library thread's last act: counts out of life (the library's or its
// mode's) in a call that returns straight into ExitThread(0), so that from
// the moment the count is seen drained the thread runs no code of this module.
[[noreturn]] void LeaveForGood(std::atomic<LONG> &life, LONG unit = LIFE_USER);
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
// Test seam: set by the cancel worker once a round (an order carried out, or
// a repeat of the cuts) is over, so that a test knows an order has been
// carried out, also one that found nothing to cut.
extern std::atomic<HANDLE> cancelRoundDone;
