// The line-rate library: the same kovRate.dll that the applications use,
// read once a second for the line's speed and its down spans. Without it
// the capacity comes from the clients' rates alone.
#include "manager.h"

namespace {

typedef int32_t(__stdcall *RateCallFn)(void);
typedef int32_t(__stdcall *SpeedFn)(int32_t *);

HMODULE rateLibrary;
SpeedFn readSpeed; // null without a started line-rate library
RateCallFn stopRate;

// Through void *, which any function pointer converts from without a warning.
template <typename Fn> Fn Bound(const char *name)
{
    return reinterpret_cast<Fn>(reinterpret_cast<void *>(GetProcAddress(rateLibrary, name)));
}

} // namespace

void OpenLineRate(Manager &m)
{
    rateLibrary = LoadLibraryA("kovRate.dll");
    if (!rateLibrary) {
        LogLine(m, "kovRate.dll not found: capacity from the clients' rates only");
        return;
    }
    RateCallFn start = Bound<RateCallFn>("kovStartBandwidthManager");
    readSpeed = Bound<SpeedFn>("kovGetCurrentConnectSpeed");
    stopRate = Bound<RateCallFn>("kovStopBandwidthManager");
    if (!start || !readSpeed || !start()) {
        LogLine(m, "kovRate.dll did not start: capacity from the clients' rates only");
        readSpeed = nullptr;
        stopRate = nullptr;
    }
}

void PollLine(Manager &m, DWORD now)
{
    if (!readSpeed)
        return;
    int32_t speed = 0;
    readSpeed(&speed);
    OnLineSpeed(m, speed, now);
}

void CloseLineRate()
{
    if (stopRate)
        stopRate();
}
