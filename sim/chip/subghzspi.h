// The radio bus (SUBGHZSPI).
#pragma once

#include <deque>
#include <cstdint>

#include "model.h"

namespace sim {

class SubGhzSpiModel : public Model {
 public:
  // Registers, as offsets in the model's window.
  enum Reg : uint32_t {
    kCr1 = 0x00,
    kCr2 = 0x04,
    kSr = 0x08,
    kDr = 0x0C,
    kCrcpr = 0x10,
    kRxcrcr = 0x14,
    kTxcrcr = 0x18,
  };

  explicit SubGhzSpiModel(Machine &m);
  bool read(uint32_t off, unsigned size, uint32_t *value) override;
  bool write(uint32_t off, uint32_t value, uint32_t mask, unsigned size) override;
  void reset() override;
  // A transfer's end is scheduled, but the platform bounds its wait by a
  // count of polls: the host runner pays for each poll, as the emulator
  // does, rather than jump to the end and stretch the bound.
  bool settling(uint32_t) const override { return false; }

  RadioLink radio;                     // the radio at the far end of the bus
  std::function<bool()> nss_asserted;  // the radio's chip select (a PWR register)

 private:
  ns_t byte_ns() const;
  void done();
  uint32_t cr1_ = 0, cr2_ = 0, crcpr_ = 0;
  std::deque<uint8_t> rx_;
  int in_flight_ = 0;
  bool ovr_ = false;
  ns_t busy_until_ = 0;
  bool enabled_once_ = false;  // SPE has been set since the reset
  bool format_reported_ = false;
};

}  // namespace sim
