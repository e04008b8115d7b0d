// STM32WLE5 device header: interrupt numbers, register map of the blocks the
// node uses, their base addresses and the register fields the platform layer
// touches. Written from the reference-manual register descriptions.
//
// Every register is a reg32_t (see hw_access.h): a volatile word on the chip,
// a bus call into the peripheral models on the host. Byte-wide accesses go
// through REG8, except the byte-addressed priority arrays of the core.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <hw_access.h>

// ---------------------------------------------------------------------------
// Interrupt and exception numbers (vector word = 16 + number).
typedef enum {
  NonMaskableInt_IRQn = -14,
  HardFault_IRQn = -13,
  MemoryManagement_IRQn = -12,
  BusFault_IRQn = -11,
  UsageFault_IRQn = -10,
  SVCall_IRQn = -5,
  DebugMonitor_IRQn = -4,
  PendSV_IRQn = -2,
  SysTick_IRQn = -1,
  WWDG_IRQn = 0,
  PVD_PVM_IRQn = 1,
  TAMP_STAMP_LSECSS_SSRU_IRQn = 2,
  RTC_WKUP_IRQn = 3,
  FLASH_IRQn = 4,
  RCC_IRQn = 5,
  EXTI0_IRQn = 6,
  EXTI1_IRQn = 7,
  EXTI2_IRQn = 8,
  EXTI3_IRQn = 9,
  EXTI4_IRQn = 10,
  DMA1_Channel1_IRQn = 11,
  DMA1_Channel2_IRQn = 12,
  DMA1_Channel3_IRQn = 13,
  DMA1_Channel4_IRQn = 14,
  DMA1_Channel5_IRQn = 15,
  DMA1_Channel6_IRQn = 16,
  DMA1_Channel7_IRQn = 17,
  ADC_IRQn = 18,
  DAC_IRQn = 19,
  COMP_IRQn = 21,
  EXTI9_5_IRQn = 22,
  TIM1_BRK_IRQn = 23,
  TIM1_UP_IRQn = 24,
  TIM1_TRG_COM_IRQn = 25,
  TIM1_CC_IRQn = 26,
  TIM2_IRQn = 27,
  TIM16_IRQn = 28,
  TIM17_IRQn = 29,
  I2C1_EV_IRQn = 30,
  I2C1_ER_IRQn = 31,
  I2C2_EV_IRQn = 32,
  I2C2_ER_IRQn = 33,
  SPI1_IRQn = 34,
  SPI2_IRQn = 35,
  USART1_IRQn = 36,
  USART2_IRQn = 37,
  LPUART1_IRQn = 38,
  LPTIM1_IRQn = 39,
  LPTIM2_IRQn = 40,
  EXTI15_10_IRQn = 41,
  RTC_Alarm_IRQn = 42,
  LPTIM3_IRQn = 43,
  SUBGHZSPI_IRQn = 44,
  HSEM_IRQn = 47,
  I2C3_EV_IRQn = 48,
  I2C3_ER_IRQn = 49,
  SUBGHZ_Radio_IRQn = 50,
  AES_IRQn = 51,
  RNG_IRQn = 52,
  PKA_IRQn = 53,
  DMA2_Channel1_IRQn = 54,
  DMA2_Channel2_IRQn = 55,
  DMA2_Channel3_IRQn = 56,
  DMA2_Channel4_IRQn = 57,
  DMA2_Channel5_IRQn = 58,
  DMA2_Channel6_IRQn = 59,
  DMA2_Channel7_IRQn = 60,
  DMAMUX1_OVR_IRQn = 61,
} IRQn_Type;

// Interrupt lines of this device (vector table: 16 + this many words).
#define DEVICE_IRQ_LINES 62U
#define __NVIC_PRIO_BITS 4U
#define __FPU_PRESENT 0U

// ---------------------------------------------------------------------------
// Core (Cortex-M4 system control space).
typedef struct {
  reg32_t CTRL;   // 0x00
  reg32_t LOAD;   // 0x04
  reg32_t VAL;    // 0x08
  reg32_t CALIB;  // 0x0C
} SysTick_Type;

