// SX126x-class radio as seen from its command bus. It decodes every
// transaction, keeps the registers, the data buffer and the operating mode,
// drives BUSY and the interrupt line with plausible timing, and times each
// LoRa transmission by the time-on-air formula. What a real radio would not
// accept (a command while busy, asleep or in reset, a transmission before it
// knows its frequency and packet type, a payload that does not fit) is
// refused loudly: a "radio_error" event and an entry in errors().
#include <cstdio>

#include "sx126x.h"

#include "sim/observer.h"

namespace sim {

namespace {

constexpr uint8_t kPacketLora = 0x01;
constexpr uint8_t kPacketGfsk = 0x00;
constexpr uint16_t kIrqTxDone = 0x0001;
constexpr uint16_t kIrqTimeout = 0x0200;

// Registers the node reads back, at values a freshly started part plausibly
// holds. The bits the node sets or clears are chosen to be in the other state
// here, so that a missing read-modify-write shows in the trace.
struct ResetReg {
  uint16_t addr;
  uint8_t value;
};
constexpr ResetReg kResetRegs[] = {
    {0x0736, 0x09},  // IQ polarity (bit 2 clear)
    {0x0740, 0x14},  // LoRa sync word, high byte
    {0x0741, 0x24},  // LoRa sync word, low byte
    {0x0889, 0x00},  // TX modulation (bit 2 clear)
    {0x08D8, 0xC8},  // TX clamp
    {0x08E2, 0x0B},  // LNA (bit 0 set)
    {0x08E5, 0x8A},  // mixer (bit 7 set)
    {0x08E7, 0x18},  // over-current protection
    {0x0911, 0x12},  // crystal trim A
    {0x0912, 0x12},  // crystal trim B
    {0x0916, 0x24},  // SMPS control 0 (clock detection off)
    {0x091F, 0x00},  // driver control
    {0x0923, 0x04},  // SMPS control 2 (drive 60 mA)
};

// ns per 2^(SF-2) chips for each bandwidth code, i.e. 1e9 / BW.
ns_t bw_unit_ns(uint8_t bw_code) {
  switch (bw_code) {
    case 0: return 128000;  // 7.8 kHz
    case 8: return 96000;   // 10.4 kHz
    case 1: return 64000;   // 15.6 kHz
    case 9: return 48000;   // 20.8 kHz
    case 2: return 32000;   // 31.25 kHz
    case 10: return 24000;  // 41.7 kHz
    case 3: return 16000;   // 62.5 kHz
    case 4: return 8000;    // 125 kHz
    case 5: return 4000;    // 250 kHz
    case 6: return 2000;    // 500 kHz
    default: return 0;
  }
}

const char *command_name(uint8_t op) {
  switch (op) {
    case 0x80: return "SetStandby";
    case 0x84: return "SetSleep";
    case 0xC1: return "SetFs";
    case 0x83: return "SetTx";
    case 0x82: return "SetRx";
    case 0x86: return "SetRfFrequency";
    case 0x8A: return "SetPacketType";
    case 0x8B: return "SetModulationParams";
    case 0x8C: return "SetPacketParams";
    case 0x8E: return "SetTxParams";
    case 0x8F: return "SetBufferBaseAddress";
    case 0x95: return "SetPaConfig";
    case 0x96: return "SetRegulatorMode";
    case 0x97: return "SetTcxoMode";
    case 0x98: return "CalibrateImage";
    case 0x89: return "Calibrate";
    case 0x08: return "SetDioIrqParams";
    case 0x02: return "ClearIrqStatus";
    case 0x12: return "GetIrqStatus";
    case 0x13: return "GetRxBufferStatus";
    case 0x14: return "GetPacketStatus";
    case 0x15: return "GetRssiInst";
    case 0x17: return "GetDeviceErrors";
    case 0x07: return "ClearDeviceErrors";
    case 0x9F: return "StopRxTimerOnPreamble";
    case 0xA0: return "SetLoRaSymbNumTimeout";
    case 0x93: return "SetTxRxFallbackMode";
    case 0x0D: return "WriteRegister";
    case 0x1D: return "ReadRegister";
    case 0x0E: return "WriteBuffer";
    case 0x1E: return "ReadBuffer";
    case 0xC0: return "GetStatus";
    default: return "unknown";
  }
}

std::string hex8(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "0x%02X", v & 0xFF);
  return b;
}

}  // namespace

