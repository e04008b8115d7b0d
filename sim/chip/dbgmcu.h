// The debug unit (DBGMCU): plain storage.
#pragma once

#include <algorithm>
#include <iterator>
#include <cstdint>

#include "model.h"

namespace sim {

class DbgModel : public Model {
 public:
  // Registers, as offsets in the model's window.
  enum Reg : uint32_t {
    kIdcode = 0x00,
    kCr = 0x04,
    kApb1fzr1 = 0x3C,
    kApb1fzr2 = 0x44,
    kApb2fzr = 0x4C,
  };
  // Offsets below this are kept as plain words (the whole window).
  static constexpr uint32_t kStoredEnd = 0x80;

  // What IDCODE reads: the device 0x497 and its revision.
  static constexpr uint32_t kIdcodeValue = 0x10006497u;

  explicit DbgModel(Machine &m) : Model(m) {}
  bool read(uint32_t off, unsigned size, uint32_t *value) override;
  bool write(uint32_t off, uint32_t value, uint32_t mask, unsigned size) override;
  void reset() override { std::fill(std::begin(regs_), std::end(regs_), 0u); }

 private:
  uint32_t regs_[kStoredEnd / 4] = {};
};

}  // namespace sim
