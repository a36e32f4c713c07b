// What the lifecycle offers to DllMain and the tests: the load's beginning
// and end, and the ending and freeing of a mode. The start and the stop
// themselves are the exports.
#pragma once
#include "state/state.h"

void AttachLibrary(HMODULE module);
void DetachLibrary(bool processExit);
// The load afresh: every field as at load, MODE_DOWN last (attach.cpp).
void BeginLoad(HMODULE module);
// What a load holds until its end: the poll thread's handles, the window
// class, the TLS slot, the records' pool and both locks. Every user has left.
void EndLoad();
// How long EndMode waits for the mode's users to leave.
enum ModeEnding { ENDING_STOP, ENDING_UNLOAD };
// Ends a mode that the caller has taken out of g.mode (or never published):
// its state to MODE_ENDED, its threads told to leave, its users waited for
// (bounded), then the record is freed, or kept among the lingering modes
// until its last user has left. Under modeLock, or at the unload.
void EndMode(ModeRecord *mode, ModeEnding ending);
// Closes a mode's handles and frees it; its life has no user left.
void FreeMode(ModeRecord *mode);
// Frees the lingering modes that no user holds any more. Under modeLock, or
// once the library has no other user (the unload, the keeper).
void ReapLingeringModes();
// The mode's MSG_STOP with the byte total, then the window's close.
void SendFinalReport(ModeRecord *mode);
// The process exit: the line-rate library's stop (from the detach only) and
// the final report, with nothing waited for, freed or closed.
void ExitLibrary(bool detach);
// The poll thread (start.cpp): its speed rounds and, between them, the cuts
// of marked calls.
DWORD WINAPI RunSpeedPoll(LPVOID callback);
void CloseIfOpen(std::atomic<HANDLE> &handle);
bool CreateLoadObjects();
