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

  // ACR and CR fields.
  static constexpr uint32_t kLatency = 7u << 0, kIcEn = 1u << 9, kDcEn = 1u << 10;
  static constexpr uint32_t kOptLock = 1u << 30, kLock = 1u << 31;
  // The most wait states LATENCY takes; its other codes are unused.
  static constexpr uint32_t kMaxLatency = 2;
  // What ACR keeps: LATENCY and the cache and prefetch controls in 15:8.
  static constexpr uint32_t kAcrWritable = kLatency | 0xFF00u;
  // Reset values: caches on with 0 wait states, both locks set, the factory option bytes.
  static constexpr uint32_t kAcrReset = kIcEn | kDcEn, kCrReset = kLock | kOptLock, kOptrReset = 0x3FFFF0AAu;

  explicit FlashModel(Machine &m);
  bool read(uint32_t off, unsigned size, uint32_t *value) override;
  bool write(uint32_t off, uint32_t value, uint32_t mask, unsigned size) override;
  void reset() override;
  uint32_t latency() const { return acr_ & kLatency; }

  Notice on_latency_changed;  // ACR written (the clock rules depend on LATENCY)

 private:
  uint32_t acr_ = 0, sr_ = 0, cr_ = 0, optr_ = 0;
};

}  // namespace sim