ns_t lora_time_on_air_ns(uint8_t sf, uint8_t bw_code, uint8_t cr_code, uint16_t preamble, bool explicit_header,
                         bool crc_on, bool ldro, uint8_t payload_len) {
  const ns_t unit = bw_unit_ns(bw_code);
  if (unit == 0 || sf < 5 || sf > 12 || cr_code < 1 || cr_code > 4) return 0;
  const int ih = explicit_header ? 0 : 1;
  const int crc = crc_on ? 1 : 0;
  int num, den;
  if (sf >= 7) {
    num = 8 * payload_len - 4 * sf + 28 + 16 * crc - 20 * ih;
    den = 4 * (sf - 2 * (ldro ? 1 : 0));
  } else {
    num = 8 * payload_len - 4 * sf + 16 * crc + 20 * (1 - ih);
    den = 4 * sf;
  }
  const int blocks = num > 0 ? (num + den - 1) / den : 0;
  // Symbols, times four: (preamble + 4.25 + 8 + blocks * (CR + 4)) * 4, with
  // two more symbols of preamble overhead at SF5 and SF6.
  uint64_t n = static_cast<uint64_t>(blocks) * (cr_code + 4) + preamble + 12 + (sf <= 6 ? 2 : 0);
  return (4 * n + 1) * (ns_t{1} << (sf - 2)) * unit;
}

uint64_t sx126x_freq_hz(uint32_t word) { return (static_cast<uint64_t>(word) * 32000000ull) >> 25; }

Sx126xModel::Sx126xModel(Clock &clock, EventSink &events) : clock_(clock), events_(events) { power_on_state(); }

Sx126xModel::~Sx126xModel() = default;

void Sx126xModel::power_on_state() {
  ++gen_;
  asleep_ = true;
  waking_ = false;
  cold_wake_ = true;
  busy_from_ = busy_until_ = 0;
  mode_ = Mode::Sleep;
  cmd_status_ = 0;
  regs_.fill(0);
  for (const auto &r : kResetRegs) regs_[r.addr] = r.value;
  buf_.fill(0);
  irq_status_ = irq_mask_ = 0;
  dio_mask_[0] = dio_mask_[1] = dio_mask_[2] = 0;
  freq_word_ = 0;
  freq_set_ = false;
  packet_type_ = 0x0F;
  packet_type_set_ = false;
  sf_ = 7, bw_ = 4, cr_ = 1, ldro_ = 0;
  preamble_ = 8;
  header_ = 0, payload_len_ = 0, crc_ = 1, iq_ = 0;
  tx_base_ = rx_base_ = 0;
  power_ = 0, ramp_ = 0, pa_sel_ = 0;
  regulator_ = 0;
  tcxo_on_ = false;
  tcxo_steps_ = 0;
  fallback_ = 0x20;
  update_irq();
  if (observer) observer->radio_on_air(clock_.now(), clock_.now());
  report_busy();
}

void Sx126xModel::set_seed(uint64_t seed) { rng_ = Rng(seed); }

void Sx126xModel::schedule(ns_t t, std::function<void()> cb) {
  std::weak_ptr<int> alive = alive_;
  const uint64_t gen = gen_;
  clock_.at(t, [this, alive, gen, cb]() {
    if (alive.expired() || gen != gen_) return;
    cb();
  });
}

void Sx126xModel::refuse(const std::string &what) {
  errors_.push_back(what);
  events_.emit(Event(clock_.now(), kind::kRadioError).str("what", what));
}

