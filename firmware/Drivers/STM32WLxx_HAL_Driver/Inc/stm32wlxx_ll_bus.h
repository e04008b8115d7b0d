// Bus clock enables. Each sets the bits and reads the register back once, so
// the clock runs before the caller touches the peripheral.
#pragma once
#include "stm32wlxx.h"

#define LL_AHB2_GRP1_PERIPH_GPIOA RCC_AHB2ENR_GPIOAEN
#define LL_AHB2_GRP1_PERIPH_GPIOB RCC_AHB2ENR_GPIOBEN
#define LL_AHB2_GRP1_PERIPH_GPIOC RCC_AHB2ENR_GPIOCEN
#define LL_AHB2_GRP1_PERIPH_GPIOH RCC_AHB2ENR_GPIOHEN
#define LL_APB1_GRP1_PERIPH_USART2 RCC_APB1ENR1_USART2EN
#define LL_APB2_GRP1_PERIPH_USART1 RCC_APB2ENR_USART1EN
#define LL_APB3_GRP1_PERIPH_SUBGHZSPI RCC_APB3ENR_SUBGHZSPIEN

static inline void LL_AHB2_GRP1_EnableClock(uint32_t periphs) {
  RCC->AHB2ENR |= periphs;
  uint32_t readback = RCC->AHB2ENR & periphs;
  (void)readback;
}
static inline void LL_APB1_GRP1_EnableClock(uint32_t periphs) {
  RCC->APB1ENR1 |= periphs;
  uint32_t readback = RCC->APB1ENR1 & periphs;
  (void)readback;
}
static inline void LL_APB2_GRP1_EnableClock(uint32_t periphs) {
  RCC->APB2ENR |= periphs;
  uint32_t readback = RCC->APB2ENR & periphs;
  (void)readback;
}
static inline void LL_APB3_GRP1_EnableClock(uint32_t periphs) {
  RCC->APB3ENR |= periphs;
  uint32_t readback = RCC->APB3ENR & periphs;
  (void)readback;
}
