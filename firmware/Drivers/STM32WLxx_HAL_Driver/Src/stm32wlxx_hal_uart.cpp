// Serial port services: blocking transmission, interrupt-driven reception of
// a fixed number of bytes, one byte per interrupt (the FIFO stays off).
#include "hal_wait.h"

namespace {

constexpr uint32_t kRxErrors = USART_ISR_PE | USART_ISR_FE | USART_ISR_NE | USART_ISR_ORE;

// Frequency of the kernel clock the port is set to use: PCLK or SYSCLK,
// which are the same here (the buses run undivided); 0 for the HSI and the
// LSE, which this layer never starts (the port could not work from them).
uint32_t kernel_hz(const USART_TypeDef *u) {
  uint32_t ccipr = RCC->CCIPR;
  uint32_t sel = u == USART1 ? (ccipr & RCC_CCIPR_USART1SEL) >> RCC_CCIPR_USART1SEL_Pos
                             : (ccipr & RCC_CCIPR_USART2SEL) >> RCC_CCIPR_USART2SEL_Pos;
  return sel <= 1U ? HAL_RCC_GetSysClockFreq() : 0U;
}

// Ends a reception: interrupts off, receiver emptied, errors cleared.
void end_rx(UART_HandleTypeDef *h) {
  USART_TypeDef *u = h->Instance;
  u->CR1 &= ~(USART_CR1_RXNEIE | USART_CR1_PEIE);
  u->CR3 &= ~USART_CR3_EIE;
  u->RQR = USART_RQR_RXFRQ;
  u->ICR = kRxErrors;
  h->RxState = HAL_UART_STATE_READY;
}

void rx_byte(UART_HandleTypeDef *h) {
  USART_TypeDef *u = h->Instance;
  uint8_t d = (uint8_t)(u->RDR & h->RxDataMask);  // the read also clears RXNE
  if (h->RxState != HAL_UART_STATE_BUSY_RX || h->RxXferCount == 0U) {
    u->CR1 &= ~(USART_CR1_RXNEIE | USART_CR1_PEIE);
    return;
  }
  *h->pRxBuffPtr++ = d;
  h->RxXferCount = (uint16_t)(h->RxXferCount - 1U);
  if (h->RxXferCount == 0U) {
    u->CR1 &= ~(USART_CR1_RXNEIE | USART_CR1_PEIE);
    u->CR3 &= ~USART_CR3_EIE;
    h->RxState = HAL_UART_STATE_READY;
    HAL_UART_RxCpltCallback(h);
  }
}

HAL_StatusTypeDef set_config(UART_HandleTypeDef *h) {
  const UART_InitTypeDef &in = h->Init;
  USART_TypeDef *u = h->Instance;
  // Data bits per frame: 8, one more with M0, one fewer with M1 or parity.
  uint32_t bits = 8U + ((in.WordLength & USART_CR1_M0) ? 1U : 0U) - ((in.WordLength & USART_CR1_M1) ? 1U : 0U) -
                  ((in.Parity & USART_CR1_PCE) ? 1U : 0U);
  // Bytes are stored one per frame: a 9-bit data word would not fit. The
  // kernel clock is used undivided and oversampled by 16; no advanced
  // feature is supported.
  if (bits > 8U || in.BaudRate == 0U || in.ClockPrescaler != UART_PRESCALER_DIV1 ||
      in.OverSampling != UART_OVERSAMPLING_16 || h->AdvancedInit.AdvFeatureInit != UART_ADVFEATURE_NO_INIT) {
    return HAL_ERROR;
  }
  uint32_t d = (kernel_hz(u) + in.BaudRate / 2U) / in.BaudRate;
  if (d < 16U || d > 0xFFFFU) {
    return HAL_ERROR;
  }
  h->RxDataMask = (uint16_t)((1U << bits) - 1U);
  // Each setting is kept to its own field.
  u->CR1 =
      (in.WordLength & (USART_CR1_M0 | USART_CR1_M1)) | (in.Parity & UART_PARITY_ODD) | (in.Mode & UART_MODE_TX_RX);
  u->CR2 = in.StopBits & USART_CR2_STOP;
  u->CR3 = (in.HwFlowCtl & UART_HWCONTROL_RTS_CTS) | (in.OneBitSampling & USART_CR3_ONEBIT);
  u->PRESC = UART_PRESCALER_DIV1;
  u->BRR = d;
  return HAL_OK;
}

}  // namespace

