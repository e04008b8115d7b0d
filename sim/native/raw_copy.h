// Copies between the firmware's data segments and their saved images.
//
// Under AddressSanitizer the red zones between the firmware's globals are
// poisoned, and the sanitizer's memcpy checks every byte it touches, so a
// whole-segment copy would be reported as an overflow although it only moves
// the segment back to its load-time state. These copies are exempt: each byte
// goes through a volatile access the compiler cannot turn into a memcpy call.
#pragma once

#include <cstddef>

namespace sim {

__attribute__((no_sanitize("address"))) inline void raw_copy(void *dst, const void *src, size_t n) {
  volatile unsigned char *d = static_cast<volatile unsigned char *>(dst);
  const volatile unsigned char *s = static_cast<const volatile unsigned char *>(src);
  for (size_t i = 0; i < n; ++i) d[i] = s[i];
}

}  // namespace sim
