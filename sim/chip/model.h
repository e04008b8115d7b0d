// Internal to the simulator library: what every peripheral model is (a
// register block on the bus of one Machine) and the helpers they share.
#pragma once

#include <cstdint>
#include <string>

#include "sim/machine.h"

namespace sim {

class Machine;

// One register block. Accesses arrive word-aligned: 'mask' has ones in the
// byte lanes written; 'size' is the access width (the radio bus data register
// cares). Unknown offsets return false so the bus can report them.
class Model {
 public:
  explicit Model(Machine &m) : m_(m) {}
  virtual ~Model() = default;
  virtual bool read(uint32_t off, unsigned size, uint32_t *value) = 0;
  virtual bool write(uint32_t off, uint32_t value, uint32_t mask, unsigned size) = 0;
  virtual void reset() = 0;
  virtual const char *name() const = 0;
  // True while the register at 'off' is bound to change at an event this
  // model has scheduled, with no action of the core needed (a transfer in
  // flight, a flag settling): a loop polling it is only waiting.
  virtual bool settling(uint32_t off) const {
    (void)off;
    return false;
  }

 protected:
  static uint32_t merge(uint32_t old, uint32_t value, uint32_t mask) { return (old & ~mask) | (value & mask); }
  void violation(const std::string &what);
  // Schedule model work; it is dropped if the chip is reset before it runs.
  template <typename F>
  Clock::EventId after(ns_t dt, F f) {
    uint64_t boot = m_.boots();
    Machine *m = &m_;
    return m_.clock().after(dt, [m, boot, f]() mutable {
      if (m->boots() == boot) f();
    });
  }
  Machine &m_;
};

}  // namespace sim
