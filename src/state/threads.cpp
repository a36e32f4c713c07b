// How the library's own threads end without outliving the module's code.
#include "state/state.h"

// SetEvent is entered with ExitThread as its return address and ExitThread's
// own frame (exit code 0) below: once the event is set, the thread executes
// no instruction of this module again, so whoever sees it set may close the
// event, free what the thread used and let the module go. The exit itself
// may then wait for the loader lock (a stop from an application's DllMain,
// the unload), which nobody waits for.
[[noreturn]] void LeaveForGood(HANDLE left)
{
    void *exitThread = g.exitThread;
    void *setEvent = reinterpret_cast<void *>(&SetEvent);
    if (!left)
        ExitThread(0);
    __asm__ volatile("pushl $0\n\t" // ExitThread's exit code
                     "pushl $0\n\t" // ExitThread's return address, never used
                     "pushl %0\n\t" // SetEvent's event
                     "pushl %1\n\t" // where SetEvent returns to
                     "jmp *%2"
                     :
                     : "r"(left), "r"(exitThread), "r"(setEvent)
                     : "memory");
    __builtin_unreachable();
}
