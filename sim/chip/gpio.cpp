// GPIO ports: mode, output and alternate function registers, with the pin
// changes reported.
#include <cstdio>

#include "gpio.h"

#include "sim/observer.h"

namespace sim {

GpioModel::GpioModel(Machine &m, char port, uint32_t moder, uint32_t ospeedr, uint32_t pupdr)
    : Model(m), port_(port), moder_r_(moder), ospeedr_r_(ospeedr), pupdr_r_(pupdr) {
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
    case kModer: *v = moder_; return true;
    case kOtyper: *v = otyper_; return true;
    case kOspeedr: *v = ospeedr_; return true;
    case kPupdr: *v = pupdr_; return true;
    case kIdr: {
      // Outputs read back their latch, inputs their pull, analog pins 0.
      uint32_t idr = 0;
      for (int p = 0; p < kPins; ++p) {
        bit = 1u << p;
        uint32_t mode = pin_field(moder_, p);
        uint32_t pull = pin_field(pupdr_, p);
        if (mode == kModeOutput || (mode == kModeAf && (odr_ & bit))) idr |= odr_ & bit;
        else if (mode == kModeInput && pull == kPullUp) idr |= bit;
        else if (mode == kModeAf && pull == kPullUp) idr |= bit;
      }
      *v = idr;
      return true;
    }
    case kOdr: *v = odr_; return true;
    case kBsrr: *v = 0; return true;
    case kLckr: *v = lckr_; return true;
    case kAfrl: *v = afr_[0]; return true;
    case kAfrh: *v = afr_[1]; return true;
    case kBrr: *v = 0; return true;
    default: return false;
  }
}

void GpioModel::report(uint32_t old_moder, uint32_t old_odr) {
  for (int p = 0; p < kPins; ++p) {
    bool was_out = pin_field(old_moder, p) == kModeOutput;
    bool is_out = pin_field(moder_, p) == kModeOutput;
    int was = (old_odr >> p) & 1, now = (odr_ >> p) & 1;
    if (is_out && (!was_out || was != now)) {
      char pin[8];
      std::snprintf(pin, sizeof pin, "P%c%d", port_, p);
      m_.emit(Event(m_.clock().now(), kind::kPin).str("pin", pin).num("level", now));
      if (m_.observer()) m_.observer()->pin(m_.clock().now(), port_, p, now);
    }
  }
}

bool GpioModel::write(uint32_t off, uint32_t value, uint32_t mask, unsigned) {
  if (!bus_clock.running()) {
    // An unclocked port ignores writes.
    if (!unclocked_reported_) violation(std::string(name()) + " written with its clock off: ignored");
    unclocked_reported_ = true;
    return true;
  }
  uint32_t om = moder_, oo = odr_;
  switch (off) {
    case kModer: moder_ = merge(moder_, value, mask); break;
    case kOtyper: otyper_ = merge(otyper_, value, mask) & kPinMask; return true;
    case kOspeedr: ospeedr_ = merge(ospeedr_, value, mask); return true;
    case kPupdr: pupdr_ = merge(pupdr_, value, mask); return true;
    case kIdr: return true;
    case kOdr: odr_ = merge(odr_, value, mask) & kPinMask; break;
    case kBsrr: {
      uint32_t v = value & mask;
      odr_ = (odr_ & ~(v >> kBsrrResetShift)) | (v & kPinMask);  // set wins over reset
      break;
    }
    case kLckr: lckr_ = merge(lckr_, value, mask); return true;
    case kAfrl: afr_[0] = merge(afr_[0], value, mask); return true;
    case kAfrh: afr_[1] = merge(afr_[1], value, mask); return true;
    case kBrr: odr_ &= ~(value & mask & kPinMask); break;
    default: return false;
  }
  if (om != moder_ || oo != odr_) report(om, oo);
  return true;
}

}  // namespace sim
