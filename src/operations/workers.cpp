// The two workers that answer the manager's requests, one pair per managed
// mode, and the unload's cuts.
#include "bindings/zelupd.h"
#include "channel/channel.h"
#include "channel/protocol.h"
#include "operations/operations.h"

namespace {

enum WakeOrder { QUIT_FIRST, REQUEST_FIRST };

// A request is only a wait that reports the request event signalled. When
// the quit event (the mode has ended) is set too, order decides: a byte query
// still pending then belongs to a mode whose last message has gone, and is
// dropped; a cancel order sends nothing, and is carried out. A failed wait
// (not expected: the events live until the worker has left) ends the worker.
bool WaitForRequest(const ModeRecord *mode, HANDLE request, WakeOrder order)
{
    // WaitForMultipleObjects reports the lowest index of those set.
    HANDLE objects[2] = {mode->quit, request};
    if (order == REQUEST_FIRST) {
        objects[0] = request;
        objects[1] = mode->quit;
    }
    DWORD requestAt = order == REQUEST_FIRST ? 0 : 1;
    return WaitForMultipleObjects(2, objects, FALSE, INFINITE) == WAIT_OBJECT_0 + requestAt;
}

bool ModeEnded(const ModeRecord *mode) { return WaitForSingleObject(mode->quit, 0) == WAIT_OBJECT_0; }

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
    while (WaitForRequest(mode, mode->reportEvent, QUIT_FIRST)) {
        uint32_t total = SampleTotalBytes();
        SendForMode(mode, MSG_BYTES_REPORT, &total, sizeof total);
    }
    LeaveForGood(mode->left[REPORT_THREAD]);
}

// An order with nothing running is dropped, not kept for later. An order
// that the manager gives while the stop waits for the mutex or for the
// manager to take MSG_STOP is still carried out, also one that comes while
// the worker is busy with an earlier cut: the quit is looked at once before
// each wait, and once it is seen set the worker waits one last time, the
// order first, makes that cut if an order is pending, and leaves. So it makes
// at most one cut after it saw the mode end. The cut sends nothing, and the
// call's MSG_OP_END finds the mode no longer sending: nothing follows MSG_STOP.
DWORD WINAPI RunCancelWorker(LPVOID parameter)
{
    ModeRecord *mode = static_cast<ModeRecord *>(parameter);
    mode->began[CANCEL_THREAD] = 1;
    for (;;) {
        bool ended = ModeEnded(mode);
        if (!WaitForRequest(mode, mode->cancelEvent, REQUEST_FIRST))
            break;
        CancelNewestRunning();
        if (ended)
            break;
    }
    LeaveForGood(mode->left[CANCEL_THREAD]);
}

int CutEnteredCalls(bool *busy)
{
    // The low bit raised: 0 stays "never cut".
    DWORD now = GetTickCount() | 1;
    int cut = 0;
    while (OperationRecord *record = PickForCut(now, busy)) {
        zelCancelUpdate(record->handle, 0);
        MarkCancelled(record);
        ++cut;
    }
    return cut;
}