extern "C" {

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef *huart) {
  if (huart->gState == HAL_UART_STATE_RESET) {
    HAL_UART_MspInit(huart);
  }
  huart->gState = HAL_UART_STATE_BUSY;
  USART_TypeDef *u = huart->Instance;
  u->CR1 &= ~USART_CR1_UE;
  if (set_config(huart) != HAL_OK) {
    huart->gState = HAL_UART_STATE_ERROR;
    return HAL_ERROR;
  }
  u->CR1 |= USART_CR1_UE;
  // The port is usable only once it acknowledges the enables.
  uint32_t ack = ((huart->Init.Mode & USART_CR1_TE) ? USART_ISR_TEACK : 0U) |
                 ((huart->Init.Mode & USART_CR1_RE) ? USART_ISR_REACK : 0U);
  HAL_StatusTypeDef st = hal_wait(u->ISR, ack, ack, UART_ENABLE_ACK_TIMEOUT);
  huart->ErrorCode = HAL_UART_ERROR_NONE;
  huart->gState = HAL_UART_STATE_READY;
  huart->RxState = HAL_UART_STATE_READY;
  return st;
}

// The FIFO settings take effect only while the port is off: it is turned
// off, changed and put back as it was.
static HAL_StatusTypeDef fifo_setting(UART_HandleTypeDef *h, uint32_t cr3_field, uint32_t cr3_value,
                                      uint32_t cr1_clear) {
  if (h->gState != HAL_UART_STATE_READY) {
    return HAL_BUSY;
  }
  USART_TypeDef *u = h->Instance;
  uint32_t cr1 = u->CR1;
  u->CR1 = cr1 & ~USART_CR1_UE;
  u->CR3 = (u->CR3 & ~cr3_field) | (cr3_value & cr3_field);
  u->CR1 = cr1 & ~cr1_clear;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_UARTEx_SetTxFifoThreshold(UART_HandleTypeDef *huart, uint32_t Threshold) {
  return fifo_setting(huart, USART_CR3_TXFTCFG, Threshold, 0U);
}

HAL_StatusTypeDef HAL_UARTEx_SetRxFifoThreshold(UART_HandleTypeDef *huart, uint32_t Threshold) {
  return fifo_setting(huart, USART_CR3_RXFTCFG, Threshold, 0U);
}

HAL_StatusTypeDef HAL_UARTEx_DisableFifoMode(UART_HandleTypeDef *huart) {
  return fifo_setting(huart, 0U, 0U, USART_CR1_FIFOEN);
}

HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef *huart, const uint8_t *pData, uint16_t Size, uint32_t Timeout) {
  if (pData == nullptr || Size == 0U) {
    return HAL_ERROR;
  }
  if (huart->gState != HAL_UART_STATE_READY) {
    return (huart->gState == HAL_UART_STATE_BUSY_TX || huart->gState == HAL_UART_STATE_BUSY) ? HAL_BUSY : HAL_ERROR;
  }
  huart->gState = HAL_UART_STATE_BUSY_TX;
  USART_TypeDef *u = huart->Instance;
  uint32_t start = HAL_GetTick();
  HAL_StatusTypeDef st = HAL_OK;
  // Room for each byte, then the end of the last stop bit.
  for (uint32_t i = 0U; st == HAL_OK && i <= Size; ++i) {
    uint32_t flag = i < Size ? USART_ISR_TXE : USART_ISR_TC;
    st = hal_wait_bits(u->ISR, flag, flag, start, Timeout);
    if (st == HAL_OK && i < Size) {
      u->TDR = pData[i];
    }
  }
  // A port that cannot send in time is treated as stuck: a reception armed
  // on it is cancelled too.
  if (st != HAL_OK && huart->RxState == HAL_UART_STATE_BUSY_RX) {
    end_rx(huart);
  }
  huart->gState = HAL_UART_STATE_READY;
  return st;
}

