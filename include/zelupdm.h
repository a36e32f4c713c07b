/* zelupdm.dll: managed update calls under the bandwidth manager.
 * Usable from C (C89 and later) and C++ (C++98 and later). Every entry
 * point and the notification callback use ZELUPDM_CALL, 32-bit arguments and
 * 32-bit results; the DLL exports the names undecorated. Every entry point
 * may be called from any thread, from a window procedure and from the
 * callback, and returns, but for one case: a call that sends to a manager
 * that hangs waits until it recovers, without time-out. The whole contract:
 * docs/api.md. */
#ifndef ZELUPDM_H
#define ZELUPDM_H

/* Copyright (c) 2026 The zelupdm developers. MIT licence: see LICENSE.
 * The version of this header and of the DLL it comes with; the build takes
 * the project's version (the CMake package, pkg-config, the DLL's version
 * resource) from these lines. */
#define ZELUPDM_VERSION_MAJOR 1
#define ZELUPDM_VERSION_MINOR 1
#define ZELUPDM_VERSION_PATCH 0
#define ZELUPDM_VERSION_STRING "1.1.0"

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

/* Called with NOTIFY_LINE_CHANGE when the line comes up (speed: the new
 * speed) or goes down (speed 0), and the context; its result is
 * disregarded. It runs on the library's poll thread, one call at a time,
 * from the first zelManagedStart that creates that thread (possibly before
 * that start returns) until the unload, also after zelManagedStop and after
 * a failed start; a line change reaches it within 3 s. The callback of that
 * first start is kept for the whole load (a later start with another one,
 * or NULL, does not replace it), while context is read afresh from the
 * latest start's settings: keep it meaningful until the unload. It may call
 * every entry point, zelManagedStop included. */
typedef int32_t (ZELUPDM_CALL *ManagedNotifyCallback)(int32_t code, int32_t speed, uint32_t context);

typedef struct ManagedSettings {
    int32_t threshold;              /* 1..100, else replaced by 30 */
    int32_t sampleInterval;         /* 3..8, else replaced by 3 */
    const char *name;               /* may be NULL; copied into the announcement, not kept */
    uint32_t context;               /* handed back to callback; see ManagedNotifyCallback */
    ManagedNotifyCallback callback; /* may be NULL; only the first start's counts */
} ManagedSettings;

/* ManagedSettings is five 32-bit fields. C89 and C++98 have no static
 * assertion: there an array of negative size fails the build instead. */
#if defined(__cplusplus) && (__cplusplus >= 201103L || (defined(_MSVC_LANG) && _MSVC_LANG >= 201103L))
static_assert(sizeof(ManagedSettings) == 20, "ManagedSettings is five 32-bit fields");
#elif !defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(ManagedSettings) == 20, "ManagedSettings is five 32-bit fields");
#else
typedef char zelupdmSettingsSizeCheck[sizeof(ManagedSettings) == 20 ? 1 : -1];
#endif

/* 0: managed mode is up, after at least 250 ms (0 without a pause when it was
 * up already: nothing is sent and *settings is ignored, but a manager that
 * has gone is launched again, and told of the application about one poll
 * period (3 s) after its window is up). MANAGED_START_FAILED: it is down,
 * after 4.25 s when no manager window appeared (none running and kovMngr.EXE missing from
 * the system directory, or no display under Wine), or for settings NULL;
 * no reason is given. Only a successful start writes the replacements of
 * out-of-range settings back into *settings. Waits for its announcement to
 * be sent, without time-out. From DllMain it fails. */
int32_t ZELUPDM_CALL zelManagedStart(ManagedSettings *settings);
/* Ends managed mode; always 0. Sends the final byte total and ends the
 * library's window and workers, waiting at most 10 s for them to leave (a
 * worker held inside zelCancelUpdate past that leaves by itself later);
 * downloads still running go on, unmanaged. A stop while managed mode is
 * down does nothing. */
int32_t ZELUPDM_CALL zelManagedStop(void);
/* Current connection speed, 0 meaning no connection. The first call that
 * starts the line-rate library waits 1000 ms before it asks, and calls made
 * meanwhile on other threads wait for the rest of those 1000 ms. */
int32_t ZELUPDM_CALL zelManagedGetModemSpeed(void);
/* Tell the manager a new threshold or sample interval, unchecked, in managed
 * mode (nothing otherwise); always 0. */
int32_t ZELUPDM_CALL zelManagedSetUpdateThreshold(int32_t threshold);
int32_t ZELUPDM_CALL zelManagedSetSampleInterval(int32_t sampleInterval);
/* The update library's calls (zelUpdate, zelIsUpdateAvailable, zelPrepareEx
 * with 3), run as operations under the manager. updateHandle is the update
 * library's own handle, passed on unchanged with the values; use one handle
 * per concurrent call. Result: the update library's, MANAGED_ERR_NO_RECORD,
 * or MANAGED_ERR_CANCELLED. Progress: uint32_t zelGetBytesReceived(uint32_t
 * updateHandle), __stdcall, in zelupd.dll. */
int32_t ZELUPDM_CALL zelManagedUpdate(uint32_t updateHandle, uint32_t first, uint32_t second);
int32_t ZELUPDM_CALL zelManagedIsUpdateAvailable(uint32_t updateHandle, uint32_t value);
int32_t ZELUPDM_CALL zelManagedPreparePublished(uint32_t updateHandle, uint32_t first, uint32_t second);

#ifdef __cplusplus
}
#endif

#endif
