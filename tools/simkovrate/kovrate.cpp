// Simulated kovRate.dll: the connection speed follows the line script of
// KOVSIM_LINE (see sim/linescript.h). KOVSIM_START=0 makes the start refuse.
#include <windows.h>

#include "bindings/kovrate.h"
#include "sim/linescript.h"

static LineScript script;
static DWORD loadTick;

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        loadTick = GetTickCount();
        LoadLineScript(&script);
    }
    return TRUE;
}

extern "C" int32_t KOVRATE_CALL kovStartBandwidthManager(void) {
    if (EnvNumber("KOVSIM_START", 1) == 0) return 0;
    return 1;
}

extern "C" int32_t KOVRATE_CALL kovGetCurrentConnectSpeed(int32_t *speed) {
    if (!speed) return 0;
    *speed = SpeedAt(script, GetTickCount() - loadTick);
    return 1;
}

extern "C" int32_t KOVRATE_CALL kovStopBandwidthManager(void) { return 1; }
