// Clock controller services: oscillators, bus clocks, kernel clocks.
//
// The node runs from the MSI; the oscillator service supports the MSI and
// the LSI and answers HAL_ERROR to a request to start anything else (HSE,
// HSI, LSE, PLL), rather than pretending it did.
#pragma once
#include "stm32wlxx_hal_def.h"
#include "stm32wlxx_ll_bus.h"

#define RCC_OSCILLATORTYPE_NONE 0x00U
#define RCC_OSCILLATORTYPE_HSE 0x01U
#define RCC_OSCILLATORTYPE_HSI 0x02U
#define RCC_OSCILLATORTYPE_LSE 0x04U
#define RCC_OSCILLATORTYPE_LSI 0x08U
#define RCC_OSCILLATORTYPE_MSI 0x20U

#define RCC_HSE_OFF 0x0U
#define RCC_HSI_OFF 0x0U
#define RCC_LSE_OFF 0x0U
#define RCC_MSI_OFF 0x0U
#define RCC_MSI_ON RCC_CR_MSION
#define RCC_LSI_OFF 0x0U
#define RCC_LSI_ON RCC_CSR_LSION
#define RCC_LSI_DIV1 0x0U
#define RCC_LSI_DIV128 RCC_CSR_LSIPRE
#define RCC_MSICALIBRATION_DEFAULT 0x0U

// MSI ranges as placed in RCC_CR.MSIRANGE.
#define RCC_MSIRANGE_0 (0x0U << RCC_CR_MSIRANGE_Pos)   // 100 kHz
#define RCC_MSIRANGE_1 (0x1U << RCC_CR_MSIRANGE_Pos)   // 200 kHz
#define RCC_MSIRANGE_2 (0x2U << RCC_CR_MSIRANGE_Pos)   // 400 kHz
#define RCC_MSIRANGE_3 (0x3U << RCC_CR_MSIRANGE_Pos)   // 800 kHz
#define RCC_MSIRANGE_4 (0x4U << RCC_CR_MSIRANGE_Pos)   // 1 MHz
#define RCC_MSIRANGE_5 (0x5U << RCC_CR_MSIRANGE_Pos)   // 2 MHz
#define RCC_MSIRANGE_6 (0x6U << RCC_CR_MSIRANGE_Pos)   // 4 MHz (reset)
#define RCC_MSIRANGE_7 (0x7U << RCC_CR_MSIRANGE_Pos)   // 8 MHz
#define RCC_MSIRANGE_8 (0x8U << RCC_CR_MSIRANGE_Pos)   // 16 MHz
#define RCC_MSIRANGE_9 (0x9U << RCC_CR_MSIRANGE_Pos)   // 24 MHz
#define RCC_MSIRANGE_10 (0xAU << RCC_CR_MSIRANGE_Pos)  // 32 MHz
#define RCC_MSIRANGE_11 (0xBU << RCC_CR_MSIRANGE_Pos)  // 48 MHz

#define RCC_PLL_NONE 0x0U
#define RCC_PLL_OFF 0x1U
#define RCC_PLL_ON 0x2U

#define RCC_CLOCKTYPE_SYSCLK 0x01U
#define RCC_CLOCKTYPE_HCLK 0x02U
#define RCC_CLOCKTYPE_PCLK1 0x04U
#define RCC_CLOCKTYPE_PCLK2 0x08U
#define RCC_CLOCKTYPE_HCLK3 0x40U

#define RCC_SYSCLKSOURCE_MSI 0x0U
#define RCC_SYSCLKSOURCE_HSI 0x1U
#define RCC_SYSCLKSOURCE_HSE 0x2U
#define RCC_SYSCLKSOURCE_PLLCLK 0x3U

// AHB dividers (HCLK and HCLK3), as the HPRE code placed in bits 7:4.
#define RCC_SYSCLK_DIV1 (0x0U << 4)
#define RCC_SYSCLK_DIV2 (0x8U << 4)
#define RCC_SYSCLK_DIV3 (0x1U << 4)
#define RCC_SYSCLK_DIV4 (0x9U << 4)
#define RCC_SYSCLK_DIV5 (0x2U << 4)
#define RCC_SYSCLK_DIV6 (0x5U << 4)
#define RCC_SYSCLK_DIV8 (0xAU << 4)
#define RCC_SYSCLK_DIV10 (0x6U << 4)
#define RCC_SYSCLK_DIV16 (0xBU << 4)
#define RCC_SYSCLK_DIV32 (0x7U << 4)
#define RCC_SYSCLK_DIV64 (0xCU << 4)
#define RCC_SYSCLK_DIV128 (0xDU << 4)
#define RCC_SYSCLK_DIV256 (0xEU << 4)
#define RCC_SYSCLK_DIV512 (0xFU << 4)

