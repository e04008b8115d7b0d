// The radio bus: 48 MHz / 4 = 12 MHz, under the radio's 16 MHz limit.
#include "subghz.h"

extern "C" {

SUBGHZ_HandleTypeDef hsubghz;

void MX_SUBGHZ_Init(void) {
  hsubghz.Init.BaudratePrescaler = SUBGHZSPI_BAUDRATEPRESCALER_4;
  if (HAL_SUBGHZ_Init(&hsubghz) != HAL_OK) {
    Error_Handler();
  }
}

}  // extern "C"
