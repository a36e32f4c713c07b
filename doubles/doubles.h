// Control interface of the scriptable stand-ins for zelupd.dll and kovRate.dll.
// The stand-ins export the outside libraries' own functions plus these controls;
// tests link the stand-ins' import libraries. All calls are thread-safe.
#pragma once
#include <stdint.h>

#define DOUBLE_CALL __stdcall

#ifdef __cplusplus
extern "C" {
#endif

/* ---- zelupd.dll stand-in ---- */
enum DzFunction { DZ_UPDATE = 1, DZ_IS_AVAILABLE = 2, DZ_PREPARE = 3, DZ_CANCEL = 4, DZ_BYTES = 5 };

typedef struct DzCall {
    uint32_t function;  // DzFunction
    uint32_t handle;
    uint32_t args[3];   // the arguments after the handle, in order (zelPrepareEx: mode, first, second)
    uint32_t threadId;
    int32_t result;     // what the call returned (0 while it is still inside)
    uint32_t timeMs;    // GetTickCount at entry
} DzCall;

// Scripts and counts are kept for up to 8192 distinct handles between resets;
// calls on further handles get the defaults and are not counted as entered.

// Forget every script and the log; release every blocked call.
void DOUBLE_CALL dzReset(void);
// Result of a call on handle that is not cut short (default 0).
void DOUBLE_CALL dzSetResult(uint32_t handle, int32_t result);
// Result of a call on handle that zelCancelUpdate cut short
// (default -2, or -1 for zelPrepareEx; pass INT32_MIN to restore the default).
void DOUBLE_CALL dzSetCancelResult(uint32_t handle, int32_t result);
// What zelGetBytesReceived reports for handle (default 0).
void DOUBLE_CALL dzSetBytes(uint32_t handle, uint32_t bytes);
// While raised, calls on handle block until zelCancelUpdate reaches the handle
// or dzRelease is called for it.
void DOUBLE_CALL dzSetBlocking(uint32_t handle, int32_t block);
// Milliseconds that each call on handle takes before returning (default 0).
void DOUBLE_CALL dzSetDelay(uint32_t handle, uint32_t ms);
// Let the calls blocked on handle return their scripted result.
void DOUBLE_CALL dzRelease(uint32_t handle);
// 1 once count calls on handle have entered the library since the last reset, 0 on time-out.
int32_t DOUBLE_CALL dzWaitEntered(uint32_t handle, uint32_t count, uint32_t timeoutMs);
// Calls on handle currently inside the library. Only the three update calls
// (zelUpdate, zelIsUpdateAvailable, zelPrepareEx) count as entered or inside,
// and only they block or take the delay; zelCancelUpdate cuts the delay short
// as it does a block, and dzRelease ends either.
uint32_t DOUBLE_CALL dzInside(uint32_t handle);
// While raised, zelCancelUpdate first cuts the call short, then blocks until
// dzReleaseCancel (or dzReset), also when it found no call inside.
void DOUBLE_CALL dzSetCancelBlocking(int32_t block);
// 1 once a zelCancelUpdate is blocked inside, 0 on time-out.
int32_t DOUBLE_CALL dzWaitCancelEntered(uint32_t timeoutMs);
void DOUBLE_CALL dzReleaseCancel(void);
// Calls of one function since the last reset (counted even when the log is full).
uint32_t DOUBLE_CALL dzCallCount(uint32_t function);
// The log holds the first 65536 calls since the last reset, in order of entry.
uint32_t DOUBLE_CALL dzLogCount(void);
int32_t DOUBLE_CALL dzLogEntry(uint32_t index, DzCall *out);

// While raised, zelGetBytesReceived on handle blocks, before it reads the
// count, until dzReleaseBytes is called for the handle (or dzReset).
void DOUBLE_CALL dzSetBytesBlocking(uint32_t handle, int32_t block);
// 1 once count zelGetBytesReceived calls have blocked since the last reset, 0 on time-out.
int32_t DOUBLE_CALL dzWaitBytesBlocked(uint32_t count, uint32_t timeoutMs);
void DOUBLE_CALL dzReleaseBytes(uint32_t handle);
// Update calls since the last reset that zelCancelUpdate cut short (and that
// so returned their cancellation result).
uint32_t DOUBLE_CALL dzCutCount(void);
// While raised, the next update call on handle waits at its very entry, before
// it is logged, counted or inside, until a zelCancelUpdate on the handle has
// been made: that cut misses it, as a cut made before the library takes a
// call may. A hold above 1 also keeps the call there until that many ms have
// passed since it came. The call then goes on as scripted. Lowered by that call.
void DOUBLE_CALL dzSetEntryHold(uint32_t handle, int32_t hold);
// 1 once a call is held at its entry (since the last reset), 0 on time-out.
int32_t DOUBLE_CALL dzWaitEntryHeld(uint32_t timeoutMs);

/* ---- kovRate.dll stand-in ---- */
enum DrFunction { DR_START = 1, DR_QUERY = 2, DR_STOP = 3 };

typedef struct DrCall {
    uint32_t function; // DrFunction
    uint32_t threadId;
    uint32_t timeMs;   // GetTickCount at entry
    int32_t value;     // DR_START: the result; DR_QUERY: the speed written
} DrCall;

void DOUBLE_CALL drReset(void);                 // start result 1, speed 0, no delay, empty log
void DOUBLE_CALL drSetStartResult(int32_t result);
void DOUBLE_CALL drSetSpeed(int32_t speed);     // what every later query writes
// The next queries write these speeds in turn; then the last one repeats.
// Up to 4096 speeds are kept; drSetSpeed ends the script.
void DOUBLE_CALL drSetSpeedScript(const int32_t *speeds, uint32_t count);
// Milliseconds that each later query takes before it writes the speed (default 0).
void DOUBLE_CALL drSetQueryDelay(uint32_t ms);
uint32_t DOUBLE_CALL drCallCount(uint32_t function);
uint32_t DOUBLE_CALL drLogCount(void);          // first 65536 calls since the last reset
int32_t DOUBLE_CALL drLogEntry(uint32_t index, DrCall *out);
// 1 once count queries have been made since the last reset, 0 on time-out.
int32_t DOUBLE_CALL drWaitQueries(uint32_t count, uint32_t timeoutMs);
// Milliseconds that each later start takes before it returns (default 0).
void DOUBLE_CALL drSetStartDelay(uint32_t ms);
// While raised, each later start, after its delay, loads and frees a system
// DLL, and so waits for the loader lock.
void DOUBLE_CALL drSetStartLoadsLibrary(int32_t loads);

#ifdef __cplusplus
}
#endif
