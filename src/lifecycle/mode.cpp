// A mode's end and its freeing: its threads told to leave, its users waited
// for, the record freed or left to linger until its last user has gone.
#include "lifecycle/lifecycle.h"

namespace {

// How long a stop waits for the mode's users before it lets the mode linger.
constexpr DWORD STOP_USERS_MS = 10000;
// At an unload, or a stop or failed start under the loader lock (a DllMain),
// a user of the mode may be a thread that cannot begin until the loader lock
// is free: past this the mode lingers (and at an unload the module is kept).
constexpr DWORD UNLOAD_USERS_MS = 3000;
constexpr DWORD LOADER_LOCK_USERS_MS = 1000;
// How long a stop outside the loader lock waits for its threads' exits.
constexpr DWORD THREAD_EXITS_MS = 1000;

DWORD Remaining(DWORD began, DWORD timeoutMs)
{
    DWORD spent = GetTickCount() - began;
    return spent < timeoutMs ? timeoutMs - spent : 0;
}

// A thread that has counted out is in its exit, which needs the loader lock.
// With the loader lock free that takes a moment, and the stop waits for it:
// an application that exits right after its stop would otherwise end threads
// in the middle of their own exit, which crashed Wine now and then. Under the
// loader lock (a stop from a DllMain, the unload) they cannot end.
void WaitForThreadExits(const ModeRecord *mode)
{
    if (HoldsLoaderLock() || Unloading())
        return;
    DWORD began = GetTickCount();
    for (HANDLE thread : mode->threads)
        if (thread)
            WaitForSingleObject(thread, Remaining(began, THREAD_EXITS_MS));
}

// The workers by the quit event, the window thread by WM_QUIT once it has
// a queue; one that has not yet made its window looks at the mode's state
// once it has, and leaves.
void TellModeThreadsToLeave(ModeRecord *mode)
{
    SetEvent(mode->quit);
    if (HANDLE window = mode->threads[WINDOW_THREAD])
        PostThreadMessageA(GetThreadId(window), WM_QUIT, 0, 0);
}

// A stop gives up its wait once an unload has begun: the unload, which waits
// for modeLock, takes the lingering mode over.
bool WaitForModeUsers(const ModeRecord *mode, ModeEnding ending)
{
    DWORD bound = ending == ENDING_UNLOAD ? UNLOAD_USERS_MS : HoldsLoaderLock() ? LOADER_LOCK_USERS_MS : STOP_USERS_MS;
    DWORD began = GetTickCount();
    while (ModeInUse(mode)) {
        if (GetTickCount() - began >= bound || (ending == ENDING_STOP && Unloading()))
            return false;
        Sleep(1);
    }
    return true;
}

} // namespace

void FreeMode(ModeRecord *mode)
{
    for (HANDLE thread : mode->threads)
        if (thread)
            CloseHandle(thread);
    HANDLE objects[] = {mode->quit, mode->reportEvent, mode->cancelEvent, mode->sendMutex};
    for (HANDLE object : objects)
        if (object)
            CloseHandle(object);
    FreeBlock(mode->name);
    FreeBlock(mode);
}

void EndMode(ModeRecord *mode, ModeEnding ending)
{
    EnterState(mode->life, MODE_ENDED);
    TellModeThreadsToLeave(mode);
    if (WaitForModeUsers(mode, ending)) {
        if (ending == ENDING_STOP)
            WaitForThreadExits(mode);
        FreeMode(mode);
        return;
    }
    mode->nextLingering = g.lingering;
    g.lingering = mode;
}

void ReapLingeringModes()
{
    ModeRecord **link = &g.lingering;
    while (ModeRecord *mode = *link) {
        if (!ModeInUse(mode)) {
            *link = mode->nextLingering;
            FreeMode(mode);
        } else {
            link = &mode->nextLingering;
        }
    }
}