typedef struct {
  reg32_t ISER[8];  // 0x000
  uint32_t RESERVED0[24];
  reg32_t ICER[8];  // 0x080
  uint32_t RESERVED1[24];
  reg32_t ISPR[8];  // 0x100
  uint32_t RESERVED2[24];
  reg32_t ICPR[8];  // 0x180
  uint32_t RESERVED3[24];
  reg32_t IABR[8];  // 0x200
  uint32_t RESERVED4[56];
  reg8_t IP[240];  // 0x300: one priority byte per interrupt, value in bits 7:4
  uint32_t RESERVED5[644];
  reg32_t STIR;  // 0xE00
} NVIC_Type;

typedef struct {
  reg32_t CPUID;   // 0x00
  reg32_t ICSR;    // 0x04
  reg32_t VTOR;    // 0x08
  reg32_t AIRCR;   // 0x0C
  reg32_t SCR;     // 0x10
  reg32_t CCR;     // 0x14
  reg8_t SHP[12];  // 0x18: priorities of exceptions 4..15, value in bits 7:4
  reg32_t SHCSR;   // 0x24
  reg32_t CFSR;    // 0x28
  reg32_t HFSR;    // 0x2C
  reg32_t DFSR;    // 0x30
  reg32_t MMFAR;   // 0x34
  reg32_t BFAR;    // 0x38
  reg32_t AFSR;    // 0x3C
} SCB_Type;

#define SCS_BASE 0xE000E000U
#define SysTick_BASE (SCS_BASE + 0x0010U)
#define NVIC_BASE (SCS_BASE + 0x0100U)
#define SCB_BASE (SCS_BASE + 0x0D00U)
#define SysTick ((SysTick_Type *)SysTick_BASE)
#define NVIC ((NVIC_Type *)NVIC_BASE)
#define SCB ((SCB_Type *)SCB_BASE)

#define SysTick_CTRL_ENABLE_Msk (1U << 0)
#define SysTick_CTRL_TICKINT_Msk (1U << 1)
#define SysTick_CTRL_CLKSOURCE_Msk (1U << 2)
#define SysTick_CTRL_COUNTFLAG_Msk (1U << 16)
#define SysTick_LOAD_RELOAD_Msk 0x00FFFFFFU

#define SCB_AIRCR_VECTKEY_Pos 16U
#define SCB_AIRCR_VECTKEY_Msk (0xFFFFU << SCB_AIRCR_VECTKEY_Pos)
#define SCB_AIRCR_VECTKEY 0x05FAU
#define SCB_AIRCR_PRIGROUP_Pos 8U
#define SCB_AIRCR_PRIGROUP_Msk (7U << SCB_AIRCR_PRIGROUP_Pos)
#define SCB_AIRCR_SYSRESETREQ_Msk (1U << 2)

// ---------------------------------------------------------------------------
// Memory map.
#define FLASH_BASE 0x08000000U
#define SRAM_BASE 0x20000000U
#define SRAM_SIZE 0x00010000U
#define PERIPH_BASE 0x40000000U
#define APB1PERIPH_BASE PERIPH_BASE
#define APB2PERIPH_BASE (PERIPH_BASE + 0x00010000U)
#define AHB2PERIPH_BASE (PERIPH_BASE + 0x08000000U)
#define AHB3PERIPH_BASE (PERIPH_BASE + 0x18000000U)
#define APB3PERIPH_BASE (PERIPH_BASE + 0x18010000U)

#define IWDG_BASE (APB1PERIPH_BASE + 0x3000U)
#define USART2_BASE (APB1PERIPH_BASE + 0x4400U)
#define USART1_BASE (APB2PERIPH_BASE + 0x3800U)
#define GPIOA_BASE (AHB2PERIPH_BASE + 0x0000U)
#define GPIOB_BASE (AHB2PERIPH_BASE + 0x0400U)
#define GPIOC_BASE (AHB2PERIPH_BASE + 0x0800U)
#define GPIOH_BASE (AHB2PERIPH_BASE + 0x1C00U)
#define RCC_BASE (AHB3PERIPH_BASE + 0x0000U)
#define PWR_BASE (AHB3PERIPH_BASE + 0x0400U)
#define EXTI_BASE (AHB3PERIPH_BASE + 0x0800U)
#define FLASH_R_BASE (AHB3PERIPH_BASE + 0x4000U)
#define SUBGHZSPI_BASE (APB3PERIPH_BASE + 0x0000U)

