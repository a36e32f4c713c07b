// The stop: MODE_UP through MODE_STOPPING to MODE_DOWN, with the final report
// that the unload and the exit send too.
#include "channel/channel.h"
#include "channel/protocol.h"
#include "lifecycle/lifecycle.h"
#include "operations/operations.h"

// MSG_STOP through the mode's own mutex, then the window's close. The mode
// is ended first: a sender that holds it and takes the mutex after MSG_STOP
// finds it ended and drops its message. The close is posted: at an unload
// the window thread may itself wait for the loader lock, and at exit it is
// gone already.
void SendFinalReport(ModeRecord *mode)
{
    EnterState(mode->life, MODE_ENDED);
    uint32_t total;
    if (Exiting()) {
        // A thread that the exit ended may have been in user32 and left one
        // of its locks held for ever, or held lock: no report rather than a
        // hang. A call that it ended inside the update library is counted by
        // its last sample.
        if (g.inUser32 != 0 || !TryEnterCriticalSection(&g.lock))
            return;
        total = SampleKnownBytes();
        LeaveCriticalSection(&g.lock);
    } else {
        total = SampleTotalBytes();
    }
    SendLastMessage(mode, MSG_STOP, total);
    if (HWND window = mode->window)
        PostMessageA(window, WM_CLOSE, 0, 0);
}

namespace {

// An unload may enter MODE_UNLOADING meanwhile: the step back to MODE_DOWN
// then leaves it as it is.
void StopCounted()
{
    EnterCriticalSection(&g.modeLock);
    if (ChangeState(g.life, MODE_UP, MODE_STOPPING)) {
        ModeRecord *mode = TakeMode();
        SendFinalReport(mode);
        EndMode(mode, ENDING_STOP);
        ChangeState(g.life, MODE_STOPPING, MODE_DOWN);
    }
    if (LibraryModeNow() == MODE_DOWN) {
        ReapLingeringModes();
        ReleaseIdleOperationPool();
    }
    LeaveCriticalSection(&g.modeLock);
}

} // namespace

extern "C" int32_t ZELUPDM_CALL zelManagedStop(void)
{
    if (Exiting()) {
        ExitLibrary(false);
    } else if (EnterLibrary()) {
        StopCounted();
        LeaveLibrary();
    }
    return 0;
}
