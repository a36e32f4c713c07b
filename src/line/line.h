// What the line module offers: the line-rate library's start, the poll
// thread and its edge notifications.
#pragma once
#include "state/state.h"

enum LineRateAttempt { LINE_RATE_STARTED, LINE_RATE_REFUSED, LINE_RATE_BUSY };
// A use of the line-rate library counted in (g.inLineRate); false once an
// unload has begun: then the caller stays out. LeaveLineRate counts out.
bool EnterLineRate();
void LeaveLineRate();
// One attempt at a time; LINE_RATE_BUSY while another caller's is under way.
// settleMs: how long after a success the line-rate library is not yet asked.
LineRateAttempt StartLineRate(DWORD settleMs);
// A pause that the unload's wake (pollWake) cuts short as it begins.
void PausePoll(DWORD ms);
// The unload's, once no user is inside: kovStopBandwidthManager if started.
void StopLineRate();
void ApplyLineEdge(int32_t speed, ManagedNotifyCallback callback);
// One round of the poll thread, counted in: the speed, the callback on an
// edge, the look for a new manager; returns the pause before the next.
DWORD PollRound(ManagedNotifyCallback callback);
