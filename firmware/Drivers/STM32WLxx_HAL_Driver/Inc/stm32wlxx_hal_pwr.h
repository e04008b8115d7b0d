// Power controller: core voltage range.
#pragma once
#include "stm32wlxx_hal_def.h"

// VOS field codes (PWR_CR1 bits 10:9): range 1 up to 48 MHz, range 2 up to 16 MHz.
#define PWR_REGULATOR_VOLTAGE_SCALE1 (1U << PWR_CR1_VOS_Pos)
#define PWR_REGULATOR_VOLTAGE_SCALE2 (2U << PWR_CR1_VOS_Pos)

// Writes the VOS field, leaving the other bits of CR1, and reads the field
// back once so the write has reached the controller before the caller goes on.
#define __HAL_PWR_VOLTAGESCALING_CONFIG(scale)                              \
  do {                                                                      \
    PWR->CR1 = (PWR->CR1 & ~PWR_CR1_VOS) | ((uint32_t)(scale)&PWR_CR1_VOS); \
    uint32_t vos_readback_ = PWR->CR1 & PWR_CR1_VOS;                        \
    (void)vos_readback_;                                                    \
  } while (0)
