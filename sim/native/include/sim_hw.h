// The seam between the firmware built for the host and the simulated chip.
//
// On the chip a peripheral register is a volatile word at a fixed address.
// In the host build the same register structs are laid over reserved (never
// readable) memory at the same addresses, and each member is a Reg<T> whose
// reads and writes call into the peripheral models. The address of a register
// is the address of its Reg object, so the firmware's own register map is the
// only map there is.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// One bus access by the core. size is 1, 2 or 4 bytes.
uint32_t sim_hw_read(uint32_t addr, unsigned size);
void sim_hw_write(uint32_t addr, uint32_t value, unsigned size);

// The firmware is waiting for time to pass (it polls the tick). The simulator
// may advance its clock to the next event and deliver interrupts.
void sim_hw_poll(void);

// The firmware sits in an endless loop at 'where' (Error_Handler, a fault
// handler, Default_Handler, _exit). Returns only while something can still
// happen (an interrupt, a watchdog reset, which does not return here at all).
void sim_hw_halt(const char *where);

// The core's PRIMASK (1: maskable interrupts off).
uint32_t sim_hw_get_primask(void);
void sim_hw_set_primask(uint32_t primask);

// The firmware's vector table (word 16 + n is the handler of interrupt n),
// handed over by the host reset routine before it calls main.
typedef void (*sim_hw_handler_t)(void);
void sim_hw_attach_vectors(const sim_hw_handler_t *vectors, unsigned count);

// Fill system memory (0x1FFF0000-0x1FFFFFFF), e.g. the 12 identifier bytes at
// 0x1FFF7580 that the firmware reads through a plain pointer.
void sim_hw_load_system_memory(uint32_t addr, const uint8_t *data, size_t len);

#ifdef __cplusplus
}

namespace sim_hw {

// A memory-mapped register of width T. It holds no value: every access is a
// bus transaction with the models, exactly one per read or write, as on the
// chip (so a read-modify-write is a read followed by a write).
template <typename T>
class Reg {
 public:
  Reg() = delete;
  Reg(const Reg &) = delete;
  Reg &operator=(const Reg &) = delete;

  operator T() const { return static_cast<T>(sim_hw_read(addr(), sizeof(T))); }
  Reg &operator=(T v) {
    sim_hw_write(addr(), static_cast<uint32_t>(v), sizeof(T));
    return *this;
  }
  Reg &operator|=(T v) { return *this = static_cast<T>(static_cast<T>(*this) | v); }
  Reg &operator&=(T v) { return *this = static_cast<T>(static_cast<T>(*this) & v); }
  Reg &operator^=(T v) { return *this = static_cast<T>(static_cast<T>(*this) ^ v); }

 private:
  uint32_t addr() const { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)); }
  alignas(T) unsigned char never_touched_[sizeof(T)];
};

}  // namespace sim_hw
#endif