// Factory-programmed 64-bit unique device identifier in system memory; the
// node takes these 8 bytes and the 4 after them as its 12-byte identifier.
#define UID64_BASE 0x1FFF7580U
#define UID_BASE 0x1FFF7590U
#define FLASHSIZE_BASE 0x1FFF75E0U

// ---------------------------------------------------------------------------
// RCC
typedef struct {
  reg32_t CR;       // 0x00
  reg32_t ICSCR;    // 0x04
  reg32_t CFGR;     // 0x08
  reg32_t PLLCFGR;  // 0x0C
  uint32_t RESERVED0[2];
  reg32_t CIER;  // 0x18
  reg32_t CIFR;  // 0x1C
  reg32_t CICR;  // 0x20
  uint32_t RESERVED1;
  reg32_t AHB1RSTR;  // 0x28
  reg32_t AHB2RSTR;  // 0x2C
  reg32_t AHB3RSTR;  // 0x30
  uint32_t RESERVED2;
  reg32_t APB1RSTR1;  // 0x38
  reg32_t APB1RSTR2;  // 0x3C
  reg32_t APB2RSTR;   // 0x40
  reg32_t APB3RSTR;   // 0x44
  reg32_t AHB1ENR;    // 0x48
  reg32_t AHB2ENR;    // 0x4C
  reg32_t AHB3ENR;    // 0x50
  uint32_t RESERVED3;
  reg32_t APB1ENR1;   // 0x58
  reg32_t APB1ENR2;   // 0x5C
  reg32_t APB2ENR;    // 0x60
  reg32_t APB3ENR;    // 0x64
  reg32_t AHB1SMENR;  // 0x68
  reg32_t AHB2SMENR;  // 0x6C
  reg32_t AHB3SMENR;  // 0x70
  uint32_t RESERVED4;
  reg32_t APB1SMENR1;  // 0x78
  reg32_t APB1SMENR2;  // 0x7C
  reg32_t APB2SMENR;   // 0x80
  reg32_t APB3SMENR;   // 0x84
  reg32_t CCIPR;       // 0x88
  uint32_t RESERVED5;
  reg32_t BDCR;  // 0x90
  reg32_t CSR;   // 0x94
  uint32_t RESERVED6[28];
  reg32_t EXTCFGR;  // 0x108
} RCC_TypeDef;
#define RCC ((RCC_TypeDef *)RCC_BASE)

#define RCC_CR_MSION (1U << 0)
#define RCC_CR_MSIRDY (1U << 1)
#define RCC_CR_MSIPLLEN (1U << 2)
#define RCC_CR_MSIRGSEL (1U << 3)
#define RCC_CR_MSIRANGE_Pos 4U
#define RCC_CR_MSIRANGE (0xFU << RCC_CR_MSIRANGE_Pos)
#define RCC_CR_HSION (1U << 8)
#define RCC_CR_HSIRDY (1U << 10)
#define RCC_CR_HSEON (1U << 16)
#define RCC_CR_HSERDY (1U << 17)
#define RCC_CR_PLLON (1U << 24)
#define RCC_CR_PLLRDY (1U << 25)

#define RCC_ICSCR_MSITRIM_Pos 8U
#define RCC_ICSCR_MSITRIM (0xFFU << RCC_ICSCR_MSITRIM_Pos)

#define RCC_CFGR_SW_Pos 0U
#define RCC_CFGR_SW (3U << RCC_CFGR_SW_Pos)
#define RCC_CFGR_SWS_Pos 2U
#define RCC_CFGR_SWS (3U << RCC_CFGR_SWS_Pos)
#define RCC_CFGR_HPRE_Pos 4U
#define RCC_CFGR_HPRE (0xFU << RCC_CFGR_HPRE_Pos)
#define RCC_CFGR_PPRE1_Pos 8U
#define RCC_CFGR_PPRE1 (7U << RCC_CFGR_PPRE1_Pos)
#define RCC_CFGR_PPRE2_Pos 11U
#define RCC_CFGR_PPRE2 (7U << RCC_CFGR_PPRE2_Pos)
#define RCC_CFGR_HPREF (1U << 16)
#define RCC_CFGR_PPRE1F (1U << 17)
#define RCC_CFGR_PPRE2F (1U << 18)

