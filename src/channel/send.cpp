// The one send path towards the manager, and the two tuning entry points.
#include "channel/protocol.h"
#include "lifecycle/state.h"

#include <string.h>

HWND LookUpManager()
{
    HWND found = FindWindowA(nullptr, MANAGER_WINDOW_TITLE);
    g.managerWindow = found;
    return found;
}

namespace {

// At process exit nothing may wait for ever: a thread that the exit killed
// may have been sending to a hung manager, and its abandoned mutex would lead
// straight back to that manager.
constexpr DWORD EXIT_MUTEX_WAIT_MS = 1000;
constexpr UINT EXIT_SEND_TIMEOUT_MS = 2000;

// An abandoned mutex still makes its waiter the owner: the message goes out,
// and the release below hands the mutex on.
bool AcquireSendMutex(HANDLE mutex, DWORD timeoutMs)
{
    if (!mutex)
        return false;
    DWORD waited = WaitForSingleObject(mutex, timeoutMs);
    return waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
}

void DeliverLocked(uint32_t code, void *block, uint32_t size, bool bounded = false)
{
    COPYDATASTRUCT data;
    data.dwData = code;
    data.cbData = size;
    data.lpData = size ? block : nullptr;
    WPARAM sender = reinterpret_cast<WPARAM>(g.ownWindow.load());
    if (bounded) {
        DWORD_PTR ignored;
        SendMessageTimeoutA(g.managerWindow, WM_COPYDATA, sender, reinterpret_cast<LPARAM>(&data),
                            SMTO_BLOCK | SMTO_ABORTIFHUNG, EXIT_SEND_TIMEOUT_MS, &ignored);
    } else {
        SendMessageA(g.managerWindow, WM_COPYDATA, sender, reinterpret_cast<LPARAM>(&data));
    }
}

// A private zero-filled copy, so the values go out as they were when the send
// began however long the wait lasts. Null when there is nothing to copy or no
// memory; without memory the message is dropped.
void *CopyPayload(const void *payload, uint32_t size)
{
    void *block = AllocZeroed(size ? size : 1);
    if (block && size)
        memcpy(block, payload, size);
    return block;
}

// Runs send with the send mutex held, if it can be had. Counted in before the
// handle is read: a stop or an unload closes it only once no sender holds it
// any more (see CloseSendMutex).
template <typename Send> void UnderSendMutex(DWORD timeoutMs, Send send)
{
    ++g.sendUsers;
    HANDLE mutex = g.sendMutex;
    if (AcquireSendMutex(mutex, timeoutMs)) {
        send();
        ReleaseMutex(mutex);
    }
    --g.sendUsers;
}

} // namespace

void SendToManager(uint32_t code, const void *payload, uint32_t size, bool atProcessExit)
{
    void *block = CopyPayload(payload, size);
    if (!block)
        return;
    UnderSendMutex(atProcessExit ? EXIT_MUTEX_WAIT_MS : INFINITE,
                   [&] { DeliverLocked(code, block, size, atProcessExit); });
    FreeBlock(block);
}

void SendStartAnnouncement(const char *name, const StartRecord &start)
{
    uint32_t nameSize = name ? static_cast<uint32_t>(strlen(name)) + 1 : 0;
    // Without memory for the name the client is still announced, nameless:
    // MSG_START is what gives the manager the client window.
    void *nameBlock = name ? CopyPayload(name, nameSize) : nullptr;
    if (!nameBlock)
        nameSize = 0;
    void *startBlock = nullptr;
    UnderSendMutex(INFINITE, [&] {
        DeliverLocked(MSG_CLIENT_NAME, nameBlock, nameSize);
        FreeBlock(nameBlock);
        nameBlock = nullptr;
        startBlock = CopyPayload(&start, sizeof start);
        if (startBlock)
            DeliverLocked(MSG_START, startBlock, sizeof start);
    });
    FreeBlock(startBlock);
    FreeBlock(nameBlock);
}

extern "C" int32_t ZELUPDM_CALL zelManagedSetUpdateThreshold(int32_t threshold)
{
    SendToManager(MSG_SET_THRESHOLD, &threshold, sizeof threshold);
    return 0;
}

extern "C" int32_t ZELUPDM_CALL zelManagedSetSampleInterval(int32_t sampleInterval)
{
    SendToManager(MSG_SET_INTERVAL, &sampleInterval, sizeof sampleInterval);
    return 0;
}
