// The independent watchdog: key register, prescaler and reload written through
// the LSI domain, window, and the reset when the counter runs out.
#include <cstdio>

#include "iwdg.h"

#include "sim/observer.h"

namespace sim {

namespace {
constexpr ns_t kLsiPeriod = 31250;  // 32 kHz
// A new prescaler, reload or window value is copied into the LSI domain in
// up to five periods of the prescaled clock. Modelled at its worst: the
// slower of the two prescalers involved, and the LSI at the slow end of its
// range (29.5 kHz), so a wait that holds here holds on every part.
constexpr ns_t kLsiSlowPeriod = 33899;  // 29.5 kHz, rounded up
constexpr ns_t kUpdatePeriods = 5;
// KR keys.
constexpr uint32_t kKeyUnlock = 0x5555u, kKeyStart = 0xCCCCu, kKeyReload = 0xAAAAu;
}  // namespace

IwdgModel::IwdgModel(Machine &m) : Model(m) { reset(); }

void IwdgModel::reset() {
  Clock &c = m_.clock();
  c.cancel(timeout_ev_);
  timeout_ev_ = 0;
  for (auto &e : upd_ev_) {
    c.cancel(e);
    e = 0;
  }
  running_ = unlocked_ = false;
  // The prescaler's reset value is given as /256 by the device description;
  // with reload 0xFFF that is the 32.768 s a never-configured watchdog gives.
  pr_ = pr_eff_ = 7;
  rlr_ = rlr_eff_ = 0xFFF;
  winr_ = win_eff_ = 0xFFF;
  sr_ = 0;
  t_reload_ = 0;
  count_at_reload_ = 0xFFF;
}

ns_t IwdgModel::period_ns() const {
  uint32_t div = 4u << (pr_eff_ > 6 ? 6 : pr_eff_);
  return div * kLsiPeriod;
}

ns_t IwdgModel::update_time() const {
  const uint32_t pr = pr_ > pr_eff_ ? pr_ : pr_eff_;
  const ns_t div = 4u << (pr > 6 ? 6 : pr);
  return kUpdatePeriods * div * kLsiSlowPeriod;
}

uint32_t IwdgModel::counter() const {
  uint64_t steps = (m_.clock().now() - t_reload_) / period_ns();
  return steps >= count_at_reload_ ? 0 : static_cast<uint32_t>(count_at_reload_ - steps);
}

void IwdgModel::schedule() {
  m_.clock().cancel(timeout_ev_);
  ns_t when = t_reload_ + (static_cast<ns_t>(count_at_reload_) + 1) * period_ns();
  timeout_ev_ = after(when - m_.clock().now(), [this] { m_.request_reset(ResetCause::watchdog); });
}

void IwdgModel::reload() {
  t_reload_ = m_.clock().now();
  count_at_reload_ = rlr_eff_;
  schedule();
}

void IwdgModel::update_done(uint32_t bit) {
  sr_ &= ~(1u << bit);
  if (bit == 0) {
    // Keep the count reached, continue at the new pace.
    uint32_t cnt = counter();
    pr_eff_ = pr_;
    t_reload_ = m_.clock().now();
    count_at_reload_ = cnt;
    if (running_) schedule();
  } else if (bit == 1) {
    rlr_eff_ = rlr_;
  } else {
    win_eff_ = winr_;
    if (running_) reload();  // a new window value reloads the counter
  }
}

bool IwdgModel::read(uint32_t off, unsigned, uint32_t *v) {
  switch (off) {
    case kKr: *v = 0; return true;
    case kPr: *v = pr_; return true;
    case kRlr: *v = rlr_; return true;
    case kSr: *v = sr_; return true;
    case kWinr: *v = winr_; return true;
    default: return false;
  }
}

bool IwdgModel::write(uint32_t off, uint32_t value, uint32_t mask, unsigned) {
  uint32_t v = value & mask;
  if (off == kKr) {
    uint32_t key = v & 0xFFFFu;
    bool was_unlocked = unlocked_;
    unlocked_ = key == kKeyUnlock;
    if (key == kKeyStart && !running_) {
      running_ = true;
      reload();
    } else if (key == kKeyReload && running_) {
      uint32_t cnt = counter();
      if (win_eff_ < 0xFFF && cnt > win_eff_) {
        m_.emit(Event(m_.clock().now(), kind::kHwViolation).str("what", "watchdog refreshed outside its window"));
        m_.request_reset(ResetCause::watchdog);
        return true;
      }
      reload();
      if (m_.observer()) m_.observer()->watchdog_refresh(m_.clock().now());
      // A reload while the registers are open for writing closes the
      // configuration sequence; it is not a refresh by the node's own work.
      if (!was_unlocked) {
        m_.emit(Event(m_.clock().now(), kind::kWatchdogRefresh));
        if (m_.on_watchdog_refresh) m_.on_watchdog_refresh();
      }
    }
    return true;
  }
  int bit = off == kPr ? 0 : off == kRlr ? 1 : off == kWinr ? 2 : -1;
  if (bit < 0) return off == kSr;
  if (!unlocked_) return true;  // write-protected: ignored
  if (sr_ & (1u << bit)) violation("IWDG register written while its previous update is in progress");
  if (bit == 0) pr_ = v & 7u;
  if (bit == 1) rlr_ = v & 0xFFFu;
  if (bit == 2) winr_ = v & 0xFFFu;
  sr_ |= 1u << bit;
  m_.clock().cancel(upd_ev_[bit]);
  upd_ev_[bit] = 0;
  if (!m_.config().faults.watchdog_never_accepts)
    upd_ev_[bit] = after(update_time(), [this, bit] { update_done(static_cast<uint32_t>(bit)); });
  return true;
}

}  // namespace sim
