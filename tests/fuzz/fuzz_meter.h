// A meter line device that plays what the fuzzer chose: after each request
// (the node's bytes followed by 3.5 quiet character times) it takes the next
// records of its script, each one some bytes after a delay:
//   op     bits 0-1: 0 raw bytes, 1 a well-formed answer, 2 nothing,
//          3 one flawed byte; bit 2: another record follows; bits 3-4:
//          the flaw, 0 and 3 a low stop bit, 1 a spike at mid-bit, 2 an
//          overrun (as the line puts them, at the meter's rate)
//   delay  two bytes, little-endian, in units of 50 us (0 to 3.3 s) after
//          the request's end or the previous record
//   raw: a count byte and that many bytes; answer: up to 148 register
//   bytes (zeros past the script's end), closed by the right CRC;
//   flawed byte: the byte.
// When the script runs out the meter stays silent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/clock.h"
#include "sim/meter.h"
#include "sim/serial.h"

class FuzzMeter : public sim::SerialDevice {
 public:
  FuzzMeter(sim::Clock &clock, sim::SerialLine &line, const uint8_t *script, size_t len)
      : clock_(clock), line_(line), script_(script, script + len) {}
  ~FuzzMeter() override {
    clock_.cancel(eof_);
    for (sim::Clock::EventId id : pending_) clock_.cancel(id);
  }

  void from_node(uint8_t) override {
    clock_.cancel(eof_);
    const sim::ns_t gap = sim::char_time_ns(line_.baud()) * 7 / 2;
    eof_ = clock_.after(gap, [this] {
      eof_ = 0;
      reply();
    });
  }

 private:
  uint8_t next() { return pos_ < script_.size() ? script_[pos_++] : 0; }

  void reply() {
    sim::ns_t at = clock_.now();
    bool more = true;
    while (more && pos_ < script_.size()) {
      const uint8_t op = next();
      more = op & 4;
      const uint16_t units = static_cast<uint16_t>(next() | next() << 8);
      at += static_cast<sim::ns_t>(units) * 50 * sim::kUs;
      std::vector<uint8_t> bytes;
      sim::LineFlaw flaw = sim::LineFlaw::none;
      switch (op & 3) {
        case 0: {
          const uint8_t n = next();
          for (int i = 0; i < n; i++) bytes.push_back(next());
          break;
        }
        case 1: {
          bytes = {sim::kMeterAddress, 0x04, 2 * sim::kMeterRegisters};
          for (int i = 0; i < 2 * sim::kMeterRegisters; i++) bytes.push_back(next());
          const uint16_t crc = sim::modbus_crc16(bytes.data(), bytes.size());
          bytes.push_back(static_cast<uint8_t>(crc));
          bytes.push_back(static_cast<uint8_t>(crc >> 8));
          break;
        }
        case 2: break;
        default:
          bytes.push_back(next());
          flaw = (op >> 3 & 3) == 1   ? sim::LineFlaw::noise
                 : (op >> 3 & 3) == 2 ? sim::LineFlaw::overrun
                                      : sim::LineFlaw::framing;
          break;
      }
      if (bytes.empty()) continue;
      pending_.push_back(clock_.at(at, [this, bytes, flaw] {
        if (flaw != sim::LineFlaw::none) line_.to_node_flawed(bytes[0], flaw);
        else line_.to_node(bytes.data(), bytes.size());
      }));
    }
  }

  sim::Clock &clock_;
  sim::SerialLine &line_;
  std::vector<uint8_t> script_;
  size_t pos_ = 0;
  sim::Clock::EventId eof_ = 0;
  std::vector<sim::Clock::EventId> pending_;
};
