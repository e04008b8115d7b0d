// A stand-in for the platform under the radio sources: the radio bus services
// carry bytes to the radio model (with the busy handshake), the pin services
// keep levels and a log, the interrupt mask is a variable. Everything the
// radio sources do lands in one ordered log, so a test can compare a whole
// sequence of radio commands and pin changes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "stm32wlxx_hal.h"
#include "sx126x.h"

struct PinConfig {
  uint32_t mode = GPIO_MODE_ANALOG, pull = GPIO_NOPULL, speed = GPIO_SPEED_FREQ_LOW, alternate = 0;
  bool operator==(const PinConfig &o) const {
    return mode == o.mode && pull == o.pull && speed == o.speed && alternate == o.alternate;
  }
};

struct FakeBoard {
  FakeBoard();
  sim::Clock clock;
  sim::EventRecorder events;
  sim::Sx126xModel radio{clock, events};
  uint32_t primask = 0;
  // "MX_SUBGHZ_Init", "PB8=1", or the hex of a radio transaction ("80 00").
  std::vector<std::string> log;
  // Interrupt mask at each radio transaction, in order.
  std::vector<uint32_t> masked;
  std::map<std::string, int> level;         // "PB8" -> 0/1
  std::map<std::string, PinConfig> config;  // "PB8" -> configuration
  int subghz_inits = 0;

  // Log entries from index 'from' on.
  std::vector<std::string> log_from(size_t from) const {
    return std::vector<std::string>(log.begin() + static_cast<long>(from), log.end());
  }
  // Runs the clock to t, serving the radio interrupt as the platform would.
  void run_until(sim::ns_t t);
};

// The board under test; a fresh one for every test.
FakeBoard &board();
void fresh_board();
