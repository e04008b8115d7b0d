// The core's SysTick timer.
#pragma once

#include <cstdint>

#include "model.h"

namespace sim {

// Counts its bus_clock (the core's HCLK, never gated) or an eighth of it, and
// pulses its irq (the SysTick exception) at each wrap with TICKINT set.
class SysTickModel : public Model {
 public:
  // Registers, as offsets in the model's window.
  enum Reg : uint32_t {
    kCsr = 0x00,
    kRvr = 0x04,
    kCvr = 0x08,
    kCalib = 0x0C,
  };
  explicit SysTickModel(Machine &m);
  ~SysTickModel() override;
  bool read(uint32_t off, unsigned size, uint32_t *value) override;
  bool write(uint32_t off, uint32_t value, uint32_t mask, unsigned size) override;
  void reset() override;
  void clock_changed();  // HCLK changed: keep the count, change the pace
  bool interrupt_enabled() const { return (ctrl_ & 3u) == 3u; }
  // A run of wraps (Machine::tick_run_begin): false unless the counter runs
  // free with its interrupt enabled and every wrap to come re-arms it one
  // full period (LOAD + 1 ticks) later, as restart computes it.
  bool tick_run(TickRun *run) const;
  // What 'wraps' wraps would have left: COUNTFLAG set, the count restarted
  // from 0 at 'last', the next wrap armed at 'next' with the carry of 'run',
  // the exception pended by the last one when 'pend'.
  void tick_run_end(const TickRun &run, uint64_t wraps, ns_t last, ns_t next, bool pend);
  const Clock::Timer &wrap_timer() const { return wrap_; }

 private:
  uint32_t freq() const;
  uint32_t current() const;
  void restart(uint32_t val_now);
  void wrap();
  uint32_t ctrl_ = 0, load_ = 0;
  bool countflag_ = false;
  // The counter held 'anchor_val' at 'anchor_t' and counts at freq().
  ns_t anchor_t_ = 0;
  uint32_t anchor_val_ = 0;
  uint32_t stopped_val_ = 0;
  Clock::Timer wrap_;          // the next time the counter reaches 0
  uint64_t period_ticks_ = 0;  // the last delay computed, kept: it is the same every period
  uint32_t period_freq_ = 0;
  ns_t period_ns_ = 0;
  double period_exact_ = 0;  // off-nominal clock: the period in ns unrounded...
  double period_carry_ = 0;  // ...and the fraction left over, so rounding never accumulates
};

}  // namespace sim
