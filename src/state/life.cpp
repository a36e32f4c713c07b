// The one way in: every user of the library, and of a mode, counts itself in
// through CountIn before it looks at anything, and out on every path; once
// the closing state is reached the way in refuses, and whoever closes waits
// for the count alone.
#include "state/state.h"

static_assert(sizeof(std::atomic<LONG>) == sizeof(LONG), "a life word is one 32-bit word");

LONG StateOf(LONG life) { return life & LIFE_STATE_MASK; }

LONG UsersOf(LONG life) { return life / LIFE_USER; }

bool CountIn(std::atomic<LONG> &life, LONG refuseFrom, LONG unit)
{
    LONG now = life.load();
    do {
        if (StateOf(now) >= refuseFrom)
            return false;
    } while (!life.compare_exchange_weak(now, now + unit));
    return true;
}

void CountOut(std::atomic<LONG> &life, LONG unit) { life.fetch_sub(unit); }

bool ChangeState(std::atomic<LONG> &life, LONG from, LONG to)
{
    LONG now = life.load();
    while (StateOf(now) == from)
        if (life.compare_exchange_weak(now, (now & ~LIFE_STATE_MASK) | to))
            return true;
    return false;
}

LONG EnterState(std::atomic<LONG> &life, LONG to)
{
    LONG now = life.load();
    while (!life.compare_exchange_weak(now, (now & ~LIFE_STATE_MASK) | to)) {
    }
    return StateOf(now);
}

namespace {

// Longer than a keeper takes to end a load whose users have gone (its round
// and the line-rate library's stop).
constexpr DWORD KEEPER_ENDS_MS = 5000;

} // namespace

// The loader lock is the process's, named in its PEB; its owner field holds
// the owning thread's id.
bool HoldsLoaderLock()
{
    const BYTE *peb;
    __asm__("movl %%fs:0x30, %0" : "=r"(peb));
    const CRITICAL_SECTION *loaderLock = *reinterpret_cast<CRITICAL_SECTION *const *>(peb + 0xA0);
    return loaderLock && reinterpret_cast<DWORD_PTR>(loaderLock->OwningThread) == GetCurrentThreadId();
}

// A load attached again while the module was kept begins once the kept
// load's users have gone, which its keeper sees within one round: an entry
// that comes in between (the very thread the module was kept for, loading
// again at once) waits for that, bounded, rather than find the library
// unloaded. Not under the loader lock, which the keeper's beginning needs.
bool EnterLibrary()
{
    if (CountIn(g.life, MODE_UNLOADING))
        return true;
    if (g.keep != KEEP_REATTACHED || HoldsLoaderLock())
        return false;
    DWORD began = GetTickCount();
    while (g.keep == KEEP_REATTACHED && UsersOf(g.life) == 0 && GetTickCount() - began < KEEPER_ENDS_MS)
        Sleep(1);
    return g.keep == KEEP_NONE && CountIn(g.life, MODE_UNLOADING);
}

void LeaveLibrary() { CountOut(g.life); }

LONG LibraryModeNow() { return StateOf(g.life); }

bool Unloading() { return LibraryModeNow() >= MODE_UNLOADING; }

// The exit is named in the state the first time anything of the library
// sees it: from then on every wait is bounded and no entry comes in.
bool Exiting()
{
    if (LibraryModeNow() == MODE_EXITING)
        return true;
    if (!ProcessExiting())
        return false;
    EnterState(g.life, MODE_EXITING);
    return true;
}

bool HoldMode(ModeRecord *mode) { return CountIn(mode->life, MODE_ENDED, MODE_SENDER); }

void ReleaseMode(ModeRecord *mode) { CountOut(mode->life, MODE_SENDER); }

bool ModeInUse(const ModeRecord *mode)
{
    LONG life = mode->life;
    if (life / MODE_SENDER != 0)
        return true;
    for (int i = 0; i < MODE_THREADS; ++i)
        if ((life & ModeThreadUnit(i)) && WaitForSingleObject(mode->threads[i], 0) != WAIT_OBJECT_0)
            return true;
    return false;
}

bool ModeEnded(const ModeRecord *mode) { return StateOf(mode->life) == MODE_ENDED; }

ModeRecord *HoldAnnouncedMode()
{
    EnterCriticalSection(&g.lock);
    ModeRecord *mode = g.mode;
    if (mode && !HoldMode(mode))
        mode = nullptr;
    LeaveCriticalSection(&g.lock);
    return mode;
}

void PublishMode(ModeRecord *mode)
{
    EnterCriticalSection(&g.lock);
    g.mode = mode;
    LeaveCriticalSection(&g.lock);
}

ModeRecord *TakeMode()
{
    EnterCriticalSection(&g.lock);
    ModeRecord *mode = g.mode.exchange(nullptr);
    LeaveCriticalSection(&g.lock);
    return mode;
}

// kernel32's InterlockedExchangeAdd is entered with ExitThread as its return
// address and ExitThread's own frame (exit code 0) below: once the count is
// out, the thread executes no instruction of this module again, so whoever
// sees the count drained may free what the thread used and let the module
// go. The exit itself may then wait for the loader lock, which nobody waits for.
[[noreturn]] void LeaveForGood(std::atomic<LONG> &life, LONG unit)
{
    void *exitThread = g.exitThread;
    void *exchangeAdd = g.exchangeAdd;
    __asm__ volatile("pushl $0\n\t" // ExitThread's exit code
                     "pushl $0\n\t" // ExitThread's return address, never used
                     "pushl %0\n\t" // the addend
                     "pushl %1\n\t" // the life word
                     "pushl %2\n\t" // where InterlockedExchangeAdd returns to
                     "jmp *%3"
                     :
                     : "r"(-unit), "r"(&life), "r"(exitThread), "r"(exchangeAdd)
                     : "memory");
    __builtin_unreachable();
}
