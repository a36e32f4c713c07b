/* The update library zelupd.dll as zelupdm.dll binds it, for programs built
 * against the simulated one in the SDK (bin/sim/zelupd.dll, import libraries
 * in sim/lib/). The real library's header and import libraries come from its
 * maker; these declarations are the subset that zelupdm.dll itself uses.
 * Usable from C (C99) and C++. Every argument and result is 32-bit.
 *
 * The simulated library: zelUpdate(handle, bytes, rate) and
 * zelPrepareEx(handle, mode, bytes, rate) transfer bytes at rate B/s and
 * return 0; zelIsUpdateAvailable(handle, bytes) does the same and returns 1.
 * A zero count or rate takes ZELSIM_BYTES (default 40000) or ZELSIM_RATE
 * (default 2000 B/s). A call that zelCancelUpdate cuts short returns -2 (-1
 * for zelPrepareEx). See docs/demo.md. */
#ifndef ZELUPD_SIM_H
#define ZELUPD_SIM_H

#include <stdint.h>

#define ZELUPD_CALL __stdcall

#ifdef __cplusplus
extern "C" {
#endif

int32_t ZELUPD_CALL zelUpdate(uint32_t updateHandle, uint32_t first, uint32_t second);
int32_t ZELUPD_CALL zelIsUpdateAvailable(uint32_t updateHandle, uint32_t value);
int32_t ZELUPD_CALL zelPrepareEx(uint32_t updateHandle, uint32_t mode, uint32_t first, uint32_t second);
/* Makes the call running on updateHandle return early; reserved is 0. */
int32_t ZELUPD_CALL zelCancelUpdate(uint32_t updateHandle, uint32_t reserved);
/* Bytes that the latest call on updateHandle has received so far: the
 * progress of a managed download, from any thread while it runs. */
uint32_t ZELUPD_CALL zelGetBytesReceived(uint32_t updateHandle);

#ifdef __cplusplus
}
#endif

#endif
