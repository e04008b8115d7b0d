// The SX126x-class sub-GHz radio behind the radio bus (SUBGHZSPI), as the
// peripheral models see it: chip select, byte exchange, busy line, reset
// line and interrupt line. Transmitted packets go to the receiving station.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/clock.h"
#include "sim/events.h"

namespace sim {

class Observer;

struct RadioPacket {
  ns_t t_start = 0;      // transmission start (TX command accepted)
  ns_t airtime_ns = 0;   // LoRa time on air
  uint64_t freq_hz = 0;  // carrier, from the frequency word
  uint8_t sf = 0, bw_code = 0, cr_code = 0, ldro = 0;
  uint16_t preamble = 0;
  bool explicit_header = true, crc_on = true, iq_inverted = false;
  uint16_t sync_word = 0;  // registers 0x0740 (high) and 0x0741 (low)
  int8_t power_dbm = 0;
  std::vector<uint8_t> payload;
};

class RadioModel {
 public:
  virtual ~RadioModel() = default;

  // Reset line (RCC_CSR.RFRST): true holds the radio in reset.
  virtual void set_reset(bool held) = 0;
  virtual bool in_reset() const = 0;
  // Chip select (PWR_SUBGHZSPICR.NSS): true = asserted (NSS low).
  virtual void select(bool asserted) = 0;
  // One byte clocked on the bus while selected; returns the radio's byte.
  virtual uint8_t exchange(uint8_t mosi) = 0;
  // BUSY line (PWR_SR2.RFBUSYS).
  virtual bool busy() const = 0;
  // Interrupt line (the OR of DIO lines, EXTI line 44): high while an
  // enabled and mapped status bit is set.
  virtual bool irq() const = 0;

  // Called whenever irq() may have changed.
  std::function<void()> on_irq_change;
  // Called with each packet when its transmission ends.
  std::function<void(const RadioPacket &)> on_transmit;
  // Hears the busy and on-air lines (sim/observer.h); may be null.
  Observer *observer = nullptr;
};

// The model of this project (sim/chip/sx126x.cpp). Every transaction is
// reported as a "radio_cmd" event; refused operations as "radio_error".
// 'seed' starts what the model draws at random (the run's --seed).
std::unique_ptr<RadioModel> make_sx126x_model(Clock &clock, EventSink &events);
std::unique_ptr<RadioModel> make_sx126x_model(Clock &clock, EventSink &events, uint64_t seed);

}  // namespace sim
