// Connection speed: the query entry point and the poll thread's notifications.
#include "bindings/kovrate.h"
#include "lifecycle/state.h"

namespace {

constexpr DWORD POLL_INTERVAL_MS = 3000;
constexpr DWORD FIRST_QUERY_DELAY_MS = 1000;

int32_t QuerySpeed()
{
    static_assert(sizeof(std::atomic<LONG>) == sizeof(int32_t), "lastSpeed is one 32-bit word");
    kovGetCurrentConnectSpeed(reinterpret_cast<int32_t *>(&g.lastSpeed));
    return g.lastSpeed;
}

} // namespace

// One attempt per load at a time: whoever claims it calls the line-rate
// library; so at most one start ever succeeds, matching the one stop at unload.
bool StartLineRate()
{
    LONG expected = 0;
    if (!g.bandwidthClaim.compare_exchange_strong(expected, 1))
        return false;
    if (kovStartBandwidthManager()) {
        g.bandwidthStarted = 1;
        return true;
    }
    g.bandwidthClaim = 0;
    return false;
}

void ApplyLineEdge(int32_t speed, ManagedNotifyCallback callback)
{
    if (!g.lineUp && speed != 0) {
        g.lineUp = 1;
        if (callback)
            callback(NOTIFY_LINE_CHANGE, speed, g.storedSettings.context);
    } else if (g.lineUp && speed == 0) {
        g.lineUp = 0;
        if (callback)
            callback(NOTIFY_LINE_CHANGE, 0, g.storedSettings.context);
    }
}

// The start that creates this thread hands it the callback it is storing,
// so the first start's callback is never missed by a thread that begins early.
DWORD WINAPI RunSpeedPoll(LPVOID callbackParameter)
{
    ManagedNotifyCallback callback = reinterpret_cast<ManagedNotifyCallback>(callbackParameter);
    while (g.pollRun) {
        ApplyLineEdge(QuerySpeed(), callback);
        HANDLE wake = g.pollWake;
        if (wake)
            WaitForSingleObject(wake, POLL_INTERVAL_MS);
        else
            Sleep(POLL_INTERVAL_MS);
    }
    return LeaveLibraryThread();
}

extern "C" int32_t ZELUPDM_CALL zelManagedGetModemSpeed(void)
{
    if (!g.bandwidthStarted) {
        if (StartLineRate())
            Sleep(FIRST_QUERY_DELAY_MS);
        else if (!g.bandwidthStarted)
            return g.lastSpeed; // refused, or another thread's attempt under way
    }
    return QuerySpeed();
}
