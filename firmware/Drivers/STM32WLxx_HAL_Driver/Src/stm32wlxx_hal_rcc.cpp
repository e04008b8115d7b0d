// Clock controller services for a node that runs from the MSI.
//
// Each register is read once per step and its value carried on, so a value
// is never put together from two different moments (and the bus is not
// asked twice for the same thing).
#include "hal_wait.h"

namespace {

constexpr uint32_t kMsiHz[12] = {100000U,  200000U,  400000U,  800000U,  1000000U,  2000000U,
                                 4000000U, 8000000U, 16000000U, 24000000U, 32000000U, 48000000U};
// AHB prescaler code -> divider (codes 3 and 4 are not defined).
constexpr uint16_t kAhbDiv[16] = {1, 3, 5, 1, 1, 6, 10, 32, 2, 4, 8, 16, 64, 128, 256, 512};

bool ahb_code_valid(uint32_t code) { return code != 3U && code != 4U && code < 16U; }

uint32_t msi_hz(uint32_t cr) {
  uint32_t code = (cr & RCC_CR_MSIRGSEL) ? (cr & RCC_CR_MSIRANGE) >> RCC_CR_MSIRANGE_Pos : (RCC->CSR >> 8) & 0xFU;
  return code < 12U ? kMsiHz[code] : 0U;
}

uint32_t apb_shift(uint32_t code) { return code < 4U ? 0U : code - 3U; }

uint32_t sysclk_hz(uint32_t cfgr) {
  switch ((cfgr & RCC_CFGR_SWS) >> RCC_CFGR_SWS_Pos) {
    case RCC_SYSCLKSOURCE_MSI:
      return msi_hz(RCC->CR);
    case RCC_SYSCLKSOURCE_HSI:
      return HSI_VALUE;
    case RCC_SYSCLKSOURCE_HSE:
      return HSE_VALUE;
    default:
      return 0U;  // the PLL is never used by this layer
  }
}

uint32_t hclk_hz(uint32_t cfgr) { return sysclk_hz(cfgr) / kAhbDiv[(cfgr & RCC_CFGR_HPRE) >> RCC_CFGR_HPRE_Pos]; }

// Wait states the flash needs at this HCLK3, or -1 if the voltage range
// cannot run it at all.
int flash_latency_for(uint32_t hclk3) {
  static const uint32_t kTop[2][3] = {{18000000U, 36000000U, 48000000U}, {6000000U, 12000000U, 16000000U}};
  unsigned r = (PWR->CR1 & PWR_CR1_VOS) == PWR_REGULATOR_VOLTAGE_SCALE2 ? 1U : 0U;
  for (int ws = 0; ws <= 2; ++ws) {
    if (hclk3 <= kTop[r][ws]) {
      return ws;
    }
  }
  return -1;
}

HAL_StatusTypeDef set_flash_latency(uint32_t acr, uint32_t ws) {
  FLASH->ACR = (acr & ~FLASH_ACR_LATENCY) | ws;
  return hal_wait_bits(FLASH->ACR, FLASH_ACR_LATENCY, ws, HAL_GetTick(), RCC_CLOCKSWITCH_TIMEOUT_MS) == HAL_OK
             ? HAL_OK
             : HAL_ERROR;
}

// After a change of the core clock: the globals and the tick follow it
// (the tick only if HAL_Init has armed it).
HAL_StatusTypeDef core_clock_changed() {
  SystemCoreClock = HAL_RCC_GetHCLKFreq();
  if (uwTickPrio < (1U << __NVIC_PRIO_BITS)) {
    return HAL_InitTick(uwTickPrio);
  }
  return HAL_OK;
}

HAL_StatusTypeDef msi_config(const RCC_OscInitTypeDef *osc) {
  bool runs_core = (RCC->CFGR & RCC_CFGR_SWS) == (RCC_SYSCLKSOURCE_MSI << RCC_CFGR_SWS_Pos);
  uint32_t start = HAL_GetTick();
  if (osc->MSIState == RCC_MSI_OFF) {
    if (runs_core) {
      return HAL_ERROR;  // cannot stop the clock the core runs on
    }
    RCC->CR &= ~RCC_CR_MSION;
    return hal_wait_bits(RCC->CR, RCC_CR_MSIRDY, 0U, start, RCC_OSC_TIMEOUT_MS);
  }
  uint32_t range = osc->MSIClockRange;
  if (osc->MSIState != RCC_MSI_ON || (range & ~RCC_CR_MSIRANGE) != 0U || (range >> RCC_CR_MSIRANGE_Pos) > 11U ||
      osc->MSICalibrationValue > 0xFFU) {
    return HAL_ERROR;
  }
  if (!runs_core) {
    RCC->CR |= RCC_CR_MSION;
  }
  // The range may only change while the MSI is ready.
  if (hal_wait_bits(RCC->CR, RCC_CR_MSIRDY, RCC_CR_MSIRDY, start, RCC_OSC_TIMEOUT_MS) != HAL_OK) {
    return HAL_TIMEOUT;
  }
  uint32_t acr = FLASH->ACR;
  uint32_t ws_now = acr & FLASH_ACR_LATENCY;
  int ws = 0;
  if (runs_core) {
    uint32_t code3 = (RCC->EXTCFGR & RCC_EXTCFGR_SHDHPRE) >> RCC_EXTCFGR_SHDHPRE_Pos;
    ws = flash_latency_for(kMsiHz[range >> RCC_CR_MSIRANGE_Pos] / kAhbDiv[code3]);
    if (ws < 0) {
      return HAL_ERROR;  // too fast for the voltage range
    }
    // A voltage range change still under way must end before the clock rises.
    if (hal_wait_bits(PWR->SR2, PWR_SR2_VOSF, 0U, start, RCC_OSC_TIMEOUT_MS) != HAL_OK) {
      return HAL_TIMEOUT;
    }
    if ((uint32_t)ws > ws_now && set_flash_latency(acr, (uint32_t)ws) != HAL_OK) {
      return HAL_ERROR;
    }
  }
  RCC->ICSCR = (RCC->ICSCR & ~RCC_ICSCR_MSITRIM) | (osc->MSICalibrationValue << RCC_ICSCR_MSITRIM_Pos);
  RCC->CR = (RCC->CR & ~RCC_CR_MSIRANGE) | RCC_CR_MSIRGSEL | range;
  if (hal_wait_bits(RCC->CR, RCC_CR_MSIRDY, RCC_CR_MSIRDY, HAL_GetTick(), RCC_OSC_TIMEOUT_MS) != HAL_OK) {
    return HAL_TIMEOUT;
  }
  if (!runs_core) {
    return HAL_OK;
  }
  if ((uint32_t)ws < ws_now && set_flash_latency(acr, (uint32_t)ws) != HAL_OK) {
    return HAL_ERROR;
  }
  return core_clock_changed();
}

HAL_StatusTypeDef lsi_config(const RCC_OscInitTypeDef *osc) {
  uint32_t start = HAL_GetTick();
  uint32_t csr = RCC->CSR;
  if (osc->LSIState == RCC_LSI_OFF) {
    RCC->CSR = csr & ~RCC_CSR_LSION;
    return hal_wait_bits(RCC->CSR, RCC_CSR_LSIRDY, 0U, start, RCC_OSC_TIMEOUT_MS);
  }
  if (osc->LSIState != RCC_LSI_ON || (osc->LSIDiv & ~RCC_CSR_LSIPRE) != 0U) {
    return HAL_ERROR;
  }
  if ((csr & RCC_CSR_LSIPRE) != osc->LSIDiv) {
    // The divider only takes a new value while the LSI is off.
    if (csr & RCC_CSR_LSION) {
      RCC->CSR = csr & ~RCC_CSR_LSION;
      if (hal_wait_bits(RCC->CSR, RCC_CSR_LSIRDY, 0U, start, RCC_OSC_TIMEOUT_MS) != HAL_OK) {
        return HAL_TIMEOUT;
      }
      csr &= ~RCC_CSR_LSION;
    }
    csr = (csr & ~RCC_CSR_LSIPRE) | osc->LSIDiv;
    RCC->CSR = csr;
  }
  RCC->CSR = csr | RCC_CSR_LSION;
  return hal_wait_bits(RCC->CSR, RCC_CSR_LSIRDY, RCC_CSR_LSIRDY, start, RCC_OSC_TIMEOUT_MS);
}

}  // namespace

