// Exception and interrupt handlers of the board. Faults stop the node where
// it is; with the watchdog running, its reset follows.
#include "stm32wlxx_it.h"
#include "main.h"
#include "subghz.h"
#include "usart.h"

extern "C" {

void NMI_Handler(void) {
  for (;;) {
    PLATFORM_HALT("NMI_Handler");
  }
}

void HardFault_Handler(void) {
  for (;;) {
    PLATFORM_HALT("HardFault_Handler");
  }
}

void MemManage_Handler(void) {
  for (;;) {
    PLATFORM_HALT("MemManage_Handler");
  }
}

void BusFault_Handler(void) {
  for (;;) {
    PLATFORM_HALT("BusFault_Handler");
  }
}

void UsageFault_Handler(void) {
  for (;;) {
    PLATFORM_HALT("UsageFault_Handler");
  }
}

void SVC_Handler(void) {}

void DebugMon_Handler(void) {}

void PendSV_Handler(void) {}

void SysTick_Handler(void) { HAL_IncTick(); }

void USART1_IRQHandler(void) { HAL_UART_IRQHandler(&huart1); }

void SUBGHZ_Radio_IRQHandler(void) { HAL_SUBGHZ_IRQHandler(&hsubghz); }

}  // extern "C"