#define RCC_EXTCFGR_SHDHPRE_Pos 0U
#define RCC_EXTCFGR_SHDHPRE (0xFU << RCC_EXTCFGR_SHDHPRE_Pos)
#define RCC_EXTCFGR_SHDHPREF (1U << 16)

#define RCC_CCIPR_USART1SEL_Pos 0U
#define RCC_CCIPR_USART1SEL (3U << RCC_CCIPR_USART1SEL_Pos)
#define RCC_CCIPR_USART2SEL_Pos 2U
#define RCC_CCIPR_USART2SEL (3U << RCC_CCIPR_USART2SEL_Pos)

#define RCC_CSR_LSION (1U << 0)
#define RCC_CSR_LSIRDY (1U << 1)
#define RCC_CSR_LSIPRE (1U << 4)
#define RCC_CSR_RFRSTF (1U << 14)
#define RCC_CSR_RFRST (1U << 15)
#define RCC_CSR_RMVF (1U << 23)
#define RCC_CSR_IWDGRSTF (1U << 29)

#define RCC_AHB2ENR_GPIOAEN (1U << 0)
#define RCC_AHB2ENR_GPIOBEN (1U << 1)
#define RCC_AHB2ENR_GPIOCEN (1U << 2)
#define RCC_AHB2ENR_GPIOHEN (1U << 7)
#define RCC_APB1ENR1_USART2EN (1U << 17)
#define RCC_APB2ENR_USART1EN (1U << 14)
#define RCC_APB3ENR_SUBGHZSPIEN (1U << 0)

// ---------------------------------------------------------------------------
// PWR
typedef struct {
  reg32_t CR1;  // 0x00
  reg32_t CR2;  // 0x04
  reg32_t CR3;  // 0x08
  reg32_t CR4;  // 0x0C
  reg32_t SR1;  // 0x10
  reg32_t SR2;  // 0x14
  reg32_t SCR;  // 0x18
  reg32_t CR5;  // 0x1C
  uint32_t RESERVED0[28];
  reg32_t SUBGHZSPICR;  // 0x90
} PWR_TypeDef;
#define PWR ((PWR_TypeDef *)PWR_BASE)

#define PWR_CR1_VOS_Pos 9U
#define PWR_CR1_VOS (3U << PWR_CR1_VOS_Pos)
#define PWR_SR2_RFBUSYS (1U << 1)
#define PWR_SR2_RFBUSYMS (1U << 2)
#define PWR_SR2_VOSF (1U << 10)
#define PWR_SUBGHZSPICR_NSS (1U << 15)

// ---------------------------------------------------------------------------
// EXTI (only the CPU1 interrupt and event masks are mapped)
typedef struct {
  reg32_t RTSR1;   // 0x00
  reg32_t FTSR1;   // 0x04
  reg32_t SWIER1;  // 0x08
  reg32_t PR1;     // 0x0C
  uint32_t RESERVED0[4];
  reg32_t RTSR2;   // 0x20
  reg32_t FTSR2;   // 0x24
  reg32_t SWIER2;  // 0x28
  reg32_t PR2;     // 0x2C
  uint32_t RESERVED1[20];
  reg32_t IMR1;  // 0x80
  reg32_t EMR1;  // 0x84
  uint32_t RESERVED2[2];
  reg32_t IMR2;  // 0x90
  reg32_t EMR2;  // 0x94
} EXTI_TypeDef;
#define EXTI ((EXTI_TypeDef *)EXTI_BASE)

// Line 44: the radio's interrupt; line 45: its busy line.
#define EXTI_IMR2_IM44 (1U << 12)
#define EXTI_IMR2_IM45 (1U << 13)

// ---------------------------------------------------------------------------
// FLASH interface
typedef struct {
  reg32_t ACR;  // 0x00
  uint32_t RESERVED0;
  reg32_t KEYR;     // 0x08
  reg32_t OPTKEYR;  // 0x0C
  reg32_t SR;       // 0x10
  reg32_t CR;       // 0x14
} FLASH_TypeDef;
#define FLASH ((FLASH_TypeDef *)FLASH_R_BASE)

