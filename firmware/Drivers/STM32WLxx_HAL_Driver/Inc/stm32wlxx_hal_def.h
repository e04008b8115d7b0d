// Types shared by every platform module.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include "stm32wlxx.h"

typedef enum {
  HAL_OK = 0x00U,
  HAL_ERROR = 0x01U,
  HAL_BUSY = 0x02U,
  HAL_TIMEOUT = 0x03U,
} HAL_StatusTypeDef;

typedef enum {
  HAL_UNLOCKED = 0x00U,
  HAL_LOCKED = 0x01U,
} HAL_LockTypeDef;

// A time-out of HAL_MAX_DELAY never expires.
#define HAL_MAX_DELAY 0xFFFFFFFFU

#define UNUSED(x) ((void)(x))
