// What a logic analyser on the board would see, as the models produce it:
// output pin levels, every character on the serial lines, the radio's busy,
// interrupt and on-air lines, the watchdog refreshes. One observer at a time
// sits on a Machine (Machine::set_observer); the models call it at the
// moment of the change, and only ever with times at or after the clock's
// now(), so a writer can stream in time order holding back only what lies
// ahead.
#pragma once

#include <cstdint>

#include "sim/clock.h"

namespace sim {

enum class SerialPin { usart1_tx, usart1_rx, usart2_tx, usart2_rx };

class Observer {
 public:
  virtual ~Observer() = default;
  // An output latch of a pin in output mode changed (or the pin became an output).
  virtual void pin(ns_t t, char port, int pin, int level) { (void)t, (void)port, (void)pin, (void)level; }
  // One character on a serial pin: the start bit begins at 'start', each of
  // its 10 bits (start, 8 data LSB first, stop) lasts frame_ns / 10; a
  // framing error has its stop bit low.
  virtual void serial_char(SerialPin line, ns_t start, ns_t frame_ns, uint8_t byte, bool framing_error) {
    (void)line, (void)start, (void)frame_ns, (void)byte, (void)framing_error;
  }
  // The radio's BUSY line stands at 'level' from 'now' on; when until > now
  // it is high in [from, until) and low after that (a command in progress).
  // Replaces what an earlier call said about times after 'now'.
  virtual void radio_busy(ns_t now, bool level, ns_t from, ns_t until) {
    (void)now, (void)level, (void)from, (void)until;
  }
  // The radio's interrupt line changed.
  virtual void radio_irq(ns_t t, bool level) { (void)t, (void)level; }
  // The radio is on the air in [from, until); until == from: off from then
  // on (a transmission cut short). Replaces what was said about later times.
  virtual void radio_on_air(ns_t from, ns_t until) { (void)from, (void)until; }
  // The firmware refreshed the independent watchdog.
  virtual void watchdog_refresh(ns_t t) { (void)t; }
};

}  // namespace sim
