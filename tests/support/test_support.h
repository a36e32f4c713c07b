// What the suites share: the recording manager in its own process, bounded
// waits, and counts of the test process's threads, handles and faults.
#pragma once
#include <windows.h>

#include <stdint.h>
#include <string>
#include <vector>

#include "doubles/recorder.h"

// The folder of the running executable, without a trailing separator.
std::string ExeDir();

// Milliseconds from the performance counter: GetTickCount is coarse under Wine.
double NowMs();

// Polls predicate every 10 ms until it holds or timeoutMs has passed; also
// looks once more at the end, so a zero time-out is a plain test.
template <typename Predicate> bool WaitUntil(Predicate predicate, DWORD timeoutMs)
{
    DWORD began = GetTickCount();
    for (;;) {
        if (predicate())
            return true;
        if (GetTickCount() - began >= timeoutMs)
            return predicate();
        Sleep(10);
    }
}

// The fastest of tries runs of action, in milliseconds. "At once" is told
// from a pause by the fastest run staying below the pause: a loaded machine
// may slow one run down, hardly all of them.
template <typename Action> double FastestMs(int tries, Action action)
{
    double fastest = 1e300;
    for (int i = 0; i < tries; ++i) {
        double began = NowMs();
        action();
        double took = NowMs() - began;
        if (took < fastest)
            fastest = took;
    }
    return fastest;
}

/* ---- the recording manager ---- */

struct ManagerSession {
    HANDLE process; // ours to close; zero when attached to nothing
    HWND window;
    HANDLE mapping;
    RecShared *shared;
};

// Launches recmgr.exe from ExeDir() with the default shared memory and title
// (or, with attach raised, attaches to the recorder that the library launched
// as the manager) and waits, up to 10 s, until its window exists. Refuses to
// launch while some window already has the manager's title. False, with
// nothing left running or mapped, when it did not come up.
bool StartManager(ManagerSession *session, bool attach = false);
// The same with a shared memory name and window title of the test's own
// (nullptr: the defaults), for recorders that need no resource lock.
bool StartRecorder(ManagerSession *session, const char *sharedName, const char *title);
// Ends the recorder's process, waits up to 10 s for it to end and for the
// window it owned to be gone, and unmaps its memory. Harmless on a session
// that never came up.
void StopManager(ManagerSession *session);
// True while a top-level window with the manager's title exists.
bool ManagerWindowExists();

uint32_t RecordCount(const ManagerSession &session);
RecEntry RecordAt(const ManagerSession &session, uint32_t index);
std::vector<RecEntry> Records(const ManagerSession &session, uint32_t from = 0);
// Bounded wait until at least count records have arrived.
bool WaitForRecords(const ManagerSession &session, uint32_t count, DWORD timeoutMs);
// Bounded wait for a record with code at index from or later; its index, or -1.
int WaitForCode(const ManagerSession &session, uint32_t code, uint32_t from, DWORD timeoutMs);
// Codes of the records from index from on, in order of arrival.
std::vector<uint32_t> RecordCodes(const ManagerSession &session, uint32_t from = 0);
// SendMessageA of a REC_CMD_* to the recorder's window.
LRESULT ManagerCommand(const ManagerSession &session, UINT command, WPARAM wParam = 0, LPARAM lParam = 0);
// The index-th 32-bit little-endian word of the recorded payload.
uint32_t PayloadWord(const RecEntry &entry, int index = 0);
// FNV-1a, as the recorder hashes each payload.
uint32_t PayloadHash(const void *bytes, uint32_t size);

// Copies recmgr.exe into the system directory as kovMngr.EXE, where the
// library launches the manager from; RemoveManagerExe deletes it again.
bool InstallManagerExe();
void RemoveManagerExe();
bool ManagerExeInstalled();
// Ends every process that shows a window with the manager's title and waits,
// bounded, until no such window is left: the clean-up after a case whose
// start launched a manager of its own.
void EndEveryManager();
// How many processes run from an image of that file name.
uint32_t CountProcessesNamed(const char *fileName);
// Lets go of the message that REC_CMD_HOLD holds in the recorder.
void ManagerLetGo(const ManagerSession &session);

/* ---- the test process ---- */

// Threads of the current process, from a toolhelp snapshot.
uint32_t CountThreads();
// Their identifiers; and how many threads run now that were not among them
// (one that ended since counts for nothing, so a thread still in its exit
// from an earlier case does not disturb the count).
std::vector<DWORD> ThreadIds();
uint32_t NewThreadsSince(const std::vector<DWORD> &before);

// Open handles of the current process, or -1 if no way works here.
// GetProcessHandleCount always gives 0 under Wine; see CountHandles.
int32_t CountHandles();
// How CountHandles counted: "system handle information", "probe" or "none".
const char *HandleCountMethod();

// Access violations and illegal instructions seen by a vectored handler,
// including those that Wine swallows inside window procedures.
void InstallFaultCounter();
void RemoveFaultCounter();
long FaultCount();

// A thread that holds the session's send mutex until LetGo, as another
// client process whose own send its manager holds does. HoldMutex returns
// once the mutex is held (false if that took over 10 s).
struct MutexHolder {
    HANDLE held;
    HANDLE release;
    HANDLE thread;
};
bool HoldMutex(MutexHolder &holder);
void LetGo(MutexHolder &holder);

// Whether a thread ended within 20 s with the given exit code; closes it.
bool Returned(HANDLE thread, DWORD expected);
