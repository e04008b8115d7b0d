// General services: start-up of the platform and the 1 ms tick.
#include "hal_wait.h"

extern "C" {

volatile uint32_t uwTick;
uint32_t uwTickPrio = (1U << __NVIC_PRIO_BITS);  // not yet set
const HAL_TickFreqTypeDef uwTickFreq = HAL_TICK_FREQ_DEFAULT;

HAL_StatusTypeDef HAL_Init(void) {
#if PREFETCH_ENABLE
  FLASH->ACR |= FLASH_ACR_PRFTEN;
#endif
#if !INSTRUCTION_CACHE_ENABLE
  FLASH->ACR &= ~FLASH_ACR_ICEN;
#endif
#if !DATA_CACHE_ENABLE
  FLASH->ACR &= ~FLASH_ACR_DCEN;
#endif
  HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_4);
  SystemCoreClock = HAL_RCC_GetHCLKFreq();
  if (HAL_InitTick(TICK_INT_PRIORITY) != HAL_OK) {
    return HAL_ERROR;
  }
  HAL_MspInit();
  return HAL_OK;
}

__attribute__((weak)) HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority) {
  if (TickPriority >= (1U << __NVIC_PRIO_BITS)) {
    return HAL_ERROR;
  }
  uint32_t ticks = SystemCoreClock / (1000U / (uint32_t)uwTickFreq);
  if (ticks == 0U || (ticks - 1U) > SysTick_LOAD_RELOAD_Msk) {
    return HAL_ERROR;
  }
  SysTick->CTRL = 0U;
  SysTick->LOAD = ticks - 1U;
  HAL_NVIC_SetPriority(SysTick_IRQn, TickPriority, 0U);
  SysTick->VAL = 0U;
  SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_ENABLE_Msk;
  uwTickPrio = TickPriority;
  return HAL_OK;
}

__attribute__((weak)) void HAL_MspInit(void) {}

void HAL_IncTick(void) { uwTick = uwTick + (uint32_t)uwTickFreq; }

uint32_t HAL_GetTick(void) {
  PLATFORM_POLL();
  return uwTick;
}

void HAL_Delay(uint32_t Delay) {
  uint32_t start = HAL_GetTick();
  uint32_t wait = Delay;
  // One step more than asked: the first step may be almost over already.
  if (wait < HAL_MAX_DELAY) {
    wait += (uint32_t)uwTickFreq;
  }
  while ((HAL_GetTick() - start) < wait) {}
}

}  // extern "C"

// The tick is read on every pass, also with no time-out: a wait that polls
// the tick is one the simulator may skip ahead through.
HAL_StatusTypeDef hal_wait_bits(reg32_t &reg, uint32_t mask, uint32_t want, uint32_t start, uint32_t timeout) {
  while ((reg & mask) != want) {
    uint32_t now = HAL_GetTick();
    if (timeout != HAL_MAX_DELAY && (now - start) > timeout) {
      return ((reg & mask) == want) ? HAL_OK : HAL_TIMEOUT;
    }
  }
  return HAL_OK;
}

HAL_StatusTypeDef hal_wait(reg32_t &reg, uint32_t mask, uint32_t want, uint32_t timeout) {
  return hal_wait_bits(reg, mask, want, HAL_GetTick(), timeout);
}
