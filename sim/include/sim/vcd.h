// A value-change dump (IEEE 1364 VCD) of what a logic
// analyser on the board would record: the serial lines bit by bit as they
// are on the pins, the output pins the firmware drives, the radio's busy,
// interrupt and on-air lines, and the watchdog refreshes. PulseView (with its
// UART decoder), sigrok-cli and GTKWave read it.
//
// Written as the run goes: the header first, then every change once the
// clock has passed it; only the changes still ahead of the clock (the rest
// of a character on the line) are held in memory.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "sim/clock.h"
#include "sim/observer.h"

namespace sim {

class VcdWriter : public Observer {
 public:
  // unit_ns: the file's time unit (1, 10, 100 ns, 1 us...); each change is
  // put at the nearest unit.
  explicit VcdWriter(const Clock &clock, uint64_t unit_ns = 1) : clock_(clock), unit_(unit_ns ? unit_ns : 1) {}
  ~VcdWriter() override;
  VcdWriter(const VcdWriter &) = delete;
  VcdWriter &operator=(const VcdWriter &) = delete;

  // Create the file and write its header and the initial levels. False with
  // one line in 'error' ("vcd file PATH: ...") when it cannot be written.
  bool open(const std::string &path, std::string &error);
  // Write what is still held (the line finishes its character), stand the
  // dump at 't_end' and close the file. False with the reason when a write
  // failed on the way (a full disk); what was written up to there is valid.
  bool close(ns_t t_end, std::string &error);

  // The signals, in the order of the header.
  static const std::vector<std::string> &signal_names();

  void pin(ns_t t, char port, int pin, int level) override;
  void serial_char(SerialPin line, ns_t start, ns_t frame_ns, uint8_t byte, bool framing_error) override;
  void radio_busy(ns_t now, bool level, ns_t from, ns_t until) override;
  void radio_irq(ns_t t, bool level) override;
  void radio_on_air(ns_t from, ns_t until) override;
  void watchdog_refresh(ns_t t) override;

 private:
  struct Change {
    int signal;
    bool level;
  };
  void at(ns_t t, int signal, bool level);
  void retract(int signal, ns_t from);  // forget changes of 'signal' planned at or after 'from'
  void write_until(ns_t t, bool inclusive);

  ns_t in_units(ns_t t) const { return (t + unit_ / 2) / unit_; }

  const Clock &clock_;
  uint64_t unit_;
  FILE *f_ = nullptr;
  std::string path_;
  std::multimap<ns_t, Change> ahead_;
  std::vector<int> level_;  // as written
  ns_t written_to_ = 0;     // the last timestamp in the file (in units)
};

}  // namespace sim
