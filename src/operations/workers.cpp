// The two workers that answer the manager's requests, one pair per managed
// mode, and the unload's cuts.
#include "bindings/zelupd.h"
#include "channel/protocol.h"
#include "lifecycle/state.h"

namespace {

// A request is only a wait that reports the request event signalled. The quit
// event ends the mode and comes first: a request still pending then belongs
// to a mode whose last message has gone, and is dropped. A failed wait (not
// expected: the events live until the worker has left) ends the worker too.
bool WaitForRequest(const ModeRecord *mode, HANDLE request)
{
    HANDLE objects[2] = {mode->quit, request};
    return WaitForMultipleObjects(2, objects, FALSE, INFINITE) == WAIT_OBJECT_0 + 1;
}

// One cancel order: the newest running operation is cut short, without lock
// while the update library works; none running, nothing done.
void CancelNewestRunning()
{
    OperationRecord *record = PickNewestRunning();
    if (!record)
        return;
    zelCancelUpdate(record->handle, 0);
    MarkCancelled(record);
}

} // namespace

DWORD WINAPI RunReportWorker(LPVOID parameter)
{
    ModeRecord *mode = static_cast<ModeRecord *>(parameter);
    mode->began[REPORT_THREAD] = 1;
    while (WaitForRequest(mode, mode->reportEvent)) {
        uint32_t total = SampleTotalBytes();
        SendForMode(mode, MSG_BYTES_REPORT, &total, sizeof total);
    }
    LeaveForGood(mode->left[REPORT_THREAD]);
}

// An order with nothing running is dropped, not kept for later.
DWORD WINAPI RunCancelWorker(LPVOID parameter)
{
    ModeRecord *mode = static_cast<ModeRecord *>(parameter);
    mode->began[CANCEL_THREAD] = 1;
    while (WaitForRequest(mode, mode->cancelEvent))
        CancelNewestRunning();
    LeaveForGood(mode->left[CANCEL_THREAD]);
}

int CutEnteredCalls(bool *busy)
{
    int cut = 0;
    while (OperationRecord *record = PickForCut(busy)) {
        zelCancelUpdate(record->handle, 0);
        MarkCancelled(record);
        ++cut;
    }
    return cut;
}
