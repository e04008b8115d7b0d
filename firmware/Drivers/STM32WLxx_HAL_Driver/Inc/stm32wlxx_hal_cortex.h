// Interrupt controller services.
#pragma once
#include "stm32wlxx_hal_def.h"

// Grouping codes as written into AIRCR.PRIGROUP. With the 4 priority bits of
// this core, group 4 gives 4 pre-emption bits and no sub-priority.
#define NVIC_PRIORITYGROUP_0 0x7U
#define NVIC_PRIORITYGROUP_1 0x6U
#define NVIC_PRIORITYGROUP_2 0x5U
#define NVIC_PRIORITYGROUP_3 0x4U
#define NVIC_PRIORITYGROUP_4 0x3U

#ifdef __cplusplus
extern "C" {
#endif

void HAL_NVIC_SetPriorityGrouping(uint32_t PriorityGroup);
// For group 4 (set by HAL_Init, the only grouping used here): PreemptPriority
// 0-15 in the 4 implemented bits; SubPriority has no bits and is ignored.
// Also accepts the negative core exception numbers (SysTick_IRQn ...).
void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority);
void HAL_NVIC_EnableIRQ(IRQn_Type IRQn);
void HAL_NVIC_DisableIRQ(IRQn_Type IRQn);

#ifdef __cplusplus
}
#endif
