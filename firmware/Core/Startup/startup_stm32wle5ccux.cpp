// Start-up code of the STM32WLE5CC: vector table, reset routine and the
// default handler every unused vector leads to.
//
// In the host build the loader has already laid out memory, so the reset
// routine only hands the table to the simulator and starts the program.
#include <stdint.h>
#include "stm32wlxx.h"

#if defined(VANTOREL_HOST) && VANTOREL_HOST
#include "sim_hw.h"
#endif

extern "C" {

#if defined(VANTOREL_HOST) && VANTOREL_HOST
// Bound inside the firmware library: the program that loads it has a main
// of its own, which must not be the one called here.
int main(void) __attribute__((visibility("hidden")));
#else
int main(void);
#endif
void Reset_Handler(void);

void Default_Handler(void) {
  for (;;) {
    PLATFORM_HALT("Default_Handler");
  }
}

// Every handler is a weak alias: a module that defines the name replaces it.
#define WEAK_HANDLER(name) void name(void) __attribute__((weak, alias("Default_Handler")))
WEAK_HANDLER(NMI_Handler);
WEAK_HANDLER(HardFault_Handler);
WEAK_HANDLER(MemManage_Handler);
WEAK_HANDLER(BusFault_Handler);
WEAK_HANDLER(UsageFault_Handler);
WEAK_HANDLER(SVC_Handler);
WEAK_HANDLER(DebugMon_Handler);
WEAK_HANDLER(PendSV_Handler);
WEAK_HANDLER(SysTick_Handler);
WEAK_HANDLER(WWDG_IRQHandler);
WEAK_HANDLER(PVD_PVM_IRQHandler);
WEAK_HANDLER(TAMP_STAMP_LSECSS_SSRU_IRQHandler);
WEAK_HANDLER(RTC_WKUP_IRQHandler);
WEAK_HANDLER(FLASH_IRQHandler);
WEAK_HANDLER(RCC_IRQHandler);
WEAK_HANDLER(EXTI0_IRQHandler);
WEAK_HANDLER(EXTI1_IRQHandler);
WEAK_HANDLER(EXTI2_IRQHandler);
WEAK_HANDLER(EXTI3_IRQHandler);
WEAK_HANDLER(EXTI4_IRQHandler);
WEAK_HANDLER(DMA1_Channel1_IRQHandler);
WEAK_HANDLER(DMA1_Channel2_IRQHandler);
WEAK_HANDLER(DMA1_Channel3_IRQHandler);
WEAK_HANDLER(DMA1_Channel4_IRQHandler);
WEAK_HANDLER(DMA1_Channel5_IRQHandler);
WEAK_HANDLER(DMA1_Channel6_IRQHandler);
WEAK_HANDLER(DMA1_Channel7_IRQHandler);
WEAK_HANDLER(ADC_IRQHandler);
WEAK_HANDLER(DAC_IRQHandler);
WEAK_HANDLER(COMP_IRQHandler);
WEAK_HANDLER(EXTI9_5_IRQHandler);
WEAK_HANDLER(TIM1_BRK_IRQHandler);
WEAK_HANDLER(TIM1_UP_IRQHandler);
WEAK_HANDLER(TIM1_TRG_COM_IRQHandler);
WEAK_HANDLER(TIM1_CC_IRQHandler);
WEAK_HANDLER(TIM2_IRQHandler);
WEAK_HANDLER(TIM16_IRQHandler);
WEAK_HANDLER(TIM17_IRQHandler);
WEAK_HANDLER(I2C1_EV_IRQHandler);
WEAK_HANDLER(I2C1_ER_IRQHandler);
WEAK_HANDLER(I2C2_EV_IRQHandler);
WEAK_HANDLER(I2C2_ER_IRQHandler);
WEAK_HANDLER(SPI1_IRQHandler);
WEAK_HANDLER(SPI2_IRQHandler);
WEAK_HANDLER(USART1_IRQHandler);
WEAK_HANDLER(USART2_IRQHandler);
WEAK_HANDLER(LPUART1_IRQHandler);
WEAK_HANDLER(LPTIM1_IRQHandler);
WEAK_HANDLER(LPTIM2_IRQHandler);
WEAK_HANDLER(EXTI15_10_IRQHandler);
WEAK_HANDLER(RTC_Alarm_IRQHandler);
WEAK_HANDLER(LPTIM3_IRQHandler);
WEAK_HANDLER(SUBGHZSPI_IRQHandler);
WEAK_HANDLER(HSEM_IRQHandler);
WEAK_HANDLER(I2C3_EV_IRQHandler);
WEAK_HANDLER(I2C3_ER_IRQHandler);
WEAK_HANDLER(SUBGHZ_Radio_IRQHandler);
WEAK_HANDLER(AES_IRQHandler);
WEAK_HANDLER(RNG_IRQHandler);
WEAK_HANDLER(PKA_IRQHandler);
WEAK_HANDLER(DMA2_Channel1_IRQHandler);
WEAK_HANDLER(DMA2_Channel2_IRQHandler);
WEAK_HANDLER(DMA2_Channel3_IRQHandler);
WEAK_HANDLER(DMA2_Channel4_IRQHandler);
WEAK_HANDLER(DMA2_Channel5_IRQHandler);
WEAK_HANDLER(DMA2_Channel6_IRQHandler);
WEAK_HANDLER(DMA2_Channel7_IRQHandler);
WEAK_HANDLER(DMAMUX1_OVR_IRQHandler);

typedef void (*vector_t)(void);

#if defined(VANTOREL_HOST) && VANTOREL_HOST
#define STACK_TOP nullptr
#define VECTOR_SECTION
#else
extern uint32_t _estack;
#define STACK_TOP reinterpret_cast<vector_t>(&_estack)
#define VECTOR_SECTION __attribute__((section(".isr_vector"), used))
#endif

// Word 0 the initial stack pointer, words 1-15 the core exceptions, then
// interrupt line n at word 16 + n.
extern const vector_t g_pfnVectors[16 + DEVICE_IRQ_LINES];
VECTOR_SECTION const vector_t g_pfnVectors[16 + DEVICE_IRQ_LINES] = {
    STACK_TOP,
    Reset_Handler,
    NMI_Handler,
    HardFault_Handler,
    MemManage_Handler,
    BusFault_Handler,
    UsageFault_Handler,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    SVC_Handler,
    DebugMon_Handler,
    nullptr,
    PendSV_Handler,
    SysTick_Handler,
    WWDG_IRQHandler,                    // 0
    PVD_PVM_IRQHandler,                 // 1
    TAMP_STAMP_LSECSS_SSRU_IRQHandler,  // 2
    RTC_WKUP_IRQHandler,                // 3
    FLASH_IRQHandler,                   // 4
    RCC_IRQHandler,                     // 5
    EXTI0_IRQHandler,                   // 6
    EXTI1_IRQHandler,                   // 7
    EXTI2_IRQHandler,                   // 8
    EXTI3_IRQHandler,                   // 9
    EXTI4_IRQHandler,                   // 10
    DMA1_Channel1_IRQHandler,           // 11
    DMA1_Channel2_IRQHandler,           // 12
    DMA1_Channel3_IRQHandler,           // 13
    DMA1_Channel4_IRQHandler,           // 14
    DMA1_Channel5_IRQHandler,           // 15
    DMA1_Channel6_IRQHandler,           // 16
    DMA1_Channel7_IRQHandler,           // 17
    ADC_IRQHandler,                     // 18
    DAC_IRQHandler,                     // 19
    nullptr,                            // 20 reserved
    COMP_IRQHandler,                    // 21
    EXTI9_5_IRQHandler,                 // 22
    TIM1_BRK_IRQHandler,                // 23
    TIM1_UP_IRQHandler,                 // 24
    TIM1_TRG_COM_IRQHandler,            // 25
    TIM1_CC_IRQHandler,                 // 26
    TIM2_IRQHandler,                    // 27
    TIM16_IRQHandler,                   // 28
    TIM17_IRQHandler,                   // 29
    I2C1_EV_IRQHandler,                 // 30
    I2C1_ER_IRQHandler,                 // 31
    I2C2_EV_IRQHandler,                 // 32
    I2C2_ER_IRQHandler,                 // 33
    SPI1_IRQHandler,                    // 34
    SPI2_IRQHandler,                    // 35
    USART1_IRQHandler,                  // 36
    USART2_IRQHandler,                  // 37
    LPUART1_IRQHandler,                 // 38
    LPTIM1_IRQHandler,                  // 39
    LPTIM2_IRQHandler,                  // 40
    EXTI15_10_IRQHandler,               // 41
    RTC_Alarm_IRQHandler,               // 42
    LPTIM3_IRQHandler,                  // 43
    SUBGHZSPI_IRQHandler,               // 44
    nullptr,                            // 45 reserved
    nullptr,                            // 46 reserved
    HSEM_IRQHandler,                    // 47
    I2C3_EV_IRQHandler,                 // 48
    I2C3_ER_IRQHandler,                 // 49
    SUBGHZ_Radio_IRQHandler,            // 50
    AES_IRQHandler,                     // 51
    RNG_IRQHandler,                     // 52
    PKA_IRQHandler,                     // 53
    DMA2_Channel1_IRQHandler,           // 54
    DMA2_Channel2_IRQHandler,           // 55
    DMA2_Channel3_IRQHandler,           // 56
    DMA2_Channel4_IRQHandler,           // 57
    DMA2_Channel5_IRQHandler,           // 58
    DMA2_Channel6_IRQHandler,           // 59
    DMA2_Channel7_IRQHandler,           // 60
    DMAMUX1_OVR_IRQHandler,             // 61
};

#if defined(VANTOREL_HOST) && VANTOREL_HOST

void Reset_Handler(void) {
  sim_hw_attach_vectors(g_pfnVectors, 16U + DEVICE_IRQ_LINES);
  SystemInit();
  main();
  for (;;) {
    PLATFORM_HALT("Reset_Handler");
  }
}

#else

extern uint32_t _sidata, _sdata, _edata, _sbss, _ebss;
void __libc_init_array(void);

// Word loops on purpose: before .data and .bss exist, nothing may call into
// the C library (the compiler would otherwise turn them into memcpy/memset).
__attribute__((noreturn, used, optimize("no-tree-loop-distribute-patterns"))) void reset_continue(void) {
  SystemInit();
  const uint32_t *src = &_sidata;
  for (uintptr_t dst = (uintptr_t)&_sdata; dst < (uintptr_t)&_edata; dst += 4U) {
    *(uint32_t *)dst = *src++;
  }
  for (uintptr_t dst = (uintptr_t)&_sbss; dst < (uintptr_t)&_ebss; dst += 4U) {
    *(uint32_t *)dst = 0U;
  }
  __libc_init_array();
  main();
  for (;;) {}
}

__attribute__((naked, noreturn)) void Reset_Handler(void) {
  __asm volatile(
      "ldr r0, =_estack\n"
      "mov sp, r0\n"
      "b reset_continue\n");
}

#endif

}  // extern "C"
