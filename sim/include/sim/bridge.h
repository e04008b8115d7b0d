// The meter line taken out of the simulation: the node's USART1 bytes go to
// a real serial device or a pseudo-terminal, and what comes back goes to the
// node. With it, a real meter on a USB-RS485 adapter, or any Modbus slave
// program, answers the simulated node. The run is then paced to the wall
// clock (see pace()), so the line's rate and the node's time-outs are real.
#pragma once

#include <cstdint>
#include <string>

#include "sim/clock.h"
#include "sim/events.h"
#include "sim/serial.h"

namespace sim {

class SerialBridge : public SerialDevice {
 public:
  // 'line' carries the bytes read from the port to the node.
  SerialBridge(Clock &clock, SerialLine &line, EventSink *events = nullptr);
  ~SerialBridge() override;
  SerialBridge(const SerialBridge &) = delete;
  SerialBridge &operator=(const SerialBridge &) = delete;

  // Open the port raw at 'baud' 8N1. False with a message when the path does
  // not exist, cannot be opened, is not a serial device or is busy.
  bool open(const std::string &path, std::string &error, uint32_t baud = 9600);
  bool is_open() const { return fd_ >= 0; }
  // How errors name the port ("meter port" unless set).
  void set_role(const std::string &role) { role_ = role; }
  // A line nobody has to read (the console): a byte that finds the port's
  // queue full is dropped, as on a wire with nobody listening, instead of
  // holding up the run until someone reads.
  void set_lossy(bool lossy) { lossy_ = lossy; }
  uint64_t bytes_dropped() const { return bytes_dropped_; }
  void close();

  // Starts looking at the port every millisecond of simulated time.
  void start();

  void from_node(uint8_t byte) override;

  // The clock is about to jump from 'from' to 'to': wait until the wall clock
  // has caught up with 'to' (simulated time 0 of the first call is "now").
  void pace(ns_t from, ns_t to);

  // Take whatever the port has to offer now and pass it to the node.
  void poll_input();

  uint64_t bytes_out() const { return bytes_out_; }
  uint64_t bytes_in() const { return bytes_in_; }

 private:
  void error_event(const std::string &what);

  Clock &clock_;
  SerialLine &line_;
  EventSink *events_;
  int fd_ = -1;
  std::string path_;
  std::string role_ = "meter port";
  bool started_ = false;
  bool anchored_ = false;
  int64_t wall_minus_sim_ = 0;  // wall ns (CLOCK_MONOTONIC) at sim time 0
  Clock::EventId poll_timer_ = 0;
  uint64_t bytes_out_ = 0, bytes_in_ = 0;
  bool write_failing_ = false, read_failing_ = false;  // reported, and not yet over
  bool lossy_ = false, reported_drop_ = false;
  uint64_t bytes_dropped_ = 0;
};

}  // namespace sim
