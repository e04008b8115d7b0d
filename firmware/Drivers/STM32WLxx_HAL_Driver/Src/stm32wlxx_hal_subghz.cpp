// Radio bus services over SUBGHZSPI.
//
// The waits here do not use the tick: the radio driver calls these with
// interrupts masked, so the tick may stand still. They are bounded by a
// number of register polls derived from SystemCoreClock instead; every poll
// reads a register, and each takes at least one core cycle, so N polls at
// f Hz last at least N / f seconds.
#include "hal_wait.h"

namespace {

uint32_t polls_per_us() { return SystemCoreClock / 1000000U + 1U; }
uint32_t polls_for_ms(uint32_t ms) { return (SystemCoreClock / 1000U) * ms + 1U; }

void nss_low() { PWR->SUBGHZSPICR = 0U; }
void nss_high() { PWR->SUBGHZSPICR = PWR_SUBGHZSPICR_NSS; }

// At least us microseconds: timed on the SysTick down-counter when it runs;
// when it does not, the poll count alone (one core cycle per poll at least)
// makes up the time.
void hold_us(uint32_t us) {
  uint32_t need = polls_per_us() * us;
  uint32_t period = (SysTick->LOAD & SysTick_LOAD_RELOAD_Msk) + 1U;
  uint32_t prev = SysTick->VAL;
  uint32_t elapsed = 0U;
  for (uint32_t n = need; n != 0U && elapsed < need; --n) {
    uint32_t now = SysTick->VAL;
    elapsed += prev >= now ? prev - now : prev + period - now;
    prev = now;
  }
}

// Polls until (reg & mask) == want, for at most ms milliseconds of polls.
bool poll(reg32_t &reg, uint32_t mask, uint32_t want, uint32_t ms) {
  for (uint32_t n = polls_for_ms(ms); n != 0U; --n) {
    if ((reg & mask) == want) {
      return true;
    }
  }
  return false;
}

// Waits for the busy line to drop. The radio raises it a little after the
// chip select goes high, so a short settle comes first.
bool wait_not_busy(SUBGHZ_HandleTypeDef *h) {
  hold_us(1U);
  if (poll(PWR->SR2, PWR_SR2_RFBUSYS, 0U, SUBGHZ_BUSY_TIMEOUT_MS)) {
    return true;
  }
  h->ErrorCode |= HAL_SUBGHZ_ERROR_RF_BUSY;
  return false;
}

// A sleeping radio wakes on a chip-select pulse of at least 20 us and drops
// its busy line once it is awake (hundreds of microseconds later). Holding
// the select until then makes the pulse long enough whatever the core clock;
// a radio that never answers is let go after the same bounded wait as any
// busy line, with the same error.
bool wake(SUBGHZ_HandleTypeDef *h) {
  nss_low();
  const bool awake = poll(PWR->SR2, PWR_SR2_RFBUSYS, 0U, SUBGHZ_BUSY_TIMEOUT_MS);
  nss_high();
  h->DeepSleep = SUBGHZ_DEEP_SLEEP_DISABLE;
  if (!awake) {
    h->ErrorCode |= HAL_SUBGHZ_ERROR_RF_BUSY;
  }
  return awake;
}

// One byte out, one byte in. The data register is accessed 8 bits wide.
bool xfer(SUBGHZ_HandleTypeDef *h, uint8_t out, uint8_t *in) {
  if (poll(SUBGHZSPI->SR, SPI_SR_TXE, SPI_SR_TXE, 1U)) {
    REG8(SUBGHZSPI->DR) = out;
    if (poll(SUBGHZSPI->SR, SPI_SR_RXNE, SPI_SR_RXNE, 1U)) {
      uint8_t v = REG8(SUBGHZSPI->DR);
      if (in != nullptr) {
        *in = v;
      }
      return true;
    }
  }
  h->ErrorCode |= HAL_SUBGHZ_ERROR_TIMEOUT;
  return false;
}

// One chip-select window: the header bytes, then for a read one status byte
// and size bytes into data, for a write size bytes from data.
HAL_StatusTypeDef transaction(SUBGHZ_HandleTypeDef *h, const uint8_t *hdr, uint32_t hdr_len, bool read, uint8_t *data,
                              uint16_t size) {
  if (data == nullptr && size != 0U) {
    return HAL_ERROR;
  }
  if (h->State != HAL_SUBGHZ_STATE_READY) {
    return h->State == HAL_SUBGHZ_STATE_BUSY ? HAL_BUSY : HAL_ERROR;
  }
  h->State = HAL_SUBGHZ_STATE_BUSY;
  bool ok = (h->DeepSleep != SUBGHZ_DEEP_SLEEP_ENABLE || wake(h)) && wait_not_busy(h);
  if (ok) {
    nss_low();
    for (uint32_t i = 0U; ok && i < hdr_len; ++i) {
      ok = xfer(h, hdr[i], nullptr);
    }
    if (ok && read) {
      ok = xfer(h, 0x00U, nullptr);  // answered with the radio status
    }
    for (uint16_t i = 0U; ok && i < size; ++i) {
      ok = read ? xfer(h, 0x00U, &data[i]) : xfer(h, data[i], nullptr);
    }
    nss_high();
  }
  h->State = HAL_SUBGHZ_STATE_READY;
  return ok ? HAL_OK : HAL_ERROR;
}

// False when the bus did not keep its settings: every transfer after that
// would time out or garble, so the set-up must not report success.
bool spi_config(const SUBGHZ_HandleTypeDef *h) {
  const uint32_t cr1 = SPI_CR1_MSTR | SPI_CR1_SSI | SPI_CR1_SSM | (h->Init.BaudratePrescaler & SPI_CR1_BR);
  SUBGHZSPI->CR1 = 0U;  // off while it is set up
  SUBGHZSPI->CR1 = cr1;
  SUBGHZSPI->CR2 = SPI_CR2_DS_8BIT | SPI_CR2_FRXTH;
  SUBGHZSPI->CR1 = cr1 | SPI_CR1_SPE;
  const uint32_t kept = SPI_CR1_MSTR | SPI_CR1_SSI | SPI_CR1_SSM | SPI_CR1_BR | SPI_CR1_SPE;
  return (SUBGHZSPI->CR1 & kept) == (cr1 | SPI_CR1_SPE);
}

}  // namespace

