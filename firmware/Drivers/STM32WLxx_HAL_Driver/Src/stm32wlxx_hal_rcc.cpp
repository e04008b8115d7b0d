// Clock controller services for a node that runs from the MSI.
//
// The MSI runs the core from reset and is never swapped for another source:
// only its range changes, and the buses run undivided. Anything else (HSE,
// HSI, LSE, the PLL, stopping an oscillator, a bus divider, a kernel clock
// from an oscillator this layer never starts) is refused with HAL_ERROR
// rather than ignored.
#include "hal_wait.h"

namespace {

constexpr uint32_t kMsiHz[12] = {100000U,  200000U,  400000U,  800000U,  1000000U,  2000000U,
                                 4000000U, 8000000U, 16000000U, 24000000U, 32000000U, 48000000U};

uint32_t msi_hz(uint32_t cr) {
  uint32_t code = (cr & RCC_CR_MSIRGSEL) ? (cr & RCC_CR_MSIRANGE) >> RCC_CR_MSIRANGE_Pos : (RCC->CSR >> 8) & 0xFU;
  return code < 12U ? kMsiHz[code] : 0U;
}

// Wait states the flash needs at this HCLK3, or -1 if the voltage range
// cannot run it at all.
int flash_latency_for(uint32_t hclk3) {
  uint32_t step = (PWR->CR1 & PWR_CR1_VOS) == PWR_REGULATOR_VOLTAGE_SCALE2 ? 6000000U : 18000000U;
  uint32_t top = step == 6000000U ? 16000000U : 48000000U;
  if (hclk3 > top) {
    return -1;
  }
  return hclk3 <= step ? 0 : hclk3 <= 2U * step ? 1 : 2;
}

HAL_StatusTypeDef set_flash_latency(uint32_t ws) {
  FLASH->ACR = (FLASH->ACR & ~FLASH_ACR_LATENCY) | ws;
  return hal_wait_bits(FLASH->ACR, FLASH_ACR_LATENCY, ws, HAL_GetTick(), RCC_CLOCKSWITCH_TIMEOUT_MS) == HAL_OK
             ? HAL_OK
             : HAL_ERROR;
}

// Before a change to a clock that needs ws wait states: never fewer than now.
HAL_StatusTypeDef raise_flash_latency(uint32_t ws) {
  uint32_t now = FLASH->ACR & FLASH_ACR_LATENCY;
  return set_flash_latency(ws > now ? ws : now);
}

// After a change of the core clock: the wait states come down to what it
// needs, and the globals and the tick follow it (the tick only if HAL_Init
// has armed it).
HAL_StatusTypeDef core_clock_changed(uint32_t ws) {
  if (set_flash_latency(ws) != HAL_OK) {
    return HAL_ERROR;
  }
  SystemCoreClock = HAL_RCC_GetHCLKFreq();
  return uwTickPrio < (1U << __NVIC_PRIO_BITS) ? HAL_InitTick(uwTickPrio) : HAL_OK;
}

HAL_StatusTypeDef msi_config(const RCC_OscInitTypeDef *osc) {
  uint32_t range = osc->MSIClockRange;
  if (osc->MSIState != RCC_MSI_ON || (range & ~RCC_CR_MSIRANGE) != 0U || range > RCC_MSIRANGE_11 ||
      (RCC->CFGR & RCC_CFGR_SWS) != 0U) {
    return HAL_ERROR;
  }
  int ws = flash_latency_for(kMsiHz[range >> RCC_CR_MSIRANGE_Pos]);
  if (ws < 0) {
    return HAL_ERROR;  // too fast for the voltage range
  }
  uint32_t start = HAL_GetTick();
  // The range may only change while the MSI is ready, and a voltage range
  // change still under way must end before the clock rises.
  if (hal_wait_bits(RCC->CR, RCC_CR_MSIRDY, RCC_CR_MSIRDY, start, RCC_OSC_TIMEOUT_MS) != HAL_OK ||
      hal_wait_bits(PWR->SR2, PWR_SR2_VOSF, 0U, start, RCC_OSC_TIMEOUT_MS) != HAL_OK) {
    return HAL_TIMEOUT;
  }
  if (raise_flash_latency((uint32_t)ws) != HAL_OK) {
    return HAL_ERROR;
  }
  RCC->ICSCR = (RCC->ICSCR & ~RCC_ICSCR_MSITRIM) | ((osc->MSICalibrationValue << RCC_ICSCR_MSITRIM_Pos) & RCC_ICSCR_MSITRIM);
  RCC->CR = (RCC->CR & ~RCC_CR_MSIRANGE) | RCC_CR_MSIRGSEL | range;
  if (hal_wait_bits(RCC->CR, RCC_CR_MSIRDY, RCC_CR_MSIRDY, HAL_GetTick(), RCC_OSC_TIMEOUT_MS) != HAL_OK) {
    return HAL_TIMEOUT;
  }
  return core_clock_changed((uint32_t)ws);
}

HAL_StatusTypeDef lsi_config(const RCC_OscInitTypeDef *osc) {
  uint32_t csr = RCC->CSR;
  uint32_t div = osc->LSIDiv;
  // The divider only takes a new value while the LSI is off; a running LSI
  // (the watchdog may hold it on) is not stopped for it.
  if (osc->LSIState != RCC_LSI_ON || (div & ~RCC_CSR_LSIPRE) != 0U ||
      ((csr & RCC_CSR_LSION) != 0U && (csr & RCC_CSR_LSIPRE) != div)) {
    return HAL_ERROR;
  }
  csr = (csr & ~RCC_CSR_LSIPRE) | div;
  RCC->CSR = csr;
  RCC->CSR = csr | RCC_CSR_LSION;
  return hal_wait_bits(RCC->CSR, RCC_CSR_LSIRDY, RCC_CSR_LSIRDY, HAL_GetTick(), RCC_OSC_TIMEOUT_MS);
}

}  // namespace

