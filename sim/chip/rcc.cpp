// Reset and clock control: oscillators with their ready flags, the system
// clock switch, the bus prescalers, kernel clock selection, clock enables and
// the radio's reset line.
#include "rcc.h"

namespace sim {

namespace {
constexpr uint32_t kMsiOn = 1u << 0, kMsiRdy = 1u << 1, kMsiRgSel = 1u << 3;
constexpr uint32_t kHsiOn = 1u << 8, kHsiRdy = 1u << 10, kHseOn = 1u << 16, kHseRdy = 1u << 17;
constexpr uint32_t kPllOn = 1u << 24, kPllRdy = 1u << 25;
constexpr uint32_t kHpreF = 1u << 16, kPpre1F = 1u << 17, kPpre2F = 1u << 18, kShdHpreF = 1u << 16;
constexpr uint32_t kLsiOn = 1u << 0, kLsiRdy = 1u << 1, kRfRstF = 1u << 14, kRfRst = 1u << 15, kRmvf = 1u << 23;
constexpr uint32_t kResetFlags = 0xFE000000u;  // bits 25..31
constexpr uint32_t kPinRstF = 1u << 26, kBorRstF = 1u << 27, kSftRstF = 1u << 28, kIwdgRstF = 1u << 29;

// Settling times (order of magnitude of the data sheet figures).
constexpr ns_t kMsiSettle = 8 * kUs;
constexpr ns_t kHsiSettle = 4 * kUs;
constexpr ns_t kHseSettle = 200 * kUs;
constexpr ns_t kLsiSettle = 130 * kUs;
constexpr ns_t kSwitchTime = 200;  // a few cycles of the new clock
constexpr ns_t kRadioResetRelease = 2 * kUs;

const uint32_t kMsiHz[16] = {100000,   200000,   400000,   800000,   1000000,  2000000,  4000000,  8000000,
                             16000000, 24000000, 32000000, 48000000, 48000000, 48000000, 48000000, 48000000};
}  // namespace

RccModel::RccModel(Machine &m) : Model(m) {
  // Set ahead of reset(), which carries bits 25..31 of CSR over and would otherwise start with no
  // reset cause.
  csr_ = kPinRstF | kBorRstF;  // power-on
  reset();
}

// Adds the new cause to the flags RMVF has not cleared; the pin flag is set for every cause. From
// the power-on 0x0C000000, a watchdog reset gives 0x2C000000. Only flags are left in csr_, so
// reset() has to follow to restore the rest, including the MSI range that msi_hz() reads.
void RccModel::system_reset(ResetCause cause) {
  uint32_t flags = (csr_ & kResetFlags) | kPinRstF;
  if (cause == ResetCause::watchdog) flags |= kIwdgRstF;
  if (cause == ResetCause::software) flags |= kSftRstF;
  csr_ = flags;
}

void RccModel::reset() {
  Clock &c = m_.clock();
  // Each of these timers would otherwise finish an operation the reset has undone, such as raising
  // HSIRDY with the HSI off.
  for (Clock::EventId *e : {&msi_ev_, &sw_ev_, &pre_ev_, &lsi_ev_, &hsi_ev_, &hse_ev_, &rf_ev_}) {
    c.cancel(*e);
    *e = 0;
  }
  uint32_t flags = csr_ & kResetFlags;
  cr_ = 0x00000061u | kMsiRdy;  // MSI on at range 6 and running
  icscr_ = 0x40000000u;
  cfgr_ = 0x00070000u;
  pllcfgr_ = 0x00001000u;
  cier_ = cifr_ = 0;
  extcfgr_ = 0x00030000u;
  ccipr_ = 0;
  bdcr_ = 0;
  for (auto &e : enr_) e = 0;
  for (auto &r : rstr_) r = 0;
  enr_[2] = 0x02080000u;  // AHB3ENR: FLASHEN
  // Bits 8..11 of the constant hold range 6, which is 4 MHz in kMsiHz; the reset flags come from
  // the old value, not from the constant.
  csr_ = (0x0C01C600u & ~kResetFlags) | flags;
}

uint32_t RccModel::msi_hz() const {
  // CR's range counts only once MSIRGSEL is set. Until then the range in CSR applies, so a write
  // to CR bits 4..7 alone leaves the frequency as it was.
  uint32_t range = (cr_ & kMsiRgSel) ? (cr_ >> 4) & 15u : (csr_ >> 8) & 15u;
  return kMsiHz[range];
}

// enr_off must lie in AHB1ENR..APB3ENR, since the index is not checked: APB2ENR at 0x60 gives
// (0x60 - 0x48) / 4 = 6.
bool RccModel::clock_enabled(uint32_t enr_off, uint32_t bit) const { return enr_[(enr_off - kAhb1enr) / 4] & bit; }

bool RccModel::read(uint32_t off, unsigned, uint32_t *v) {
  switch (off) {
    case kCr: *v = cr_; return true;
    case kIcscr: *v = icscr_; return true;
    case kCfgr: *v = cfgr_; return true;
    case kPllcfgr: *v = pllcfgr_; return true;
    case kCier: *v = cier_; return true;
    case kCifr: *v = cifr_; return true;
    case kCicr: *v = 0; return true;
    case kCcipr: *v = ccipr_; return true;
    case kBdcr: *v = bdcr_; return true;
    case kCsr: *v = csr_; return true;
    case kExtcfgr: *v = extcfgr_; return true;
    default: break;
  }
  if (off >= kAhb1rstr && off <= kApb3rstr && off != 0x34) {
    *v = rstr_[(off - kAhb1rstr) / 4];
    return true;
  }
  if (off >= kAhb1enr && off <= kApb3enr && off != 0x54) {
    *v = enr_[(off - kAhb1enr) / 4];
    return true;
  }
  if (off >= kAhb1smenr && off <= kApb3smenr && off != 0x74) {  // sleep-mode enables: kept, no effect
    *v = 0;
    return true;
  }
  return false;
}

bool RccModel::write(uint32_t off, uint32_t value, uint32_t mask, unsigned) {
  switch (off) {
    case kCr: set_cr(merge(cr_, value, mask)); return true;
    case kIcscr: icscr_ = merge(icscr_, value, mask); return true;
    case kCfgr: set_cfgr(merge(cfgr_, value, mask)); return true;
    case kPllcfgr: pllcfgr_ = merge(pllcfgr_, value, mask); return true;
    case kCier: cier_ = merge(cier_, value, mask); return true;
    case kCifr: return true;
    case kCicr: return true;
    case kCcipr:
      ccipr_ = merge(ccipr_, value, mask);
      notify(on_clocks_changed);
      return true;
    case kBdcr: bdcr_ = merge(bdcr_, value, mask); return true;
    case kCsr: set_csr(merge(csr_, value, mask)); return true;
    case kExtcfgr: {
      // Keeping just the divider bits drops SHDHPREF from nv, so storing nv clears the flag until
      // the timer sets it.
      uint32_t nv = merge(extcfgr_, value, mask) & 0xFu;
      if (m_.config().faults.clock_switch_never_completes) {
        extcfgr_ = nv;  // stuck: the new divider is never reported applied
      } else if (nv != (extcfgr_ & 0xFu)) {
        extcfgr_ = nv;  // flag drops while the new divider takes effect
        pre_ev_ = after(kSwitchTime, [this] {
          extcfgr_ |= kShdHpreF;
          notify(on_clocks_changed);
        });
      } else {
        extcfgr_ = (extcfgr_ & ~0xFu) | nv;
      }
      return true;
    }
    default: break;
  }
  if (off >= kAhb1rstr && off <= kApb3rstr && off != 0x34) {
    rstr_[(off - kAhb1rstr) / 4] = merge(rstr_[(off - kAhb1rstr) / 4], value, mask);
    return true;
  }
  if (off >= kAhb1enr && off <= kApb3enr && off != 0x54) {
    enr_[(off - kAhb1enr) / 4] = merge(enr_[(off - kAhb1enr) / 4], value, mask);
    return true;
  }
  // The write is accepted but nothing is stored, which is why these words read as 0.
  if (off >= kAhb1smenr && off <= kApb3smenr && off != 0x74) return true;
  return false;
}

void RccModel::set_cr(uint32_t v) {
  const auto &f = m_.config().faults;
  Clock &c = m_.clock();
  uint32_t old = cr_;
  // Taken before cr_ changes, because msi_hz() reads cr_ and the restart and notify decisions
  // below compare the two values.
  uint32_t old_msi = msi_hz();
  // Read-only flags keep their own state; MSIRGSEL cannot be cleared by software.
  v = (v & ~(kMsiRdy | kHsiRdy | kHseRdy | kPllRdy | (1u << 12))) | (old & (kMsiRdy | kHsiRdy | kHseRdy | kPllRdy));
  if (old & kMsiRgSel) v |= kMsiRgSel;
  // The oscillator feeding SYSCLK cannot be switched off.
  uint32_t sws = sysclk_source();
  // Done before the on/off handling below, so the oscillator named in SWS cannot lose its ready
  // flag by being turned off.
  if (sws == 0) v |= kMsiOn;
  if (sws == 1) v |= kHsiOn;
  if (sws == 2) v |= kHseOn;

  bool range_written = ((v ^ old) & 0xF0u) || ((v ^ old) & kMsiRgSel);
  if (range_written && (old & kMsiOn) && !(old & kMsiRdy)) violation("MSIRANGE changed while MSION=1 and MSIRDY=0");
  cr_ = v;
  // A range write restarts the MSI only if the frequency really changes: moving from range 11 to
  // 12 stays at 48 MHz and keeps MSIRDY.
  bool msi_restart = (!(old & kMsiOn) && (v & kMsiOn)) || (range_written && msi_hz() != old_msi);
  if (!(v & kMsiOn)) {
    cr_ &= ~kMsiRdy;
    c.cancel(msi_ev_);
  } else if (msi_restart) {
    cr_ &= ~kMsiRdy;
    c.cancel(msi_ev_);
    if (!f.msi_never_ready) msi_ev_ = after(kMsiSettle, [this] { cr_ |= kMsiRdy; });
  }
  auto osc = [&](uint32_t on, uint32_t rdy, ns_t settle, Clock::EventId &ev) {
    // An oscillator that is already on and stays on matches neither branch, so rewriting its bit
    // neither restarts the settling nor drops the flag.
    if ((v & on) && !(old & on)) {
      c.cancel(ev);
      ev = after(settle, [this, rdy] { cr_ |= rdy; });
    } else if (!(v & on)) {
      cr_ &= ~rdy;
      c.cancel(ev);
    }
  };
  osc(kHsiOn, kHsiRdy, kHsiSettle, hsi_ev_);
  osc(kHseOn, kHseRdy, kHseSettle, hse_ev_);
  if ((v & kPllOn) && !(old & kPllOn)) violation("PLL started: the PLL is not modelled");
  if (msi_hz() != old_msi || ((v ^ old) & (1u << 20))) notify(on_clocks_changed);
}

void RccModel::set_cfgr(uint32_t v) {
  const auto &f = m_.config().faults;
  Clock &c = m_.clock();
  uint32_t old = cfgr_;
  // SWS and the F flags are hardware's.
  cfgr_ = (v & ~(0xCu | kHpreF | kPpre1F | kPpre2F)) | (old & (0xCu | kHpreF | kPpre1F | kPpre2F));
  uint32_t sw = cfgr_ & 3u;
  // SW is compared with the source in use, not with the last request. A source that is not ready
  // schedules nothing, so SWS stays put until a later CFGR write asks again.
  if (sw != ((old >> 2) & 3u)) {
    bool ready = (sw == 0 && (cr_ & kMsiRdy)) || (sw == 1 && (cr_ & kHsiRdy)) || (sw == 2 && (cr_ & kHseRdy)) ||
                 (sw == 3 && (cr_ & kPllRdy));
    c.cancel(sw_ev_);
    sw_ev_ = 0;
    if (ready && !f.clock_switch_never_completes) {
      sw_ev_ = after(kSwitchTime, [this, sw] {
        // Asking for the current source again while a switch is pending skips the enclosing block
        // and leaves this timer running; the test then makes it do nothing.
        if ((cfgr_ & 3u) != sw) return;
        cfgr_ = (cfgr_ & ~0xCu) | (sw << 2);
        notify(on_clocks_changed);
      });
    }
  }
  struct Pre {
    uint32_t shift, width, flag;
  };
  // The field masks come out as 0xF0, 0x700 and 0x3800. A flag drops only when its own divider
  // field changed, and returns after 200 ns.
  for (const Pre &p : {Pre{4, 4, kHpreF}, Pre{8, 3, kPpre1F}, Pre{11, 3, kPpre2F}}) {
    uint32_t fm = ((1u << p.width) - 1u) << p.shift;
    if (f.clock_switch_never_completes) {
      cfgr_ &= ~p.flag;  // stuck: no divider write is ever reported applied
    } else if ((v ^ old) & fm) {
      cfgr_ &= ~p.flag;
      {
        // Copied because p refers to a list that is gone by the time the timer fires.
        uint32_t flag = p.flag;
        after(kSwitchTime, [this, flag] { cfgr_ |= flag; });
      }
    }
  }
  // Sent on every CFGR write: the new dividers are already in cfgr_, while a source switch sends
  // its own notice once SWS moves.
  notify(on_clocks_changed);
}

void RccModel::set_csr(uint32_t v) {
  const auto &f = m_.config().faults;
  Clock &c = m_.clock();
  uint32_t old = csr_;
  uint32_t ro = kLsiRdy | kRfRstF | (1u << 24) | kResetFlags | (1u << 16);
  csr_ = (v & ~ro & ~kRmvf) | (old & ro);
  if (v & kRmvf) csr_ &= ~(kResetFlags | (1u << 24));
  if ((csr_ & kLsiOn) && !(old & kLsiOn)) {
    c.cancel(lsi_ev_);
    if (!f.lsi_never_ready) lsi_ev_ = after(kLsiSettle, [this] { csr_ |= kLsiRdy; });
  } else if (!(csr_ & kLsiOn) && (old & kLsiOn) && !m_.watchdog_running()) {
    csr_ &= ~kLsiRdy;  // the running watchdog keeps the LSI on
    c.cancel(lsi_ev_);
  }
  RadioModel *rf = radio.get();
  if ((csr_ & kRfRst) && !(old & kRfRst)) {
    // Asserting RFRST again within 2 us of its release must stop the pending timer, or the radio
    // would leave reset with RFRST set.
    c.cancel(rf_ev_);
    csr_ |= kRfRstF;
    if (rf) rf->set_reset(true);
  } else if (!(csr_ & kRfRst) && (old & kRfRst)) {
    c.cancel(rf_ev_);
    if (!f.radio_stays_in_reset) {
      // RFRSTF stays set until the release completes, so firmware can wait on it. The configured
      // fault skips the timer, which leaves both the flag and the radio in reset.
      rf_ev_ = after(kRadioResetRelease, [this] {
        csr_ &= ~kRfRstF;
        if (RadioModel *r = radio.get()) r->set_reset(false);
      });
    }
  }
}

}  // namespace sim
