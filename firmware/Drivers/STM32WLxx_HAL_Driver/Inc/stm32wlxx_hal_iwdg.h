// Independent watchdog.
#pragma once
#include "stm32wlxx_hal_def.h"

#define IWDG_PRESCALER_4 0x0U
#define IWDG_PRESCALER_8 0x1U
#define IWDG_PRESCALER_16 0x2U
#define IWDG_PRESCALER_32 0x3U
#define IWDG_PRESCALER_64 0x4U
#define IWDG_PRESCALER_128 0x5U
#define IWDG_PRESCALER_256 0x6U
#define IWDG_WINDOW_DISABLE 0x0FFFU

// How long the watchdog may take to accept its settings: up to five periods
// of the prescaled clock, 43.4 ms at /256 with the LSI at the slow end of its
// range (29.5 kHz), and a few milliseconds to spare.
#define HAL_IWDG_DEFAULT_TIMEOUT 50U

typedef struct {
  uint32_t Prescaler;  // IWDG_PRESCALER_x
  uint32_t Reload;     // 0..0xFFF
  uint32_t Window;     // 0..0xFFF; IWDG_WINDOW_DISABLE accepts a refresh at any count
} IWDG_InitTypeDef;

typedef struct {
  IWDG_TypeDef *Instance;
  IWDG_InitTypeDef Init;
} IWDG_HandleTypeDef;

#ifdef __cplusplus
extern "C" {
#endif

// Starts the watchdog (it cannot be stopped) and loads the settings, each
// kept to its register's field; HAL_TIMEOUT if the watchdog does not take them within 50 ms (it runs anyway).
HAL_StatusTypeDef HAL_IWDG_Init(IWDG_HandleTypeDef *hiwdg);
HAL_StatusTypeDef HAL_IWDG_Refresh(IWDG_HandleTypeDef *hiwdg);

#ifdef __cplusplus
}
#endif
