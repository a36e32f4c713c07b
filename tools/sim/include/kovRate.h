/* The line-rate library kovRate.dll as zelupdm.dll binds it, for programs
 * built against the simulated one in the SDK (bin/sim/kovRate.dll, import
 * libraries in sim/lib/). The real library's header and import libraries
 * come from its maker. Usable from C (C99) and C++. An application normally
 * leaves these calls to zelupdm.dll and asks zelManagedGetModemSpeed.
 *
 * The simulated library: the speed follows KOVSIM_LINE, a list of
 * speed[:seconds] steps from the DLL's load (default: always up at 57600);
 * KOVSIM_START=0 makes the start refuse. See docs/demo.md. */
#ifndef KOVRATE_SIM_H
#define KOVRATE_SIM_H

#include <stdint.h>

#define KOVRATE_CALL __stdcall

#ifdef __cplusplus
extern "C" {
#endif

/* Nonzero: started. */
int32_t KOVRATE_CALL kovStartBandwidthManager(void);
/* Writes the current speed into *speed (0: no connection). */
int32_t KOVRATE_CALL kovGetCurrentConnectSpeed(int32_t *speed);
int32_t KOVRATE_CALL kovStopBandwidthManager(void);

#ifdef __cplusplus
}
#endif

#endif
