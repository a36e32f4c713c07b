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

// An abandoned mutex still makes its waiter the owner: the message goes out,
// and the release below hands the mutex on.
bool AcquireSendMutex(HANDLE mutex)
{
    if (!mutex)
        return false;
    DWORD waited = WaitForSingleObject(mutex, INFINITE);
    return waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
}

void DeliverLocked(uint32_t code, void *block, uint32_t size)
{
    COPYDATASTRUCT data;
    data.dwData = code;
    data.cbData = size;
    data.lpData = size ? block : nullptr;
    SendMessageA(g.managerWindow, WM_COPYDATA, reinterpret_cast<WPARAM>(g.ownWindow.load()),
                 reinterpret_cast<LPARAM>(&data));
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

} // namespace

void SendToManager(uint32_t code, const void *payload, uint32_t size)
{
    void *block = CopyPayload(payload, size);
    if (!block)
        return;
    // Counted in before the handle is read: a stop or an unload closes it
    // only once no sender holds it any more (see CloseSendMutex).
    ++g.sendUsers;
    HANDLE mutex = g.sendMutex;
    if (AcquireSendMutex(mutex)) {
        DeliverLocked(code, block, size);
        ReleaseMutex(mutex);
    }
    --g.sendUsers;
    FreeBlock(block);
}

void SendStartAnnouncement(const char *name, const StartRecord &start)
{
    uint32_t nameSize = name ? static_cast<uint32_t>(strlen(name)) + 1 : 0;
    void *nameBlock = nullptr;
    if (name) {
        nameBlock = CopyPayload(name, nameSize);
        if (!nameBlock)
            return;
    }
    ++g.sendUsers;
    HANDLE mutex = g.sendMutex;
    if (AcquireSendMutex(mutex)) {
        DeliverLocked(MSG_CLIENT_NAME, nameBlock, nameSize);
        FreeBlock(nameBlock);
        nameBlock = nullptr;
        void *startBlock = CopyPayload(&start, sizeof start);
        if (startBlock)
            DeliverLocked(MSG_START, startBlock, sizeof start);
        ReleaseMutex(mutex);
        FreeBlock(startBlock);
    }
    --g.sendUsers;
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
