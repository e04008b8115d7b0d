// The independent watchdog, SysTick, the NVIC with the core's system control
// block, and the radio bus (SUBGHZSPI).
#include <cstdio>

#include "model.h"

namespace sim {

// --------------------------------------------------------------- IWDG -----

namespace {
constexpr ns_t kLsiPeriod = 31250;          // 32 kHz
constexpr ns_t kUpdateTime = 5 * kLsiPeriod;  // copy into the LSI domain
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
    case 0x00: *v = 0; return true;
    case 0x04: *v = pr_; return true;
    case 0x08: *v = rlr_; return true;
    case 0x0C: *v = sr_; return true;
    case 0x10: *v = winr_; return true;
    default: return false;
  }
}

bool IwdgModel::write(uint32_t off, uint32_t value, uint32_t mask, unsigned) {
  uint32_t v = value & mask;
  if (off == 0x00) {
    uint32_t key = v & 0xFFFFu;
    bool was_unlocked = unlocked_;
    unlocked_ = key == 0x5555u;
    if (key == 0xCCCCu && !running_) {
      running_ = true;
      reload();
    } else if (key == 0xAAAAu && running_) {
      uint32_t cnt = counter();
      if (win_eff_ < 0xFFF && cnt > win_eff_) {
        m_.emit(Event(m_.clock().now(), "hw_violation").str("what", "watchdog refreshed outside its window"));
        m_.request_reset(ResetCause::watchdog);
        return true;
      }
      reload();
      // A reload while the registers are open for writing closes the
      // configuration sequence; it is not a refresh by the node's own work.
      if (!was_unlocked) {
        m_.emit(Event(m_.clock().now(), "watchdog_refresh"));
        if (m_.on_watchdog_refresh) m_.on_watchdog_refresh();
      }
    }
    return true;
  }
  int bit = off == 0x04 ? 0 : off == 0x08 ? 1 : off == 0x10 ? 2 : -1;
  if (bit < 0) return off == 0x0C;
  if (!unlocked_) return true;  // write-protected: ignored
  if (sr_ & (1u << bit)) violation("IWDG register written while its previous update is in progress");
  if (bit == 0) pr_ = v & 7u;
  if (bit == 1) rlr_ = v & 0xFFFu;
  if (bit == 2) winr_ = v & 0xFFFu;
  sr_ |= 1u << bit;
  m_.clock().cancel(upd_ev_[bit]);
  upd_ev_[bit] = 0;
  if (!m_.config().faults.watchdog_never_accepts)
    upd_ev_[bit] = after(kUpdateTime, [this, bit] { update_done(static_cast<uint32_t>(bit)); });
  return true;
}

// ------------------------------------------------------------ SysTick -----

SysTickModel::SysTickModel(Machine &m) : Model(m) { reset(); }

void SysTickModel::reset() {
  m_.clock().cancel(ev_);
  ev_ = 0;
  ctrl_ = 0;
  load_ = 0;
  countflag_ = false;
  anchor_t_ = 0;
  anchor_val_ = 0;
  stopped_val_ = 0;
}

uint32_t SysTickModel::freq() const {
  uint32_t h = m_.hclk_hz();
  return (ctrl_ & 4u) ? h : h / 8;
}

// Counting down from anchor_val_ at anchor_t_: after reaching 0 the next
// tick reloads LOAD, so a full period is LOAD+1 ticks.
uint32_t SysTickModel::current() const {
  if (!(ctrl_ & 1u)) return stopped_val_;
  uint64_t ticks = (m_.clock().now() - anchor_t_) * static_cast<uint64_t>(freq()) / 1000000000ull;
  if (ticks <= anchor_val_) return static_cast<uint32_t>(anchor_val_ - ticks);
  if (load_ == 0) return 0;
  uint64_t past = ticks - anchor_val_ - 1;  // ticks after the first reload
  return static_cast<uint32_t>(load_ - past % (static_cast<uint64_t>(load_) + 1));
}

