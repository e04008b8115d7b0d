// Flash access control: wait states.
#pragma once

#include <cstdint>

#include "model.h"

namespace sim {

class FlashModel : public Model {
 public:
  // Registers, as offsets in the model's window.
  enum Reg : uint32_t {
    kAcr = 0x00,
    kKeyr = 0x08,
    kOptkeyr = 0x0C,
    kSr = 0x10,
    kCr = 0x14,
    kOptr = 0x20,
  };
  static constexpr uint32_t kWindowSize = 0x400;

  explicit FlashModel(Machine &m);
  bool read(uint32_t off, unsigned size, uint32_t *value) override;
  bool write(uint32_t off, uint32_t value, uint32_t mask, unsigned size) override;
  void reset() override;
  const char *name() const override { return "FLASH"; }
  uint32_t latency() const { return acr_ & 7u; }

 private:
  uint32_t acr_ = 0, sr_ = 0, cr_ = 0, optr_ = 0;
};

}  // namespace sim
