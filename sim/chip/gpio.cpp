// Power control, flash access control, the interrupt line masks, GPIO ports
// and the debug unit.
#include <cstdio>

#include "model.h"

namespace sim {

// ---------------------------------------------------------------- PWR -----

namespace {
constexpr ns_t kVosSettle = 20 * kUs;
}

PwrModel::PwrModel(Machine &m) : Model(m) { reset(); }

void PwrModel::reset() {
  m_.clock().cancel(vos_ev_);
  vos_ev_ = 0;
  cr1_ = 0x00000200u;
  cr2_ = 0;
  cr3_ = 0x00008000u;
  cr4_ = 0;
  sr1_ = 0;
  cr5_ = 0;
  spicr_ = 0x00008000u;
  for (auto &r : pucrpd_) r = 0;
  vosf_ = false;
}

bool PwrModel::settling(uint32_t off) const {
  const RadioModel *radio = m_.impl().radio.get();
  return off == 0x14 && (vosf_ || (radio && radio->busy()));
}

bool PwrModel::read(uint32_t off, unsigned, uint32_t *v) {
  RadioModel *radio = m_.impl().radio.get();
  switch (off) {
    case 0x00: *v = cr1_; return true;
    case 0x04: *v = cr2_; return true;
    case 0x08: *v = cr3_; return true;
    case 0x0C: *v = cr4_; return true;
    case 0x10: *v = sr1_; return true;
    case 0x14: {
      bool busy = radio && radio->busy();
      // SMPSRDY, LDORDY, FLASHRDY: the regulators are up.
      *v = (busy ? 0x6u : 0u) | (1u << 4) | (1u << 7) | (vosf_ ? 1u << 10 : 0u);
      return true;
    }
    case 0x18: *v = 0; return true;
    case 0x1C: *v = cr5_; return true;
    case 0x90: *v = spicr_; return true;
    default: break;
  }
  if (off >= 0x20 && off < 0x40) {
    *v = pucrpd_[(off - 0x20) / 4];
    return true;
  }
  return false;
}

bool PwrModel::write(uint32_t off, uint32_t value, uint32_t mask, unsigned) {
  switch (off) {
    case 0x00: {
      uint32_t nv = merge(cr1_, value, mask);
      uint32_t vos = (nv >> 9) & 3u;
      if (vos == 0 || vos == 3) {
        violation("PWR_CR1.VOS written with an undefined range");
        nv = (nv & ~(3u << 9)) | (cr1_ & (3u << 9));
      }
      bool changed = ((nv ^ cr1_) >> 9) & 3u;
      cr1_ = nv;
      if (changed) {
        vosf_ = true;
        m_.clock().cancel(vos_ev_);
        vos_ev_ = after(kVosSettle, [this] { vosf_ = false; });
        m_.impl().check_clock_rules();
      }
      return true;
    }
    case 0x04: cr2_ = merge(cr2_, value, mask); return true;
    case 0x08: cr3_ = merge(cr3_, value, mask); return true;
    case 0x0C: cr4_ = merge(cr4_, value, mask); return true;
    case 0x10: return true;
    case 0x14: return true;
    case 0x18: sr1_ &= ~(value & mask); return true;
    case 0x1C: cr5_ = merge(cr5_, value, mask); return true;
    case 0x90: {
      uint32_t nv = merge(spicr_, value, mask) & 0x8000u;
      bool was = nss_asserted();
      spicr_ = nv;
      RadioModel *radio = m_.impl().radio.get();
      if (radio && was != nss_asserted()) radio->select(nss_asserted());
      return true;
    }
    default: break;
  }
  if (off >= 0x20 && off < 0x40) {
    pucrpd_[(off - 0x20) / 4] = merge(pucrpd_[(off - 0x20) / 4], value, mask);
    return true;
  }
  return false;
}

// -------------------------------------------------------------- FLASH -----

FlashModel::FlashModel(Machine &m) : Model(m) { reset(); }

void FlashModel::reset() {
  acr_ = 0x00000600u;
  sr_ = 0;
  cr_ = 0xC0000000u;
  optr_ = 0x3FFFF0AAu;
}

bool FlashModel::read(uint32_t off, unsigned, uint32_t *v) {
  switch (off) {
    case 0x00: *v = acr_; return true;
    case 0x08: case 0x0C: *v = 0; return true;
    case 0x10: *v = sr_; return true;
    case 0x14: *v = cr_; return true;
    case 0x20: *v = optr_; return true;
    default: return false;
  }
}

bool FlashModel::write(uint32_t off, uint32_t value, uint32_t mask, unsigned) {
  switch (off) {
    case 0x00: {
      uint32_t nv = merge(acr_, value, mask) & 0x0000FF07u;
      if ((nv & 7u) > 2) violation("FLASH_ACR.LATENCY above 2");
      acr_ = nv;
      m_.impl().check_clock_rules();
      return true;
    }
    case 0x08: case 0x0C: return true;
    case 0x10: sr_ &= ~(value & mask); return true;
    case 0x14: return true;  // programming is not modelled; the lock stays
    case 0x20: return true;
    default: return false;
  }
}

// --------------------------------------------------------------- EXTI -----

ExtiModel::ExtiModel(Machine &m) : Model(m) { reset(); }

void ExtiModel::reset() {
  for (auto &r : regs_) r = 0;
  imr2_ = 0;
}

bool ExtiModel::read(uint32_t off, unsigned, uint32_t *v) {
  if (off == 0x90) {
    *v = imr2_;
    return true;
  }
  if (off < 0x100 && off / 4 < 64) {
    *v = regs_[off / 4];
    return true;
  }
  return false;
}

bool ExtiModel::write(uint32_t off, uint32_t value, uint32_t mask, unsigned) {
  if (off == 0x90) {
    imr2_ = merge(imr2_, value, mask);
    m_.impl().radio_irq_changed();
    return true;
  }
  if (off == 0x0C || off == 0x2C) {  // pending registers: write 1 to clear
    regs_[off / 4] &= ~(value & mask);
    return true;
  }
  if (off < 0x100) {
    regs_[off / 4] = merge(regs_[off / 4], value, mask);
    return true;
  }
  return false;
}

// --------------------------------------------------------------- GPIO -----

GpioModel::GpioModel(Machine &m, char port, uint32_t moder, uint32_t ospeedr, uint32_t pupdr)
    : Model(m), port_(port), moder_r_(moder), ospeedr_r_(ospeedr), pupdr_r_(pupdr) {
  std::snprintf(name_, sizeof name_, "GPIO%c", port);
  reset();
}

void GpioModel::reset() {
  moder_ = moder_r_;
  ospeedr_ = ospeedr_r_;
  pupdr_ = pupdr_r_;
  otyper_ = 0;
  odr_ = 0;
  lckr_ = 0;
  afr_[0] = afr_[1] = 0;
  unclocked_reported_ = false;
}

bool GpioModel::read(uint32_t off, unsigned, uint32_t *v) {
  uint32_t bit = 0;
  switch (off) {
    case 0x00: *v = moder_; return true;
    case 0x04: *v = otyper_; return true;
    case 0x08: *v = ospeedr_; return true;
    case 0x0C: *v = pupdr_; return true;
    case 0x10: {
      // Outputs read back their latch, inputs their pull, analog pins 0.
      uint32_t idr = 0;
      for (int p = 0; p < 16; ++p) {
        bit = 1u << p;
        uint32_t mode = (moder_ >> (2 * p)) & 3u;
        uint32_t pull = (pupdr_ >> (2 * p)) & 3u;
        if (mode == 1 || (mode == 2 && (odr_ & bit))) idr |= odr_ & bit;
        else if (mode == 0 && pull == 1) idr |= bit;
        else if (mode == 2 && pull == 1) idr |= bit;
      }
      *v = idr;
      return true;
    }
    case 0x14: *v = odr_; return true;
    case 0x18: *v = 0; return true;
    case 0x1C: *v = lckr_; return true;
    case 0x20: *v = afr_[0]; return true;
    case 0x24: *v = afr_[1]; return true;
    case 0x28: *v = 0; return true;
    default: return false;
  }
}

void GpioModel::report(uint32_t old_moder, uint32_t old_odr) {
  for (int p = 0; p < 16; ++p) {
    bool was_out = ((old_moder >> (2 * p)) & 3u) == 1;
    bool is_out = ((moder_ >> (2 * p)) & 3u) == 1;
    int was = (old_odr >> p) & 1, now = (odr_ >> p) & 1;
    if (is_out && (!was_out || was != now)) {
      char pin[8];
      std::snprintf(pin, sizeof pin, "P%c%d", port_, p);
      m_.emit(Event(m_.clock().now(), "pin").str("pin", pin).num("level", now));
    }
  }
}

bool GpioModel::write(uint32_t off, uint32_t value, uint32_t mask, unsigned) {
  static const uint32_t kEnable[4] = {1u << 0, 1u << 1, 1u << 2, 1u << 7};  // AHB2ENR
  int idx = port_ == 'A' ? 0 : port_ == 'B' ? 1 : port_ == 'C' ? 2 : 3;
  if (!m_.impl().rcc->clock_enabled(0x4C, kEnable[idx])) {
    // An unclocked port ignores writes.
    if (!unclocked_reported_) violation(std::string(name_) + " written with its clock off: ignored");
    unclocked_reported_ = true;
    return true;
  }
  uint32_t om = moder_, oo = odr_;
  switch (off) {
    case 0x00: moder_ = merge(moder_, value, mask); break;
    case 0x04: otyper_ = merge(otyper_, value, mask) & 0xFFFFu; return true;
    case 0x08: ospeedr_ = merge(ospeedr_, value, mask); return true;
    case 0x0C: pupdr_ = merge(pupdr_, value, mask); return true;
    case 0x10: return true;
    case 0x14: odr_ = merge(odr_, value, mask) & 0xFFFFu; break;
    case 0x18: {
      uint32_t v = value & mask;
      odr_ = (odr_ & ~(v >> 16)) | (v & 0xFFFFu);  // set wins over reset
      break;
    }
    case 0x1C: lckr_ = merge(lckr_, value, mask); return true;
    case 0x20: afr_[0] = merge(afr_[0], value, mask); return true;
    case 0x24: afr_[1] = merge(afr_[1], value, mask); return true;
    case 0x28: odr_ &= ~(value & mask & 0xFFFFu); break;
    default: return false;
  }
  if (om != moder_ || oo != odr_) report(om, oo);
  return true;
}

// ------------------------------------------------------------- DBGMCU -----

bool DbgModel::read(uint32_t off, unsigned, uint32_t *v) {
  *v = off == 0 ? 0x10006497u : regs_[off / 4];
  return true;
}

bool DbgModel::write(uint32_t off, uint32_t value, uint32_t mask, unsigned) {
  if (off != 0) regs_[off / 4] = merge(regs_[off / 4], value, mask);
  return true;
}

}  // namespace sim