void SysTickModel::restart(uint32_t val_now) {
  Clock &c = m_.clock();
  c.cancel(ev_);
  ev_ = 0;
  anchor_t_ = c.now();
  anchor_val_ = val_now;
  if (!(ctrl_ & 1u) || freq() == 0) return;
  // Next time the counter reaches 0 (from val_now, or a full period when at 0).
  uint64_t ticks = val_now ? val_now : static_cast<uint64_t>(load_) + 1;
  if (!val_now && load_ == 0) return;  // LOAD 0: the counter never runs
  uint32_t f = freq();
  if (ticks != period_ticks_ || f != period_freq_) {
    period_ticks_ = ticks;
    period_freq_ = f;
    period_ns_ = (ticks * 1000000000ull + f - 1) / f;
  }
  ns_t dt = period_ns_;
  // Cancelled at every reset, so no boot check is needed on this hot path.
  ev_ = m_.clock().after(dt, [this] { wrap(); });
}

void SysTickModel::wrap() {
  ev_ = 0;
  countflag_ = true;
  if (ctrl_ & 2u) m_.impl().nvic->pend_systick();
  restart(0);
}

void SysTickModel::clock_changed() {
  if (ctrl_ & 1u) restart(current());
}

bool SysTickModel::read(uint32_t off, unsigned, uint32_t *v) {
  switch (off) {
    case 0x0:
      *v = (ctrl_ & 7u) | (countflag_ ? 1u << 16 : 0u);
      countflag_ = false;
      return true;
    case 0x4: *v = load_; return true;
    case 0x8: *v = current(); return true;
    case 0xC: *v = 0x80000000u; return true;  // no reference clock calibration
    default: return false;
  }
}

bool SysTickModel::write(uint32_t off, uint32_t value, uint32_t mask, unsigned) {
  switch (off) {
    case 0x0: {
      uint32_t cur = current();
      uint32_t old = ctrl_;
      ctrl_ = merge(ctrl_, value, mask) & 7u;
      if ((old & 1u) && !(ctrl_ & 1u)) {
        stopped_val_ = cur;
        m_.clock().cancel(ev_);
        ev_ = 0;
      } else if ((ctrl_ & 1u) && (!(old & 1u) || ((old ^ ctrl_) & 4u))) {
        restart((old & 1u) ? cur : stopped_val_);
      }
      return true;
    }
    case 0x4: load_ = merge(load_, value, mask) & 0x00FFFFFFu; return true;
    case 0x8:
      countflag_ = false;
      stopped_val_ = 0;
      if (ctrl_ & 1u) restart(0);
      return true;
    case 0xC: return true;
    default: return false;
  }
}

// ---------------------------------------------------------- NVIC/SCB -----
// One model for the system control space except SysTick: offsets are from
// 0xE000E000.

NvicModel::NvicModel(Machine &m) : Model(m) { reset(); }

void NvicModel::reset() {
  pend_ = active_ = level_ = 0;
  ipr_.fill(0);
  iser_[0] = iser_[1] = 0;
  for (auto &b : shpr_) b = 0;
  prigroup_ = 0;
  vtor_ = 0;
  scr_ = 0;
  ccr_ = 0x200;
  shcsr_ = cfsr_ = hfsr_ = actlr_ = 0;
  update_enabled();
  update_exec();
}

void NvicModel::update_enabled() {
  Mask e = 0;
  for (int x = 1; x < kExcIrq0; ++x) e |= bit(x);  // system exceptions
  if (!(shcsr_ & (1u << 16))) e &= ~bit(4);
  if (!(shcsr_ & (1u << 17))) e &= ~bit(5);
  if (!(shcsr_ & (1u << 18))) e &= ~bit(6);
  e |= static_cast<Mask>(iser_[0]) << kExcIrq0;
  e |= static_cast<Mask>(iser_[1] & ((1u << (kNumIrqs - 32)) - 1u)) << (kExcIrq0 + 32);
  enabled_ = e;
}

