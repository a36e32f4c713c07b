// What the operations module offers: the registry of managed calls, its
// byte total, the report and cancel workers, and the unload's cuts.
#pragma once
#include "state/state.h"

OperationRecord *RegisterOperation(uint32_t handle);
void UnregisterOperation(OperationRecord *record);
// The newest call still running, not yet marked, is marked for cuts: it is
// cut as soon as it is inside the update library, and again every
// CUT_REPEAT_MS until it returns. False when none is running.
bool MarkNewestRunning();
// Every registered call marked so (the unload, the keeper). Without
// waitForLock, a round that finds lock busy does nothing.
void MarkEveryCall(bool waitForLock);
// A marked call that has not yet returned. Without waitForLock, true also
// when lock is busy.
bool CutsPending(bool waitForLock);
// A cutter's hold: the newest marked call inside the update library that no
// cutter holds and that had no cut since now - CUT_REPEAT_MS, stamped with
// now; null when there is none (or lock is busy and waitForLock is false).
// LetGo ends the hold.
OperationRecord *HoldForCut(DWORD now, bool waitForLock);
void LetGo(OperationRecord *record);
// Every marked call inside the update library that had no cut in the last
// CUT_REPEAT_MS is cut short.
void CutMarkedCalls(bool waitForLock);
// How often a marked call still inside the update library is cut again: the
// update library may drop a cut that comes before it has taken the call.
constexpr DWORD CUT_REPEAT_MS = 100;
uint32_t SampleTotalBytes();
// At exit: with a thread that the exit ended inside the update library (a
// call, a cutter), every call is counted by its last sample, without a call
// into that library, whose locks that thread may have left held.
uint32_t SampleKnownBytes();
// The records' pool goes back to the heap when no record is in use: at a stop,
// and at the end of a load.
void ReleaseIdleOperationPool();
DWORD WINAPI RunReportWorker(LPVOID mode);
DWORD WINAPI RunCancelWorker(LPVOID mode);
// Counts the call in as inside the update library (record may be null: a
// call that registered nothing); false when an unload has begun: then the
// call stays out. LeaveUpdateLibrary once it is back.
bool EnterUpdateLibrary(OperationRecord *record);
void LeaveUpdateLibrary();
// The call is back from the update library: waits for its cutters, and
// tells whether a cut was made while it was inside.
bool FinishCall(OperationRecord *record);