extern "C" {

// 0 for a source this layer never selects: no frequency is made up.
uint32_t HAL_RCC_GetSysClockFreq(void) { return (RCC->CFGR & RCC_CFGR_SWS) == 0U ? msi_hz(RCC->CR) : 0U; }

// Every bus runs at the system clock: dividers other than 1 are refused.
uint32_t HAL_RCC_GetHCLKFreq(void) __attribute__((alias("HAL_RCC_GetSysClockFreq")));
uint32_t HAL_RCC_GetHCLK3Freq(void) __attribute__((alias("HAL_RCC_GetSysClockFreq")));
uint32_t HAL_RCC_GetPCLK1Freq(void) __attribute__((alias("HAL_RCC_GetSysClockFreq")));
uint32_t HAL_RCC_GetPCLK2Freq(void) __attribute__((alias("HAL_RCC_GetSysClockFreq")));

HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef *RCC_OscInitStruct) {
  const RCC_OscInitTypeDef *osc = RCC_OscInitStruct;
  uint32_t type = osc->OscillatorType;
  if ((type & ~(uint32_t)(RCC_OSCILLATORTYPE_MSI | RCC_OSCILLATORTYPE_LSI)) != 0U || osc->PLL.PLLState == RCC_PLL_ON) {
    return HAL_ERROR;
  }
  if (type & RCC_OSCILLATORTYPE_MSI) {
    HAL_StatusTypeDef st = msi_config(osc);
    if (st != HAL_OK) {
      return st;
    }
  }
  return (type & RCC_OSCILLATORTYPE_LSI) ? lsi_config(osc) : HAL_OK;
}

HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef *RCC_ClkInitStruct, uint32_t FLatency) {
  const RCC_ClkInitTypeDef *clk = RCC_ClkInitStruct;
  uint32_t type = clk->ClockType;
  // The fields asked for and the flags that report them applied. All the
  // accepted settings (the MSI, dividers of 1) are zero codes.
  uint32_t fields = 0U;
  uint32_t flags = 0U;
  uint32_t asked = 0U;
  if (type & RCC_CLOCKTYPE_HCLK) {
    fields |= RCC_CFGR_HPRE;
    flags |= RCC_CFGR_HPREF;
    asked |= clk->AHBCLKDivider;
  }
  if (type & RCC_CLOCKTYPE_PCLK1) {
    fields |= RCC_CFGR_PPRE1;
    flags |= RCC_CFGR_PPRE1F;
    asked |= clk->APB1CLKDivider;
  }
  if (type & RCC_CLOCKTYPE_PCLK2) {
    fields |= RCC_CFGR_PPRE2;
    flags |= RCC_CFGR_PPRE2F;
    asked |= clk->APB2CLKDivider;
  }
  if (type & RCC_CLOCKTYPE_HCLK3) {
    asked |= clk->AHBCLK3Divider;
  }
  if (type & RCC_CLOCKTYPE_SYSCLK) {
    fields |= RCC_CFGR_SW;
    asked |= clk->SYSCLKSource | (~RCC->CR & RCC_CR_MSIRDY);  // and only a ready MSI
  }
  int need = flash_latency_for(HAL_RCC_GetSysClockFreq());
  if (asked != 0U || need < 0 || FLatency > FLASH_LATENCY_2 || FLatency < (uint32_t)need) {
    return HAL_ERROR;
  }
  if (raise_flash_latency(FLatency) != HAL_OK) {
    return HAL_ERROR;
  }
  uint32_t start = HAL_GetTick();
  if (type & RCC_CLOCKTYPE_HCLK3) {
    RCC->EXTCFGR &= ~RCC_EXTCFGR_SHDHPRE;
    if (hal_wait_bits(RCC->EXTCFGR, RCC_EXTCFGR_SHDHPREF, RCC_EXTCFGR_SHDHPREF, start, RCC_CLOCKSWITCH_TIMEOUT_MS)) {
      return HAL_TIMEOUT;
    }
  }
  // The MSI is reported as the source by SWS = 0.
  RCC->CFGR &= ~fields;
  if (hal_wait_bits(RCC->CFGR, flags | ((fields & RCC_CFGR_SW) << 2), flags, start, RCC_CLOCKSWITCH_TIMEOUT_MS)) {
    return HAL_TIMEOUT;
  }
  return core_clock_changed(FLatency);
}

HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef *PeriphClkInit) {
  const RCC_PeriphCLKInitTypeDef *p = PeriphClkInit;
  uint32_t sel = p->PeriphClockSelection;
  uint32_t ccipr = RCC->CCIPR;
  // Only PCLK or SYSCLK: the HSI and the LSE are never started here.
  if (sel & RCC_PERIPHCLK_USART1) {
    if (p->Usart1ClockSelection > RCC_USART1CLKSOURCE_SYSCLK) {
      return HAL_ERROR;
    }
    ccipr = (ccipr & ~RCC_CCIPR_USART1SEL) | (p->Usart1ClockSelection << RCC_CCIPR_USART1SEL_Pos);
  }
  if (sel & RCC_PERIPHCLK_USART2) {
    if (p->Usart2ClockSelection > RCC_USART2CLKSOURCE_SYSCLK) {
      return HAL_ERROR;
    }
    ccipr = (ccipr & ~RCC_CCIPR_USART2SEL) | (p->Usart2ClockSelection << RCC_CCIPR_USART2SEL_Pos);
  }
  RCC->CCIPR = ccipr;
  return HAL_OK;
}

}  // extern "C"