void NvicModel::update_exec() {
  int p = kThreadPriority;
  for (Mask a = active_; a; a &= a - 1) {
    int g = group_priority(lowest(a));
    if (g < p) p = g;
  }
  exec_ = p;
}

void NvicModel::set_level(int irq, bool high) {
  Mask b = bit(kExcIrq0 + irq);
  if (static_cast<bool>(level_ & b) == high) return;
  level_ = high ? (level_ | b) : (level_ & ~b);
  m_.note_activity();
}

void NvicModel::pend_irq(int irq) { pend_ |= bit(kExcIrq0 + irq); }
void NvicModel::pend_systick() { pend_ |= bit(kExcSysTick); }

int NvicModel::prio_byte(int exc) const {
  if (exc >= kExcIrq0) return ipr_[exc - kExcIrq0];
  if (exc >= 4) return shpr_[exc - 4];
  return 0;
}

int NvicModel::group_priority(int exc) const {
  if (exc == 1) return -3;
  if (exc == kExcNmi) return -2;
  if (exc == kExcHardFault) return -1;
  uint32_t mask = (0xFFu << (prigroup_ + 1)) & 0xF0u;
  return static_cast<int>(prio_byte(exc) & mask);
}

int NvicModel::best_pending(int exec_priority) const {
  Mask c = effective() & enabled_;
  int best = kNoException, best_g = 0, best_full = 0;
  for (; c; c &= c - 1) {
    int e = lowest(c);
    int g = group_priority(e);
    if (g >= exec_priority) continue;
    int full = e < 4 ? g : prio_byte(e);
    if (best == kNoException || g < best_g || (g == best_g && full < best_full)) {
      best = e;
      best_g = g;
      best_full = full;
    }
  }
  return best;
}

bool NvicModel::could_preempt(int exec_priority) const {
  if (best_pending(exec_priority) != kNoException) return true;
  const SysTickModel &st = *m_.impl().systick;
  if (st.interrupt_enabled() && group_priority(kExcSysTick) < exec_priority) return true;
  for (Mask c = enabled_ >> kExcIrq0; c; c &= c - 1)
    if (group_priority(kExcIrq0 + lowest(c)) < exec_priority) return true;
  return false;
}

void NvicModel::activate(int exc) {
  pend_ &= ~bit(exc);
  active_ |= bit(exc);
  update_exec();
}

void NvicModel::deactivate(int exc) {
  active_ &= ~bit(exc);
  update_exec();  // a level line still high is pending again
}

