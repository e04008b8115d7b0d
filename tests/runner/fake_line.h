// Test double of the node's side of a serial line: records every byte that
// reaches the node with its arrival time, serialised as the real line does.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/clock.h"
#include "sim/meter.h"
#include "sim/serial.h"

namespace runner_test {

struct Arrival {
  sim::ns_t t;
  uint8_t byte;
};

class FakeLine : public sim::SerialLine {
 public:
  explicit FakeLine(sim::Clock &clock, uint32_t baud = 9600) : clock_(clock), baud_(baud) {}
  void to_node(const uint8_t *data, size_t len) override {
    sim::ns_t start = free_ > clock_.now() ? free_ : clock_.now();
    for (size_t i = 0; i < len; ++i) {
      start += sim::char_time_ns(baud_);
      arrivals.push_back({start, data[i]});
    }
    free_ = start;
  }
  void to_node_framing_error(uint8_t byte) override { to_node(&byte, 1); }
  uint32_t baud() const override { return baud_; }
  size_t pending() const override { return 0; }

  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> out;
    for (const Arrival &a : arrivals) out.push_back(a.byte);
    return out;
  }
  std::vector<Arrival> arrivals;

 private:
  sim::Clock &clock_;
  uint32_t baud_;
  sim::ns_t free_ = 0;
};

// The node's fixed request: 74 input registers of device 1.
inline std::vector<uint8_t> node_request() { return {0x01, 0x04, 0x00, 0x00, 0x00, 0x4A, 0x71, 0xFD}; }

// Bytes as the node's USART sends them: back to back from t0; returns the
// end of the last stop bit.
inline sim::ns_t send_from_node(sim::Clock &clock, sim::SerialDevice &dev, const std::vector<uint8_t> &bytes,
                                sim::ns_t t0, uint32_t baud = 9600) {
  sim::ns_t t = t0;
  for (uint8_t b : bytes) {
    t += sim::char_time_ns(baud);
    clock.at(t, [&dev, b] { dev.from_node(b); });
  }
  return t;
}

}  // namespace runner_test
