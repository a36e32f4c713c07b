// The floors: the same platform work that the library cannot avoid, done
// directly, with nothing of the library's own around it.
#pragma once
#include <windows.h>

#include <stdint.h>

// One record of the floor's walk, shaped like the library's own.
struct FloorRecord {
    DWORD id;
    LONG state;
    DWORD lastBytes;
    DWORD handle;
    FloorRecord *next;
    FloorRecord *prev;
};

// Opens the send mutex and brings up the floor's window thread and worker.
// The worker wakes on the window's FLOOR_QUERY and answers under the mutex.
bool StartFloor();
void StopFloor();
void SetFloorManager(HWND manager);
HWND FloorWindow();

// Where the floor's sends spend their time, in counter ticks, while timing
// is on: held is summed by the mutex's holder, so the sum needs no lock.
struct FloorTiming {
    volatile LONG on;
    volatile LONG waitTicks;
    volatile LONG sends;
    LONGLONG heldTicks;
};
extern FloorTiming floorTiming;

// One WM_COPYDATA to the manager inside a wait and release of the send mutex.
void SendLocked(uint32_t code, const void *payload, uint32_t size);
// The managed call's floor: an id thread, two sends, the handle closed.
void FloorManagedCall();
// FloorManagedCall with a process-local lock taken as the library's registry
// takes its own: briefly before the first send, and across the second.
void FloorManagedCallLocked();
void FloorTwoSends();
void FloorIdThreadOnly();

// The floor worker walks one of two lists of records, both with handles of
// the caller's choosing. The packed list, the byte report's floor, is
// allocated one record after another by one thread, so that the heap packs
// it; the spread list gets one record from each thread that calls
// AddSpreadRecord: what records cost that each call takes from the heap on
// its own thread. Change lists or their lengths only between queries.
void SetPackedRecords(uint32_t count, uint32_t handle);
void AddSpreadRecord(uint32_t handle);
void FreeSpreadRecords();
void WalkSpreadRecords(bool spread);
