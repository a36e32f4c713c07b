// Connection speed: the query entry point and the poll thread's notifications.
#include "bindings/kovrate.h"
#include "channel/channel.h"
#include "line/line.h"

// Cut short by the unload's wake.
void PausePoll(DWORD ms)
{
    HANDLE wake = g.pollWake;
    if (wake)
        WaitForSingleObject(wake, ms);
    else
        Sleep(ms);
}

namespace {

constexpr DWORD POLL_INTERVAL_MS = 3000;
constexpr DWORD FIRST_QUERY_DELAY_MS = 1000;
// Longer than any line-rate library takes to start; a hung one is not waited out.
constexpr DWORD LINE_RATE_WAIT_MS = 5000;

// What is left of the first-query delay of a start that a speed query made;
// 0 once it is over, and after a start by zelManagedStart, which has none.
DWORD FirstQueryDelayLeft()
{
    if (!g.bandwidthStarted)
        return 0;
    LONG rest = static_cast<LONG>(g.lineRateSettledAt - GetTickCount());
    return rest > 0 && rest <= static_cast<LONG>(FIRST_QUERY_DELAY_MS) ? static_cast<DWORD>(rest) : 0;
}

// The line-rate library is not asked before it has settled, whoever started
// it: a caller that finds it started during another's delay waits the rest.
void WaitOutFirstQueryDelay()
{
    while (DWORD rest = FirstQueryDelayLeft())
        Sleep(rest);
}

// Another caller's start of the line-rate library is under way (a speed
// query's comes with a delay, known only once it is back): its outcome
// first, bounded as a query's wait is; the unload's wake cuts it short.
void PollWaitsForLineRateAttempt()
{
    DWORD began = GetTickCount();
    while (!g.bandwidthStarted && g.bandwidthClaim != 0 && !Unloading() && GetTickCount() - began < LINE_RATE_WAIT_MS)
        PausePoll(10);
}

// The caller is counted in (EnterLineRate).
int32_t QuerySpeed()
{
    static_assert(sizeof(std::atomic<LONG>) == sizeof(int32_t), "lastSpeed is one 32-bit word");
    kovGetCurrentConnectSpeed(reinterpret_cast<int32_t *>(&g.lastSpeed));
    return g.lastSpeed;
}

} // namespace

// Counted in, then the state, for a whole use of the line-rate library (a
// query with the start and settle it may need, a start's start, a poll
// round's query), as a call into the update library is: the unload enters
// MODE_UNLOADING, then waits for inLineRate before it stops that library, so
// nothing asks it once it is stopped, and a query under way is answered. A
// process exit that ends a thread counted in does not call it again.
bool EnterLineRate()
{
    ++g.inLineRate;
    if (!Unloading())
        return true;
    --g.inLineRate;
    return false;
}

void LeaveLineRate() { --g.inLineRate; }

// One attempt per load at a time: whoever claims it calls the line-rate
// library; so at most one start ever succeeds, matching the one stop at unload.
LineRateAttempt StartLineRate(DWORD settleMs)
{
    LONG expected = 0;
    if (!g.bandwidthClaim.compare_exchange_strong(expected, 1))
        return LINE_RATE_BUSY;
    if (kovStartBandwidthManager()) {
        g.lineRateSettledAt = GetTickCount() + settleMs;
        g.bandwidthStarted = 1;
        return LINE_RATE_STARTED;
    }
    g.bandwidthClaim = 0;
    return LINE_RATE_REFUSED;
}

// Lowered before the call, and counted while inside: a process exit that
// ends the keeper in it neither stops the library again nor calls it.
void StopLineRate()
{
    if (!g.bandwidthStarted.exchange(0))
        return;
    ++g.inLineRate;
    kovStopBandwidthManager();
    --g.inLineRate;
    g.bandwidthClaim = 0;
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

// One round, counted in: the line-rate library's query, the callback on an
// edge, the look for a manager that replaced the announced one. Returns the
// pause before the next.
DWORD PollRound(ManagedNotifyCallback callback)
{
    if (!EnterLineRate())
        return POLL_INTERVAL_MS;
    PollWaitsForLineRateAttempt();
    // Begun during a speed query's first-query delay: the rest of it first.
    if (DWORD rest = FirstQueryDelayLeft()) {
        LeaveLineRate();
        return rest;
    }
    int32_t speed = QuerySpeed();
    LeaveLineRate();
    ApplyLineEdge(speed, callback);
    ReannounceIfManagerChanged();
    return POLL_INTERVAL_MS;
}

namespace {

// Another caller's attempt is under way: wait, bounded, for its outcome.
void WaitForLineRateAttempt()
{
    DWORD began = GetTickCount();
    while (!g.bandwidthStarted && g.bandwidthClaim != 0 && GetTickCount() - began < LINE_RATE_WAIT_MS)
        Sleep(10);
}

int32_t QueryFirstStartingLineRate()
{
    if (!g.bandwidthStarted) {
        LineRateAttempt attempt = StartLineRate(FIRST_QUERY_DELAY_MS);
        if (attempt == LINE_RATE_STARTED)
            Sleep(FIRST_QUERY_DELAY_MS);
        else if (attempt == LINE_RATE_BUSY)
            WaitForLineRateAttempt();
        // Refused, by this attempt or the one waited for: no query.
        if (!g.bandwidthStarted)
            return g.lastSpeed;
    }
    WaitOutFirstQueryDelay();
    return QuerySpeed();
}

} // namespace

// From the unload on, the last speed known, without a query.
extern "C" int32_t ZELUPDM_CALL zelManagedGetModemSpeed(void)
{
    if (!EnterLibrary())
        return g.lastSpeed;
    int32_t speed = g.lastSpeed;
    if (EnterLineRate()) {
        speed = QueryFirstStartingLineRate();
        LeaveLineRate();
    }
    LeaveLibrary();
    return speed;
}
