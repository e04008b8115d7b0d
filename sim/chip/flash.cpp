// Flash access control: the wait states the clock rules check.
#include <cstdio>

#include "flash.h"

namespace sim {

FlashModel::FlashModel(Machine &m) : Model(m) { reset(); }

void FlashModel::reset() {
  acr_ = kAcrReset;
  sr_ = 0;
  cr_ = kCrReset;
  optr_ = kOptrReset;
}

bool FlashModel::read(uint32_t off, unsigned, uint32_t *v) {
  switch (off) {
    case kAcr: *v = acr_; return true;
    case kKeyr:
    case kOptkeyr: *v = 0; return true;
    case kSr: *v = sr_; return true;
    case kCr: *v = cr_; return true;
    case kOptr: *v = optr_; return true;
    default: return false;
  }
}

bool FlashModel::write(uint32_t off, uint32_t value, uint32_t mask, unsigned) {
  switch (off) {
    case kAcr: {
      uint32_t nv = merge(acr_, value, mask) & kAcrWritable;
      if ((nv & kLatency) > kMaxLatency) violation("FLASH_ACR.LATENCY above 2");
      acr_ = nv;
      notify(on_latency_changed);
      return true;
    }
    case kKeyr:
    case kOptkeyr: return true;
    case kSr: sr_ &= ~(value & mask); return true;
    case kCr: return true;  // programming is not modelled; the lock stays
    case kOptr: return true;
    default: return false;
  }
}

}  // namespace sim
