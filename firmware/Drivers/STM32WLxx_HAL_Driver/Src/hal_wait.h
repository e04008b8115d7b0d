// Waiting on a register with a time-out on the tick, shared by the modules.
#pragma once
#include "stm32wlxx_hal.h"

// Polls until (reg & mask) == want. HAL_TIMEOUT once more than timeout ms
// have passed since start (never with HAL_MAX_DELAY). The flag is looked at
// once more after the time-out so a flag that came just then still counts.
HAL_StatusTypeDef hal_wait_bits(reg32_t &reg, uint32_t mask, uint32_t want, uint32_t start, uint32_t timeout);
// The same, timed from now.
HAL_StatusTypeDef hal_wait(reg32_t &reg, uint32_t mask, uint32_t want, uint32_t timeout);
