// What the operations module offers: the registry of managed calls, its
// byte total, the report and cancel workers, and the unload's cuts.
#pragma once
#include "state/state.h"

OperationRecord *RegisterOperation(uint32_t handle);
void UnregisterOperation(OperationRecord *record);
OperationRecord *PickNewestRunning();
// How often the unload cuts again a call still inside the update library: the
// calls' own cancellation check polls as often.
constexpr DWORD CUT_REPEAT_MS = 100;
// The newest record inside the update library that the unload has not cut
// in the last CUT_REPEAT_MS before now, held as a cancel worker's pick is,
// whatever else holds it, and stamped with now. *busy is raised when lock was
// held and the records could not be looked at.
OperationRecord *PickForCut(DWORD now, bool *busy);
// A cutter is done with the record: the last one marks it OP_CANCELLED, or
// gives it back to the pool if its call has unregistered meanwhile.
void MarkCancelled(OperationRecord *record);
uint32_t SampleTotalBytes();
// The records' pool goes back to the heap when no record is in use: at a stop,
// and at the unload once every call has left.
void ReleaseIdleOperationPool();
DWORD WINAPI RunReportWorker(LPVOID mode);
DWORD WINAPI RunCancelWorker(LPVOID mode);
// Raises record->entered; false when an unload has begun: then the call
// stays out of the update library.
bool EnterUpdateLibrary(OperationRecord *record);
// One round of the unload's cuts: every registered call inside the update
// library that has not had one in the last CUT_REPEAT_MS is cut short.
// Returns how many were cut.
int CutEnteredCalls(bool *busy);