extern "C" {

uint32_t HAL_RCC_GetSysClockFreq(void) { return sysclk_hz(RCC->CFGR); }

uint32_t HAL_RCC_GetHCLKFreq(void) { return hclk_hz(RCC->CFGR); }

uint32_t HAL_RCC_GetHCLK3Freq(void) {
  return HAL_RCC_GetSysClockFreq() / kAhbDiv[(RCC->EXTCFGR & RCC_EXTCFGR_SHDHPRE) >> RCC_EXTCFGR_SHDHPRE_Pos];
}

uint32_t HAL_RCC_GetPCLK1Freq(void) {
  uint32_t cfgr = RCC->CFGR;
  return hclk_hz(cfgr) >> apb_shift((cfgr & RCC_CFGR_PPRE1) >> RCC_CFGR_PPRE1_Pos);
}

uint32_t HAL_RCC_GetPCLK2Freq(void) {
  uint32_t cfgr = RCC->CFGR;
  return hclk_hz(cfgr) >> apb_shift((cfgr & RCC_CFGR_PPRE2) >> RCC_CFGR_PPRE2_Pos);
}

HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef *RCC_OscInitStruct) {
  const RCC_OscInitTypeDef *osc = RCC_OscInitStruct;
  if (osc == nullptr) {
    return HAL_ERROR;
  }
  uint32_t type = osc->OscillatorType;
  // Only the MSI and the LSI are driven here; asking for another oscillator
  // or the PLL is refused rather than ignored.
  if ((type & ~(uint32_t)(RCC_OSCILLATORTYPE_MSI | RCC_OSCILLATORTYPE_LSI)) != 0U || osc->PLL.PLLState == RCC_PLL_ON) {
    return HAL_ERROR;
  }
  if (type & RCC_OSCILLATORTYPE_MSI) {
    HAL_StatusTypeDef st = msi_config(osc);
    if (st != HAL_OK) {
      return st;
    }
  }
  if (type & RCC_OSCILLATORTYPE_LSI) {
    return lsi_config(osc);
  }
  return HAL_OK;
}

HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef *RCC_ClkInitStruct, uint32_t FLatency) {
  const RCC_ClkInitTypeDef *clk = RCC_ClkInitStruct;
  if (clk == nullptr || FLatency > FLASH_LATENCY_2) {
    return HAL_ERROR;
  }
  uint32_t type = clk->ClockType;
  uint32_t cfgr = RCC->CFGR;
  uint32_t extcfgr = RCC->EXTCFGR;
  uint32_t hpre = (cfgr & RCC_CFGR_HPRE) >> RCC_CFGR_HPRE_Pos;
  uint32_t shdhpre = (extcfgr & RCC_EXTCFGR_SHDHPRE) >> RCC_EXTCFGR_SHDHPRE_Pos;
  uint32_t sys_hz;
  if (type & RCC_CLOCKTYPE_SYSCLK) {
    uint32_t cr = RCC->CR;
    if (clk->SYSCLKSource != RCC_SYSCLKSOURCE_MSI || (cr & RCC_CR_MSIRDY) == 0U) {
      return HAL_ERROR;
    }
    sys_hz = msi_hz(cr);
  } else {
    sys_hz = sysclk_hz(cfgr);
  }
  if (type & RCC_CLOCKTYPE_HCLK) {
    hpre = clk->AHBCLKDivider >> 4;
    if ((clk->AHBCLKDivider & ~0xF0U) != 0U || !ahb_code_valid(hpre)) {
      return HAL_ERROR;
    }
  }
  if (type & RCC_CLOCKTYPE_HCLK3) {
    shdhpre = clk->AHBCLK3Divider >> 4;
    if ((clk->AHBCLK3Divider & ~0xF0U) != 0U || !ahb_code_valid(shdhpre)) {
      return HAL_ERROR;
    }
  }
  const uint32_t apb[2] = {clk->APB1CLKDivider, clk->APB2CLKDivider};
  for (uint32_t d : apb) {
    if ((d & ~RCC_CFGR_PPRE1) != 0U || (d != 0U && (d >> 8) < 4U)) {
      return HAL_ERROR;
    }
  }
  int need = flash_latency_for(sys_hz / kAhbDiv[shdhpre]);
  if (need < 0 || FLatency < (uint32_t)need) {
    return HAL_ERROR;  // the flash could not keep up with the resulting HCLK3
  }

  uint32_t acr = FLASH->ACR;
  uint32_t ws_now = acr & FLASH_ACR_LATENCY;
  if (FLatency > ws_now && set_flash_latency(acr, FLatency) != HAL_OK) {
    return HAL_ERROR;
  }
  uint32_t start = HAL_GetTick();
  if (type & RCC_CLOCKTYPE_HCLK3) {
    RCC->EXTCFGR = (extcfgr & ~RCC_EXTCFGR_SHDHPRE) | shdhpre;
    if (hal_wait_bits(RCC->EXTCFGR, RCC_EXTCFGR_SHDHPREF, RCC_EXTCFGR_SHDHPREF, start, RCC_CLOCKSWITCH_TIMEOUT_MS)) {
      return HAL_TIMEOUT;
    }
  }
  // CFGR is carried in cfgr from here on; its read-only flags written back
  // are ignored by the controller.
  struct Step {
    uint32_t type, mask, value, flag;
  };
  const Step steps[4] = {
      {RCC_CLOCKTYPE_HCLK, RCC_CFGR_HPRE, hpre << RCC_CFGR_HPRE_Pos, RCC_CFGR_HPREF},
      {RCC_CLOCKTYPE_PCLK1, RCC_CFGR_PPRE1, clk->APB1CLKDivider, RCC_CFGR_PPRE1F},
      {RCC_CLOCKTYPE_PCLK2, RCC_CFGR_PPRE2, clk->APB2CLKDivider << 3, RCC_CFGR_PPRE2F},
      {RCC_CLOCKTYPE_SYSCLK, RCC_CFGR_SW, clk->SYSCLKSource, RCC_CFGR_SWS},
  };
  for (const Step &s : steps) {
    if ((type & s.type) == 0U) {
      continue;
    }
    cfgr = (cfgr & ~s.mask) | s.value;
    RCC->CFGR = cfgr;
    uint32_t want = s.flag == RCC_CFGR_SWS ? clk->SYSCLKSource << RCC_CFGR_SWS_Pos : s.flag;
    if (hal_wait_bits(RCC->CFGR, s.flag, want, start, RCC_CLOCKSWITCH_TIMEOUT_MS) != HAL_OK) {
      return HAL_TIMEOUT;
    }
  }
  if (FLatency < ws_now && set_flash_latency(acr, FLatency) != HAL_OK) {
    return HAL_ERROR;
  }
  return core_clock_changed();
}

HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef *PeriphClkInit) {
  const RCC_PeriphCLKInitTypeDef *p = PeriphClkInit;
  if (p == nullptr || (p->PeriphClockSelection & ~(uint32_t)(RCC_PERIPHCLK_USART1 | RCC_PERIPHCLK_USART2)) != 0U ||
      p->Usart1ClockSelection > 3U || p->Usart2ClockSelection > 3U) {
    return HAL_ERROR;
  }
  uint32_t ccipr = RCC->CCIPR;
  if (p->PeriphClockSelection & RCC_PERIPHCLK_USART1) {
    ccipr = (ccipr & ~RCC_CCIPR_USART1SEL) | (p->Usart1ClockSelection << RCC_CCIPR_USART1SEL_Pos);
  }
  if (p->PeriphClockSelection & RCC_PERIPHCLK_USART2) {
    ccipr = (ccipr & ~RCC_CCIPR_USART2SEL) | (p->Usart2ClockSelection << RCC_CCIPR_USART2SEL_Pos);
  }
  RCC->CCIPR = ccipr;
  return HAL_OK;
}

}  // extern "C"