void Sx126xModel::set_reset(bool held) {
  if (held) {
    in_reset_ = true;
    power_on_state();
    // A command cut short by the reset is lost, not finished when the chip
    // select is released.
    tx_.clear();
  } else if (in_reset_) {
    // Out of reset the radio runs its start-up and settles asleep, BUSY high,
    // until a chip select wakes it.
    in_reset_ = false;
  }
  report_busy();
}

bool Sx126xModel::busy() const {
  const ns_t now = clock_.now();
  return in_reset_ || asleep_ || (now >= busy_from_ && now < busy_until_);
}

bool Sx126xModel::irq() const { return (irq_status_ & irq_mask_ & (dio_mask_[0] | dio_mask_[1] | dio_mask_[2])) != 0; }

void Sx126xModel::update_irq() {
  const bool line = irq();
  if (line == irq_line_) return;
  irq_line_ = line;
  if (on_irq_change) on_irq_change();
}

void Sx126xModel::set_irq_bits(uint16_t bits) {
  // A source that is not enabled in the global mask never reaches the status.
  irq_status_ |= static_cast<uint16_t>(bits & irq_mask_);
  update_irq();
}

void Sx126xModel::set_busy_for(ns_t dt) {
  busy_from_ = clock_.now() + kBusyRise;
  busy_until_ = clock_.now() + dt;
  // Something for the clock to advance to, so a poll of BUSY can end.
  schedule(busy_until_, [] {});
  report_busy();
}

void Sx126xModel::report_busy() {
  if (!observer) return;
  const ns_t now = clock_.now();
  if (in_reset_ || asleep_) observer->radio_busy(now, true, now, now);
  else observer->radio_busy(now, busy(), busy_from_, busy_until_);
}

ns_t Sx126xModel::tcxo_delay() const { return tcxo_on_ ? ns_t{tcxo_steps_} * kTcxoStep : 0; }

void Sx126xModel::enter_mode(Mode m) {
  if (mode_ == Mode::Tx && m != Mode::Tx) ++tx_gen_;
  if (mode_ == Mode::Rx && m != Mode::Rx) ++rx_gen_;
  mode_ = m;
}

void Sx126xModel::begin_wake(ns_t t_select) {
  if (!asleep_ || waking_ || in_reset_) return;
  waking_ = true;
  const bool cold = cold_wake_;
  // The start-up time counts from the falling edge of NSS.
  schedule(t_select + (cold ? kWakeCold : kWakeWarm), [this, cold]() {
    if (in_reset_) return;
    if (cold) power_on_state();  // a cold start loses the configuration
    asleep_ = false;
    waking_ = false;
    mode_ = Mode::StandbyRc;
    report_busy();
  });
}

void Sx126xModel::select(bool asserted) {
  if (asserted == selected_) return;
  selected_ = asserted;
  if (!asserted) {
    last_select_low_ = clock_.now() - t_select_;
    // Released after a long enough low time: awake whether or not the
    // check at the 20 us mark has run yet. A shorter pulse to a sleeping
    // radio does not wake it, which a real one would not say: this one does.
    if (tx_.empty() && last_select_low_ >= kWakeMinSelect) {
      begin_wake(t_select_);
    } else if (tx_.empty() && asleep_ && !waking_ && !in_reset_) {
      refuse("wake-up pulse of " + std::to_string(last_select_low_) + " ns, shorter than the " +
             std::to_string(kWakeMinSelect / kUs) + " us the radio needs: it stays asleep");
    }
    finish_transaction();
    return;
  }
  tx_.clear();
  refused_ = false;
  t_select_ = clock_.now();
  const uint64_t seq = ++select_seq_;
  if (in_reset_ || !asleep_ || waking_) return;
  // Held low: the radio wakes at the 20 us mark.
  const ns_t t0 = t_select_;
  schedule(t0 + kWakeMinSelect, [this, seq, t0]() {
    if (selected_ && seq == select_seq_) begin_wake(t0);
  });
}

