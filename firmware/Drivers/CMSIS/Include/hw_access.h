// How the platform layer reaches the chip. On the STM32WLE5 a register is a
// volatile word; in the host build (VANTOREL_HOST) it is a sim_hw::Reg that
// talks to the peripheral models. Nothing else differs between the two builds.
#pragma once

#include <stdint.h>

#if defined(VANTOREL_HOST) && VANTOREL_HOST
#include "sim_hw.h"
typedef sim_hw::Reg<uint32_t> reg32_t;
typedef sim_hw::Reg<uint16_t> reg16_t;
typedef sim_hw::Reg<uint8_t> reg8_t;
// Waiting on the tick: lets the simulator skip ahead instead of spinning.
#define PLATFORM_POLL() sim_hw_poll()
// Body of every endless loop, so the simulator can see where the node stopped.
#define PLATFORM_HALT(where) sim_hw_halt(where)
#else
typedef volatile uint32_t reg32_t;
typedef volatile uint16_t reg16_t;
typedef volatile uint8_t reg8_t;
#define PLATFORM_POLL() ((void)0)
#define PLATFORM_HALT(where) ((void)0)
#endif

// Byte-wide access to a register that is declared as a word (the radio bus
// data register must be accessed 8 bits wide).
#define REG8(reg) (*reinterpret_cast<reg8_t *>(&(reg)))
