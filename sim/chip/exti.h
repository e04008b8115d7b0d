// Extended interrupt and event controller (EXTI): the line masks.
#pragma once

#include <cstdint>

#include "model.h"

namespace sim {

class ExtiModel : public Model {
 public:
  // Registers, as offsets in the model's window.
  enum Reg : uint32_t {
    kPr1 = 0x0C,
    kPr2 = 0x2C,
    kImr2 = 0x90,
  };
  static constexpr uint32_t kWindowSize = 0x400;

  explicit ExtiModel(Machine &m);
  bool read(uint32_t off, unsigned size, uint32_t *value) override;
  bool write(uint32_t off, uint32_t value, uint32_t mask, unsigned size) override;
  void reset() override;
  const char *name() const override { return "EXTI"; }
  bool radio_irq_unmasked() const { return imr2_ & (1u << 12); }

 private:
  uint32_t regs_[64] = {};  // plain storage by word offset
  uint32_t imr2_ = 0;
};

}  // namespace sim
