// The SX126x-class radio model behind sim::RadioModel, with the extra handles
// that tests and the machine need (seed, inspection, the time-on-air formula).
// Private to the simulator: the peripheral models only see sim::RadioModel.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/radio_model.h"
#include "sim/util/rng.h"

namespace sim {

// LoRa time on air by the SX126x formula, in ns. Returns 0 for a spreading
// factor or bandwidth code the radio does not have.
ns_t lora_time_on_air_ns(uint8_t sf, uint8_t bw_code, uint8_t cr_code, uint16_t preamble, bool explicit_header,
                         bool crc_on, bool ldro, uint8_t payload_len);

// Carrier in Hz for a frequency word (32 MHz reference, 2^25 steps), rounded down.
uint64_t sx126x_freq_hz(uint32_t word);

class Sx126xModel : public RadioModel {
 public:
  enum class Mode : uint8_t { Sleep, StandbyRc, StandbyXosc, Fs, Rx, Tx };

  // Busy times after a command has been taken (ns).
  static constexpr ns_t kBusyAccess = 8 * kUs;         // register, buffer, status accesses
  static constexpr ns_t kBusyConfig = 30 * kUs;        // settings commands
  static constexpr ns_t kBusyStandbyToTx = 126 * kUs;  // HSE off
  static constexpr ns_t kBusyXoscToTx = 105 * kUs;
  static constexpr ns_t kBusyFsToTx = 76 * kUs;
  static constexpr ns_t kBusyStandbyToRx = 83 * kUs;
  static constexpr ns_t kBusyXoscToRx = 62 * kUs;
  static constexpr ns_t kBusyFsToRx = 41 * kUs;
  static constexpr ns_t kBusyToFs = 50 * kUs;
  static constexpr ns_t kBusyCalibrateAll = 3500 * kUs;
  static constexpr ns_t kBusyCalibrateImage = 1000 * kUs;
  static constexpr ns_t kWakeMinSelect = 20 * kUs;  // NSS low this long wakes it
  static constexpr ns_t kWakeCold = 3500 * kUs;     // sleep -> standby, cold start
  static constexpr ns_t kWakeWarm = 340 * kUs;      // sleep -> standby, retention
  static constexpr ns_t kTcxoStep = 15625;          // 15.625 us
  // BUSY rises this long after the chip select that ends a command: the
  // radio is already working on it, so a driver must let this pass before
  // it trusts a low BUSY.
  static constexpr ns_t kBusyRise = 600;

  Sx126xModel(Clock &clock, EventSink &events);
  ~Sx126xModel() override;

  void set_reset(bool held) override;
  bool in_reset() const override { return in_reset_; }
  void select(bool asserted) override;
  uint8_t exchange(uint8_t mosi) override;
  bool busy() const override;
  bool irq() const override;

  // Random generator behind registers 0x0819-0x081C (deterministic).
  void set_seed(uint64_t seed);

  Mode mode() const { return mode_; }
  bool asleep() const { return asleep_; }
  // Low time of the last chip-select pulse that has ended (0 before any).
  ns_t last_select_low() const { return last_select_low_; }
  uint8_t reg(uint16_t addr) const { return regs_[addr]; }
  const std::array<uint8_t, 256> &buffer() const { return buf_; }
  uint16_t irq_status() const { return irq_status_; }
  uint16_t irq_mask() const { return irq_mask_; }
  uint32_t freq_word() const { return freq_word_; }
  uint8_t regulator_mode() const { return regulator_; }
  // How many image calibrations and full calibrations the radio has run.
  unsigned image_calibrations() const { return image_cals_; }
  unsigned calibrations() const { return cals_; }
  // Every refusal since construction (also sent as "radio_error" events).
  const std::vector<std::string> &errors() const { return errors_; }
  void clear_errors() { errors_.clear(); }

 private:
  void power_on_state();
  void begin_wake(ns_t t_select);
  void refuse(const std::string &what);
  uint8_t status_byte() const;
  uint8_t read_reg(uint16_t addr);
  uint8_t miso_for(size_t index);
  void finish_transaction();
  void execute(const std::vector<uint8_t> &b);
  void set_busy_for(ns_t dt);
  void report_busy();  // to the observer: the busy line from now on
  void set_irq_bits(uint16_t bits);
  void update_irq();
  void enter_mode(Mode m);
  void start_tx(uint32_t timeout_steps);
  void start_rx(uint32_t timeout_steps);
  Mode fallback_mode() const;
  ns_t tcxo_delay() const;
  void schedule(ns_t t, std::function<void()> cb);
  bool check_len(const std::vector<uint8_t> &b, size_t params, const char *name);

  Clock &clock_;
  EventSink &events_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  uint64_t gen_ = 0;  // bumped on reset: older scheduled work is void

  bool in_reset_ = true;
  bool asleep_ = true;
  bool waking_ = false;
  bool cold_wake_ = true;
  bool selected_ = false;
  uint64_t select_seq_ = 0;
  ns_t t_select_ = 0;
  ns_t last_select_low_ = 0;
  ns_t busy_from_ = 0, busy_until_ = 0;  // the BUSY line; the radio works until busy_until_
  bool refused_ = false;
  std::vector<uint8_t> tx_;

  Mode mode_ = Mode::Sleep;
  uint8_t cmd_status_ = 0;
  std::array<uint8_t, 0x10000> regs_{};
  std::array<uint8_t, 256> buf_{};
  uint16_t irq_status_ = 0, irq_mask_ = 0;
  uint16_t dio_mask_[3] = {0, 0, 0};
  bool irq_line_ = false;

  uint32_t freq_word_ = 0;
  bool freq_set_ = false;
  uint8_t packet_type_ = 0x0F;  // none until SetPacketType
  bool packet_type_set_ = false;
  uint8_t sf_ = 7, bw_ = 4, cr_ = 1, ldro_ = 0;
  uint16_t preamble_ = 8;
  uint8_t header_ = 0, payload_len_ = 0, crc_ = 1, iq_ = 0;
  uint8_t tx_base_ = 0, rx_base_ = 0;
  int8_t power_ = 0;
  uint8_t ramp_ = 0;
  uint8_t pa_sel_ = 0;
  uint8_t regulator_ = 0;
  bool tcxo_on_ = false;
  uint32_t tcxo_steps_ = 0;
  uint8_t fallback_ = 0x20;
  unsigned image_cals_ = 0, cals_ = 0;
  uint64_t tx_gen_ = 0, rx_gen_ = 0;

  Rng rng_{0x9E3779B97F4A7C15ull};  // until set_seed

  std::vector<std::string> errors_;
};

}  // namespace sim