// APB dividers, as the PPRE1 code placed in bits 10:8.
#define RCC_HCLK_DIV1 (0x0U << 8)
#define RCC_HCLK_DIV2 (0x4U << 8)
#define RCC_HCLK_DIV4 (0x5U << 8)
#define RCC_HCLK_DIV8 (0x6U << 8)
#define RCC_HCLK_DIV16 (0x7U << 8)

#define RCC_PERIPHCLK_USART1 0x01U
#define RCC_PERIPHCLK_USART2 0x02U

// Kernel clock choices, as the 2-bit select code.
#define RCC_USART1CLKSOURCE_PCLK2 0x0U
#define RCC_USART1CLKSOURCE_SYSCLK 0x1U
#define RCC_USART1CLKSOURCE_HSI 0x2U
#define RCC_USART1CLKSOURCE_LSE 0x3U
#define RCC_USART2CLKSOURCE_PCLK1 0x0U
#define RCC_USART2CLKSOURCE_SYSCLK 0x1U
#define RCC_USART2CLKSOURCE_HSI 0x2U
#define RCC_USART2CLKSOURCE_LSE 0x3U

// Time-outs (ms) for an oscillator to become ready and for a switch to take.
#define RCC_OSC_TIMEOUT_MS 10U
#define RCC_CLOCKSWITCH_TIMEOUT_MS 50U

typedef struct {
  uint32_t PLLState;
  uint32_t PLLSource;
  uint32_t PLLM;
  uint32_t PLLN;
  uint32_t PLLP;
  uint32_t PLLQ;
  uint32_t PLLR;
} RCC_PLLInitTypeDef;

typedef struct {
  uint32_t OscillatorType;
  uint32_t HSEState;
  uint32_t HSEDiv;
  uint32_t LSEState;
  uint32_t HSIState;
  uint32_t HSICalibrationValue;
  uint32_t LSIState;
  uint32_t LSIDiv;
  uint32_t MSIState;
  uint32_t MSICalibrationValue;
  uint32_t MSIClockRange;
  RCC_PLLInitTypeDef PLL;
} RCC_OscInitTypeDef;

typedef struct {
  uint32_t ClockType;
  uint32_t SYSCLKSource;
  uint32_t AHBCLKDivider;
  uint32_t APB1CLKDivider;
  uint32_t APB2CLKDivider;
  uint32_t AHBCLK3Divider;
} RCC_ClkInitTypeDef;

typedef struct {
  uint32_t PeriphClockSelection;
  uint32_t Usart1ClockSelection;
  uint32_t Usart2ClockSelection;
} RCC_PeriphCLKInitTypeDef;

#define __HAL_RCC_GPIOA_CLK_ENABLE() LL_AHB2_GRP1_EnableClock(LL_AHB2_GRP1_PERIPH_GPIOA)
#define __HAL_RCC_GPIOB_CLK_ENABLE() LL_AHB2_GRP1_EnableClock(LL_AHB2_GRP1_PERIPH_GPIOB)
#define __HAL_RCC_GPIOC_CLK_ENABLE() LL_AHB2_GRP1_EnableClock(LL_AHB2_GRP1_PERIPH_GPIOC)
#define __HAL_RCC_GPIOH_CLK_ENABLE() LL_AHB2_GRP1_EnableClock(LL_AHB2_GRP1_PERIPH_GPIOH)
#define __HAL_RCC_USART1_CLK_ENABLE() LL_APB2_GRP1_EnableClock(LL_APB2_GRP1_PERIPH_USART1)
#define __HAL_RCC_USART2_CLK_ENABLE() LL_APB1_GRP1_EnableClock(LL_APB1_GRP1_PERIPH_USART2)
#define __HAL_RCC_SUBGHZSPI_CLK_ENABLE() LL_APB3_GRP1_EnableClock(LL_APB3_GRP1_PERIPH_SUBGHZSPI)

#ifdef __cplusplus
extern "C" {
#endif

// MSI: a range change while the MSI runs the core is made in place, with the
// flash wait states raised first (and lowered only after a slow-down);
// SystemCoreClock and the tick follow; the factory trim only. LSI: started
// undivided and waited for. Stopping either is refused.
HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef *RCC_OscInitStruct);
// Flash latency, the HCLK3/HCLK/PCLK1/PCLK2 dividers (1 only) and the system
// clock source (the MSI only), each waited for until the controller reports
// it applied; refuses a latency too small for the resulting HCLK3.
HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef *RCC_ClkInitStruct, uint32_t FLatency);
// Kernel clock selection of USART1/USART2: PCLK or SYSCLK.
HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef *PeriphClkInit);

// Frequencies from the registers: the system clock when it is the MSI (0
// otherwise); the buses run undivided, so each bus clock is the same.
uint32_t HAL_RCC_GetSysClockFreq(void);
uint32_t HAL_RCC_GetHCLKFreq(void);
uint32_t HAL_RCC_GetPCLK1Freq(void);
uint32_t HAL_RCC_GetPCLK2Freq(void);
uint32_t HAL_RCC_GetHCLK3Freq(void);

#ifdef __cplusplus
}
#endif
