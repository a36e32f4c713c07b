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
// "No time-out" for SendMessageTimeoutA: it has no INFINITE, and takes its
// time-out as signed, so this (24.8 days) is the longest it waits.
constexpr UINT NO_SEND_TIMEOUT_MS = 0x7FFFFFFF;

// An abandoned mutex still makes its waiter the owner: the message goes out,
// and the release below hands the mutex on.
bool AcquireSendMutex(HANDLE mutex)
{
    if (!mutex)
        return false;
    DWORD waited = WaitForSingleObject(mutex, ProcessExiting() ? EXIT_MUTEX_WAIT_MS : INFINITE);
    return waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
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

// Runs send with the send mutex held, if it can be had.
template <typename Send> void UnderSendMutex(Send send)
{
    HANDLE mutex;
    if (EnterSendMutex(&mutex)) {
        send();
        LeaveSendMutex(mutex);
    }
}

} // namespace

// SMTO_BLOCK: while it waits, the sending thread handles no message that
// other threads send to its own windows, so no application code runs inside
// a library call (a window procedure that stops managed mode would wait for
// the very send it interrupted). The manager therefore never sends to a
// client's sending threads, only to its client window. Without time-out,
// except at process exit. To the manager that the mode has told of itself,
// whatever a lookup has found since: a new manager hears nothing before its
// MSG_CLIENT_NAME.
void DeliverLocked(uint32_t code, const void *payload, uint32_t size)
{
    COPYDATASTRUCT data;
    data.dwData = code;
    data.cbData = size;
    data.lpData = size ? const_cast<void *>(payload) : nullptr;
    WPARAM sender = reinterpret_cast<WPARAM>(g.ownWindow.load());
    bool exiting = ProcessExiting();
    DWORD_PTR ignored;
    SendMessageTimeoutA(g.announcement.manager, WM_COPYDATA, sender, reinterpret_cast<LPARAM>(&data),
                        exiting ? SMTO_BLOCK | SMTO_ABORTIFHUNG : SMTO_BLOCK,
                        exiting ? EXIT_SEND_TIMEOUT_MS : NO_SEND_TIMEOUT_MS, &ignored);
}

// Counted in before the handle is read: a stop or an unload closes it only
// once no sender holds it any more (see CloseSendMutex).
bool EnterSendMutex(HANDLE *held)
{
    ++g.sendUsers;
    HANDLE mutex = g.sendMutex;
    if (AcquireSendMutex(mutex)) {
        // A stop took the mutex out of reach meanwhile and has sent, or is
        // about to send, its mode's last message: nothing of the mode follows.
        if (g.sendMutex == mutex) {
            *held = mutex;
            return true;
        }
        ReleaseMutex(mutex);
    }
    --g.sendUsers;
    return false;
}

void LeaveSendMutex(HANDLE held)
{
    ReleaseMutex(held);
    --g.sendUsers;
}

void SendToManager(uint32_t code, const void *payload, uint32_t size)
{
    void *block = CopyPayload(payload, size);
    if (!block)
        return;
    UnderSendMutex([&] { DeliverLocked(code, block, size); });
    FreeBlock(block);
}

void SendLastMessage(HANDLE mutex, uint32_t code, const void *payload, uint32_t size)
{
    void *block = CopyPayload(payload, size);
    if (!block)
        return;
    if (AcquireSendMutex(mutex)) {
        DeliverLocked(code, block, size);
        ReleaseMutex(mutex);
    }
    FreeBlock(block);
}

// Both payloads are had before either message goes: the manager never holds
// a name without its client. Without memory for the name the client is still
// announced, nameless: MSG_START is what gives the manager the client window.
void SendStartAnnouncement(const char *name, const StartRecord &start)
{
    uint32_t nameSize = name ? static_cast<uint32_t>(strlen(name)) + 1 : 0;
    void *nameBlock = name ? CopyPayload(name, nameSize) : nullptr;
    if (!nameBlock)
        nameSize = 0;
    void *startBlock = CopyPayload(&start, sizeof start);
    if (startBlock) {
        UnderSendMutex([&] {
            DeliverLocked(MSG_CLIENT_NAME, nameBlock, nameSize);
            DeliverLocked(MSG_START, startBlock, sizeof start);
        });
    }
    FreeBlock(startBlock);
    FreeBlock(nameBlock);
}

// beginDone is raised inside the hold that delivers the message, so that a
// manager that replaces the announced one is told of the operation once:
// by the call itself, or by the mode's announcement to it (see Reannounce).
void SendOperationBegin(OperationRecord *record)
{
    DWORD id = record->id;
    void *block = CopyPayload(&id, sizeof id);
    HANDLE mutex;
    if (block && EnterSendMutex(&mutex)) {
        DeliverLocked(MSG_OP_BEGIN, block, sizeof id);
        InterlockedExchange(&record->beginDone, 1);
        LeaveSendMutex(mutex);
    }
    InterlockedExchange(&record->beginDone, 1);
    FreeBlock(block);
}

// The value in force is kept before it is sent: a manager that replaces this
// one gets it in its MSG_START if the message went to the one before.
extern "C" int32_t ZELUPDM_CALL zelManagedSetUpdateThreshold(int32_t threshold)
{
    g.announcement.threshold = threshold;
    SendToManager(MSG_SET_THRESHOLD, &threshold, sizeof threshold);
    return 0;
}

extern "C" int32_t ZELUPDM_CALL zelManagedSetSampleInterval(int32_t sampleInterval)
{
    g.announcement.sampleInterval = sampleInterval;
    SendToManager(MSG_SET_INTERVAL, &sampleInterval, sizeof sampleInterval);
    return 0;
}