uint8_t Sx126xModel::exchange(uint8_t mosi) {
  if (!selected_) {
    refuse("byte " + hex8(mosi) + " clocked without chip select");
    return 0xFF;
  }
  const size_t index = tx_.size();
  tx_.push_back(mosi);
  if (index == 0) {
    if (in_reset_) {
      refused_ = true;
      refuse("command " + hex8(mosi) + " while the radio is held in reset");
    } else if (asleep_) {
      refused_ = true;
      refuse("command " + hex8(mosi) + " while the radio is asleep");
    } else if (clock_.now() < busy_until_) {
      refused_ = true;
      refuse("command " + hex8(mosi) + " while the radio is busy");
    }
  }
  if (refused_) return 0xFF;
  return miso_for(index);
}

uint8_t Sx126xModel::status_byte() const {
  unsigned m = 0;
  switch (mode_) {
    case Mode::Sleep: m = 0; break;
    case Mode::StandbyRc: m = 2; break;
    case Mode::StandbyXosc: m = 3; break;
    case Mode::Fs: m = 4; break;
    case Mode::Rx: m = 5; break;
    case Mode::Tx: m = 6; break;
  }
  return static_cast<uint8_t>((m << 4) | ((cmd_status_ & 7) << 1));
}

uint8_t Sx126xModel::read_reg(uint16_t addr) {
  // The random generator samples noise only while the receiver runs; outside
  // reception its registers hold the last sample.
  if (addr >= 0x0819 && addr <= 0x081C && mode_ == Mode::Rx) {
    regs_[addr] = static_cast<uint8_t>(rng_.next());
  }
  return regs_[addr];
}

uint8_t Sx126xModel::miso_for(size_t index) {
  const uint8_t op = tx_[0];
  switch (op) {
    case 0x1D:  // ReadRegister: op, addr hi, addr lo, status, data...
      if (index >= 4) {
        const uint16_t addr = static_cast<uint16_t>(((tx_[1] << 8) | tx_[2]) + (index - 4));
        return read_reg(addr);
      }
      return status_byte();
    case 0x1E:  // ReadBuffer: op, offset, status, data...
      if (index >= 3) return buf_[(tx_[1] + (index - 3)) & 0xFF];
      return status_byte();
    case 0x12:  // GetIrqStatus: op, status, irq hi, irq lo
      if (index == 2) return static_cast<uint8_t>(irq_status_ >> 8);
      if (index == 3) return static_cast<uint8_t>(irq_status_);
      return status_byte();
    case 0x13:  // GetRxBufferStatus: op, status, length, start
      if (index == 2) return 0;
      if (index == 3) return rx_base_;
      return status_byte();
    case 0x14:  // GetPacketStatus: nothing is ever received, so zeros
    case 0x15:
    case 0x17: return index >= 2 ? 0 : status_byte();
    default: return status_byte();
  }
}

bool Sx126xModel::check_len(const std::vector<uint8_t> &b, size_t params, const char *name) {
  if (b.size() - 1 == params) return true;
  refuse(std::string(name) + " takes " + std::to_string(params) + " parameter bytes, got " +
         std::to_string(b.size() - 1));
  return false;
}

void Sx126xModel::finish_transaction() {
  if (tx_.empty()) return;  // a wake-up pulse, not a transaction
  std::vector<uint8_t> b;
  b.swap(tx_);
  Event ev(clock_.now(), kind::kRadioCmd);
  ev.str("hex", hex_string(b.data(), b.size())).str("name", command_name(b[0]));
  if (refused_) ev.boolean("refused", true);
  events_.emit(ev);
  if (refused_) return;
  cmd_status_ = 0;
  const size_t errors_before = errors_.size();
  execute(b);
  if (errors_.size() != errors_before) cmd_status_ = 4;  // processing error
}

