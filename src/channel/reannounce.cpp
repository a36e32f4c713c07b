// A manager that restarts: the mode tells a manager that has replaced the one
// it announced itself to everything that one was told.
#include "channel/protocol.h"
#include "lifecycle/state.h"

#include <string.h>

void KeepAnnouncement(const char *name, int32_t threshold, int32_t sampleInterval)
{
    g.announcement.threshold = threshold;
    g.announcement.sampleInterval = sampleInterval;
    ForgetAnnouncement();
    // The application's text need not outlive the start. Without memory a
    // new manager is told of the client nameless, as the start would.
    if (!name)
        return;
    uint32_t size = static_cast<uint32_t>(strlen(name)) + 1;
    char *copy = static_cast<char *>(AllocZeroed(size));
    if (!copy)
        return;
    memcpy(copy, name, size);
    g.announcement.name = copy;
    g.announcement.nameSize = size;
}

void ForgetAnnouncement()
{
    FreeBlock(g.announcement.name);
    g.announcement.name = nullptr;
    g.announcement.nameSize = 0;
}

namespace {

// lock is taken before the mutex, as UnregisterOperation does: no operation
// registers or ends meanwhile, and each is told of once. One whose own
// MSG_OP_BEGIN is still to be sent sends it to the new manager after this
// hold; every other one (its MSG_OP_BEGIN went to the old manager, or was
// dropped while managed mode was down) is told of here, oldest first, with
// its id. The settings are read inside the hold, so a tuning call's value
// reaches the new manager in MSG_START or in its own message afterwards.
void Reannounce(HWND manager)
{
    EnterCriticalSection(&g.lock);
    HANDLE mutex;
    if (EnterSendMutex(&mutex)) {
        g.managerWindow = manager;
        g.announcement.manager = manager;
        StartRecord start;
        start.window = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(g.ownWindow.load()));
        start.reserved = 0;
        start.threshold = g.announcement.threshold;
        start.sampleInterval = g.announcement.sampleInterval;
        DeliverLocked(MSG_CLIENT_NAME, g.announcement.name, g.announcement.nameSize);
        DeliverLocked(MSG_START, &start, sizeof start);
        for (OperationRecord *record = g.head; record; record = record->next) {
            if (!InterlockedCompareExchange(&record->beginDone, 0, 0))
                continue;
            DWORD id = record->id;
            DeliverLocked(MSG_OP_BEGIN, &id, sizeof id);
        }
        LeaveSendMutex(mutex);
    }
    LeaveCriticalSection(&g.lock);
}

} // namespace

// Under modeLock, so that no start or stop runs meanwhile; one that is under
// way leaves the look to the next period. A manager that is still there costs
// one IsWindow and hears nothing.
void ReannounceIfManagerChanged()
{
    if (!TryEnterCriticalSection(&g.modeLock))
        return;
    HWND announced = g.announcement.manager;
    if (g.ownWindow && g.sendMutex && !g.unloading && !IsWindow(announced)) {
        HWND found = FindWindowA(nullptr, MANAGER_WINDOW_TITLE);
        if (found && found != announced)
            Reannounce(found);
    }
    LeaveCriticalSection(&g.modeLock);
}
