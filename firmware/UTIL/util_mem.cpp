// Byte-wise memory helpers (no alignment needs, any length).
#include "util_mem.h"

extern "C" {

void UTIL_MEM_set_8(void *dst, uint8_t value, uint16_t size) {
  uint8_t *d = static_cast<uint8_t *>(dst);
  while (size-- > 0U) {
    *d++ = value;
  }
}

void UTIL_MEM_cpy_8(void *dst, const void *src, uint16_t size) {
  uint8_t *d = static_cast<uint8_t *>(dst);
  const uint8_t *s = static_cast<const uint8_t *>(src);
  while (size-- > 0U) {
    *d++ = *s++;
  }
}

}  // extern "C"
