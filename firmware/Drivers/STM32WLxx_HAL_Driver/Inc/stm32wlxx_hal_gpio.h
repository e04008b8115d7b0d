// Pin services.
#pragma once
#include "stm32wlxx_hal_def.h"

#define GPIO_PIN_0 0x0001U
#define GPIO_PIN_1 0x0002U
#define GPIO_PIN_2 0x0004U
#define GPIO_PIN_3 0x0008U
#define GPIO_PIN_4 0x0010U
#define GPIO_PIN_5 0x0020U
#define GPIO_PIN_6 0x0040U
#define GPIO_PIN_7 0x0080U
#define GPIO_PIN_8 0x0100U
#define GPIO_PIN_9 0x0200U
#define GPIO_PIN_10 0x0400U
#define GPIO_PIN_11 0x0800U
#define GPIO_PIN_12 0x1000U
#define GPIO_PIN_13 0x2000U
#define GPIO_PIN_14 0x4000U
#define GPIO_PIN_15 0x8000U
#define GPIO_PIN_All 0xFFFFU

// Mode codes: bits 1:0 are the MODER value, bit 4 selects open drain.
#define GPIO_MODE_INPUT 0x00U
#define GPIO_MODE_OUTPUT_PP 0x01U
#define GPIO_MODE_AF_PP 0x02U
#define GPIO_MODE_ANALOG 0x03U
#define GPIO_MODE_OUTPUT_OD 0x11U
#define GPIO_MODE_AF_OD 0x12U

#define GPIO_NOPULL 0x0U
#define GPIO_PULLUP 0x1U
#define GPIO_PULLDOWN 0x2U

#define GPIO_SPEED_FREQ_LOW 0x0U
#define GPIO_SPEED_FREQ_MEDIUM 0x1U
#define GPIO_SPEED_FREQ_HIGH 0x2U
#define GPIO_SPEED_FREQ_VERY_HIGH 0x3U

#define GPIO_AF7_USART1 0x7U
#define GPIO_AF7_USART2 0x7U

typedef struct {
  uint32_t Pin;        // mask of GPIO_PIN_x
  uint32_t Mode;       // GPIO_MODE_x
  uint32_t Pull;       // GPIO_NOPULL / PULLUP / PULLDOWN (not applied to analog pins)
  uint32_t Speed;      // GPIO_SPEED_FREQ_x (outputs and alternate functions only)
  uint32_t Alternate;  // alternate function number (GPIO_MODE_AF_x only)
} GPIO_InitTypeDef;

typedef enum {
  GPIO_PIN_RESET = 0U,
  GPIO_PIN_SET = 1U,
} GPIO_PinState;

#ifdef __cplusplus
extern "C" {
#endif

void HAL_GPIO_Init(GPIO_TypeDef *GPIOx, GPIO_InitTypeDef *GPIO_Init);
// Back to the reset state of an unused pin: analog, no pull, push-pull, low speed, AF0.
void HAL_GPIO_DeInit(GPIO_TypeDef *GPIOx, uint32_t GPIO_Pin);
GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin);
// One write to BSRR (set) or BRR (clear): safe against interrupts that drive
// other pins of the same port.
void HAL_GPIO_WritePin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState);

#ifdef __cplusplus
}
#endif
