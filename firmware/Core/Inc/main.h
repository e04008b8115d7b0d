// Application module: the node's start-up, its reporting cycle and its debug
// console, plus the board pin names and the fatal-error stop that the board
// modules call.
#pragma once

#include "stm32wlxx_hal.h"

// The board's LED (PB5): driven low at start-up and left so.
#define LED_Pin GPIO_PIN_5
#define LED_GPIO_Port GPIOB

// The states of the reporting cycle, in the order one cycle passes them.
typedef enum {
  SEND_CMD = 0,
  WAIT_SENSOR = 1,
  READ_SENSOR = 2,
  LORA_SEND = 3,
  SLEEP = 4,
} STATE;

#ifdef __cplusplus
extern "C" {
#endif

// Stops the node for good: interrupts off, endless loop. Called by every
// initialisation routine on a failed platform operation; once the watchdog
// runs, its reset ends the stop.
void Error_Handler(void);

// 48 MHz from the MSI, LSI on for the watchdog; Error_Handler on failure.
void SystemClock_Config(void);

// printf-style text on the debug console (USART2), sent before it returns.
// At most 599 characters of one call are sent; an empty text sends nothing.
void UART_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif
