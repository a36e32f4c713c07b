// The manager protocol: WM_COPYDATA messages, dwData = code, little-endian payloads.
#pragma once
#include <stddef.h>
#include <stdint.h>

constexpr uint32_t MSG_START = 0x100;         // StartRecord
constexpr uint32_t MSG_STOP = 0x101;          // byte total
constexpr uint32_t MSG_OP_BEGIN = 0x102;      // operation id
constexpr uint32_t MSG_OP_END = 0x103;        // operation id
constexpr uint32_t MSG_SET_THRESHOLD = 0x104; // int32
constexpr uint32_t MSG_SET_INTERVAL = 0x105;  // int32
constexpr uint32_t MSG_CLIENT_NAME = 0x106;   // name and its NUL; empty without a name
constexpr uint32_t MSG_BYTES_QUERY = 0x202;   // from the manager; payload not read
constexpr uint32_t MSG_BYTES_REPORT = 0x203;  // byte total
constexpr uint32_t MSG_CANCEL_NEWEST = 0x300; // from the manager; payload not read

struct StartRecord {
    uint32_t window; // the client window, which takes the manager's requests
    uint32_t reserved;
    int32_t threshold;
    int32_t sampleInterval;
};
static_assert(sizeof(StartRecord) == 16, "StartRecord is 16 bytes on the wire");
static_assert(offsetof(StartRecord, window) == 0 && offsetof(StartRecord, reserved) == 4 &&
                  offsetof(StartRecord, threshold) == 8 && offsetof(StartRecord, sampleInterval) == 12,
              "StartRecord field offsets");

#define MANAGER_WINDOW_TITLE "Velkari Dunmeric Manager"
#define SEND_MUTEX_NAME "Velkari_kovSendMessageMutex"
#define MANAGER_EXE_NAME "kovMngr.EXE"
#define CLIENT_CLASS_NAME "kovProcess"
#define CLIENT_WINDOW_TITLE "Velkari Dunmeric Process"