HAL_StatusTypeDef HAL_UART_Receive_IT(UART_HandleTypeDef *huart, uint8_t *pData, uint16_t Size) {
  if (pData == nullptr || Size == 0U) {
    return HAL_ERROR;
  }
  if (huart->RxState != HAL_UART_STATE_READY) {
    return huart->RxState == HAL_UART_STATE_BUSY_RX ? HAL_BUSY : HAL_ERROR;
  }
  huart->pRxBuffPtr = pData;
  huart->RxXferSize = Size;
  huart->RxXferCount = Size;
  huart->ErrorCode = HAL_UART_ERROR_NONE;
  huart->RxState = HAL_UART_STATE_BUSY_RX;
  USART_TypeDef *u = huart->Instance;
  u->CR3 |= USART_CR3_EIE;
  u->CR1 |= USART_CR1_RXNEIE | ((huart->Init.Parity & USART_CR1_PCE) ? USART_CR1_PEIE : 0U);
  return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_AbortReceive(UART_HandleTypeDef *huart) {
  if (huart->RxState == HAL_UART_STATE_RESET) {
    return HAL_ERROR;
  }
  end_rx(huart);
  huart->ErrorCode = HAL_UART_ERROR_NONE;
  return HAL_OK;
}

void HAL_UART_IRQHandler(UART_HandleTypeDef *huart) {
  USART_TypeDef *u = huart->Instance;
  uint32_t isr = u->ISR;
  uint32_t cr1 = u->CR1;
  uint32_t cr3 = u->CR3;
  bool rx_ready = (isr & USART_ISR_RXNE) && (cr1 & USART_CR1_RXNEIE);
  uint32_t seen = isr & kRxErrors;
  uint32_t code = 0U;
  if (seen != 0U) {
    // Only errors whose interrupt is on count (the codes are the flag bits).
    uint32_t on = ((cr1 & USART_CR1_PEIE) ? USART_ISR_PE : 0U) |
                  ((cr3 & USART_CR3_EIE) ? (USART_ISR_FE | USART_ISR_NE | USART_ISR_ORE) : 0U) |
                  ((cr1 & USART_CR1_RXNEIE) ? USART_ISR_ORE : 0U);
    code = seen & on;
    u->ICR = seen;
  }
  if (code == 0U) {
    if (rx_ready) rx_byte(huart);
    return;
  }
  huart->ErrorCode |= code;
  if (code & HAL_UART_ERROR_ORE) {
    // Bytes were lost: the reception cannot complete as asked.
    end_rx(huart);
    HAL_UART_ErrorCallback(huart);
    return;
  }
  // A damaged byte is still a byte of the answer; the caller's check decides.
  if (rx_ready) rx_byte(huart);
  HAL_UART_ErrorCallback(huart);
  huart->ErrorCode = HAL_UART_ERROR_NONE;
}

__attribute__((weak)) void HAL_UART_MspInit(UART_HandleTypeDef *huart) { (void)huart; }
__attribute__((weak)) void HAL_UART_TxCpltCallback(UART_HandleTypeDef *huart) { (void)huart; }
__attribute__((weak)) void HAL_UART_RxCpltCallback(UART_HandleTypeDef *huart) { (void)huart; }
__attribute__((weak)) void HAL_UART_ErrorCallback(UART_HandleTypeDef *huart) { (void)huart; }

}  // extern "C"
