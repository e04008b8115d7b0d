// Heap for the C library's allocator: from the end of .bss up to 1 KB below
// the top of RAM, where the main stack lives.
#include <errno.h>
#include <stddef.h>
#include <stdint.h>

extern "C" {

extern uint8_t _end;             // first byte after .bss
extern uint8_t _estack;          // top of RAM
extern uint8_t _Min_Stack_Size;  // its address is the size of the stack reserve

static uint8_t *__sbrk_heap_end = nullptr;

void *_sbrk(ptrdiff_t incr) {
  const uintptr_t limit = (uintptr_t)&_estack - (uintptr_t)&_Min_Stack_Size;
  if (__sbrk_heap_end == nullptr) {
    __sbrk_heap_end = &_end;
  }
  // Unsigned on purpose: a negative incr wraps below and is accepted.
  if ((uintptr_t)__sbrk_heap_end + (uintptr_t)incr > limit) {
    errno = ENOMEM;
    return (void *)-1;
  }
  uint8_t *prev = __sbrk_heap_end;
  __sbrk_heap_end += incr;
  return prev;
}

}  // extern "C"
