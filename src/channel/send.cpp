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
// and the release below hands the mutex on. A worker also stops waiting once
// its mode ends (quit): what it would send belongs to a mode that is over.
bool AcquireSendMutex(HANDLE mutex, HANDLE quit)
{
    if (!mutex)
        return false;
    HANDLE objects[2] = {mutex, quit};
    DWORD waited = WaitForMultipleObjects(quit ? 2 : 1, objects, FALSE, ProcessExiting() ? EXIT_MUTEX_WAIT_MS : INFINITE);
    return waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED_0;
}

// SMTO_BLOCK: while it waits, the sending thread handles no message that
// other threads send to its own windows, so no application code runs inside
// a library call (a window procedure that stops managed mode would wait for
// the very send it interrupted). The manager therefore never sends to a
// client's sending threads, only to its client window. Without time-out,
// except at process exit.
void DeliverLocked(const ModeRecord *mode, uint32_t code, void *block, uint32_t size)
{
    COPYDATASTRUCT data;
    data.dwData = code;
    data.cbData = size;
    data.lpData = size ? block : nullptr;
    WPARAM sender = reinterpret_cast<WPARAM>(mode->window.load());
    bool exiting = ProcessExiting();
    DWORD_PTR ignored;
    SendMessageTimeoutA(g.managerWindow, WM_COPYDATA, sender, reinterpret_cast<LPARAM>(&data),
                        exiting ? SMTO_BLOCK | SMTO_ABORTIFHUNG : SMTO_BLOCK,
                        exiting ? EXIT_SEND_TIMEOUT_MS : NO_SEND_TIMEOUT_MS, &ignored);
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

// Runs send with the sending mode's mutex held, if it can be had (only: the
// mode it must be, or null for whichever is sending). Counted in before
// sending is read: a mode is freed only once no sender can hold it.
template <typename Send> void UnderSendMutex(ModeRecord *only, Send send)
{
    ++g.sendUsers;
    ModeRecord *mode = g.sending;
    if (mode && (!only || mode == only) && AcquireSendMutex(mode->sendMutex, only ? only->quit : nullptr)) {
        // A stop took the mode out of sending meanwhile and has sent, or is
        // about to send, its last message: nothing of the mode follows.
        if (g.sending == mode)
            send(mode);
        ReleaseMutex(mode->sendMutex);
    }
    --g.sendUsers;
}

void SendThroughMode(ModeRecord *only, uint32_t code, const void *payload, uint32_t size)
{
    void *block = CopyPayload(payload, size);
    if (!block)
        return;
    UnderSendMutex(only, [&](ModeRecord *mode) { DeliverLocked(mode, code, block, size); });
    FreeBlock(block);
}

} // namespace

void SendToManager(uint32_t code, const void *payload, uint32_t size) { SendThroughMode(nullptr, code, payload, size); }

void SendForMode(ModeRecord *mode, uint32_t code, const void *payload, uint32_t size)
{
    SendThroughMode(mode, code, payload, size);
}

// At process exit the payload is the word on the stack: a thread that the
// exit killed may have held the heap's lock, and nobody ever releases it.
void SendLastMessage(ModeRecord *mode, uint32_t code, uint32_t word)
{
    bool exiting = ProcessExiting();
    void *block = exiting ? &word : CopyPayload(&word, sizeof word);
    if (!block)
        return;
    if (AcquireSendMutex(mode->sendMutex, nullptr)) {
        DeliverLocked(mode, code, block, sizeof word);
        ReleaseMutex(mode->sendMutex);
    }
    if (!exiting)
        FreeBlock(block);
}

// Both payloads are had before either message goes: the manager never holds
// a name without its client. Without memory for the name the client is still
// announced, nameless: MSG_START is what gives the manager the client window.
void SendStartAnnouncement(ModeRecord *mode, const char *name, const StartRecord &start)
{
    uint32_t nameSize = name ? static_cast<uint32_t>(strlen(name)) + 1 : 0;
    void *nameBlock = name ? CopyPayload(name, nameSize) : nullptr;
    if (!nameBlock)
        nameSize = 0;
    void *startBlock = CopyPayload(&start, sizeof start);
    if (startBlock) {
        UnderSendMutex(mode, [&](ModeRecord *sending) {
            DeliverLocked(sending, MSG_CLIENT_NAME, nameBlock, nameSize);
            DeliverLocked(sending, MSG_START, startBlock, sizeof start);
        });
    }
    FreeBlock(startBlock);
    FreeBlock(nameBlock);
}

// From the unload on, nothing is sent: the call returns at once.
extern "C" int32_t ZELUPDM_CALL zelManagedSetUpdateThreshold(int32_t threshold)
{
    if (!Unloading())
        SendToManager(MSG_SET_THRESHOLD, &threshold, sizeof threshold);
    return 0;
}

extern "C" int32_t ZELUPDM_CALL zelManagedSetSampleInterval(int32_t sampleInterval)
{
    if (!Unloading())
        SendToManager(MSG_SET_INTERVAL, &sampleInterval, sizeof sampleInterval);
    return 0;
}
