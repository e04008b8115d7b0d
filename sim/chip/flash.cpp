// Flash access control: the wait states the clock rules check.
#include <cstdio>

#include "flash.h"
#include "stm32wle5_soc.h"

namespace sim {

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

}  // namespace sim
