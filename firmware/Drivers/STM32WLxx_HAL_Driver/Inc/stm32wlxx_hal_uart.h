// Serial port services: blocking transmission, interrupt-driven reception.
#pragma once
#include "stm32wlxx_hal_def.h"

#define UART_WORDLENGTH_7B USART_CR1_M1
#define UART_WORDLENGTH_8B 0x0U
#define UART_WORDLENGTH_9B USART_CR1_M0
#define UART_STOPBITS_0_5 (1U << USART_CR2_STOP_Pos)
#define UART_STOPBITS_1 0x0U
#define UART_STOPBITS_1_5 (3U << USART_CR2_STOP_Pos)
#define UART_STOPBITS_2 (2U << USART_CR2_STOP_Pos)
#define UART_PARITY_NONE 0x0U
#define UART_PARITY_EVEN USART_CR1_PCE
#define UART_PARITY_ODD (USART_CR1_PCE | USART_CR1_PS)
#define UART_MODE_RX USART_CR1_RE
#define UART_MODE_TX USART_CR1_TE
#define UART_MODE_TX_RX (USART_CR1_TE | USART_CR1_RE)
#define UART_HWCONTROL_NONE 0x0U
#define UART_HWCONTROL_RTS USART_CR3_RTSE
#define UART_HWCONTROL_CTS USART_CR3_CTSE
#define UART_HWCONTROL_RTS_CTS (USART_CR3_RTSE | USART_CR3_CTSE)
#define UART_OVERSAMPLING_16 0x0U
#define UART_OVERSAMPLING_8 USART_CR1_OVER8
#define UART_ONE_BIT_SAMPLE_DISABLE 0x0U
#define UART_ONE_BIT_SAMPLE_ENABLE USART_CR3_ONEBIT

// Kernel clock prescaler codes (PRESC register): /1 /2 /4 /6 /8 /10 /12 /16 /32 /64 /128 /256.
#define UART_PRESCALER_DIV1 0x0U
#define UART_PRESCALER_DIV2 0x1U
#define UART_PRESCALER_DIV4 0x2U
#define UART_PRESCALER_DIV6 0x3U
#define UART_PRESCALER_DIV8 0x4U
#define UART_PRESCALER_DIV10 0x5U
#define UART_PRESCALER_DIV12 0x6U
#define UART_PRESCALER_DIV16 0x7U
#define UART_PRESCALER_DIV32 0x8U
#define UART_PRESCALER_DIV64 0x9U
#define UART_PRESCALER_DIV128 0xAU
#define UART_PRESCALER_DIV256 0xBU

// Only "no advanced feature" is supported; anything else makes Init fail.
#define UART_ADVFEATURE_NO_INIT 0x0U

#define UART_TXFIFO_THRESHOLD_1_8 (0x0U << USART_CR3_TXFTCFG_Pos)
#define UART_TXFIFO_THRESHOLD_1_4 (0x1U << USART_CR3_TXFTCFG_Pos)
#define UART_TXFIFO_THRESHOLD_1_2 (0x2U << USART_CR3_TXFTCFG_Pos)
#define UART_TXFIFO_THRESHOLD_3_4 (0x3U << USART_CR3_TXFTCFG_Pos)
#define UART_TXFIFO_THRESHOLD_7_8 (0x4U << USART_CR3_TXFTCFG_Pos)
#define UART_TXFIFO_THRESHOLD_8_8 (0x5U << USART_CR3_TXFTCFG_Pos)
#define UART_RXFIFO_THRESHOLD_1_8 (0x0U << USART_CR3_RXFTCFG_Pos)
#define UART_RXFIFO_THRESHOLD_1_4 (0x1U << USART_CR3_RXFTCFG_Pos)
#define UART_RXFIFO_THRESHOLD_1_2 (0x2U << USART_CR3_RXFTCFG_Pos)
#define UART_RXFIFO_THRESHOLD_3_4 (0x3U << USART_CR3_RXFTCFG_Pos)
#define UART_RXFIFO_THRESHOLD_7_8 (0x4U << USART_CR3_RXFTCFG_Pos)
#define UART_RXFIFO_THRESHOLD_8_8 (0x5U << USART_CR3_RXFTCFG_Pos)

// Requests (RQR) and flag clears (ICR), for the macros below.
#define UART_RXDATA_FLUSH_REQUEST USART_RQR_RXFRQ
#define UART_TXDATA_FLUSH_REQUEST USART_RQR_TXFRQ
#define UART_CLEAR_PEF USART_ICR_PECF
#define UART_CLEAR_FEF USART_ICR_FECF
#define UART_CLEAR_NEF USART_ICR_NECF
#define UART_CLEAR_OREF USART_ICR_ORECF
#define UART_CLEAR_IDLEF USART_ICR_IDLECF
#define UART_CLEAR_TCF USART_ICR_TCCF
#define UART_FLAG_PE USART_ISR_PE
#define UART_FLAG_FE USART_ISR_FE
#define UART_FLAG_NE USART_ISR_NE
#define UART_FLAG_ORE USART_ISR_ORE
#define UART_FLAG_RXNE USART_ISR_RXNE
#define UART_FLAG_BUSY USART_ISR_BUSY
#define UART_FLAG_TC USART_ISR_TC
#define UART_FLAG_TXE USART_ISR_TXE
#define UART_FLAG_TEACK USART_ISR_TEACK
#define UART_FLAG_REACK USART_ISR_REACK

