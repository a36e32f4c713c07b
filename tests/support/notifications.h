// The application's notification callback, recorded: each call with the
// poll thread's view of the line at that moment. Header-only, for the suites
// that link the library's code.
#pragma once
#include <windows.h>

#include <vector>

#include "state/state.h"
#include "zelupdm.h"

struct Notification {
    int32_t code;
    int32_t speed;
    uint32_t context;
    LONG lineUpDuringCall;
};

struct NotificationLog {
    CRITICAL_SECTION lock;
    HANDLE arrived; // auto-reset, set after each call
    std::vector<Notification> calls;
};

inline NotificationLog &Notified()
{
    static NotificationLog log;
    static bool ready = [] {
        InitializeCriticalSection(&log.lock);
        log.arrived = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        return true;
    }();
    (void)ready;
    return log;
}

inline int32_t ZELUPDM_CALL RecordNotification(int32_t code, int32_t speed, uint32_t context)
{
    NotificationLog &log = Notified();
    EnterCriticalSection(&log.lock);
    log.calls.push_back({code, speed, context, g.lineUp.load()});
    LeaveCriticalSection(&log.lock);
    SetEvent(log.arrived);
    return 0;
}

inline std::vector<Notification> Notifications()
{
    NotificationLog &log = Notified();
    EnterCriticalSection(&log.lock);
    std::vector<Notification> copy = log.calls;
    LeaveCriticalSection(&log.lock);
    return copy;
}

inline void ForgetNotifications()
{
    NotificationLog &log = Notified();
    EnterCriticalSection(&log.lock);
    log.calls.clear();
    LeaveCriticalSection(&log.lock);
    ResetEvent(log.arrived);
}

// Bounded wait until at least count calls have been made.
inline bool WaitForNotifications(size_t count, DWORD timeoutMs)
{
    DWORD began = GetTickCount();
    for (;;) {
        if (Notifications().size() >= count)
            return true;
        DWORD spent = GetTickCount() - began;
        if (spent >= timeoutMs)
            return Notifications().size() >= count;
        WaitForSingleObject(Notified().arrived, timeoutMs - spent);
    }
}
