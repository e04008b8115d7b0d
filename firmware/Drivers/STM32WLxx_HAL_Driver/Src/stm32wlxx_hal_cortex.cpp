// Interrupt controller services.
#include "stm32wlxx_hal.h"

extern "C" {

void HAL_NVIC_SetPriorityGrouping(uint32_t PriorityGroup) {
  uint32_t aircr = SCB->AIRCR & ~(SCB_AIRCR_VECTKEY_Msk | SCB_AIRCR_PRIGROUP_Msk);
  SCB->AIRCR = aircr | (SCB_AIRCR_VECTKEY << SCB_AIRCR_VECTKEY_Pos) | ((PriorityGroup & 7U) << SCB_AIRCR_PRIGROUP_Pos);
}

// Under group 4, the grouping HAL_Init sets and the only one this system
// uses, all the implemented bits are pre-emption bits: the sub-priority has
// no bits to go into.
void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority) {
  (void)SubPriority;
  uint8_t byte = (uint8_t)(PreemptPriority << (8U - __NVIC_PRIO_BITS));
  if ((int32_t)IRQn < 0) {
    SCB->SHP[((uint32_t)IRQn & 0xFU) - 4U] = byte;
  } else {
    NVIC->IP[(uint32_t)IRQn] = byte;
  }
}

void HAL_NVIC_EnableIRQ(IRQn_Type IRQn) {
  if ((int32_t)IRQn >= 0) {
    NVIC->ISER[(uint32_t)IRQn >> 5] = 1U << ((uint32_t)IRQn & 31U);
  }
}

void HAL_NVIC_DisableIRQ(IRQn_Type IRQn) {
  if ((int32_t)IRQn >= 0) {
    NVIC->ICER[(uint32_t)IRQn >> 5] = 1U << ((uint32_t)IRQn & 31U);
    __DSB();
    __ISB();
  }
}

}  // extern "C"
