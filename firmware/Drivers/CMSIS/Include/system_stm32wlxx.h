// Device hooks run from reset: SystemInit, and the core clock the platform
// keeps (4 MHz MSI after reset).
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Core clock in Hz. The tick reload and the radio bus wait bounds follow it.
extern uint32_t SystemCoreClock;

// Called by Reset_Handler before memory is initialised; leaves the clocks
// and the vector table as reset left them.
void SystemInit(void);

#ifdef __cplusplus
}
#endif
