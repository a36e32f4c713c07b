// The one library-wide state record and the routines that work on it.
#pragma once
#include <windows.h>

#include <atomic>
#include <stdint.h>

#include "zelupdm.h"

enum OperationState : LONG { OP_RUNNING = 0, OP_CANCELLING = 1, OP_CANCELLED = 2 };

// One registered managed call. Links, state and lastBytes are guarded by lock.
struct OperationRecord {
    DWORD id;        // written and read only by the registering call
    LONG state;      // OperationState
    DWORD lastBytes; // latest sample of zelGetBytesReceived
    DWORD handle;    // the update handle, set before linking, never changed
    OperationRecord *next; // newer
    OperationRecord *prev; // older
    // Raised by UnregisterOperation when it finds the cancel worker still
    // holding the record (OP_CANCELLING): the worker frees it after marking.
    LONG released;
    // Raised (Interlocked, without lock) as the call goes into the update
    // library; the unload cuts short only calls that have raised it.
    LONG entered;
    DWORD cutRound; // the unload's latest round of cuts that reached this record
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

// What managed mode has told its manager, kept to tell a manager that
// replaces it. name and nameSize change only under modeLock.
struct Announcement {
    std::atomic<HWND> manager;           // where the mode's messages go: the start's, then a replacement
    std::atomic<int32_t> threshold;      // in force: the start's, then each tuning call's
    std::atomic<int32_t> sampleInterval;
    char *name;                          // the mode's own copy, with its NUL; null without a name
    uint32_t nameSize;                   // as MSG_CLIENT_NAME carries it
};

constexpr int STRAY_THREADS = 8;

struct LibraryState {
    std::atomic<HMODULE> moduleHandle;  // attach
    std::atomic<HWND> ownWindow;        // window thread sets; stop and failed start clear
    std::atomic<HWND> managerWindow;    // every lookup by title
    std::atomic<HANDLE> sendMutex;      // objects of managed mode: start creates,
    std::atomic<HANDLE> windowThread;   //   stop and failed start close and clear
    std::atomic<HANDLE> pollThread;     // once per load; closed at unload
    std::atomic<HANDLE> reportThread;
    std::atomic<HANDLE> cancelThread;
    std::atomic<HANDLE> reportEvent;    // auto-reset; the client window signals
    std::atomic<HANDLE> cancelEvent;
    std::atomic<LONG> lastSpeed;        // every speed query writes it whole
    std::atomic<LONG> bandwidthStarted; // raised once kovStartBandwidthManager succeeded
    DWORD finishedBytes;                // under lock
    std::atomic<LONG> lineUp;           // poll thread only
    OperationRecord *head;              // under lock: oldest
    OperationRecord *tail;              // under lock: newest
    CRITICAL_SECTION lock;
    StoredSettings storedSettings;      // start writes, poll thread reads context
    std::atomic<LONG> pollRun;
    std::atomic<LONG> reportRun;
    std::atomic<LONG> cancelRun;

