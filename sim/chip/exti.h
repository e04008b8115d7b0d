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
  // Offsets below this are kept as plain words; beyond it the bus reports the access.
  static constexpr uint32_t kStoredEnd = 0x100;

  // IMR2 fields.
  static constexpr uint32_t kIm44 = 1u << 12;  // line 44: the radio's interrupt

  explicit ExtiModel(Machine &m);
  bool read(uint32_t off, unsigned size, uint32_t *value) override;
  bool write(uint32_t off, uint32_t value, uint32_t mask, unsigned size) override;
  void reset() override;
  bool radio_irq_unmasked() const { return imr2_ & kIm44; }

  Notice on_radio_mask_changed;  // IMR2 written: the radio's route to the NVIC may have opened or closed

 private:
  uint32_t regs_[kStoredEnd / 4] = {};  // plain storage by word offset
  uint32_t imr2_ = 0;
};

}  // namespace sim
