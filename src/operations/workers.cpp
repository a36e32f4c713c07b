// The two workers that answer the manager's requests, one pair per managed
// mode, and the unload's cuts.
#include "bindings/zelupd.h"
#include "channel/channel.h"
#include "channel/protocol.h"
#include "operations/operations.h"

namespace {

enum WakeOrder { QUIT_FIRST, REQUEST_FIRST };
enum Wake { WAKE_REQUEST, WAKE_QUIT, WAKE_TIMEOUT };

// A request is only a wait that reports the request event signalled. When
// the quit event (the mode has ended) is set too, order decides: a byte query
// still pending then belongs to a mode whose last message has gone, and is
// dropped; a cancel order sends nothing, and is carried out. A failed wait
// (not expected: the events live until the worker has left) ends the worker.
Wake WaitForRequest(const ModeRecord *mode, HANDLE request, WakeOrder order, DWORD timeoutMs)
{
    // WaitForMultipleObjects reports the lowest index of those set.
    HANDLE objects[2] = {mode->quit, request};
    if (order == REQUEST_FIRST) {
        objects[0] = request;
        objects[1] = mode->quit;
    }
    DWORD requestAt = order == REQUEST_FIRST ? 0 : 1;
    DWORD waited = WaitForMultipleObjects(2, objects, FALSE, timeoutMs);
    if (waited == WAIT_TIMEOUT)
        return WAKE_TIMEOUT;
    return waited == WAIT_OBJECT_0 + requestAt ? WAKE_REQUEST : WAKE_QUIT;
}

bool QuitSet(const ModeRecord *mode) { return WaitForSingleObject(mode->quit, 0) == WAIT_OBJECT_0; }

} // namespace

DWORD WINAPI RunReportWorker(LPVOID parameter)
{
    ModeRecord *mode = static_cast<ModeRecord *>(parameter);
    while (WaitForRequest(mode, mode->reportEvent, QUIT_FIRST, INFINITE) == WAKE_REQUEST) {
        uint32_t total = SampleTotalBytes();
        SendForMode(mode, MSG_BYTES_REPORT, &total, sizeof total);
    }
    LeaveForGood(mode->life, ModeThreadUnit(REPORT_THREAD));
}

// An order marks the newest running call; the cuts follow the one rule
// (CutMarkedCalls): a marked call is cut once it is inside the update
// library, and again every CUT_REPEAT_MS until it returns, so the worker
// waits with that period while a marked call has not returned. An order
// with nothing running is dropped, not kept for later. An order that the
// manager gives while the stop waits for the mutex or for the manager to take
// MSG_STOP is still carried out: the quit is looked at once before each wait,
// and once it is seen set the worker waits one last time, the order first,
// makes that round, and leaves. The cuts send nothing, and the call's
// MSG_OP_END finds the mode ended: nothing follows MSG_STOP.
DWORD WINAPI RunCancelWorker(LPVOID parameter)
{
    ModeRecord *mode = static_cast<ModeRecord *>(parameter);
    for (;;) {
        bool ended = QuitSet(mode);
        Wake wake = WaitForRequest(mode, mode->cancelEvent, REQUEST_FIRST,
                                   !ended && CutsPending(true) ? CUT_REPEAT_MS : INFINITE);
        if (wake == WAKE_QUIT)
            break;
        if (wake == WAKE_REQUEST)
            MarkNewestRunning();
        CutMarkedCalls(true);
        if (HANDLE seam = cancelRoundDone)
            SetEvent(seam);
        if (ended)
            break;
    }
    LeaveForGood(mode->life, ModeThreadUnit(CANCEL_THREAD));
}