void Sx126xModel::execute(const std::vector<uint8_t> &b) {
  const uint8_t op = b[0];
  const char *name = command_name(op);
  switch (op) {
    case 0x80:  // SetStandby
      if (!check_len(b, 1, name)) break;
      if (b[1] & 1) {
        const bool from_rc = mode_ == Mode::StandbyRc;
        enter_mode(Mode::StandbyXosc);
        set_busy_for(from_rc ? tcxo_delay() + 31 * kUs : kBusyConfig);
      } else {
        enter_mode(Mode::StandbyRc);
        set_busy_for(kBusyConfig);
      }
      break;
    case 0x84:  // SetSleep
      if (!check_len(b, 1, name)) break;
      enter_mode(Mode::Sleep);
      asleep_ = true;
      cold_wake_ = (b[1] & 0x04) == 0;
      report_busy();
      break;
    case 0xC1:  // SetFs
      if (!check_len(b, 0, name)) break;
      set_busy_for((mode_ == Mode::StandbyRc ? tcxo_delay() : 0) + kBusyToFs);
      enter_mode(Mode::Fs);
      break;
    case 0x83:  // SetTx
      if (!check_len(b, 3, name)) break;
      start_tx((uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3]);
      break;
    case 0x82:  // SetRx
      if (!check_len(b, 3, name)) break;
      start_rx((uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3]);
      break;
    case 0x86:  // SetRfFrequency
      if (!check_len(b, 4, name)) break;
      freq_word_ = (uint32_t{b[1]} << 24) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 8) | b[4];
      freq_set_ = true;
      set_busy_for(kBusyConfig);
      break;
    case 0x8A:  // SetPacketType
      if (!check_len(b, 1, name)) break;
      packet_type_ = b[1];
      packet_type_set_ = true;
      set_busy_for(kBusyConfig);
      break;
    case 0x8B:  // SetModulationParams
      if (!check_len(b, packet_type_ == kPacketGfsk ? 8 : 4, name)) break;
      if (packet_type_ == kPacketLora) {
        if (b[1] < 5 || b[1] > 12 || bw_unit_ns(b[2]) == 0 || b[3] < 1 || b[3] > 4) {
          refuse("LoRa modulation parameters out of range: " + hex_string(b.data() + 1, 4));
          break;
        }
        sf_ = b[1], bw_ = b[2], cr_ = b[3], ldro_ = b[4];
      }
      set_busy_for(kBusyConfig);
      break;
    case 0x8C:  // SetPacketParams
      if (!check_len(b, packet_type_ == kPacketGfsk ? 9 : 6, name)) break;
      if (packet_type_ == kPacketLora) {
        preamble_ = static_cast<uint16_t>((b[1] << 8) | b[2]);
        header_ = b[3], payload_len_ = b[4], crc_ = b[5], iq_ = b[6];
      }
      set_busy_for(kBusyConfig);
      break;
    case 0x8E:  // SetTxParams
      if (!check_len(b, 2, name)) break;
      power_ = static_cast<int8_t>(b[1]);
      ramp_ = b[2];
      set_busy_for(kBusyConfig);
      break;
    case 0x8F:  // SetBufferBaseAddress
      if (!check_len(b, 2, name)) break;
      tx_base_ = b[1], rx_base_ = b[2];
      set_busy_for(kBusyConfig);
      break;
    case 0x95:  // SetPaConfig
      if (!check_len(b, 4, name)) break;
      pa_sel_ = b[3];
      set_busy_for(kBusyConfig);
      break;
    case 0x96:  // SetRegulatorMode
      if (!check_len(b, 1, name)) break;
      regulator_ = b[1];
      set_busy_for(kBusyConfig);
      break;
    case 0x97:  // SetTcxoMode
      if (!check_len(b, 4, name)) break;
      tcxo_on_ = true;
      tcxo_steps_ = (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 8) | b[4];
      set_busy_for(kBusyConfig);
      break;
    case 0x98:  // CalibrateImage
      if (!check_len(b, 2, name)) break;
      ++image_cals_;
      set_busy_for(tcxo_delay() + kBusyCalibrateImage);
      break;
    case 0x89:  // Calibrate
      if (!check_len(b, 1, name)) break;
      ++cals_;
      set_busy_for(tcxo_delay() + kBusyCalibrateAll);
      break;
    case 0x08:  // SetDioIrqParams
      if (!check_len(b, 8, name)) break;
      irq_mask_ = static_cast<uint16_t>((b[1] << 8) | b[2]);
      for (int i = 0; i < 3; ++i) dio_mask_[i] = static_cast<uint16_t>((b[3 + 2 * i] << 8) | b[4 + 2 * i]);
      update_irq();
      set_busy_for(kBusyConfig);
      break;
    case 0x02:  // ClearIrqStatus
      if (!check_len(b, 2, name)) break;
      irq_status_ &= static_cast<uint16_t>(~((b[1] << 8) | b[2]));
      update_irq();
      set_busy_for(kBusyAccess);
      break;
    case 0x07:  // ClearDeviceErrors
      if (!check_len(b, 2, name)) break;
      set_busy_for(kBusyAccess);
      break;
    case 0x9F:  // StopRxTimerOnPreamble
    case 0xA0:  // SetLoRaSymbNumTimeout
      if (!check_len(b, 1, name)) break;
      set_busy_for(kBusyConfig);
      break;
    case 0x93:  // SetTxRxFallbackMode
      if (!check_len(b, 1, name)) break;
      fallback_ = b[1];
      set_busy_for(kBusyConfig);
      break;
    case 0x0D: {  // WriteRegister
      if (b.size() < 4) {
        refuse("WriteRegister needs an address and at least one byte");
        break;
      }
      uint16_t addr = static_cast<uint16_t>((b[1] << 8) | b[2]);
      for (size_t i = 3; i < b.size(); ++i) regs_[addr++] = b[i];
      set_busy_for(kBusyAccess);
      break;
    }
    case 0x1D:  // ReadRegister (the data went out during the transaction)
      if (b.size() < 5) {
        refuse("ReadRegister needs an address, the status byte and at least one byte");
        break;
      }
      set_busy_for(kBusyAccess);
      break;
    case 0x0E: {  // WriteBuffer
      if (b.size() < 3) {
        refuse("WriteBuffer needs an offset and at least one byte");
        break;
      }
      const size_t n = b.size() - 2;
      if (n > 256u - b[1]) {
        refuse("WriteBuffer of " + std::to_string(n) + " bytes at offset " + std::to_string(b[1]) +
               " is longer than the 256-byte buffer");
        break;
      }
      for (size_t i = 0; i < n; ++i) buf_[b[1] + i] = b[2 + i];
      set_busy_for(kBusyAccess);
      break;
    }
    case 0x1E:  // ReadBuffer
    case 0x12:  // GetIrqStatus
    case 0x13:  // GetRxBufferStatus
    case 0x14:  // GetPacketStatus
    case 0x15:  // GetRssiInst
    case 0x17:  // GetDeviceErrors
    case 0xC0:  // GetStatus
      set_busy_for(kBusyAccess);
      break;
    default: refuse("command " + hex8(op) + " is not known to this radio model"); break;
  }
}

