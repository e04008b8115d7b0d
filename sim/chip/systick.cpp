// SysTick: a down counter at HCLK or HCLK/8 whose count is computed from the
// clock, not stepped.
#include <cstdio>

#include "systick.h"

namespace sim {

SysTickModel::SysTickModel(Machine &m) : Model(m) {
  wrap_.fire = [](void *self) { static_cast<SysTickModel *>(self)->wrap(); };
  wrap_.ctx = this;
  m.clock().add_timer(wrap_);
  reset();
}

SysTickModel::~SysTickModel() { m_.clock().remove_timer(wrap_); }

void SysTickModel::reset() {
  m_.clock().disarm(wrap_);
  ctrl_ = 0;
  load_ = 0;
  countflag_ = false;
  anchor_t_ = 0;
  anchor_val_ = 0;
  stopped_val_ = 0;
  period_exact_ = period_carry_ = 0;
}

uint32_t SysTickModel::freq() const {
  uint32_t h = bus_clock.hz();
  return (ctrl_ & 4u) ? h : h / 8;
}

// Counting down from anchor_val_ at anchor_t_: after reaching 0 the next
// tick reloads LOAD, so a full period is LOAD+1 ticks.
uint32_t SysTickModel::current() const {
  if (!(ctrl_ & 1u)) return stopped_val_;
  const double scale = bus_clock.scale();
  const ns_t elapsed = m_.clock().now() - anchor_t_;
  uint64_t ticks = scale == 1.0 ? elapsed * static_cast<uint64_t>(freq()) / 1000000000ull
                                : static_cast<uint64_t>(static_cast<double>(elapsed) * freq() * scale / 1e9);
  if (ticks <= anchor_val_) return static_cast<uint32_t>(anchor_val_ - ticks);
  if (load_ == 0) return 0;
  uint64_t past = ticks - anchor_val_ - 1;  // ticks after the first reload
  return static_cast<uint32_t>(load_ - past % (static_cast<uint64_t>(load_) + 1));
}

void SysTickModel::restart(uint32_t val_now) {
  Clock &c = m_.clock();
  c.disarm(wrap_);
  anchor_t_ = c.now();
  anchor_val_ = val_now;
  if (!(ctrl_ & 1u) || freq() == 0) return;
  // Next time the counter reaches 0 (from val_now, or a full period when at 0).
  uint64_t ticks = val_now ? val_now : static_cast<uint64_t>(load_) + 1;
  if (!val_now && load_ == 0) return;  // LOAD 0: the counter never runs
  uint32_t f = freq();
  const double scale = bus_clock.scale();
  if (ticks != period_ticks_ || f != period_freq_) {
    period_ticks_ = ticks;
    period_freq_ = f;
    period_ns_ = (ticks * 1000000000ull + f - 1) / f;
    period_exact_ = 0;
  }
  ns_t dt = period_ns_;
  if (scale != 1.0) {
    // An off-nominal MSI: the period is no whole number of nanoseconds.
    if (period_exact_ == 0) period_exact_ = static_cast<double>(ticks) * 1e9 / (f * scale);
    dt = systick_step(period_exact_, period_carry_);
  }
  // Disarmed at every reset, so no boot check is needed on this hot path.
  c.arm(wrap_, c.now() + dt);
}

void SysTickModel::wrap() {
  countflag_ = true;
  if (ctrl_ & 2u) irq.pulse();
  restart(0);
}

bool SysTickModel::tick_run(TickRun *run) const {
  if ((ctrl_ & 3u) != 3u || !wrap_.id || load_ == 0) return false;
  const uint32_t f = freq();
  // The next restart(0) must find its period computed already.
  if (f == 0 || period_ticks_ != static_cast<uint64_t>(load_) + 1 || period_freq_ != f) return false;
  run->wrap = wrap_.t;
  run->period = period_ns_;
  run->scaled = bus_clock.scale() != 1.0;
  if (run->scaled && period_exact_ == 0) return false;
  run->exact = period_exact_;
  run->carry = period_carry_;
  return true;
}

void SysTickModel::tick_run_end(const TickRun &run, uint64_t wraps, ns_t last, ns_t next, bool pend) {
  countflag_ = true;
  anchor_t_ = last;
  anchor_val_ = 0;
  period_carry_ = run.carry;
  if (pend) irq.pulse();
  // Every wrap re-armed the timer once.
  m_.clock().rearmed(wrap_, wraps, next, last);
}

void SysTickModel::clock_changed() {
  period_exact_ = 0;
  if (ctrl_ & 1u) restart(current());
}

bool SysTickModel::read(uint32_t off, unsigned, uint32_t *v) {
  switch (off) {
    case kCsr:
      *v = (ctrl_ & 7u) | (countflag_ ? 1u << 16 : 0u);
      countflag_ = false;
      return true;
    case kRvr: *v = load_; return true;
    case kCvr: *v = current(); return true;
    case kCalib: *v = 0x80000000u; return true;  // no reference clock calibration
    default: return false;
  }
}

bool SysTickModel::write(uint32_t off, uint32_t value, uint32_t mask, unsigned) {
  switch (off) {
    case kCsr: {
      uint32_t cur = current();
      uint32_t old = ctrl_;
      ctrl_ = merge(ctrl_, value, mask) & 7u;
      if ((old & 1u) && !(ctrl_ & 1u)) {
        stopped_val_ = cur;
        m_.clock().disarm(wrap_);
      } else if ((ctrl_ & 1u) && (!(old & 1u) || ((old ^ ctrl_) & 4u))) {
        restart((old & 1u) ? cur : stopped_val_);
      }
      return true;
    }
    case kRvr: load_ = merge(load_, value, mask) & 0x00FFFFFFu; return true;
    case kCvr:
      countflag_ = false;
      stopped_val_ = 0;
      if (ctrl_ & 1u) restart(0);
      return true;
    case kCalib: return true;
    default: return false;
  }
}

}  // namespace sim