#define FLASH_ACR_LATENCY_Pos 0U
#define FLASH_ACR_LATENCY (7U << FLASH_ACR_LATENCY_Pos)
#define FLASH_ACR_PRFTEN (1U << 8)
#define FLASH_ACR_ICEN (1U << 9)
#define FLASH_ACR_DCEN (1U << 10)

// ---------------------------------------------------------------------------
// GPIO
typedef struct {
  reg32_t MODER;    // 0x00
  reg32_t OTYPER;   // 0x04
  reg32_t OSPEEDR;  // 0x08
  reg32_t PUPDR;    // 0x0C
  reg32_t IDR;      // 0x10
  reg32_t ODR;      // 0x14
  reg32_t BSRR;     // 0x18
  reg32_t LCKR;     // 0x1C
  reg32_t AFR[2];   // 0x20, 0x24
  reg32_t BRR;      // 0x28
} GPIO_TypeDef;
#define GPIOA ((GPIO_TypeDef *)GPIOA_BASE)
#define GPIOB ((GPIO_TypeDef *)GPIOB_BASE)
#define GPIOC ((GPIO_TypeDef *)GPIOC_BASE)
#define GPIOH ((GPIO_TypeDef *)GPIOH_BASE)

// ---------------------------------------------------------------------------
// USART (FIFO-capable)
typedef struct {
  reg32_t CR1;    // 0x00
  reg32_t CR2;    // 0x04
  reg32_t CR3;    // 0x08
  reg32_t BRR;    // 0x0C
  reg32_t GTPR;   // 0x10
  reg32_t RTOR;   // 0x14
  reg32_t RQR;    // 0x18
  reg32_t ISR;    // 0x1C
  reg32_t ICR;    // 0x20
  reg32_t RDR;    // 0x24
  reg32_t TDR;    // 0x28
  reg32_t PRESC;  // 0x2C
} USART_TypeDef;
#define USART1 ((USART_TypeDef *)USART1_BASE)
#define USART2 ((USART_TypeDef *)USART2_BASE)

#define USART_CR1_UE (1U << 0)
#define USART_CR1_RE (1U << 2)
#define USART_CR1_TE (1U << 3)
#define USART_CR1_IDLEIE (1U << 4)
#define USART_CR1_RXNEIE (1U << 5)
#define USART_CR1_TCIE (1U << 6)
#define USART_CR1_TXEIE (1U << 7)
#define USART_CR1_PEIE (1U << 8)
#define USART_CR1_PS (1U << 9)
#define USART_CR1_PCE (1U << 10)
#define USART_CR1_M0 (1U << 12)
#define USART_CR1_OVER8 (1U << 15)
#define USART_CR1_M1 (1U << 28)
#define USART_CR1_FIFOEN (1U << 29)
#define USART_CR2_STOP_Pos 12U
#define USART_CR2_STOP (3U << USART_CR2_STOP_Pos)
#define USART_CR3_EIE (1U << 0)
#define USART_CR3_RTSE (1U << 8)
#define USART_CR3_CTSE (1U << 9)
#define USART_CR3_ONEBIT (1U << 11)
#define USART_CR3_RXFTCFG_Pos 25U
#define USART_CR3_RXFTCFG (7U << USART_CR3_RXFTCFG_Pos)
#define USART_CR3_TXFTCFG_Pos 29U
#define USART_CR3_TXFTCFG (7U << USART_CR3_TXFTCFG_Pos)
#define USART_RQR_RXFRQ (1U << 3)
#define USART_RQR_TXFRQ (1U << 4)
#define USART_ISR_PE (1U << 0)
#define USART_ISR_FE (1U << 1)
#define USART_ISR_NE (1U << 2)
#define USART_ISR_ORE (1U << 3)
#define USART_ISR_IDLE (1U << 4)
#define USART_ISR_RXNE (1U << 5)
#define USART_ISR_TC (1U << 6)
#define USART_ISR_TXE (1U << 7)
#define USART_ISR_BUSY (1U << 16)
#define USART_ISR_TEACK (1U << 21)
#define USART_ISR_REACK (1U << 22)
#define USART_ICR_PECF (1U << 0)
#define USART_ICR_FECF (1U << 1)
#define USART_ICR_NECF (1U << 2)
#define USART_ICR_ORECF (1U << 3)
#define USART_ICR_IDLECF (1U << 4)
#define USART_ICR_TCCF (1U << 6)

