// A managed update call on a thread of its own, for the cases that act while
// it is inside the update library. Header-only: the suites link the library
// either as its code or as the DLL.
#pragma once
#include <windows.h>

#include "doubles/doubles.h"
#include "zelupdm.h"

enum CallKind { UPDATE, IS_AVAILABLE, PREPARE };

inline int32_t CallManaged(CallKind kind, uint32_t handle, uint32_t first, uint32_t second)
{
    switch (kind) {
    case UPDATE:
        return zelManagedUpdate(handle, first, second);
    case IS_AVAILABLE:
        return zelManagedIsUpdateAvailable(handle, first);
    default:
        return zelManagedPreparePublished(handle, first, second);
    }
}

struct AsyncCall {
    CallKind kind;
    uint32_t handle;
    int32_t result; // 12345 until the call has returned
    HANDLE thread;
};

inline DWORD WINAPI RunAsyncCall(LPVOID p)
{
    AsyncCall *call = static_cast<AsyncCall *>(p);
    call->result = CallManaged(call->kind, call->handle, 11, 22);
    return 0;
}

inline void BeginCall(AsyncCall &call, CallKind kind, uint32_t handle)
{
    call = {kind, handle, 12345, nullptr};
    call.thread = CreateThread(nullptr, 0, RunAsyncCall, &call, 0, nullptr);
}

// A zelManagedUpdate that stays inside the update library, with bytes
// received so far, until the test releases or cancels it.
inline void BeginBlockedCall(AsyncCall &call, uint32_t handle, uint32_t bytes)
{
    dzSetBytes(handle, bytes);
    dzSetBlocking(handle, 1);
    BeginCall(call, UPDATE, handle);
}

inline bool CallDone(const AsyncCall &call, DWORD timeoutMs)
{
    return WaitForSingleObject(call.thread, timeoutMs) == WAIT_OBJECT_0;
}

inline int32_t EndCall(AsyncCall &call)
{
    WaitForSingleObject(call.thread, INFINITE);
    CloseHandle(call.thread);
    return call.result;
}
