// How the platform layer reaches the chip: on the STM32WLE5 a register is a
// volatile word. The host build finds a header of the same name ahead of this
// one, in which a register talks to the peripheral models; nothing else
// differs between the two builds.
#pragma once

#include <stdint.h>

typedef volatile uint32_t reg32_t;
typedef volatile uint16_t reg16_t;
typedef volatile uint8_t reg8_t;
#define PLATFORM_POLL() ((void)0)
#define PLATFORM_HALT(where) ((void)0)

// Byte-wide access to a register that is declared as a word (the radio bus
// data register must be accessed 8 bits wide).
#define REG8(reg) (*reinterpret_cast<reg8_t *>(&(reg)))