bool NvicModel::read(uint32_t off, unsigned, uint32_t *v) {
  uint32_t a = addr::kScs + off;
  if (a >= 0xE000E100u && a < 0xE000E500u) {
    uint32_t o = a - 0xE000E100u;
    auto bits = [&](int w, auto pred) {
      uint32_t r = 0;
      for (int b = 0; b < 32; ++b) {
        int irq = w * 32 + b;
        if (irq < kNumIrqs && pred(kExcIrq0 + irq)) r |= 1u << b;
      }
      return r;
    };
    if (o < 0x20) { *v = o / 4 < 2 ? iser_[o / 4] : 0; return true; }
    if (o >= 0x80 && o < 0xA0) { *v = (o - 0x80) / 4 < 2 ? iser_[(o - 0x80) / 4] : 0; return true; }
    if (o >= 0x100 && o < 0x120) { int w = (o - 0x100) / 4; *v = w < 2 ? bits(w, [&](int e) { return static_cast<bool>(effective() & bit(e)); }) : 0; return true; }
    if (o >= 0x180 && o < 0x1A0) { int w = (o - 0x180) / 4; *v = w < 2 ? bits(w, [&](int e) { return static_cast<bool>(effective() & bit(e)); }) : 0; return true; }
    if (o >= 0x200 && o < 0x220) { int w = (o - 0x200) / 4; *v = w < 2 ? bits(w, [&](int e) { return static_cast<bool>(active_ & bit(e)); }) : 0; return true; }
    if (o >= 0x300 && o < 0x300 + 64) {
      uint32_t r = 0;
      for (int i = 0; i < 4; ++i) {
        uint32_t n = o - 0x300 + i;
        if (n < kNumIrqs) r |= static_cast<uint32_t>(ipr_[n]) << (8 * i);
      }
      *v = r;
      return true;
    }
    return false;
  }
  if (a >= 0xE000ED00u && a < 0xE000ED90u) {
    uint32_t o = a - 0xE000ED00u;
    switch (o) {
      case 0x00: *v = 0x410FC241u; return true;
      case 0x04: {
        int act = 0;
        for (Mask a = active_; a; a &= a - 1) act = lowest(a);
        int pend = best_pending(kThreadPriority + 1);
        uint32_t r = static_cast<uint32_t>(act) | (static_cast<uint32_t>(pend) << 12);
        if (effective() >> kExcIrq0) r |= 1u << 22;
        if (pend_ & bit(kExcSysTick)) r |= 1u << 26;
        if (pend_ & bit(kExcPendSv)) r |= 1u << 28;
        *v = r;
        return true;
      }
      case 0x08: *v = vtor_; return true;
      case 0x0C: *v = 0xFA050000u | (prigroup_ << 8); return true;
      case 0x10: *v = scr_; return true;
      case 0x14: *v = ccr_; return true;
      case 0x18: case 0x1C: case 0x20: {
        uint32_t base = o - 0x18;
        *v = shpr_[base] | (shpr_[base + 1] << 8) | (shpr_[base + 2] << 16) | (static_cast<uint32_t>(shpr_[base + 3]) << 24);
        return true;
      }
      case 0x24: *v = shcsr_; return true;
      case 0x28: *v = cfsr_; return true;
      case 0x2C: *v = hfsr_; return true;
      case 0x30: case 0x34: case 0x38: case 0x3C: *v = 0; return true;
      case 0x88: *v = 0; return true;  // CPACR: no coprocessors
      default: return false;
    }
  }
  if (a == 0xE000E004u) { *v = 1; return true; }  // ICTR: up to 64 lines
  if (a == 0xE000E008u) { *v = actlr_; return true; }
  if (a == 0xE000EF00u) { *v = 0; return true; }
  return false;
}

