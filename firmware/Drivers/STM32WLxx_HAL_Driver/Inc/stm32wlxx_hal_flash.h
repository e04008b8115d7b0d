// Flash wait states (the only flash service the node needs).
#pragma once
#include "stm32wlxx_hal_def.h"

#define FLASH_LATENCY_0 0x0U
#define FLASH_LATENCY_1 0x1U
#define FLASH_LATENCY_2 0x2U

#define __HAL_FLASH_SET_LATENCY(latency) \
  (FLASH->ACR = (FLASH->ACR & ~FLASH_ACR_LATENCY) | ((latency)&FLASH_ACR_LATENCY))
#define __HAL_FLASH_GET_LATENCY() (FLASH->ACR & FLASH_ACR_LATENCY)
