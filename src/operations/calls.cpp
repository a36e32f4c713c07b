// The three managed update calls: one procedure, three library calls.
#include "bindings/zelupd.h"
#include "channel/channel.h"
#include "channel/protocol.h"
#include "operations/operations.h"

namespace {

enum CallKind { CALL_UPDATE, CALL_IS_AVAILABLE, CALL_PREPARE };

int32_t CallUpdateLibrary(CallKind kind, uint32_t handle, uint32_t first, uint32_t second)
{
    switch (kind) {
    case CALL_UPDATE:
        return zelUpdate(handle, first, second);
    case CALL_IS_AVAILABLE:
        return zelIsUpdateAvailable(handle, first);
    default:
        return zelPrepareEx(handle, ZEL_PREPARE_PUBLISHED, first, second);
    }
}

// The id thread's routine is ExitThread itself, with exit code 0: it runs no
// code of ours, so an unload never finds an id thread about to enter the module.
LPTHREAD_START_ROUTINE IdThreadProc() { return reinterpret_cast<LPTHREAD_START_ROUTINE>(g.exitThread.load()); }

// Registers the operation when the manager's window is known; null when it
// is not, and also when no record could be had (then *noRecord is raised).
OperationRecord *BeginOperation(uint32_t handle, HANDLE *idThread, bool *noRecord)
{
    HWND manager = g.managerWindow;
    if (!manager)
        manager = LookUpManager();
    if (!manager)
        return nullptr;
    OperationRecord *record = RegisterOperation(handle);
    if (!record) {
        *noRecord = true;
        return nullptr;
    }
    // The thread's identifier names the operation; holding the handle keeps
    // the identifier unique until MSG_OP_END has gone out.
    DWORD threadId = 0;
    *idThread = CreateLibraryThread(nullptr, 0, IdThreadProc(), nullptr, 0, &threadId);
    if (*idThread)
        record->id = threadId;
    SendOperationBegin(record);
    return record;
}

int32_t RunManagedCall(CallKind kind, uint32_t handle, uint32_t first, uint32_t second)
{
    if (!EnterLibrary())
        return MANAGED_ERR_CANCELLED;
    HANDLE idThread = nullptr;
    bool noRecord = false;
    OperationRecord *record = BeginOperation(handle, &idThread, &noRecord);
    int32_t result = MANAGED_ERR_NO_RECORD;
    if (!noRecord) {
        // Once an unload has begun, a call that is not yet inside the update
        // library stays out: the unload could not see it out or cut it short.
        if (!EnterUpdateLibrary(record)) {
            if (record)
                FinishCall(record);
            result = MANAGED_ERR_CANCELLED;
        } else {
            result = CallUpdateLibrary(kind, handle, first, second);
            LeaveUpdateLibrary();
            int32_t cancelResult = kind == CALL_PREPARE ? ZEL_PREPARE_CANCELLED : ZEL_UPDATE_CANCELLED;
            // Its cancellation result is the manager's or the unload's doing
            // only if one of their cuts was made while it was inside.
            if (record && FinishCall(record) && result == cancelResult)
                result = MANAGED_ERR_CANCELLED;
        }
        if (record) {
            UnregisterOperation(record);
            if (idThread)
                CloseHandle(idThread);
        }
    }
    LeaveLibrary();
    return result;
}

} // namespace

extern "C" int32_t ZELUPDM_CALL zelManagedUpdate(uint32_t updateHandle, uint32_t first, uint32_t second)
{
    return RunManagedCall(CALL_UPDATE, updateHandle, first, second);
}

extern "C" int32_t ZELUPDM_CALL zelManagedIsUpdateAvailable(uint32_t updateHandle, uint32_t value)
{
    return RunManagedCall(CALL_IS_AVAILABLE, updateHandle, value, 0);
}

extern "C" int32_t ZELUPDM_CALL zelManagedPreparePublished(uint32_t updateHandle, uint32_t first, uint32_t second)
{
    return RunManagedCall(CALL_PREPARE, updateHandle, first, second);
}
