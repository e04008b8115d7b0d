// Pin services. Each configuration register is read and written once for
// all the pins of the mask.
#include "stm32wlxx_hal.h"

namespace {

// Spreads a 16-bit pin mask to one n-bit field per pin, each field = value.
uint32_t spread2(uint32_t pins, uint32_t value) {
  uint32_t out = 0U;
  for (uint32_t pin = 0U; pin < 16U; ++pin) {
    if (pins & (1U << pin)) {
      out |= (value & 3U) << (2U * pin);
    }
  }
  return out;
}

uint32_t spread4(uint32_t pins8, uint32_t value) {
  uint32_t out = 0U;
  for (uint32_t pin = 0U; pin < 8U; ++pin) {
    if (pins8 & (1U << pin)) {
      out |= (value & 0xFU) << (4U * pin);
    }
  }
  return out;
}

}  // namespace

extern "C" {

void HAL_GPIO_Init(GPIO_TypeDef *GPIOx, GPIO_InitTypeDef *GPIO_Init) {
  uint32_t pins = GPIO_Init->Pin & GPIO_PIN_All;
  if (pins == 0U) {
    return;
  }
  uint32_t mode = GPIO_Init->Mode & 3U;
  uint32_t m2 = spread2(pins, 3U);
  if (mode == GPIO_MODE_OUTPUT_PP || mode == GPIO_MODE_AF_PP) {
    GPIOx->OSPEEDR = (GPIOx->OSPEEDR & ~m2) | spread2(pins, GPIO_Init->Speed);
    GPIOx->OTYPER = (GPIOx->OTYPER & ~pins) | ((GPIO_Init->Mode & 0x10U) ? pins : 0U);
  }
  if (mode != GPIO_MODE_ANALOG) {
    GPIOx->PUPDR = (GPIOx->PUPDR & ~m2) | spread2(pins, GPIO_Init->Pull);
  }
  if (mode == GPIO_MODE_AF_PP) {
    // The function is chosen before the pin is switched to it.
    for (uint32_t half = 0U; half < 2U; ++half) {
      uint32_t p8 = (pins >> (8U * half)) & 0xFFU;
      if (p8 != 0U) {
        GPIOx->AFR[half] = (GPIOx->AFR[half] & ~spread4(p8, 0xFU)) | spread4(p8, GPIO_Init->Alternate);
      }
    }
  }
  GPIOx->MODER = (GPIOx->MODER & ~m2) | spread2(pins, mode);
}

void HAL_GPIO_DeInit(GPIO_TypeDef *GPIOx, uint32_t GPIO_Pin) {
  uint32_t pins = GPIO_Pin & GPIO_PIN_All;
  if (pins == 0U) {
    return;
  }
  uint32_t m2 = spread2(pins, 3U);
  GPIOx->MODER |= m2;  // analog first, so the pin stops driving at once
  for (uint32_t half = 0U; half < 2U; ++half) {
    uint32_t p8 = (pins >> (8U * half)) & 0xFFU;
    if (p8 != 0U) {
      GPIOx->AFR[half] &= ~spread4(p8, 0xFU);
    }
  }
  GPIOx->OTYPER &= ~pins;
  GPIOx->OSPEEDR &= ~m2;
  GPIOx->PUPDR &= ~m2;
}

GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin) {
  return (GPIOx->IDR & GPIO_Pin) != 0U ? GPIO_PIN_SET : GPIO_PIN_RESET;
}

void HAL_GPIO_WritePin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState) {
  if (PinState != GPIO_PIN_RESET) {
    GPIOx->BSRR = GPIO_Pin;
  } else {
    GPIOx->BRR = GPIO_Pin;
  }
}

}  // extern "C"
