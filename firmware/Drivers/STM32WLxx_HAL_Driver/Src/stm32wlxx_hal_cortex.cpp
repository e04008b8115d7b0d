// Interrupt controller services.
#include "stm32wlxx_hal.h"

extern "C" {

void HAL_NVIC_SetPriorityGrouping(uint32_t PriorityGroup) {
  uint32_t aircr = SCB->AIRCR & ~(SCB_AIRCR_VECTKEY_Msk | SCB_AIRCR_PRIGROUP_Msk);
  SCB->AIRCR = aircr | (SCB_AIRCR_VECTKEY << SCB_AIRCR_VECTKEY_Pos) |
               ((PriorityGroup & 7U) << SCB_AIRCR_PRIGROUP_Pos);
}

uint32_t HAL_NVIC_GetPriorityGrouping(void) {
  return (SCB->AIRCR & SCB_AIRCR_PRIGROUP_Msk) >> SCB_AIRCR_PRIGROUP_Pos;
}

void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority) {
  // Split the 4 implemented bits between pre-emption and sub-priority as
  // the current grouping says.
  uint32_t group = HAL_NVIC_GetPriorityGrouping();
  uint32_t preempt_bits = (7U - group) > __NVIC_PRIO_BITS ? __NVIC_PRIO_BITS : 7U - group;
  uint32_t sub_bits = (group + __NVIC_PRIO_BITS) < 7U ? 0U : group + __NVIC_PRIO_BITS - 7U;
  uint32_t prio = ((PreemptPriority & ((1U << preempt_bits) - 1U)) << sub_bits) |
                  (SubPriority & ((1U << sub_bits) - 1U));
  uint8_t byte = (uint8_t)(prio << (8U - __NVIC_PRIO_BITS));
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
