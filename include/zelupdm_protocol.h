/* The protocol between zelupdm.dll and a bandwidth manager: message codes,
 * payload sizes, the start record and the fixed names. Usable from C (C99)
 * and C++, in 32-bit and 64-bit programs; it needs nothing from windows.h.
 * Every message is one WM_COPYDATA: dwData the code (a 32-bit value), cbData
 * the payload's size, lpData the payload, valid only while the receiver
 * handles the message. Payload integers are 32-bit little-endian. The whole
 * contract: docs/protocol.md. */
#ifndef ZELUPDM_PROTOCOL_H
#define ZELUPDM_PROTOCOL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Message codes (dwData), 32-bit values: constexpr uint32_t in C++, enum
 * constants in C. The values never change; there is no version. */
#ifdef __cplusplus
#define ZELUPDM_MESSAGE(name, value) constexpr uint32_t name = value;
#else
#define ZELUPDM_MESSAGE(name, value) enum { name = value };
#endif
/* client to manager */
ZELUPDM_MESSAGE(MSG_START, 0x100)         /* StartRecord */
ZELUPDM_MESSAGE(MSG_STOP, 0x101)          /* final byte total */
ZELUPDM_MESSAGE(MSG_OP_BEGIN, 0x102)      /* operation id */
ZELUPDM_MESSAGE(MSG_OP_END, 0x103)        /* operation id */
ZELUPDM_MESSAGE(MSG_SET_THRESHOLD, 0x104) /* new threshold, signed */
ZELUPDM_MESSAGE(MSG_SET_INTERVAL, 0x105)  /* new sample interval, signed */
ZELUPDM_MESSAGE(MSG_CLIENT_NAME, 0x106)   /* the name and its NUL; size 0 without a name */
ZELUPDM_MESSAGE(MSG_BYTES_REPORT, 0x203)  /* byte total */
/* manager to client, at the client window; the payload is not read */
ZELUPDM_MESSAGE(MSG_BYTES_QUERY, 0x202)
ZELUPDM_MESSAGE(MSG_CANCEL_NEWEST, 0x300)
#undef ZELUPDM_MESSAGE

/* Payload sizes in bytes: MSG_START's, and that of every other client
 * message but MSG_CLIENT_NAME (one 32-bit value). */
#define MSG_START_SIZE 16u
#define MSG_VALUE_SIZE 4u

/* The payload of MSG_START. */
typedef struct StartRecord {
    uint32_t window;        /* the client window, which takes the manager's requests; 32-bit handle value */
    uint32_t reserved;      /* 0 */
    int32_t threshold;      /* 1..100, also when re-announced; MSG_SET_THRESHOLD is unchecked */
    int32_t sampleInterval; /* 3..8, likewise; MSG_SET_INTERVAL is unchecked */
} StartRecord;

#if defined(__cplusplus)
static_assert(sizeof(StartRecord) == MSG_START_SIZE, "StartRecord is 16 bytes on the wire");
static_assert(offsetof(StartRecord, window) == 0 && offsetof(StartRecord, reserved) == 4 &&
                  offsetof(StartRecord, threshold) == 8 && offsetof(StartRecord, sampleInterval) == 12,
              "StartRecord field offsets");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(StartRecord) == MSG_START_SIZE, "StartRecord is 16 bytes on the wire");
_Static_assert(offsetof(StartRecord, window) == 0 && offsetof(StartRecord, reserved) == 4 &&
                   offsetof(StartRecord, threshold) == 8 && offsetof(StartRecord, sampleInterval) == 12,
               "StartRecord field offsets");
#else
typedef char zelupdmStartRecordCheck[sizeof(StartRecord) == MSG_START_SIZE && offsetof(StartRecord, window) == 0 &&
                                             offsetof(StartRecord, reserved) == 4 &&
                                             offsetof(StartRecord, threshold) == 8 &&
                                             offsetof(StartRecord, sampleInterval) == 12
                                         ? 1
                                         : -1];
#endif

/* The manager's top-level window is found by this title alone (FindWindowA
 * with no class), on the caller's desktop. */
#define MANAGER_WINDOW_TITLE "Velkari Dunmeric Manager"
/* Launched from the Windows system directory when that window is missing. */
#define MANAGER_EXE_NAME "kovMngr.EXE"
/* Every client message is sent holding this named mutex; no Global\ prefix,
 * so it is one mutex per session. */
#define SEND_MUTEX_NAME "Velkari_kovSendMessageMutex"
/* The client window: hidden, top-level, one per managed mode of a process. */
#define CLIENT_CLASS_NAME "kovProcess"
#define CLIENT_WINDOW_TITLE "Velkari Dunmeric Process"

#ifdef __cplusplus
}
#endif

#endif