// Where SetTxRxFallbackMode sends the radio after a transmission or reception.
Sx126xModel::Mode Sx126xModel::fallback_mode() const {
  return fallback_ == 0x30 ? Mode::StandbyXosc : fallback_ == 0x40 ? Mode::Fs : Mode::StandbyRc;
}

void Sx126xModel::start_tx(uint32_t timeout_steps) {
  if (!packet_type_set_) {
    refuse("transmission before the packet type is set");
    return;
  }
  if (!freq_set_) {
    refuse("transmission before the frequency is set");
    return;
  }
  if (packet_type_ != kPacketLora) {
    refuse("transmission with packet type " + hex8(packet_type_) + ": only LoRa is modelled");
    return;
  }
  if (mode_ == Mode::Tx) {
    refuse("transmission started while the previous one is still on the air");
    return;
  }
  ns_t ramp;
  switch (mode_) {
    case Mode::StandbyXosc: ramp = kBusyXoscToTx; break;
    case Mode::Fs:
    case Mode::Rx: ramp = kBusyFsToTx; break;
    default: ramp = tcxo_delay() + kBusyStandbyToTx; break;
  }
  enter_mode(Mode::Tx);
  set_busy_for(ramp);

  RadioPacket p;
  p.t_start = clock_.now();
  p.freq_hz = sx126x_freq_hz(freq_word_);
  p.sf = sf_, p.bw_code = bw_, p.cr_code = cr_, p.ldro = ldro_;
  p.preamble = preamble_;
  p.explicit_header = header_ == 0;
  p.crc_on = crc_ != 0;
  p.iq_inverted = iq_ != 0;
  p.sync_word = static_cast<uint16_t>((regs_[0x0740] << 8) | regs_[0x0741]);
  p.power_dbm = power_;
  p.payload.resize(payload_len_);
  for (size_t i = 0; i < payload_len_; ++i) p.payload[i] = buf_[(tx_base_ + i) & 0xFF];
  p.airtime_ns = lora_time_on_air_ns(sf_, bw_, cr_, preamble_, p.explicit_header, p.crc_on, ldro_ != 0, payload_len_);

  const ns_t t_air = clock_.now() + ramp;
  if (observer) {
    const ns_t timeout_ns = ns_t{timeout_steps} * kTcxoStep;
    observer->radio_on_air(t_air,
                           t_air + (timeout_steps != 0 && timeout_ns < p.airtime_ns ? timeout_ns : p.airtime_ns));
  }
  const uint64_t gen = tx_gen_;
  const Mode fallback = fallback_mode();
  const ns_t timeout_ns = ns_t{timeout_steps} * kTcxoStep;
  if (timeout_steps != 0 && timeout_ns < p.airtime_ns) {
    schedule(t_air + timeout_ns, [this, gen, fallback]() {
      if (gen != tx_gen_) return;
      enter_mode(fallback);
      set_irq_bits(kIrqTimeout);
    });
    return;
  }
  schedule(t_air + p.airtime_ns, [this, gen, fallback, p]() {
    if (gen != tx_gen_) return;
    enter_mode(fallback);
    cmd_status_ = 6;  // TX done
    if (on_transmit) on_transmit(p);
    set_irq_bits(kIrqTxDone);
  });
}

