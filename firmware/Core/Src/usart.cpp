// The meter port (USART1, 8N1 at CONFIG_SENSOR_BAUD_RATE, 9600 by default)
// and the console port (USART2, 115200 8N1), both byte by byte without FIFO.
#include "usart.h"

#include "node_config.h"

extern "C" {

UART_HandleTypeDef huart1;
UART_HandleTypeDef huart2;

static void uart_init(UART_HandleTypeDef *h, USART_TypeDef *instance, uint32_t baud) {
  h->Instance = instance;
  h->Init.BaudRate = baud;
  h->Init.WordLength = UART_WORDLENGTH_8B;
  h->Init.StopBits = UART_STOPBITS_1;
  h->Init.Parity = UART_PARITY_NONE;
  h->Init.Mode = UART_MODE_TX_RX;
  h->Init.HwFlowCtl = UART_HWCONTROL_NONE;
  h->Init.OverSampling = UART_OVERSAMPLING_16;
  h->Init.OneBitSampling = UART_ONE_BIT_SAMPLE_DISABLE;
  h->Init.ClockPrescaler = UART_PRESCALER_DIV1;
  h->AdvancedInit.AdvFeatureInit = UART_ADVFEATURE_NO_INIT;
  if (HAL_UART_Init(h) != HAL_OK) {
    Error_Handler();
  }
  if (HAL_UARTEx_SetTxFifoThreshold(h, UART_TXFIFO_THRESHOLD_1_8) != HAL_OK) {
    Error_Handler();
  }
  if (HAL_UARTEx_SetRxFifoThreshold(h, UART_RXFIFO_THRESHOLD_1_8) != HAL_OK) {
    Error_Handler();
  }
  if (HAL_UARTEx_DisableFifoMode(h) != HAL_OK) {
    Error_Handler();
  }
}

void MX_USART1_UART_Init(void) { uart_init(&huart1, USART1, CONFIG_SENSOR_BAUD_RATE); }

void MX_USART2_UART_Init(void) { uart_init(&huart2, USART2, 115200U); }

}  // extern "C"
