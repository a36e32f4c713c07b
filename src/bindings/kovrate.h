// What we call in kovRate.dll, bound at load time by undecorated name.
#pragma once
#include <stdint.h>

#define KOVRATE_CALL __stdcall

extern "C" {
// Nonzero: started.
int32_t KOVRATE_CALL kovStartBandwidthManager(void);
// Writes the current speed into *speed (0: no connection); result unused.
int32_t KOVRATE_CALL kovGetCurrentConnectSpeed(int32_t *speed);
int32_t KOVRATE_CALL kovStopBandwidthManager(void);
}
