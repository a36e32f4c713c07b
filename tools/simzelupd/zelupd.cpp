// Simulated zelupd.dll. An update call transfers bytes at a steady rate and
// counts them under its handle:
//   zelUpdate(handle, bytes, rate)           returns 0, or -2 when cancelled
//   zelPrepareEx(handle, mode, bytes, rate)  returns 0, or -1 when cancelled
//   zelIsUpdateAvailable(handle, bytes)      returns 1 (available), or -2
// A zero byte count or rate takes ZELSIM_BYTES (default 40000) or ZELSIM_RATE
// (default 2000 B/s). No bytes arrive while the line script of KOVSIM_LINE
// says the line is down, unless ZELSIM_FOLLOW_LINE=0. Each call starts its
// handle's count afresh; a handle is any value naming one transfer at a time.
#include <windows.h>

#include <atomic>

#include "bindings/zelupd.h"
#include "sim/linescript.h"

constexpr uint32_t MAX_TRANSFERS = 256;
constexpr DWORD STEP_MS = 50;

struct Transfer {
    std::atomic<uint32_t> used;    // written once, under claimLock
    std::atomic<uint32_t> handle;  // written once, under claimLock
    std::atomic<uint32_t> bytes;   // written by the call running on the handle
    std::atomic<uint32_t> running; // written by that call
    std::atomic<uint32_t> cancel;  // raised by zelCancelUpdate, lowered by the call as it begins
};

static Transfer transfers[MAX_TRANSFERS];
static CRITICAL_SECTION claimLock;
static LineScript line;
static DWORD loadTick;
static uint32_t defaultBytes;
static uint32_t defaultRate;
static bool followLine;

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        InitializeCriticalSection(&claimLock);
        loadTick = GetTickCount();
        LoadLineScript(&line);
        defaultBytes = EnvNumber("ZELSIM_BYTES", 40000);
        defaultRate = EnvNumber("ZELSIM_RATE", 2000);
        followLine = EnvNumber("ZELSIM_FOLLOW_LINE", 1) != 0;
    } else if (reason == DLL_PROCESS_DETACH) {
        DeleteCriticalSection(&claimLock);
    }
    return TRUE;
}

// Lock-free, as zelGetBytesReceived is called with the caller's lock held.
static Transfer *Find(uint32_t handle) {
    for (Transfer &t : transfers)
        if (t.used.load() && t.handle.load() == handle) return &t;
    return nullptr;
}

static Transfer *Claim(uint32_t handle) {
    EnterCriticalSection(&claimLock);
    Transfer *found = Find(handle);
    for (uint32_t i = 0; !found && i < MAX_TRANSFERS; i++) {
        if (transfers[i].used.load()) continue;
        transfers[i].handle.store(handle);
        transfers[i].used.store(1);
        found = &transfers[i];
    }
    LeaveCriticalSection(&claimLock);
    return found;
}

static bool LineUp(DWORD now) { return !followLine || SpeedAt(line, now - loadTick) != 0; }

static int32_t RunTransfer(uint32_t handle, uint32_t total, uint32_t rate, int32_t done, int32_t cancelled) {
    if (!total) total = defaultBytes;
    if (!rate) rate = defaultRate;
    Transfer *t = Claim(handle);
    if (!t) return -3; // more transfers at once than the table holds
    t->cancel.store(0);
    t->bytes.store(0);
    t->running.store(1);
    int32_t result = done;
    uint64_t carry = 0; // byte-milliseconds not yet a whole byte
    DWORD last = GetTickCount();
    while (t->bytes.load() < total) {
        Sleep(STEP_MS);
        if (t->cancel.load()) {
            result = cancelled;
            break;
        }
        DWORD now = GetTickCount();
        if (LineUp(now)) {
            carry += (uint64_t)rate * (now - last);
            uint64_t add = carry / 1000;
            carry %= 1000;
            uint64_t next = t->bytes.load() + add;
            t->bytes.store(next > total ? total : (uint32_t)next);
        }
        last = now;
    }
    t->running.store(0);
    return result;
}

extern "C" int32_t ZELUPD_CALL zelUpdate(uint32_t updateHandle, uint32_t first, uint32_t second) {
    return RunTransfer(updateHandle, first, second, 0, ZEL_UPDATE_CANCELLED);
}

extern "C" int32_t ZELUPD_CALL zelIsUpdateAvailable(uint32_t updateHandle, uint32_t value) {
    return RunTransfer(updateHandle, value ? value : 256, 0, 1, ZEL_UPDATE_CANCELLED);
}

extern "C" int32_t ZELUPD_CALL zelPrepareEx(uint32_t updateHandle, uint32_t, uint32_t first, uint32_t second) {
    return RunTransfer(updateHandle, first, second, 0, ZEL_PREPARE_CANCELLED);
}

// Reaches only a call that is running; an order for a finished call is void.
extern "C" int32_t ZELUPD_CALL zelCancelUpdate(uint32_t updateHandle, uint32_t) {
    Transfer *t = Find(updateHandle);
    if (!t || !t->running.load()) return 0;
    t->cancel.store(1);
    return 1;
}

extern "C" uint32_t ZELUPD_CALL zelGetBytesReceived(uint32_t updateHandle) {
    Transfer *t = Find(updateHandle);
    return t ? t->bytes.load() : 0;
}
