// The platform layer as the rest of the firmware sees it: configuration,
// device map, every module, and the tick.
#pragma once
#include "stm32wlxx_hal_conf.h"
#include "stm32wlxx.h"
#include "stm32wlxx_hal_def.h"
#include "stm32wlxx_ll_bus.h"
#ifdef HAL_CORTEX_MODULE_ENABLED
#include "stm32wlxx_hal_cortex.h"
#endif
#ifdef HAL_RCC_MODULE_ENABLED
#include "stm32wlxx_hal_rcc.h"
#endif
#ifdef HAL_FLASH_MODULE_ENABLED
#include "stm32wlxx_hal_flash.h"
#endif
#ifdef HAL_PWR_MODULE_ENABLED
#include "stm32wlxx_hal_pwr.h"
#endif
#ifdef HAL_GPIO_MODULE_ENABLED
#include "stm32wlxx_hal_gpio.h"
#endif
#ifdef HAL_UART_MODULE_ENABLED
#include "stm32wlxx_hal_uart.h"
#endif
#ifdef HAL_IWDG_MODULE_ENABLED
#include "stm32wlxx_hal_iwdg.h"
#endif
#ifdef HAL_SUBGHZ_MODULE_ENABLED
#include "stm32wlxx_hal_subghz.h"
#endif

typedef enum {
  HAL_TICK_FREQ_10HZ = 100U,
  HAL_TICK_FREQ_100HZ = 10U,
  HAL_TICK_FREQ_1KHZ = 1U,
  HAL_TICK_FREQ_DEFAULT = HAL_TICK_FREQ_1KHZ,
} HAL_TickFreqTypeDef;

#ifdef __cplusplus
extern "C" {
#endif

// Milliseconds since start, wrapping; starts at zero (.bss) and is never reset.
extern volatile uint32_t uwTick;
// SysTick priority; 16 until HAL_Init has set it.
extern uint32_t uwTickPrio;
// The tick runs at 1 kHz only.
extern const HAL_TickFreqTypeDef uwTickFreq;

// Priority group 4, 1 ms SysTick from SystemCoreClock at TICK_INT_PRIORITY,
// then HAL_MspInit. Leaves uwTick as it is.
HAL_StatusTypeDef HAL_Init(void);
// (Re)arms SysTick for 1 ms at SystemCoreClock; HAL_ERROR for an invalid
// priority or a clock the 24-bit reload cannot divide down.
HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority);
void HAL_MspInit(void);
void HAL_IncTick(void);
uint32_t HAL_GetTick(void);
// Waits Delay + 1 tick steps: between Delay and Delay + 1 ms.
void HAL_Delay(uint32_t Delay);

#ifdef __cplusplus
}
#endif
