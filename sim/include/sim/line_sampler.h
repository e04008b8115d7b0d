// A serial line at the level of its bits, and a receiver that reads it the
// way the chip's USART does: it waits for a falling edge after three high
// samples, checks the start bit with samples 3, 5, 7 and 8, 9, 10 of sixteen,
// takes each bit from the majority of its samples 8, 9 and 10, raises the
// noise flag when they disagree and the framing error when the stop bit is
// low. The sender and the receiver each keep their own bit time, so a sender
// at another rate is read as the chip would read it: garbled bytes, framing
// errors and noise flags, with the tolerance of the oversampling falling out
// of where the samples land.
//
// The receiver's sample clock runs on its own from the moment the receiver
// came on: a falling edge is seen at the first sample tick after it (up to a
// sixteenth of a bit late, as on the chip). The character is handed over one
// character time of the receiver after the edge that began it, so a sender
// at the receiver's own rate gives the byte exactly one character time after
// its start bit began.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>

#include "sim/clock.h"
#include "sim/serial.h"

namespace sim {

// One character as its sender drives the line: a start bit, eight data bits
// (least significant first) and a stop bit, each bit_ns long from 'start'.
// A fault may hold the line at 'held' over part of it.
struct LineChar {
  ns_t start = 0;
  double bit_ns = 0;
  uint16_t bits = 0;        // bit i: the level during bit time i (1 high, the idle level)
  double from = 0, to = 0;  // offsets from 'start' where the line is held ('from' == 'to': nowhere)
  bool held = false;
  // The receiver lost a byte before this one for want of room: no level on
  // the line shows that, so the character carries it.
  bool overrun = false;
  uint8_t byte = 0;  // what was sent

  double end() const { return static_cast<double>(start) + 10 * bit_ns; }
  bool level_at(double offset) const;
};

// 'byte' as sent at 'baud' from 'start', with what 'flaw' does to it on the
// line: framing holds the stop bit low through its middle (released for its
// last 5/16, so a character straight after it still has its falling edge);
// noise inverts a sixteenth of a bit at the middle of the first data bit (one
// sample of three at the sender's own rate); overrun marks the character.
LineChar line_char(uint8_t byte, ns_t start, uint32_t baud, LineFlaw flaw);

// The receiver's sample clock: 'oversampling' ticks a bit, at epoch + k * tick.
struct RxTiming {
  double bit_ns = 0;
  int oversampling = 16;
  double epoch = 0;
  double tick() const { return bit_ns / oversampling; }
  double first_tick_from(double t) const;
};

// What the receiver makes of one character.
struct RxChar {
  uint8_t byte = 0;
  bool fe = false, ne = false, ore = false;
};

// The far end's characters on the wire and the receiver that reads them,
// paced by 'clock'. 'timing' says how the receiver samples now (false: it is
// off and sees nothing); 'deliver' takes each character when it is complete,
// with the time its start edge reached the receiver.
class LineReceiver {
 public:
  using Timing = std::function<bool(RxTiming &)>;
  using Deliver = std::function<void(const RxChar &, ns_t began)>;
  LineReceiver(Clock &clock, Timing timing, Deliver deliver);
  ~LineReceiver();
  LineReceiver(const LineReceiver &) = delete;
  LineReceiver &operator=(const LineReceiver &) = delete;

  // A character the far end drives (after those already put).
  void put(const LineChar &c);
  // The receiver came on, or its rate changed: it looks for a start bit from now.
  void restart();
  // The receiver went off: a character it was reading is lost.
  void stop();
  // A character is being read: its start edge has passed, it is not yet handed over.
  bool busy() const;
  // Characters on the wire that have not ended yet.
  size_t pending() const;
  // The receiver has something ahead: a character it is reading or one on the wire.
  bool active() const { return state_ != State::idle || pending() > 0; }

  // The levels of the wire (1 high), for tests.
  bool level(double t) const;

 private:
  enum class State { idle, starting, reading };
  void look(double from);
  void check_start();
  void finish();
  bool find_start(double from, double *t0, double *edge) const;
  const LineChar *char_at(double t) const;

  Clock &clock_;
  Timing timing_;
  Deliver deliver_;
  std::deque<LineChar> wire_;
  State state_ = State::idle;
  RxTiming tm_;
  double idle_from_ = 0;  // where the receiver began (or will begin) to look for a start bit
  double t0_ = 0, edge_ = 0;
  bool start_noise_ = false;
  Clock::EventId ev_ = 0;
};

}  // namespace sim
