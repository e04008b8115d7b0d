// The debug unit (DBGMCU): plain storage.
#pragma once

#include <algorithm>
#include <iterator>
#include <cstdint>

#include "model.h"

namespace sim {

class DbgModel : public Model {
 public:
  static constexpr uint32_t kWindowSize = 0x80;

  explicit DbgModel(Machine &m) : Model(m) {}
  bool read(uint32_t off, unsigned size, uint32_t *value) override;
  bool write(uint32_t off, uint32_t value, uint32_t mask, unsigned size) override;
  void reset() override { std::fill(std::begin(regs_), std::end(regs_), 0u); }
  const char *name() const override { return "DBGMCU"; }

 private:
  uint32_t regs_[32] = {};
};

}  // namespace sim
