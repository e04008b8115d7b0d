// Core intrinsics of the Cortex-M4 (no FPU). On the chip they are single
// instructions; in the host build the interrupt mask lives in the simulator
// and the barriers have nothing to order.
#pragma once
#include <stdint.h>

#if defined(VANTOREL_HOST) && VANTOREL_HOST
#include <hw_access.h>
static inline void __disable_irq(void) { sim_hw_set_primask(1U); }
static inline void __enable_irq(void) { sim_hw_set_primask(0U); }
static inline uint32_t __get_PRIMASK(void) { return sim_hw_get_primask(); }
static inline void __set_PRIMASK(uint32_t primask) { sim_hw_set_primask(primask & 1U); }
static inline void __DSB(void) {}
static inline void __ISB(void) {}
static inline void __DMB(void) {}
static inline void __NOP(void) {}
#else
__attribute__((always_inline)) static inline void __disable_irq(void) { __asm volatile("cpsid i" ::: "memory"); }
__attribute__((always_inline)) static inline void __enable_irq(void) { __asm volatile("cpsie i" ::: "memory"); }
__attribute__((always_inline)) static inline uint32_t __get_PRIMASK(void) {
  uint32_t r;
  __asm volatile("mrs %0, primask" : "=r"(r)::"memory");
  return r;
}
__attribute__((always_inline)) static inline void __set_PRIMASK(uint32_t primask) {
  __asm volatile("msr primask, %0" ::"r"(primask) : "memory");
}
__attribute__((always_inline)) static inline void __DSB(void) { __asm volatile("dsb 0xF" ::: "memory"); }
__attribute__((always_inline)) static inline void __ISB(void) { __asm volatile("isb 0xF" ::: "memory"); }
__attribute__((always_inline)) static inline void __DMB(void) { __asm volatile("dmb 0xF" ::: "memory"); }
__attribute__((always_inline)) static inline void __NOP(void) { __asm volatile("nop"); }
#endif