bool NvicModel::write(uint32_t off, uint32_t value, uint32_t mask, unsigned) {
  uint32_t a = addr::kScs + off;
  uint32_t v = value & mask;
  auto each = [&](int w, auto fn) {
    for (int b = 0; b < 32; ++b) {
      int irq = w * 32 + b;
      if ((v >> b) & 1u && irq < kNumIrqs) fn(kExcIrq0 + irq);
    }
  };
  if (a >= 0xE000E100u && a < 0xE000E500u) {
    uint32_t o = a - 0xE000E100u;
    int w = static_cast<int>((o & 0x7Fu) / 4);
    if (o < 0x20) { if (w < 2) iser_[w] |= v; update_enabled(); return true; }
    if (o >= 0x80 && o < 0xA0) { if (w < 2) iser_[w] &= ~v; update_enabled(); return true; }
    if (o >= 0x100 && o < 0x120) { each(w, [&](int e) { pend_ |= bit(e); }); return true; }
    if (o >= 0x180 && o < 0x1A0) { each(w, [&](int e) { pend_ &= ~bit(e); }); return true; }
    if (o >= 0x200 && o < 0x220) return true;  // IABR is read-only
    if (o >= 0x300 && o < 0x300 + 64) {
      for (int i = 0; i < 4; ++i) {
        uint32_t n = o - 0x300 + i;
        if (((mask >> (8 * i)) & 0xFFu) && n < kNumIrqs) ipr_[n] = static_cast<uint8_t>((value >> (8 * i)) & 0xF0u);
      }
      update_exec();
      return true;
    }
    return false;
  }
  if (a >= 0xE000ED00u && a < 0xE000ED90u) {
    uint32_t o = a - 0xE000ED00u;
    switch (o) {
      case 0x00: return true;
      case 0x04:
        if (v & (1u << 26)) pend_ |= bit(kExcSysTick);
        if (v & (1u << 25)) pend_ &= ~bit(kExcSysTick);
        if (v & (1u << 28)) pend_ |= bit(kExcPendSv);
        if (v & (1u << 27)) pend_ &= ~bit(kExcPendSv);
        if (v & (1u << 31)) pend_ |= bit(kExcNmi);
        return true;
      case 0x08: vtor_ = v & 0xFFFFFF80u; return true;
      case 0x0C:
        if (mask != 0xFFFFFFFFu || (value >> 16) != 0x05FAu) {
          violation("SCB_AIRCR written without VECTKEY 0x05FA: ignored");
          return true;
        }
        prigroup_ = (value >> 8) & 7u;
        update_exec();
        if (value & 4u) m_.request_reset(ResetCause::software);
        return true;
      case 0x10: scr_ = v & 0x16u; return true;
      case 0x14: ccr_ = merge(ccr_, value, mask) & 0x31Bu; return true;
      case 0x18: case 0x1C: case 0x20: {
        uint32_t base = o - 0x18;
        for (int i = 0; i < 4; ++i)
          if ((mask >> (8 * i)) & 0xFFu) shpr_[base + i] = static_cast<uint8_t>((value >> (8 * i)) & 0xF0u);
        update_exec();
        return true;
      }
      case 0x24: shcsr_ = merge(shcsr_, value, mask) & 0x70000u; update_enabled(); return true;
      case 0x28: cfsr_ &= ~v; return true;
      case 0x2C: hfsr_ &= ~v; return true;
      case 0x30: case 0x34: case 0x38: case 0x3C: case 0x88: return true;
      default: return false;
    }
  }
  if (a == 0xE000E004u) return true;
  if (a == 0xE000E008u) { actlr_ = merge(actlr_, value, mask); return true; }
  if (a == 0xE000EF00u) {
    uint32_t irq = v & 0x1FFu;
    if (irq < kNumIrqs) pend_irq(static_cast<int>(irq));
    return true;
  }
  return false;
}

// ---------------------------------------------------------- SUBGHZSPI -----

SubGhzSpiModel::SubGhzSpiModel(Machine &m) : Model(m) { reset(); }

void SubGhzSpiModel::reset() {
  cr1_ = 0;
  cr2_ = 0x0700u;
  crcpr_ = 7;
  rx_.clear();
  in_flight_ = 0;
  ovr_ = false;
  busy_until_ = 0;
  enabled_once_ = false;
  format_reported_ = false;
}

ns_t SubGhzSpiModel::byte_ns() const {
  uint64_t div = 2ull << ((cr1_ >> 3) & 7u);
  return (8 * div * 1000000000ull + m_.hclk3_hz() - 1) / m_.hclk3_hz();
}

void SubGhzSpiModel::done() {
  --in_flight_;
  m_.note_activity();
}

bool SubGhzSpiModel::read(uint32_t off, unsigned size, uint32_t *v) {
  switch (off) {
    case 0x00: *v = cr1_; return true;
    case 0x04: *v = cr2_; return true;
    case 0x08: {
      // Bytes are readable once their transfer has ended.
      size_t ready = rx_.size() - static_cast<size_t>(in_flight_);
      uint32_t sr = 0;
      // Without FRXTH the receive threshold is 16 bits: one byte alone
      // never raises RXNE.
      if (ready >= ((cr2_ & (1u << 12)) ? 1u : 2u)) sr |= 1u;  // RXNE
      if (in_flight_ < 4) sr |= 2u;                  // TXE
      if (ovr_) sr |= 1u << 6;
      if (in_flight_) sr |= 1u << 7;                 // BSY
      uint32_t lvl = ready > 3 ? 3 : static_cast<uint32_t>(ready);
      sr |= lvl << 9;
      *v = sr;
      return true;
    }
    case 0x0C: {
      if (size != 1) violation("radio bus data register read wider than 8 bits");
      size_t ready = rx_.size() - static_cast<size_t>(in_flight_);
      if (!ready) {
        *v = 0;
        return true;
      }
      *v = rx_.front();
      rx_.pop_front();
      m_.note_activity();
      return true;
    }
    case 0x10: *v = crcpr_; return true;
    case 0x14: case 0x18: *v = 0; return true;
    default: return false;
  }
}

