// Internal to the simulator library: what every peripheral model is (a
// register block on the bus of one Machine) and the helpers they share.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sim/machine.h"

namespace sim {

class Machine;

// What a model takes from the rest of the chip, as the SoC connects it (the
// model never looks the other end up): interrupt lines out, clocks in, the
// radio behind the radio bus, and the notices one block owes another.

// Whatever takes interrupt lines: 'line' is the taker's own input number.
class IrqSink {
 public:
  virtual ~IrqSink() = default;
  virtual void set_line(int line, bool high) = 0;  // a level line
  virtual void pulse_line(int line) = 0;           // an event: pends once
};

// An interrupt output. Unconnected, it goes nowhere.
class IrqOut {
 public:
  void connect(IrqSink &sink, int line) {
    sink_ = &sink;
    line_ = line;
  }
  void set(bool high) const {
    if (sink_) sink_->set_line(line_, high);
  }
  void pulse() const {
    if (sink_) sink_->pulse_line(line_);
  }

 private:
  IrqSink *sink_ = nullptr;
  int line_ = -1;
};

// One output of the clock tree, where the tree keeps it current: its nominal
// frequency, how much faster than nominal it really runs (the MSI's error),
// and the RCC enable bit that gates it (no word: never gated).
struct ClockSource {
  const uint32_t *hz = nullptr;
  const double *scale = nullptr;
  const uint32_t *enable_word = nullptr;
  uint32_t enable_bit = 0;
};

// A clock input: read on every use (the hot paths of the timers), so it is
// plain data. Unconnected, it is stopped.
class ClockIn {
 public:
  void connect(const ClockSource &src) { src_ = src; }
  bool running() const { return src_.hz && (!src_.enable_word || (*src_.enable_word & src_.enable_bit)); }
  uint32_t hz() const { return src_.hz ? *src_.hz : 0; }
  double scale() const { return src_.scale ? *src_.scale : 1.0; }

 private:
  ClockSource src_;
};

// The radio as the SoC holds it: it may be absent, or put in later.
class RadioLink {
 public:
  void connect(const std::unique_ptr<RadioModel> &slot) { slot_ = &slot; }
  RadioModel *get() const { return slot_ ? slot_->get() : nullptr; }

 private:
  const std::unique_ptr<RadioModel> *slot_ = nullptr;
};

// A notice to whoever the SoC named (the clock tree, the radio's interrupt routing).
using Notice = std::function<void()>;
inline void notify(const Notice &n) {
  if (n) n();
}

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
  // The block's name in the chip's map, once the SoC has put it on the bus.
  const char *name() const { return window_ ? window_->name : "?"; }
  void set_window(const chip::Window &w) { window_ = &w; }
  // True while the register at 'off' is bound to change at an event this
  // model has scheduled, with no action of the core needed (a transfer in
  // flight, a flag settling): a loop polling it is only waiting.
  virtual bool settling(uint32_t off) const {
    (void)off;
    return false;
  }

  // Connected by the SoC from its tables; a model that has no use for one
  // leaves it alone.
  ClockIn bus_clock;  // the clock of its bus, behind its enable bit in RCC
  IrqOut irq;         // its interrupt request line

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

 private:
  const chip::Window *window_ = nullptr;
};

}  // namespace sim