extern "C" {

HAL_StatusTypeDef HAL_SUBGHZ_Init(SUBGHZ_HandleTypeDef *hsubghz) {
  if (hsubghz->State == HAL_SUBGHZ_STATE_RESET) {
    HAL_SUBGHZ_MspInit(hsubghz);
    RCC->CSR &= ~RCC_CSR_RFRST;
    if (!poll(RCC->CSR, RCC_CSR_RFRSTF, 0U, SUBGHZ_RFRST_TIMEOUT_MS)) {
      return HAL_ERROR;  // the radio stays in reset
    }
    EXTI->IMR2 |= EXTI_IMR2_IM44;
    nss_high();
    hsubghz->ErrorCode = HAL_SUBGHZ_ERROR_NONE;
    if (!spi_config(hsubghz)) {
      return HAL_ERROR;
    }
    // Out of reset the radio sleeps with its busy line high: wake it before
    // the busy line means anything.
    hsubghz->State = HAL_SUBGHZ_STATE_READY;
    return wake(hsubghz) ? HAL_OK : HAL_ERROR;
  }
  if (hsubghz->State == HAL_SUBGHZ_STATE_BUSY) {
    return HAL_BUSY;
  }
  return spi_config(hsubghz) ? HAL_OK : HAL_ERROR;
}

HAL_StatusTypeDef HAL_SUBGHZ_ExecSetCmd(SUBGHZ_HandleTypeDef *hsubghz, SUBGHZ_RadioSetCmd_t Command, uint8_t *pBuffer,
                                        uint16_t Size) {
  uint8_t op = (uint8_t)Command;
  HAL_StatusTypeDef st = transaction(hsubghz, &op, 1U, false, pBuffer, Size);
  // Asleep, the radio keeps its busy line high until woken.
  if (st == HAL_OK && Command == RADIO_SET_SLEEP) {
    hsubghz->DeepSleep = SUBGHZ_DEEP_SLEEP_ENABLE;
  }
  return st;
}

HAL_StatusTypeDef HAL_SUBGHZ_ExecGetCmd(SUBGHZ_HandleTypeDef *hsubghz, SUBGHZ_RadioGetCmd_t Command, uint8_t *pBuffer,
                                        uint16_t Size) {
  uint8_t op = (uint8_t)Command;
  return transaction(hsubghz, &op, 1U, true, pBuffer, Size);
}

HAL_StatusTypeDef HAL_SUBGHZ_WriteRegisters(SUBGHZ_HandleTypeDef *hsubghz, uint16_t Address, uint8_t *pBuffer,
                                            uint16_t Size) {
  const uint8_t hdr[3] = {SUBGHZ_RADIO_WRITE_REGISTER, (uint8_t)(Address >> 8), (uint8_t)Address};
  return transaction(hsubghz, hdr, 3U, false, pBuffer, Size);
}

HAL_StatusTypeDef HAL_SUBGHZ_ReadRegisters(SUBGHZ_HandleTypeDef *hsubghz, uint16_t Address, uint8_t *pBuffer,
                                           uint16_t Size) {
  const uint8_t hdr[3] = {SUBGHZ_RADIO_READ_REGISTER, (uint8_t)(Address >> 8), (uint8_t)Address};
  return transaction(hsubghz, hdr, 3U, true, pBuffer, Size);
}

HAL_StatusTypeDef HAL_SUBGHZ_WriteRegister(SUBGHZ_HandleTypeDef *hsubghz, uint16_t Address, uint8_t Value) {
  return HAL_SUBGHZ_WriteRegisters(hsubghz, Address, &Value, 1U);
}

HAL_StatusTypeDef HAL_SUBGHZ_ReadRegister(SUBGHZ_HandleTypeDef *hsubghz, uint16_t Address, uint8_t *pValue) {
  return HAL_SUBGHZ_ReadRegisters(hsubghz, Address, pValue, 1U);
}

HAL_StatusTypeDef HAL_SUBGHZ_WriteBuffer(SUBGHZ_HandleTypeDef *hsubghz, uint8_t Offset, uint8_t *pBuffer,
                                         uint16_t Size) {
  const uint8_t hdr[2] = {SUBGHZ_RADIO_WRITE_BUFFER, Offset};
  return transaction(hsubghz, hdr, 2U, false, pBuffer, Size);
}

HAL_StatusTypeDef HAL_SUBGHZ_ReadBuffer(SUBGHZ_HandleTypeDef *hsubghz, uint8_t Offset, uint8_t *pBuffer,
                                        uint16_t Size) {
  const uint8_t hdr[2] = {SUBGHZ_RADIO_READ_BUFFER, Offset};
  return transaction(hsubghz, hdr, 2U, true, pBuffer, Size);
}

void HAL_SUBGHZ_IRQHandler(SUBGHZ_HandleTypeDef *hsubghz) {
  uint8_t st[2] = {0U, 0U};
  if (HAL_SUBGHZ_ExecGetCmd(hsubghz, RADIO_GET_IRQSTATUS, st, 2U) != HAL_OK) {
    return;
  }
  uint32_t irq = ((uint32_t)st[0] << 8) | st[1];
  (void)HAL_SUBGHZ_ExecSetCmd(hsubghz, RADIO_CLR_IRQSTATUS, st, 2U);
  // Bits 0-6, one hook each, in bit order.
  static void (*const kHook[7])(SUBGHZ_HandleTypeDef *) = {
      HAL_SUBGHZ_TxCpltCallback,        HAL_SUBGHZ_RxCpltCallback,      HAL_SUBGHZ_PreambleDetectedCallback,
      HAL_SUBGHZ_SyncWordValidCallback, HAL_SUBGHZ_HeaderValidCallback, HAL_SUBGHZ_HeaderErrorCallback,
      HAL_SUBGHZ_CRCErrorCallback,
  };
  for (uint32_t bit = 0U; bit < 7U; ++bit) {
    if (irq & (1U << bit)) {
      kHook[bit](hsubghz);
    }
  }
  if (irq & (3U << 7)) {
    HAL_SUBGHZ_CADStatusCallback(hsubghz, (irq & (1U << 8)) ? HAL_SUBGHZ_CAD_DETECTED : HAL_SUBGHZ_CAD_CLEAR);
  }
  if (irq & (1U << 9)) HAL_SUBGHZ_RxTxTimeoutCallback(hsubghz);
  if (irq & (1U << 14)) HAL_SUBGHZ_LrFhssHopCallback(hsubghz);
}

// One empty default serves every hook a module does not define.
void subghz_no_callback(SUBGHZ_HandleTypeDef *hsubghz) { (void)hsubghz; }
#define SUBGHZ_DEFAULT(name) void name(SUBGHZ_HandleTypeDef *) __attribute__((weak, alias("subghz_no_callback")))
SUBGHZ_DEFAULT(HAL_SUBGHZ_MspInit);
SUBGHZ_DEFAULT(HAL_SUBGHZ_TxCpltCallback);
SUBGHZ_DEFAULT(HAL_SUBGHZ_RxCpltCallback);
SUBGHZ_DEFAULT(HAL_SUBGHZ_PreambleDetectedCallback);
SUBGHZ_DEFAULT(HAL_SUBGHZ_SyncWordValidCallback);
SUBGHZ_DEFAULT(HAL_SUBGHZ_HeaderValidCallback);
SUBGHZ_DEFAULT(HAL_SUBGHZ_HeaderErrorCallback);
SUBGHZ_DEFAULT(HAL_SUBGHZ_CRCErrorCallback);
SUBGHZ_DEFAULT(HAL_SUBGHZ_RxTxTimeoutCallback);
SUBGHZ_DEFAULT(HAL_SUBGHZ_LrFhssHopCallback);
__attribute__((weak)) void HAL_SUBGHZ_CADStatusCallback(SUBGHZ_HandleTypeDef *hsubghz,
                                                        HAL_SUBGHZ_CadStatusTypeDef cadstatus) {
  (void)hsubghz;
  (void)cadstatus;
}

}  // extern "C"
