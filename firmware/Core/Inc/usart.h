// The two serial ports: USART1 to the meter (9600 8N1, received by interrupt)
// and USART2 to the debug console (115200 8N1, transmit only).
#pragma once
#include "main.h"

#ifdef __cplusplus
extern "C" {
#endif

extern UART_HandleTypeDef huart1;
extern UART_HandleTypeDef huart2;

void MX_USART1_UART_Init(void);
void MX_USART2_UART_Init(void);

#ifdef __cplusplus
}
#endif
