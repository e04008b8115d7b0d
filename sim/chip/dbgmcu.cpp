// The debug unit: plain storage.
#include <cstdio>

#include "dbgmcu.h"

namespace sim {

bool DbgModel::read(uint32_t off, unsigned, uint32_t *v) {
  if (off >= kStoredEnd) return false;
  *v = off == kIdcode ? kIdcodeValue : regs_[off / 4];
  return true;
}

bool DbgModel::write(uint32_t off, uint32_t value, uint32_t mask, unsigned) {
  if (off >= kStoredEnd) return false;
  if (off != kIdcode) regs_[off / 4] = merge(regs_[off / 4], value, mask);
  return true;
}

}  // namespace sim