// ---------------------------------------------------------------------------
// IWDG
typedef struct {
  reg32_t KR;    // 0x00
  reg32_t PR;    // 0x04
  reg32_t RLR;   // 0x08
  reg32_t SR;    // 0x0C
  reg32_t WINR;  // 0x10
} IWDG_TypeDef;
#define IWDG ((IWDG_TypeDef *)IWDG_BASE)

#define IWDG_KEY_RELOAD 0xAAAAU
#define IWDG_KEY_ENABLE 0xCCCCU
#define IWDG_KEY_WRITE_ACCESS_ENABLE 0x5555U
#define IWDG_SR_PVU (1U << 0)
#define IWDG_SR_RVU (1U << 1)
#define IWDG_SR_WVU (1U << 2)

// ---------------------------------------------------------------------------
// SUBGHZSPI: the radio's internal SPI (its NSS is PWR_SUBGHZSPICR.NSS).
typedef struct {
  reg32_t CR1;     // 0x00
  reg32_t CR2;     // 0x04
  reg32_t SR;      // 0x08
  reg32_t DR;      // 0x0C: accessed 8 bits wide (REG8)
  reg32_t CRCPR;   // 0x10
  reg32_t RXCRCR;  // 0x14
  reg32_t TXCRCR;  // 0x18
} SPI_TypeDef;
#define SUBGHZSPI ((SPI_TypeDef *)SUBGHZSPI_BASE)

#define SPI_CR1_CPHA (1U << 0)
#define SPI_CR1_CPOL (1U << 1)
#define SPI_CR1_MSTR (1U << 2)
#define SPI_CR1_BR_Pos 3U
#define SPI_CR1_BR (7U << SPI_CR1_BR_Pos)
#define SPI_CR1_SPE (1U << 6)
#define SPI_CR1_SSI (1U << 8)
#define SPI_CR1_SSM (1U << 9)
#define SPI_CR2_DS_Pos 8U
#define SPI_CR2_DS (0xFU << SPI_CR2_DS_Pos)
#define SPI_CR2_DS_8BIT (7U << SPI_CR2_DS_Pos)
#define SPI_CR2_FRXTH (1U << 12)
#define SPI_SR_RXNE (1U << 0)
#define SPI_SR_TXE (1U << 1)
#define SPI_SR_OVR (1U << 6)
#define SPI_SR_BSY (1U << 7)

#ifdef __cplusplus
// The map must land on the documented offsets; a slip here silently writes
// the wrong register.
static_assert(offsetof(NVIC_Type, IP) == 0x300, "NVIC IP");
static_assert(offsetof(NVIC_Type, STIR) == 0xE00, "NVIC STIR");
static_assert(offsetof(SCB_Type, SHP) == 0x18 && offsetof(SCB_Type, SHCSR) == 0x24, "SCB");
static_assert(offsetof(RCC_TypeDef, AHB2ENR) == 0x4C && offsetof(RCC_TypeDef, APB3ENR) == 0x64, "RCC ENR");
static_assert(offsetof(RCC_TypeDef, CCIPR) == 0x88 && offsetof(RCC_TypeDef, CSR) == 0x94, "RCC CSR");
static_assert(offsetof(RCC_TypeDef, EXTCFGR) == 0x108, "RCC EXTCFGR");
static_assert(offsetof(PWR_TypeDef, SUBGHZSPICR) == 0x90, "PWR SUBGHZSPICR");
static_assert(offsetof(EXTI_TypeDef, IMR1) == 0x80 && offsetof(EXTI_TypeDef, IMR2) == 0x90, "EXTI IMR");
static_assert(offsetof(GPIO_TypeDef, BRR) == 0x28, "GPIO BRR");
static_assert(offsetof(USART_TypeDef, PRESC) == 0x2C, "USART PRESC");
static_assert(offsetof(IWDG_TypeDef, WINR) == 0x10, "IWDG WINR");
static_assert(offsetof(SPI_TypeDef, DR) == 0x0C, "SPI DR");
#endif

#include "cortex_m4.h"
#include "system_stm32wlxx.h"