bool SubGhzSpiModel::write(uint32_t off, uint32_t value, uint32_t mask, unsigned size) {
  switch (off) {
    case 0x00: {
      if (m_.config().faults.radio_bus_fails_second_init && enabled_once_) {
        // The bus has stopped answering its configuration: it stays as it
        // was, but off.
        cr1_ &= ~(1u << 6);
        return true;
      }
      cr1_ = merge(cr1_, value, mask) & 0xFFFFu;
      // Software NSS with SSI low in master mode is a mode fault: the bus
      // drops out of master mode and switches itself off.
      const uint32_t kMstr = 1u << 2, kSpe = 1u << 6, kSsi = 1u << 8, kSsm = 1u << 9;
      if ((cr1_ & kSpe) && (cr1_ & kMstr) && (cr1_ & (kSsm | kSsi)) != (kSsm | kSsi)) {
        violation("radio bus mode fault: master enabled without SSM=1 and SSI=1");
        cr1_ &= ~(kSpe | kMstr);
        return true;
      }
      if (cr1_ & (1u << 6)) enabled_once_ = true;
      if ((cr1_ & (1u << 6)) && m_.hclk3_hz() / (2u << ((cr1_ >> 3) & 7u)) > 16000000u)
        violation("radio bus clock above 16 MHz");
      return true;
    }
    case 0x04: cr2_ = merge(cr2_, value, mask) & 0x7FFFu; return true;
    case 0x08: if (!(value & mask & (1u << 6))) ovr_ = false; return true;
    case 0x0C: {
      if (!m_.impl().rcc->clock_enabled(0x64, 1u)) {
        violation("radio bus used with its clock off");
        return true;
      }
      if (!(cr1_ & (1u << 6)) || !(cr1_ & (1u << 2))) return true;  // SPE and MSTR
      if (size != 1) violation("radio bus data register written wider than 8 bits");
      // The radio answers in SPI mode 0, most significant bit first, in
      // bytes; any other framing garbles every exchange on the chip.
      if (!format_reported_ && ((cr1_ & 0x83u) != 0 || (cr2_ & 0x0F00u) != 0x0700u || !(cr2_ & (1u << 12)))) {
        format_reported_ = true;
        violation("radio bus not set to mode 0, MSB first, 8-bit frames with FRXTH");
      }
      uint8_t mosi = static_cast<uint8_t>(value >> ((__builtin_ctz(mask) / 8) * 8));
      RadioModel *radio = m_.impl().radio.get();
      uint8_t miso = 0xFF;
      if (!m_.impl().pwr->nss_asserted()) violation("radio bus byte sent with NSS not asserted");
      else if (radio) miso = radio->exchange(mosi);
      if (rx_.size() >= 4) {
        ovr_ = true;
      } else {
        rx_.push_back(miso);
        ++in_flight_;
        Clock &c = m_.clock();
        ns_t start = busy_until_ > c.now() ? busy_until_ : c.now();
        busy_until_ = start + byte_ns();
        after(busy_until_ - c.now(), [this] { done(); });
      }
      return true;
    }
    case 0x10: crcpr_ = merge(crcpr_, value, mask) & 0xFFFFu; return true;
    case 0x14: case 0x18: return true;
    default: return false;
  }
}

}  // namespace sim
