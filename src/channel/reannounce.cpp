// A manager that restarts: the mode tells a manager that has replaced the one
// it announced itself to everything that one was told.
#include "channel/channel.h"
#include "channel/protocol.h"

#include <string.h>

// The application's text need not outlive the start. Without memory a new
// manager is told of the client nameless, as the start would.
void KeepAnnouncedName(ModeRecord *mode, const char *name)
{
    if (!name)
        return;
    uint32_t size = static_cast<uint32_t>(strlen(name)) + 1;
    char *copy = static_cast<char *>(AllocZeroed(size));
    if (!copy)
        return;
    memcpy(copy, name, size);
    mode->name = copy;
    mode->nameSize = size;
}

namespace {

// lock is taken before the mutex, as UnregisterOperation does: no operation
// registers or ends meanwhile, and each is told of once. One whose own
// MSG_OP_BEGIN is still to be sent sends it to the new manager after this
// hold; every other one (its MSG_OP_BEGIN went to the old manager, or was
// dropped while managed mode was down) is told of here, oldest first, with
// its id. The new manager hears what the first one did: MSG_START with the
// start's validated values, then each value a tuning call has put in force
// since, unchecked, in its own message. The settings are read inside the
// hold, so a tuning call's value reaches the new manager here or in its own
// message afterwards.
void Reannounce(ModeRecord *mode, HWND manager)
{
    EnterCriticalSection(&g.lock);
    UnderSendMutex(mode, [&](ModeRecord *sending) {
        g.managerWindow = manager;
        sending->manager = manager;
        StartRecord start;
        start.window = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(sending->window.load()));
        start.reserved = 0;
        start.threshold = sending->startThreshold;
        start.sampleInterval = sending->startSampleInterval;
        int32_t threshold = sending->threshold;
        int32_t sampleInterval = sending->sampleInterval;
        DeliverLocked(sending, MSG_CLIENT_NAME, sending->name, sending->nameSize);
        DeliverLocked(sending, MSG_START, &start, sizeof start);
        if (threshold != start.threshold)
            DeliverLocked(sending, MSG_SET_THRESHOLD, &threshold, sizeof threshold);
        if (sampleInterval != start.sampleInterval)
            DeliverLocked(sending, MSG_SET_INTERVAL, &sampleInterval, sizeof sampleInterval);
        for (OperationRecord *record = g.head; record; record = record->next) {
            if (!InterlockedCompareExchange(&record->beginDone, 0, 0))
                continue;
            DWORD id = record->id;
            DeliverLocked(sending, MSG_OP_BEGIN, &id, sizeof id);
        }
    });
    LeaveCriticalSection(&g.lock);
}

} // namespace

// With a try of modeLock: a start or stop under way leaves the look to the
// next period, and the poll thread never waits for either. While it holds
// modeLock the mode can neither end nor be freed; an unload that begins
// meanwhile waits for modeLock until the sends are done. A manager that is
// still there costs one IsWindow and hears nothing.
void ReannounceIfManagerChanged()
{
    if (!TryEnterCriticalSection(&g.modeLock))
        return;
    ModeRecord *mode = LibraryModeNow() == MODE_UP ? g.mode.load() : nullptr;
    if (mode) {
        ++g.inUser32;
        HWND found = IsWindow(mode->manager) ? nullptr : FindWindowA(nullptr, MANAGER_WINDOW_TITLE);
        --g.inUser32;
        if (found && found != mode->manager)
            Reannounce(mode, found);
    }
    LeaveCriticalSection(&g.modeLock);
}
