// Pin services. Each configuration register is read and written once for
// all the pins of the mask.
#include "stm32wlxx_hal.h"

namespace {

// One field of `width` bits set per pin of the mask; a field value v is
// then spread to every pin by (v * kOnes) & mask.
uint32_t field_mask(uint32_t pins, uint32_t width) {
  uint32_t out = 0U;
  for (uint32_t pin = 0U; (pins >> pin) != 0U; ++pin) {
    if ((pins >> pin) & 1U) {
      out |= ((1U << width) - 1U) << (width * pin);
    }
  }
  return out;
}

constexpr uint32_t kOnes2 = 0x55555555U;
constexpr uint32_t kOnes4 = 0x11111111U;

void set_fields(reg32_t &reg, uint32_t mask, uint32_t value) { reg = (reg & ~mask) | (value & mask); }

}  // namespace

extern "C" {

void HAL_GPIO_Init(GPIO_TypeDef *GPIOx, GPIO_InitTypeDef *GPIO_Init) {
  uint32_t pins = GPIO_Init->Pin & GPIO_PIN_All;
  if (pins == 0U) {
    return;
  }
  uint32_t mode = GPIO_Init->Mode & 3U;
  uint32_t m2 = field_mask(pins, 2U);
  if (mode == GPIO_MODE_OUTPUT_PP || mode == GPIO_MODE_AF_PP) {
    set_fields(GPIOx->OSPEEDR, m2, (GPIO_Init->Speed & 3U) * kOnes2);
    set_fields(GPIOx->OTYPER, pins, (GPIO_Init->Mode & 0x10U) ? pins : 0U);
  }
  if (mode != GPIO_MODE_ANALOG) {
    set_fields(GPIOx->PUPDR, m2, (GPIO_Init->Pull & 3U) * kOnes2);
  }
  if (mode == GPIO_MODE_AF_PP) {
    // The function is chosen before the pin is switched to it.
    for (uint32_t half = 0U; half < 2U; ++half) {
      uint32_t p8 = (pins >> (8U * half)) & 0xFFU;
      if (p8 != 0U) {
        set_fields(GPIOx->AFR[half], field_mask(p8, 4U), (GPIO_Init->Alternate & 0xFU) * kOnes4);
      }
    }
  }
  set_fields(GPIOx->MODER, m2, mode * kOnes2);
}

void HAL_GPIO_DeInit(GPIO_TypeDef *GPIOx, uint32_t GPIO_Pin) {
  uint32_t pins = GPIO_Pin & GPIO_PIN_All;
  if (pins == 0U) {
    return;
  }
  uint32_t m2 = field_mask(pins, 2U);
  GPIOx->MODER |= m2;  // analog first, so the pin stops driving at once
  for (uint32_t half = 0U; half < 2U; ++half) {
    uint32_t p8 = (pins >> (8U * half)) & 0xFFU;
    if (p8 != 0U) {
      GPIOx->AFR[half] &= ~field_mask(p8, 4U);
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
