// What the lifecycle offers to DllMain and the tests: the attach, the
// detach, and the ending and freeing of a mode. The start and the stop
// themselves are the exports.
#pragma once
#include "state/state.h"

void AttachLibrary(HMODULE module);
void DetachLibrary(bool processExit);
// Ends a mode that the caller has taken out of g.mode: its threads are told
// to leave and waited for (at an unload until they have, except one that has
// not begun), then the record is freed, or kept among the lingering modes
// until its last thread has left. Under modeLock, or at the unload.
void EndMode(ModeRecord *mode, bool unloading);
// Closes a mode's handles and frees it; its threads have left or never began.
void FreeMode(ModeRecord *mode);
// Frees the lingering modes whose threads have all left. Under modeLock.
void ReapLingeringModes();
void CloseIfOpen(std::atomic<HANDLE> &handle);
bool CreateLoadObjects();
