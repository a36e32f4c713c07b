// The two workers that answer the manager's requests.
#include "bindings/zelupd.h"
#include "channel/protocol.h"
#include "lifecycle/state.h"

namespace {

enum WakeReason { WAKE_REQUEST, WAKE_QUIT, WAKE_FAILED };

enum WakeOrder { QUIT_FIRST, REQUEST_FIRST };

// A request is only a wait that reports the request event signalled. When
// both are set, the one that order names is taken: a byte query still
// pending at the quit belongs to a mode whose last message has gone, and is
// dropped; a cancel order sends nothing, and is carried out.
WakeReason WaitForRequest(HANDLE request, WakeOrder order)
{
    // WaitForMultipleObjects reports the lowest index of those set.
    DWORD quitAt = order == QUIT_FIRST ? 0 : 1;
    HANDLE objects[2];
    objects[quitAt] = g.modeQuit;
    objects[1 - quitAt] = request;
    DWORD waited = WaitForMultipleObjects(2, objects, FALSE, INFINITE);
    if (waited == WAIT_OBJECT_0 + quitAt)
        return WAKE_QUIT;
    if (waited == WAIT_OBJECT_0 + 1 - quitAt)
        return WAKE_REQUEST;
    // The events are created before the workers and closed only after they
    // have ended, so this is not expected; pause rather than spin.
    Sleep(10);
    return WAKE_FAILED;
}

// One cancel order: the newest running operation is cut short, without lock
// while the update library works; false when none was running.
bool CancelNewestRunning()
{
    OperationRecord *record = PickNewestRunning();
    if (!record)
        return false;
    zelCancelUpdate(record->handle, 0);
    MarkCancelled(record);
    return true;
}

} // namespace

// A report worker woken just as its mode ends (its run flag already lowered)
// drops the query: its report would follow MSG_STOP.
DWORD WINAPI RunReportWorker(LPVOID left)
{
    while (g.reportRun) {
        if (WaitForRequest(g.reportEvent, QUIT_FIRST) == WAKE_REQUEST && g.reportRun) {
            uint32_t total = SampleTotalBytes();
            SendToManager(MSG_BYTES_REPORT, &total, sizeof total);
        }
    }
    return LeaveModeThread(left);
}

// An order that the manager gives while the stop waits for the mutex or for
// the manager to take MSG_STOP is still carried out: the run flag is looked
// at only before each wait, so a worker woken after the stop lowered it
// makes that one cut and ends. The cut sends nothing, and the call's
// MSG_OP_END finds the mutex gone: nothing follows MSG_STOP.
DWORD WINAPI RunCancelWorker(LPVOID left)
{
    while (g.cancelRun) {
        // An order with nothing running is dropped, not kept for later.
        if (WaitForRequest(g.cancelEvent, REQUEST_FIRST) == WAKE_REQUEST)
            CancelNewestRunning();
    }
    return LeaveModeThread(left);
}

int CutEnteredCalls(DWORD round)
{
    int cut = 0;
    while (OperationRecord *record = PickForCut(round)) {
        zelCancelUpdate(record->handle, 0);
        MarkCancelled(record);
        ++cut;
    }
    return cut;
}
