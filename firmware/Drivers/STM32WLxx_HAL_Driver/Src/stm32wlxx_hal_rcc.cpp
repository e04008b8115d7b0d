// Clock controller services for a node that runs from the MSI.
//
// The MSI runs the core from reset and is never swapped for another source:
// only its range changes, and the buses run undivided. Anything else (HSE,
// HSI, LSE, the PLL, stopping an oscillator, a bus divider, a kernel clock
// from an oscillator this layer never starts) is refused with HAL_ERROR
// rather than ignored.
#include "hal_wait.h"

namespace {

// MSI range -> frequency in kHz.
constexpr uint16_t kMsiKhz[12] = {100, 200, 400, 800, 1000, 2000, 4000, 8000, 16000, 24000, 32000, 48000};

uint32_t msi_hz(uint32_t cr) {
  uint32_t code = (cr & RCC_CR_MSIRGSEL) ? (cr & RCC_CR_MSIRANGE) >> RCC_CR_MSIRANGE_Pos : (RCC->CSR >> 8) & 0xFU;
  return code < 12U ? kMsiKhz[code] * 1000U : 0U;
}

// Wait states the flash needs at this HCLK3, or -1 if the voltage range
// cannot run it (or the frequency is unknown). Each wait state covers one
// step of 18 MHz in range 1 (6 MHz in range 2), up to 2 2/3 steps.
int flash_latency_for(uint32_t hclk3) {
  uint32_t step = (PWR->CR1 & PWR_CR1_VOS) == PWR_REGULATOR_VOLTAGE_SCALE2 ? 6000000U : 18000000U;
  if (hclk3 == 0U || 3U * hclk3 > 8U * step) {
    return -1;
  }
  return (int)((hclk3 - 1U) / step);
}

HAL_StatusTypeDef set_flash_latency(uint32_t ws) {
  FLASH->ACR = (FLASH->ACR & ~FLASH_ACR_LATENCY) | ws;
  return hal_wait(FLASH->ACR, FLASH_ACR_LATENCY, ws, RCC_CLOCKSWITCH_TIMEOUT_MS) == HAL_OK ? HAL_OK : HAL_ERROR;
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

// The MSI keeps its factory trim (calibration value 0).
HAL_StatusTypeDef msi_config(const RCC_OscInitTypeDef *osc) {
  uint32_t range = osc->MSIClockRange;
  if (osc->MSIState != RCC_MSI_ON || osc->MSICalibrationValue != RCC_MSICALIBRATION_DEFAULT ||
      (range & ~RCC_CR_MSIRANGE) != 0U || range > RCC_MSIRANGE_11 || (RCC->CFGR & RCC_CFGR_SWS) != 0U) {
    return HAL_ERROR;
  }
  int ws = flash_latency_for(kMsiKhz[range >> RCC_CR_MSIRANGE_Pos] * 1000U);
  if (ws < 0) {
    return HAL_ERROR;  // too fast for the voltage range
  }
  // The range may only change while the MSI is ready, and a voltage range
  // change still under way must end before the clock rises.
  if (hal_wait(RCC->CR, RCC_CR_MSIRDY, RCC_CR_MSIRDY, RCC_OSC_TIMEOUT_MS) != HAL_OK ||
      hal_wait(PWR->SR2, PWR_SR2_VOSF, 0U, RCC_OSC_TIMEOUT_MS) != HAL_OK) {
    return HAL_TIMEOUT;
  }
  if (raise_flash_latency((uint32_t)ws) != HAL_OK) {
    return HAL_ERROR;
  }
  RCC->CR = (RCC->CR & ~RCC_CR_MSIRANGE) | RCC_CR_MSIRGSEL | range;
  if (hal_wait(RCC->CR, RCC_CR_MSIRDY, RCC_CR_MSIRDY, RCC_OSC_TIMEOUT_MS) != HAL_OK) {
    return HAL_TIMEOUT;
  }
  return core_clock_changed((uint32_t)ws);
}

// Undivided: the divider could only change while the LSI is off, and a
// running LSI (the watchdog may hold it on) is not stopped for it.
HAL_StatusTypeDef lsi_config(const RCC_OscInitTypeDef *osc) {
  uint32_t csr = RCC->CSR;
  if (osc->LSIState != RCC_LSI_ON || osc->LSIDiv != RCC_LSI_DIV1 || (csr & RCC_CSR_LSIPRE) != 0U) {
    return HAL_ERROR;
  }
  RCC->CSR = csr | RCC_CSR_LSION;
  return hal_wait(RCC->CSR, RCC_CSR_LSIRDY, RCC_CSR_LSIRDY, RCC_OSC_TIMEOUT_MS);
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
  // The only settings accepted, the MSI and dividers of 1, are all zero
  // codes; so is the only source SWS can report.
  uint32_t asked = ((type & RCC_CLOCKTYPE_HCLK) ? clk->AHBCLKDivider : 0U) |
                   ((type & RCC_CLOCKTYPE_PCLK1) ? clk->APB1CLKDivider : 0U) |
                   ((type & RCC_CLOCKTYPE_PCLK2) ? clk->APB2CLKDivider : 0U) |
                   ((type & RCC_CLOCKTYPE_HCLK3) ? clk->AHBCLK3Divider : 0U) |
                   ((type & RCC_CLOCKTYPE_SYSCLK) ? clk->SYSCLKSource : 0U);
  int need = flash_latency_for(HAL_RCC_GetSysClockFreq());
  if (asked != 0U || need < 0 || FLatency > FLASH_LATENCY_2 || FLatency < (uint32_t)need ||
      raise_flash_latency(FLatency) != HAL_OK) {
    return HAL_ERROR;
  }
  // Every prescaler is (re)written to 1 and waited for until its flag reports
  // it applied: a controller that never does fails here, not later.
  RCC->EXTCFGR &= ~RCC_EXTCFGR_SHDHPRE;
  if (hal_wait(RCC->EXTCFGR, RCC_EXTCFGR_SHDHPREF, RCC_EXTCFGR_SHDHPREF, RCC_CLOCKSWITCH_TIMEOUT_MS) != HAL_OK) {
    return HAL_TIMEOUT;
  }
  const uint32_t flags = RCC_CFGR_HPREF | RCC_CFGR_PPRE1F | RCC_CFGR_PPRE2F;
  RCC->CFGR &= ~(RCC_CFGR_HPRE | RCC_CFGR_PPRE1 | RCC_CFGR_PPRE2 | RCC_CFGR_SW);
  if (hal_wait(RCC->CFGR, flags | RCC_CFGR_SWS, flags, RCC_CLOCKSWITCH_TIMEOUT_MS) != HAL_OK) {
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
