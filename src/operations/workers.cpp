// The two workers that answer the manager's requests.
#include "bindings/zelupd.h"
#include "channel/protocol.h"
#include "lifecycle/state.h"

namespace {

enum WakeReason { WAKE_REQUEST, WAKE_QUIT, WAKE_FAILED };

// A request is only a wait that reports the request event signalled. The quit
// event ends a managed mode and comes first: a request still pending then
// belongs to a mode whose last message has gone, and is dropped.
WakeReason WaitForRequest(HANDLE request)
{
    HANDLE objects[2] = {g.modeQuit, request};
    DWORD waited = WaitForMultipleObjects(2, objects, FALSE, INFINITE);
    if (waited == WAIT_OBJECT_0 + 1)
        return WAKE_REQUEST;
    if (waited == WAIT_OBJECT_0)
        return WAKE_QUIT;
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

// A worker woken just as its mode ends (its run flag already lowered) drops
// the request, for the same reason.
DWORD WINAPI RunReportWorker(LPVOID left)
{
    while (g.reportRun) {
        if (WaitForRequest(g.reportEvent) == WAKE_REQUEST && g.reportRun) {
            uint32_t total = SampleTotalBytes();
            SendToManager(MSG_BYTES_REPORT, &total, sizeof total);
        }
    }
    return LeaveModeThread(left);
}

DWORD WINAPI RunCancelWorker(LPVOID left)
{
    while (g.cancelRun) {
        // An order with nothing running is dropped, not kept for later.
        if (WaitForRequest(g.cancelEvent) == WAKE_REQUEST && g.cancelRun)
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
