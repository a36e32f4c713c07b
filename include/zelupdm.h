/* zelupdm.dll: managed update calls under the bandwidth manager.
 * Usable from C (C99) and C++. Every entry point and the notification
 * callback use ZELUPDM_CALL, 32-bit arguments and 32-bit results. */
#ifndef ZELUPDM_H
#define ZELUPDM_H

#include <stdint.h>

#define ZELUPDM_CALL __stdcall

#ifdef __cplusplus
extern "C" {
#endif

/* Result of zelManagedStart: the start failed and managed mode is down. */
#define MANAGED_START_FAILED 2
/* Results of the managed update calls. */
#define MANAGED_ERR_NO_RECORD (-3) /* no tracking record; the update library was not called */
#define MANAGED_ERR_CANCELLED (-5) /* the manager had the operation cut short */
/* First argument of every call of the notification callback. */
#define NOTIFY_LINE_CHANGE 6553

/* Called on the library's poll thread with NOTIFY_LINE_CHANGE, the new
 * connection speed (0 when the line went down) and the context given to
 * zelManagedStart. Its result is disregarded. */
typedef int32_t (ZELUPDM_CALL *ManagedNotifyCallback)(int32_t code, int32_t speed, uint32_t context);

typedef struct ManagedSettings {
    int32_t threshold;              /* 1..100, else replaced by 30 */
    int32_t sampleInterval;         /* 3..8, else replaced by 3 */
    const char *name;               /* may be NULL; copied into the announcement */
    uint32_t context;               /* handed back to callback */
    ManagedNotifyCallback callback; /* may be NULL: no notifications */
} ManagedSettings;

#if defined(__cplusplus)
static_assert(sizeof(ManagedSettings) == 20, "ManagedSettings is five 32-bit fields");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(ManagedSettings) == 20, "ManagedSettings is five 32-bit fields");
#else
typedef char zelupdmSettingsSizeCheck[sizeof(ManagedSettings) == 20 ? 1 : -1];
#endif

/* 0: managed mode is up; MANAGED_START_FAILED: it is down. Writes the
 * replacement values of out-of-range settings back into *settings. */
int32_t ZELUPDM_CALL zelManagedStart(ManagedSettings *settings);
/* Ends managed mode; always 0. */
int32_t ZELUPDM_CALL zelManagedStop(void);
/* Current connection speed, 0 meaning no connection. */
int32_t ZELUPDM_CALL zelManagedGetModemSpeed(void);
/* Tell the manager a new threshold or sample interval; always 0. */
int32_t ZELUPDM_CALL zelManagedSetUpdateThreshold(int32_t threshold);
int32_t ZELUPDM_CALL zelManagedSetSampleInterval(int32_t sampleInterval);
/* The update library's calls, run as operations under the manager. */
int32_t ZELUPDM_CALL zelManagedUpdate(uint32_t updateHandle, uint32_t first, uint32_t second);
int32_t ZELUPDM_CALL zelManagedIsUpdateAvailable(uint32_t updateHandle, uint32_t value);
int32_t ZELUPDM_CALL zelManagedPreparePublished(uint32_t updateHandle, uint32_t first, uint32_t second);

#ifdef __cplusplus
}
#endif

#endif
