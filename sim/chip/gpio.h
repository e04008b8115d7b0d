// A GPIO port.
#pragma once

#include <cstdint>

#include "model.h"

namespace sim {

class GpioModel : public Model {
 public:
  // Registers, as offsets in the model's window.
  enum Reg : uint32_t {
    kModer = 0x00,
    kOtyper = 0x04,
    kOspeedr = 0x08,
    kPupdr = 0x0C,
    kIdr = 0x10,
    kOdr = 0x14,
    kBsrr = 0x18,
    kLckr = 0x1C,
    kAfrl = 0x20,
    kAfrh = 0x24,
    kBrr = 0x28,
  };
  // Pin fields: MODER, OSPEEDR and PUPDR hold 2 bits per pin; OTYPER, IDR, ODR and BRR
  // one bit per pin in 15:0; BSRR sets pins in 15:0 and clears them in 31:16.
  static constexpr int kPins = 16;
  static constexpr uint32_t kPinMask = 0xFFFFu, kBsrrResetShift = 16;
  static constexpr uint32_t kModeInput = 0, kModeOutput = 1, kModeAf = 2, kModeAnalog = 3;
  static constexpr uint32_t kPullNone = 0, kPullUp = 1, kPullDown = 2;

  GpioModel(Machine &m, char port, uint32_t moder, uint32_t ospeedr, uint32_t pupdr);
  bool read(uint32_t off, unsigned size, uint32_t *value) override;
  bool write(uint32_t off, uint32_t value, uint32_t mask, unsigned size) override;
  void reset() override;
  int level(int pin) const { return (odr_ >> pin) & 1; }
  uint32_t moder() const { return moder_; }

 private:
  void report(uint32_t old_moder, uint32_t old_odr);
  static uint32_t pin_field(uint32_t reg, int pin) { return (reg >> (2 * pin)) & 3u; }
  char port_;
  uint32_t moder_r_, ospeedr_r_, pupdr_r_;
  uint32_t moder_ = 0, otyper_ = 0, ospeedr_ = 0, pupdr_ = 0, odr_ = 0, lckr_ = 0, afr_[2] = {};
  bool unclocked_reported_ = false;
};

}  // namespace sim
