// The interrupt line masks; the radio's line is the one with behaviour.
#include <cstdio>

#include "exti.h"

namespace sim {

ExtiModel::ExtiModel(Machine &m) : Model(m) { reset(); }

void ExtiModel::reset() {
  for (auto &r : regs_) r = 0;
  imr2_ = 0;
}

bool ExtiModel::read(uint32_t off, unsigned, uint32_t *v) {
  if (off == kImr2) {
    *v = imr2_;
    return true;
  }
  if (off < kStoredEnd) {
    *v = regs_[off / 4];
    return true;
  }
  return false;
}

bool ExtiModel::write(uint32_t off, uint32_t value, uint32_t mask, unsigned) {
  if (off == kImr2) {
    imr2_ = merge(imr2_, value, mask);
    notify(on_radio_mask_changed);
    return true;
  }
  if (off == kPr1 || off == kPr2) {  // pending registers: write 1 to clear
    regs_[off / 4] &= ~(value & mask);
    return true;
  }
  if (off < kStoredEnd) {
    regs_[off / 4] = merge(regs_[off / 4], value, mask);
    return true;
  }
  return false;
}

}  // namespace sim