void Sx126xModel::start_rx(uint32_t timeout_steps) {
  ns_t ramp;
  switch (mode_) {
    case Mode::StandbyXosc: ramp = kBusyXoscToRx; break;
    case Mode::Fs:
    case Mode::Tx: ramp = kBusyFsToRx; break;
    default: ramp = tcxo_delay() + kBusyStandbyToRx; break;
  }
  if (mode_ == Mode::Rx) ++rx_gen_;  // a new SetRx restarts the timer
  enter_mode(Mode::Rx);
  set_busy_for(ramp);
  // 0: single reception without time-out; 0xFFFFFF: continuous. Nothing is
  // ever on the air for this node, so only a time-out can end a reception.
  if (timeout_steps == 0 || timeout_steps == 0xFFFFFF) return;
  const uint64_t gen = rx_gen_;
  const Mode fallback = fallback_mode();
  schedule(clock_.now() + ramp + ns_t{timeout_steps} * kTcxoStep, [this, gen, fallback]() {
    if (gen != rx_gen_) return;
    enter_mode(fallback);
    set_irq_bits(kIrqTimeout);
  });
}

std::unique_ptr<RadioModel> make_sx126x_model(Clock &clock, EventSink &events) {
  return std::make_unique<Sx126xModel>(clock, events);
}

std::unique_ptr<RadioModel> make_sx126x_model(Clock &clock, EventSink &events, uint64_t seed) {
  auto radio = std::make_unique<Sx126xModel>(clock, events);
  radio->set_seed(seed);
  return radio;
}

}  // namespace sim