// RQR and ICR are write-only: each macro is exactly one register write.
#define __HAL_UART_SEND_REQ(h, req) ((h)->Instance->RQR = (uint32_t)(req))
#define __HAL_UART_CLEAR_FLAG(h, flags) ((h)->Instance->ICR = (uint32_t)(flags))
#define __HAL_UART_GET_FLAG(h, flag) ((((h)->Instance->ISR) & (uint32_t)(flag)) == (uint32_t)(flag))

#define HAL_UART_ERROR_NONE 0x00U
// Same bits as the flags in USART_ISR.
#define HAL_UART_ERROR_PE 0x01U
#define HAL_UART_ERROR_FE 0x02U
#define HAL_UART_ERROR_NE 0x04U
#define HAL_UART_ERROR_ORE 0x08U

// How long the port may take to acknowledge its enables (ms).
#define UART_ENABLE_ACK_TIMEOUT 10U

typedef struct {
  uint32_t BaudRate;
  uint32_t WordLength;
  uint32_t StopBits;
  uint32_t Parity;
  uint32_t Mode;
  uint32_t HwFlowCtl;
  uint32_t OverSampling;
  uint32_t OneBitSampling;
  uint32_t ClockPrescaler;
} UART_InitTypeDef;

typedef struct {
  uint32_t AdvFeatureInit;
} UART_AdvFeatureInitTypeDef;

typedef enum {
  HAL_UART_STATE_RESET = 0x00U,  // never initialised: Init runs HAL_UART_MspInit
  HAL_UART_STATE_READY = 0x20U,
  HAL_UART_STATE_BUSY = 0x24U,  // being configured
  HAL_UART_STATE_BUSY_TX = 0x21U,
  HAL_UART_STATE_BUSY_RX = 0x22U,
  HAL_UART_STATE_ERROR = 0xE0U,
} HAL_UART_StateTypeDef;

typedef struct UART_HandleTypeDef {
  USART_TypeDef *Instance;
  UART_InitTypeDef Init;
  UART_AdvFeatureInitTypeDef AdvancedInit;
  uint8_t *pRxBuffPtr;
  uint16_t RxXferSize;
  volatile uint16_t RxXferCount;           // bytes still to receive
  uint16_t RxDataMask;                     // data bits of a received frame
  volatile HAL_UART_StateTypeDef gState;   // transmit side and the handle as a whole
  volatile HAL_UART_StateTypeDef RxState;  // receive side
  volatile uint32_t ErrorCode;             // HAL_UART_ERROR_x seen in the current reception
} UART_HandleTypeDef;

#ifdef __cplusplus
extern "C" {
#endif

// First use (gState RESET): HAL_UART_MspInit. Then the port from Init, the
// baud divisor from its selected kernel clock, and the enables acknowledged.
// HAL_ERROR for settings the port cannot take (baud 0 or out of divisor
// range, 9 data bits without parity) or this layer does not support (a
// kernel clock prescaler, 8x oversampling, advanced features, a kernel
// clock from the HSI or the LSE).
HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef *huart);
HAL_StatusTypeDef HAL_UARTEx_SetTxFifoThreshold(UART_HandleTypeDef *huart, uint32_t Threshold);
HAL_StatusTypeDef HAL_UARTEx_SetRxFifoThreshold(UART_HandleTypeDef *huart, uint32_t Threshold);
HAL_StatusTypeDef HAL_UARTEx_DisableFifoMode(UART_HandleTypeDef *huart);

// Blocks until the last stop bit is out. HAL_TIMEOUT after Timeout ms (never
// with HAL_MAX_DELAY), which also cancels a reception armed on the port;
// HAL_BUSY while the port transmits.
HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef *huart, const uint8_t *pData, uint16_t Size, uint32_t Timeout);
// Arms reception of exactly Size bytes; HAL_BUSY while one is armed (that one
// continues). Completion calls HAL_UART_RxCpltCallback from the interrupt.
HAL_StatusTypeDef HAL_UART_Receive_IT(UART_HandleTypeDef *huart, uint8_t *pData, uint16_t Size);
// Disarms a reception without its callback and empties the receiver.
HAL_StatusTypeDef HAL_UART_AbortReceive(UART_HandleTypeDef *huart);
// Framing, noise and parity errors: the byte is kept, the reception stays
// armed, HAL_UART_ErrorCallback is called. Overrun: the reception ends
// without HAL_UART_RxCpltCallback, HAL_UART_ErrorCallback is called.
void HAL_UART_IRQHandler(UART_HandleTypeDef *huart);

void HAL_UART_MspInit(UART_HandleTypeDef *huart);
void HAL_UART_TxCpltCallback(UART_HandleTypeDef *huart);
void HAL_UART_RxCpltCallback(UART_HandleTypeDef *huart);
void HAL_UART_ErrorCallback(UART_HandleTypeDef *huart);

#ifdef __cplusplus
}
#endif
