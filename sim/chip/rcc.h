// Reset and clock control (RCC).
#pragma once

#include <cstdint>

#include "model.h"

namespace sim {

class RccModel : public Model {
 public:
  // Registers, as offsets in the model's window.
  enum Reg : uint32_t {
    kCr = 0x00,
    kIcscr = 0x04,
    kCfgr = 0x08,
    kPllcfgr = 0x0C,
    kCier = 0x18,
    kCifr = 0x1C,
    kCicr = 0x20,
    kAhb1rstr = 0x28,
    kApb3rstr = 0x44,
    kAhb1enr = 0x48,
    kAhb2enr = 0x4C,
    kApb1enr1 = 0x58,
    kApb2enr = 0x60,
    kApb3enr = 0x64,
    kAhb1smenr = 0x68,
    kApb3smenr = 0x84,
    kCcipr = 0x88,
    kBdcr = 0x90,
    kCsr = 0x94,
    kExtcfgr = 0x108,
  };

  explicit RccModel(Machine &m);
  bool read(uint32_t off, unsigned size, uint32_t *value) override;
  bool write(uint32_t off, uint32_t value, uint32_t mask, unsigned size) override;
  void reset() override;

  uint32_t msi_hz() const;
  uint32_t sysclk_source() const { return (cfgr_ >> 2) & 3u; }  // SWS
  uint32_t cfgr() const { return cfgr_; }
  uint32_t extcfgr() const { return extcfgr_; }
  uint32_t ccipr() const { return ccipr_; }
  bool clock_enabled(uint32_t enr_off, uint32_t bit) const;
  // The enable register at 'enr_off' (AHB1ENR..APB3ENR), for a clock gate to watch.
  const uint32_t *enable_word(uint32_t enr_off) const { return &enr_[(enr_off - kAhb1enr) / 4]; }
  void system_reset(ResetCause cause);  // reset keeping the reset flags of CSR

  Notice on_clocks_changed;  // a source, a switch, a divider or a kernel clock selection took effect
  RadioLink radio;           // held in reset by RFRST

 private:
  void set_cr(uint32_t v);
  void set_cfgr(uint32_t v);
  void set_csr(uint32_t v);
  uint32_t cr_ = 0, icscr_ = 0, cfgr_ = 0, pllcfgr_ = 0, cier_ = 0, cifr_ = 0, extcfgr_ = 0, ccipr_ = 0, bdcr_ = 0,
           csr_ = 0;
  uint32_t enr_[8] = {};   // AHB1ENR.. APB3ENR by (off - kAhb1enr) / 4
  uint32_t rstr_[8] = {};  // AHB1RSTR..APB3RSTR by (off - kAhb1rstr) / 4
  Clock::EventId msi_ev_ = 0, sw_ev_ = 0, pre_ev_ = 0, lsi_ev_ = 0, hsi_ev_ = 0, hse_ev_ = 0, rf_ev_ = 0;
};

}  // namespace sim
