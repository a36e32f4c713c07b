// The one send path towards the manager, and the two tuning entry points.
#include "channel/channel.h"
#include "channel/protocol.h"

#include <string.h>

// Counted while it is in user32: an exit that ends this thread there makes
// no call into user32 (SendFinalReport).
HWND LookUpManager()
{
    ++g.inUser32;
    HWND found = FindWindowA(nullptr, MANAGER_WINDOW_TITLE);
    --g.inUser32;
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
    DWORD waited = WaitForMultipleObjects(quit ? 2 : 1, objects, FALSE, Exiting() ? EXIT_MUTEX_WAIT_MS : INFINITE);
    return waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED_0;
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

void SendThroughMode(ModeRecord *own, uint32_t code, const void *payload, uint32_t size)
{
    void *block = CopyPayload(payload, size);
    if (!block)
        return;
    UnderSendMutex(own, [&](ModeRecord *mode) { DeliverLocked(mode, code, block, size); });
    FreeBlock(block);
}

// The value in force is kept in the mode inside the hold that sends it: a
// manager that replaces this one gets it in its MSG_START if the message
// went to the one before. Without memory it is in force, but not sent.
void SendSetting(uint32_t code, int32_t value)
{
    void *block = CopyPayload(&value, sizeof value);
    UnderSendMutex(nullptr, [&](ModeRecord *mode) {
        (code == MSG_SET_THRESHOLD ? mode->threshold : mode->sampleInterval) = value;
        if (block)
            DeliverLocked(mode, code, block, sizeof value);
    });
    FreeBlock(block);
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
void DeliverLocked(const ModeRecord *mode, uint32_t code, const void *payload, uint32_t size)
{
    COPYDATASTRUCT data;
    data.dwData = code;
    data.cbData = size;
    data.lpData = size ? const_cast<void *>(payload) : nullptr;
    WPARAM sender = reinterpret_cast<WPARAM>(mode->window.load());
    bool exiting = Exiting();
    DWORD_PTR ignored;
    ++g.inUser32;
    SendMessageTimeoutA(mode->manager, WM_COPYDATA, sender, reinterpret_cast<LPARAM>(&data),
                        exiting ? SMTO_BLOCK | SMTO_ABORTIFHUNG : SMTO_BLOCK,
                        exiting ? EXIT_SEND_TIMEOUT_MS : NO_SEND_TIMEOUT_MS, &ignored);
    --g.inUser32;
}

// A sender holds the mode it sends through: its own (a worker's, the start's
// announcement, the poll thread's under modeLock), or the announced one,
// counted in on it. Once the mutex is had, a mode that has ended meanwhile
// has sent, or is about to send, its last message: nothing of it follows.
ModeRecord *EnterSendMutex(ModeRecord *own)
{
    ModeRecord *mode = own ? own : HoldAnnouncedMode();
    if (!mode)
        return nullptr;
    if (AcquireSendMutex(mode->sendMutex, own ? own->quit : nullptr)) {
        if (!ModeEnded(mode))
            return mode;
        ReleaseMutex(mode->sendMutex);
    }
    if (!own)
        ReleaseMode(mode);
    return nullptr;
}

void LeaveSendMutex(ModeRecord *held, ModeRecord *own)
{
    ReleaseMutex(held->sendMutex);
    if (!own)
        ReleaseMode(held);
}

void SendToManager(uint32_t code, const void *payload, uint32_t size) { SendThroughMode(nullptr, code, payload, size); }

void SendForMode(ModeRecord *mode, uint32_t code, const void *payload, uint32_t size)
{
    SendThroughMode(mode, code, payload, size);
}

// At process exit the payload is the word on the stack: a thread that the
// exit killed may have held the heap's lock, and nobody ever releases it.
void SendLastMessage(ModeRecord *mode, uint32_t code, uint32_t word)
{
    bool exiting = Exiting();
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

// beginDone is raised inside the hold that delivers the message, so that a
// manager that replaces the announced one is told of the operation once: by
// the call itself, or by the mode's announcement to it (see Reannounce).
void SendOperationBegin(OperationRecord *record)
{
    DWORD id = record->id;
    void *block = CopyPayload(&id, sizeof id);
    if (block) {
        UnderSendMutex(nullptr, [&](ModeRecord *mode) {
            DeliverLocked(mode, MSG_OP_BEGIN, block, sizeof id);
            InterlockedExchange(&record->beginDone, 1);
        });
    }
    InterlockedExchange(&record->beginDone, 1);
    FreeBlock(block);
}

namespace {

// From the unload on, nothing is sent: the call returns at once.
int32_t Tune(uint32_t code, int32_t value)
{
    if (EnterLibrary()) {
        SendSetting(code, value);
        LeaveLibrary();
    }
    return 0;
}

} // namespace

extern "C" int32_t ZELUPDM_CALL zelManagedSetUpdateThreshold(int32_t threshold)
{
    return Tune(MSG_SET_THRESHOLD, threshold);
}

extern "C" int32_t ZELUPDM_CALL zelManagedSetSampleInterval(int32_t sampleInterval)
{
    return Tune(MSG_SET_INTERVAL, sampleInterval);
}