    // Beyond the record's published fields: what makes start, stop and unload safe.
    std::atomic<LONG> bandwidthClaim;   // whoever raises it from 0 makes the one start attempt
    // GetTickCount at which a speed query's own start of the line-rate
    // library has had its first-query delay; 0 after a start by zelManagedStart.
    std::atomic<DWORD> lineRateSettledAt;
    // Serialises start, stop and the unload of a FreeLibrary (which waits for
    // it, bounded); managed calls never take it, nor does anything at exit.
    CRITICAL_SECTION modeLock;
    std::atomic<LONG> sendUsers;        // senders between reading sendMutex and done with it
    std::atomic<HANDLE> modeQuit;       // manual-reset, per managed mode: wakes the workers to end
    // Manual-reset, one per mode thread, each its thread's parameter: set as
    // the thread leaves, which the stop can see without waiting for the exit
    // itself (and so for the loader lock).
    std::atomic<HANDLE> windowLeft;
    std::atomic<HANDLE> reportLeft;
    std::atomic<HANDLE> cancelLeft;
    // windowLeft while the start's window thread has yet to publish its window;
    // the thread takes it to null before publishing, and a start that gives
    // up takes it first, leaving the event to the thread (see ClaimWindow).
    std::atomic<HANDLE> windowClaim;
    // Library threads that a stop or a failed start let go of before they had
    // ended (a window thread that had not begun, a thread slow to exit): they
    // end by themselves, and an unload retires them with the others.
    std::atomic<HANDLE> strayThreads[STRAY_THREADS];
    std::atomic<HANDLE> pollWake;       // manual-reset, per load: cuts the poll pause short at unload
    // Manual-reset, per load: set by the poll thread as it parks at unload, in
    // the same system call (the mode threads park on their left events). One
    // object per thread, so no thread's park is ever taken for another's.
    std::atomic<HANDLE> pollParked;
    std::atomic<HANDLE> parkEvent;      // manual-reset, never signalled: what parked threads wait on
    std::atomic<LONG> unloading;        // raised by the detach of a FreeLibrary
    std::atomic<LONG> activeCalls;      // managed calls inside the library
    // ExitThread itself: where id threads start, and what ends parked threads.
    std::atomic<void *> exitThread;
    // ntdll's RtlDllShutdownInProgress, if it has one.
    std::atomic<void *> shutdownInProgress;
    Announcement announcement;
};

extern LibraryState g;

// lifecycle
void AttachLibrary(HMODULE module);
void DetachLibrary(bool processExit);
// True once the process has begun to exit: every other thread is gone, and
// nothing may wait for one of them.
bool ProcessExiting();
// Ends the mode's threads and closes its objects; mutex is the send mutex,
// already taken out of sendMutex by the caller.
void ReleaseModeObjects(HANDLE mutex);
void CloseIfOpen(std::atomic<HANDLE> &handle);
// Ends a library thread. At a FreeLibrary unload the thread sets parked and
// parks in one system wait instead of returning into code that is about to
// be unmapped.
DWORD LeaveLibraryThread(HANDLE parked);
// The end of a window thread or worker, whose parameter is its left event:
// set as it leaves, or at an unload as it parks.
DWORD LeaveModeThread(LPVOID left);
bool CreateLoadObjects();
// Waits, bounded, until each given library thread has ended or set its
// parked event (null: only its end counts), then makes sure none of them runs
// again. For the detach of a FreeLibrary.
void RetireThreads(const HANDLE *threads, const HANDLE *parked, int count, DWORD timeoutMs);
void *AllocZeroed(SIZE_T size);
void FreeBlock(void *block);
// Test seam: the next n allocations through AllocZeroed fail.
extern std::atomic<LONG> failAllocations;

// channel
HWND LookUpManager();
// Dropped unless sendMutex is open. At process exit the waits are bounded;
// otherwise none is.
void SendToManager(uint32_t code, const void *payload, uint32_t size);
// The final message of a managed mode, through the mutex that the caller has
// already taken out of sendMutex: no later send of that mode goes out.
void SendLastMessage(HANDLE mutex, uint32_t code, const void *payload, uint32_t size);
struct StartRecord;
void SendStartAnnouncement(const char *name, const StartRecord &start);
// MSG_OP_BEGIN of a registered call; raises the record's beginDone.
void SendOperationBegin(OperationRecord *record);
// The send mutex of the mode that is up, held and counted in as a sender, or
// false when there is none (or its mode ended meanwhile); LeaveSendMutex
// releases it. DeliverLocked sends one message while it is held.
bool EnterSendMutex(HANDLE *held);
void LeaveSendMutex(HANDLE held);
void DeliverLocked(uint32_t code, const void *payload, uint32_t size);
// A manager that restarts (reannounce.cpp). The start keeps what it told the
// manager once it has told it; the stop and the unload forget it.
void KeepAnnouncement(const char *name, int32_t threshold, int32_t sampleInterval);
void ForgetAnnouncement();
// For the poll thread, once a period: while managed mode is up, when the
// manager that the mode told has gone and another is there, tells the new
// one what a start would, then of each registered operation.
void ReannounceIfManagerChanged();
// Whether the window thread whose left event is given may publish its window.
bool ClaimWindow(HANDLE left);
DWORD WINAPI RunClientWindow(LPVOID left);
LRESULT CALLBACK ClientWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// operations
OperationRecord *RegisterOperation(uint32_t handle);
void UnregisterOperation(OperationRecord *record);
OperationRecord *PickNewestRunning();
// The newest record inside the update library that this round of an unload's
// cuts has not reached yet, held (OP_CANCELLING) as a cancel worker's pick is.
OperationRecord *PickForCut(DWORD round);
void MarkCancelled(OperationRecord *record);
uint32_t SampleTotalBytes();
DWORD WINAPI RunReportWorker(LPVOID left);
DWORD WINAPI RunCancelWorker(LPVOID left);
// Raises record->entered; false when an unload has begun: then the call
// stays out of the update library.
bool EnterUpdateLibrary(OperationRecord *record);
// One round of the unload's cuts: every registered call inside the update
// library is cut short once. Returns how many were cut.
int CutEnteredCalls(DWORD round);

// line
enum LineRateAttempt { LINE_RATE_STARTED, LINE_RATE_REFUSED, LINE_RATE_BUSY };
// One attempt at a time; LINE_RATE_BUSY while another caller's is under way.
// settleMs: how long after a success the line-rate library is not yet asked.
LineRateAttempt StartLineRate(DWORD settleMs);
void ApplyLineEdge(int32_t speed, ManagedNotifyCallback callback);
DWORD WINAPI RunSpeedPoll(LPVOID callback);
