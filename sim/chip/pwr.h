// Power control (PWR): voltage scaling and the radio's control lines.
#pragma once

#include <cstdint>

#include "model.h"

namespace sim {

class PwrModel : public Model {
 public:
  // Registers, as offsets in the model's window.
  enum Reg : uint32_t {
    kCr1 = 0x00,
    kCr2 = 0x04,
    kCr3 = 0x08,
    kCr4 = 0x0C,
    kSr1 = 0x10,
    kSr2 = 0x14,
    kScr = 0x18,
    kCr5 = 0x1C,
    kPucra = 0x20,
    kSubghzspicr = 0x90,
  };
  // The pull-up and pull-down control words, one each per port from PUCRA on.
  static constexpr uint32_t kPullWords = 8;

  // CR1, SR2, CR3 and SUBGHZSPICR fields.
  static constexpr uint32_t kVosShift = 9, kVos = 3u << kVosShift;
  static constexpr uint32_t kVosRange1 = 1, kVosRange2 = 2;  // the only defined VOS codes
  static constexpr uint32_t kRfBusyS = 1u << 1, kRfBusyMs = 1u << 2, kLdoRdy = 1u << 4, kFlashRdy = 1u << 7,
                            kVosf = 1u << 10;
  static constexpr uint32_t kEiwul = 1u << 15;
  static constexpr uint32_t kNss = 1u << 15;  // 1 = the radio is not selected
  // Reset values.
  static constexpr uint32_t kCr1Reset = kVosRange1 << kVosShift, kCr3Reset = kEiwul, kSubghzspicrReset = kNss;

  explicit PwrModel(Machine &m);
  bool read(uint32_t off, unsigned size, uint32_t *value) override;
  bool write(uint32_t off, uint32_t value, uint32_t mask, unsigned size) override;
  void reset() override;
  bool settling(uint32_t off) const override;
  uint32_t vos() const { return (cr1_ & kVos) >> kVosShift; }
  bool nss_asserted() const { return !(spicr_ & kNss); }

  Notice on_vos_changed;  // the voltage range changed (the clock rules depend on it)
  RadioLink radio;        // its chip select and BUSY

 private:
  uint32_t cr1_ = 0, cr2_ = 0, cr3_ = 0, cr4_ = 0, sr1_ = 0, cr5_ = 0, spicr_ = 0, pucrpd_[kPullWords] = {};
  bool vosf_ = false;
  Clock::EventId vos_ev_ = 0;
};

}  // namespace sim
