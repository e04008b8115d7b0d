// Device hooks run from reset.
#include "stm32wlxx.h"

extern "C" {

// The MSI runs the core at 4 MHz after reset.
uint32_t SystemCoreClock = 4000000U;

// Clocks stay as reset left them until SystemClock_Config; the vector table
// stays at the start of flash.
void SystemInit(void) {}

}  // extern "C"
