// Byte-wise memory helpers for the radio driver, and its critical section.
#pragma once
#include <stdint.h>
#include "cortex_m4.h"

#ifdef __cplusplus
extern "C" {
#endif

void UTIL_MEM_set_8(void *dst, uint8_t value, uint16_t size);
void UTIL_MEM_cpy_8(void *dst, const void *src, uint16_t size);

#ifdef __cplusplus
}
#endif

// Masks interrupts and restores the previous mask, so sections may nest.
#define UTILS_ENTER_CRITICAL_SECTION()     \
  uint32_t primask_bit_ = __get_PRIMASK(); \
  __disable_irq()
#define UTILS_EXIT_CRITICAL_SECTION() __set_PRIMASK(primask_bit_)
