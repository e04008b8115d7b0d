// The terminal on the node's console line: turns the bytes the node sends
// into "console" events, one per line. A line closes at "\n", except that a
// "\r" arriving right behind it (back to back) is kept with its line, so the
// identifier line's "\n\r" stays one line.
#pragma once

#include <cstdint>
#include <string>

#include "sim/clock.h"
#include "sim/events.h"
#include "sim/serial.h"

namespace sim {

class Console : public SerialDevice {
 public:
  Console(Clock &clock, EventSink &events, uint32_t baud = 115200);
  ~Console() override;

  void from_node(uint8_t byte) override;
  // Report a line still open (end of run) with "partial": true.
  void flush();

  // Everything received so far, in order.
  const std::string &all() const { return all_; }

 private:
  void close_line(ns_t t, bool partial);

  Clock &clock_;
  EventSink &events_;
  ns_t char_ns_;
  std::string line_;
  std::string all_;
  ns_t line_end_ = 0;  // arrival of the line's last byte
  bool held_ = false;  // line ends in "\n", waiting to see a "\r"
  Clock::EventId timer_ = 0;
};

}  // namespace sim
