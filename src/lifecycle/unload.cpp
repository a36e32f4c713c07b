// The end of a load: the unload of a FreeLibrary (any state to
// MODE_UNLOADING, for good), the keeper of a module that the unload could not
// let go, and the process exit (MODE_EXITING).
#include "bindings/kovrate.h"
#include "lifecycle/lifecycle.h"
#include "line/line.h"
#include "operations/operations.h"

namespace {

// How long the unload waits for the users of the library (entry points, the
// poll thread and its callback, calls cut short), and first for those inside
// the line-rate library, before it keeps the module for them: one of them may
// wait for the loader lock that the unload holds.
constexpr DWORD LIBRARY_USERS_MS = 5000;
constexpr DWORD CUT_ROUND_MS = 10;

// FreeLibrary from the application's callback: the poll thread returns into
// the module once the unload is over, and is not waited for.
bool OnPollThread()
{
    HANDLE poll = g.pollThread;
    return poll && GetThreadId(poll) == GetCurrentThreadId();
}

// One round of the cuts of an ending load: every registered call is marked,
// and each inside the update library cut, again every CUT_REPEAT_MS until it
// returns. A call not yet inside when the unload began never goes in.
void CutEveryCall()
{
    MarkEveryCall(false);
    CutMarkedCalls(false);
}

// Every caller of the line-rate library counts itself in (inLineRate), then
// looks at the state: once none is inside, none goes in again, and the
// line-rate library can be stopped before anything else ends.
bool WaitForLineRateCallers(DWORD began)
{
    while (g.inLineRate != 0) {
        if (GetTickCount() - began >= LIBRARY_USERS_MS)
            return false;
        Sleep(1);
    }
    return true;
}

bool WaitForLibraryUsers(DWORD began)
{
    if (OnPollThread())
        return false;
    for (;;) {
        CutEveryCall();
        if (UsersOf(g.life) == 0)
            return true;
        if (GetTickCount() - began >= LIBRARY_USERS_MS)
            return false;
        Sleep(CUT_ROUND_MS);
    }
}

// Begun once the unload is over (it was made under the loader lock): cuts
// as the unload did until the last user has left and every lingering mode
// could be freed, stops the line-rate library, ends the load, and gives the
// module back. A LoadLibrary that attached it again meanwhile finds its load
// begun here.
DWORD WINAPI RunKeeper(LPVOID)
{
    for (;;) {
        CutEveryCall();
        ReapLingeringModes();
        if (UsersOf(g.life) == 0 && !g.lingering)
            break;
        Sleep(CUT_ROUND_MS);
    }
    StopLineRate();
    HMODULE self = g.moduleHandle;
    EndLoad();
    LONG held = KEEP_HELD;
    if (!g.keep.compare_exchange_strong(held, KEEP_NONE)) {
        BeginLoad(self);
        g.keep = KEEP_NONE;
    }
    FreeLibraryAndExitThread(self, 0);
}

// From inside its own detach: a reference on this module (what it imports
// is held by the load, see BeginLoad). The keeper gives it back as it leaves.
// Without a keeper the module stays for the process.
void KeepModule()
{
    HMODULE kept;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&KeepModule), &kept);
    g.keep = KEEP_HELD;
    DWORD threadId;
    if (HANDLE keeper = CreateLibraryThread(nullptr, 0, RunKeeper, nullptr, 0, &threadId)) {
        CloseHandle(keeper);
        return;
    }
    g.keep = KEEP_FOREVER;
}

void Unload()
{
    if (HANDLE wake = g.pollWake)
        SetEvent(wake);
    // Once modeLock has been had, no transition is under way: a start under
    // way has given up at its next wait, and an announced mode is in g.mode,
    // where the calls that the unload cuts still send their MSG_OP_END.
    EnterCriticalSection(&g.modeLock);
    LeaveCriticalSection(&g.modeLock);
    // One bound for both waits.
    DWORD began = GetTickCount();
    bool lineRateIdle = WaitForLineRateCallers(began);
    if (lineRateIdle)
        StopLineRate();
    bool drained = WaitForLibraryUsers(began) && lineRateIdle;
    if (ModeRecord *up = TakeMode()) {
        SendFinalReport(up);
        EndMode(up, ENDING_UNLOAD);
    }
    ModeRecord *ending = g.lingering;
    g.lingering = nullptr;
    while (ModeRecord *mode = ending) {
        ending = mode->nextLingering;
        EndMode(mode, ENDING_UNLOAD);
    }
    if (drained && !g.lingering)
        EndLoad();
    else
        KeepModule();
}

} // namespace

void ExitLibrary(bool detach)
{
    EnterState(g.life, MODE_EXITING);
    // Every other thread is gone, and may have died anywhere: inside the
    // line-rate library, holding modeLock, counted in anywhere.
    if (detach && g.bandwidthStarted && g.inLineRate == 0)
        kovStopBandwidthManager();
    if (ModeRecord *mode = g.mode.exchange(nullptr))
        SendFinalReport(mode);
}

void DetachLibrary(bool processExit)
{
    if (processExit)
        ExitLibrary(true);
    else if (EnterState(g.life, MODE_UNLOADING) < MODE_UNLOADING)
        Unload();
}
