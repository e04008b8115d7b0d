// How the platform layer reaches the chip, host flavour: found ahead of the
// firmware's own hw_access.h when the firmware is built for the host. A
// register is a sim_hw::Reg that talks to the peripheral models; the
// firmware's register map stays the only map.
#pragma once

#include <stdint.h>

#include "sim_hw.h"

typedef sim_hw::Reg<uint32_t> reg32_t;
typedef sim_hw::Reg<uint16_t> reg16_t;
typedef sim_hw::Reg<uint8_t> reg8_t;
// Waiting on the tick: lets the simulator skip ahead instead of spinning.
#define PLATFORM_POLL() sim_hw_poll()
// Body of every endless loop, so the simulator can see where the node stopped.
#define PLATFORM_HALT(where) sim_hw_halt(where)

// Byte-wide access to a register that is declared as a word (the radio bus
// data register must be accessed 8 bits wide).
#define REG8(reg) (*reinterpret_cast<reg8_t *>(&(reg)))
