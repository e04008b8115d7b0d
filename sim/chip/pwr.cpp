// Power control: voltage scaling with its settling flag, and the radio's chip
// select and busy line.
#include <cstdio>

#include "pwr.h"

namespace sim {

namespace {
constexpr ns_t kVosSettle = 20 * kUs;
}

PwrModel::PwrModel(Machine &m) : Model(m) { reset(); }

// Cancels the settling timer first, since a leftover callback could clear VOSF in the middle of a
// later range change. Nobody is notified from here: the machine's reset_models recomputes the
// clocks and hands the radio its chip select.
void PwrModel::reset() {
  m_.clock().cancel(vos_ev_);
  vos_ev_ = 0;
  cr1_ = kCr1Reset;
  cr2_ = 0;
  cr3_ = kCr3Reset;
  cr4_ = 0;
  sr1_ = 0;
  cr5_ = 0;
  spicr_ = kSubghzspicrReset;
  for (auto &r : pucrpd_) r = 0;
  vosf_ = false;
}

// The radio's BUSY is not settling: its end is scheduled, but the platform
// bounds every wait on it by a count of polls, as it must on the chip (the
// radio bus is used with interrupts masked, where the tick stands still).
// Skipping that wait would stretch the bound to whatever BUSY lasts, and a
// bound too short for the radio would then pass here and fail on the chip.
bool PwrModel::settling(uint32_t off) const { return off == kSr2 && vosf_; }

bool PwrModel::read(uint32_t off, unsigned, uint32_t *v) {
  RadioModel *rf = radio.get();
  switch (off) {
    case kCr1: *v = cr1_; return true;
    case kCr2: *v = cr2_; return true;
    case kCr3: *v = cr3_; return true;
    case kCr4: *v = cr4_; return true;
    case kSr1: *v = sr1_; return true;
    case kSr2: {
      bool busy = rf && rf->busy();
      // LDORDY and FLASHRDY: the LDO and the flash are up; the step-down (SMPSRDY) is not modelled.
      *v = (busy ? kRfBusyS | kRfBusyMs : 0u) | kLdoRdy | kFlashRdy | (vosf_ ? kVosf : 0u);
      return true;
    }
    case kScr: *v = 0; return true;
    case kCr5: *v = cr5_; return true;
    case kSubghzspicr: *v = spicr_; return true;
    default: break;
  }
  if (off >= kPucra && off < kPucra + 4 * kPullWords) {
    *v = pucrpd_[(off - kPucra) / 4];
    return true;
  }
  return false;
}

bool PwrModel::write(uint32_t off, uint32_t value, uint32_t mask, unsigned) {
  switch (off) {
    case kCr1: {
      uint32_t nv = merge(cr1_, value, mask);
      uint32_t vos = (nv & kVos) >> kVosShift;
      // Codes 0 and 3 are reported and the old range stays, while the other CR1 bits of the same
      // write still land. With CR1 at 0x200, writing 0x600 gives code 3 and leaves 0x200.
      if (vos != kVosRange1 && vos != kVosRange2) {
        violation("PWR_CR1.VOS written with an undefined range");
        nv = (nv & ~kVos) | (cr1_ & kVos);
      }
      bool changed = (nv ^ cr1_) & kVos;
      cr1_ = nv;
      if (changed) {
        vosf_ = true;
        // A second change within 20 us restarts the wait, so the earlier timer must not clear
        // VOSF. cr1_ is already updated, so vos() gives the listener the new range.
        m_.clock().cancel(vos_ev_);
        vos_ev_ = after(kVosSettle, [this] { vosf_ = false; });
        notify(on_vos_changed);
      }
      return true;
    }
    case kCr2: cr2_ = merge(cr2_, value, mask); return true;
    case kCr3: cr3_ = merge(cr3_, value, mask); return true;
    case kCr4: cr4_ = merge(cr4_, value, mask); return true;
    case kSr1: return true;
    case kSr2: return true;
    case kScr: sr1_ &= ~(value & mask); return true;
    case kCr5: cr5_ = merge(cr5_, value, mask); return true;
    case kSubghzspicr: {
      uint32_t nv = merge(spicr_, value, mask) & kNss;
      bool was = nss_asserted();
      spicr_ = nv;
      RadioModel *rf = radio.get();
      // NSS is active low, so storing 0 selects the radio. Only an edge is passed on; rewriting
      // the same level does nothing.
      if (rf && was != nss_asserted()) rf->select(nss_asserted());
      return true;
    }
    default: break;
  }
  if (off >= kPucra && off < kPucra + 4 * kPullWords) {
    pucrpd_[(off - kPucra) / 4] = merge(pucrpd_[(off - kPucra) / 4], value, mask);
    return true;
  }
  return false;
}

}  // namespace sim
