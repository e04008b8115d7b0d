// STM32WLE5 device header: register map, interrupt numbers, system memory.
// (Grown by the platform layer; the identity address is all the framing needs.)
#pragma once
#include <stdint.h>
#include "hw_access.h"

// Factory-programmed 64-bit unique device identifier in system memory; the
// node takes these 8 bytes and the 4 after them as its 12-byte identifier.
#define UID64_BASE 0x1FFF7580UL
