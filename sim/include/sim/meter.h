// The energy meter on the node's meter line: a Modbus RTU slave (at address 1
// unless MeterConfig says otherwise) that serves input registers 0 to 73 as IEEE-754 floats (two registers per
// value, high register first, each register high byte first, CRC low byte
// first), with selectable misbehaviours for testing the node (the table of
// them: meter_behaviours()).
//
// Also here: the line monitor that reports the traffic on the meter line as
// "meter_request" / "meter_answer" events, whatever sits at the far end (the
// model or a bridged real line).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sim/clock.h"
#include "sim/events.h"
#include "sim/serial.h"
#include "sim/util/rng.h"
#include "sim/util/serial_timing.h"

namespace sim {

constexpr int kMeterRegisters = 74;
constexpr uint8_t kMeterAddress = 1;

// CRC-16/MODBUS (reflected 0xA001, initial 0xFFFF), as sent low byte first.
uint16_t modbus_crc16(const uint8_t *data, size_t len);

// The bytes a behaviour puts on the line for one request, each burst 'delay'
// after the request's end.
struct MeterBurst {
  ns_t delay;
  std::vector<uint8_t> bytes;
  LineFlaw flaw = LineFlaw::none;  // what the node's receiver flags on the first byte
};

// What a behaviour works on for one request: the sound answer, its value,
// the reaction time, the time one character takes on the line, and the
// meter's random source.
struct MeterDeed {
  std::vector<uint8_t> answer;
  uint32_t arg;
  ns_t react;
  ns_t char_ns;
  Rng &rng;
};

// The value a behaviour takes after ':' in one place (as a --meter mode, as
// a script step).
struct MeterValue {
  enum Use {
    NotThere,  // the behaviour is not offered there
    None,      // takes no value
    Required,  // takes a value from lo to hi
    Optional,  // takes a value from lo to hi, or else def
    Every,     // as Required, and the behaviour meets every Nth request only; the others get a good answer
  } use = NotThere;
  uint32_t lo = 0, hi = 0, def = 0;
};

// One thing the meter can do with a request. The table of them
// (meter_behaviours(), in meter_behaviours.cpp) is the one list the modes,
// the script steps, their messages and the help text are made from: a new
// behaviour is one entry there.
struct MeterBehaviour {
  const char *name;
  const char *value;  // the value's name in messages ("MS", "N", "CODE", "FILE"); "" for none
  const char *unit;   // after its range in messages (" bytes"), or ""
  MeterValue mode, step;
  // What goes on the line; no bursts: the request goes unanswered. Null for
  // the one behaviour that takes its steps from a script instead.
  std::vector<MeterBurst> (*act)(MeterDeed &deed);
};

enum class MeterPlace { Mode, Step };

const std::vector<MeterBehaviour> &meter_behaviours();
// The behaviour of this name offered in 'place', or null.
const MeterBehaviour *find_meter_behaviour(const std::string &name, MeterPlace place);
// What 'place' takes, for messages: "good, silent, ..., late:MS, exception[:CODE], ...".
std::string meter_behaviour_list(MeterPlace place);
// The help of --meter, a line at most 'width' long.
std::string meter_mode_help(size_t width);
// The value of 'b' in 'place' from "name:arg" ('has_arg': there was a ':'),
// or its default. False with what is wrong in 'why': "takes no value", or
// what it needs ("late:MS (1 to 3600000)").
bool read_meter_value(const MeterBehaviour &b, MeterPlace place, bool has_arg, const std::string &arg, uint32_t &value,
                      std::string &why);

// One line of a meter script: what the meter does with one request.
struct MeterStep {
  const MeterBehaviour *behaviour = nullptr;
  uint32_t arg = 0;
  std::string text;  // the line as written, trimmed
  int line = 0;      // in the script file
};

// The bursts a step puts on the line for one request. 'answer' is the
// sound answer to the request; 'char_ns' the time one character takes on
// the line.
std::vector<MeterBurst> meter_step_bursts(const MeterStep &step, std::vector<uint8_t> answer, uint32_t reaction_ms,
                                          ns_t char_ns, Rng &rng);
// Reads a script: one step a line (meter_behaviour_list(MeterPlace::Step));
// blank lines and '#' comments are skipped. False with "FILE:LINE: ..." on error;
// a file that cannot be read throws UnreadableInput (sim/util/args.h).
bool parse_meter_script(const std::string &path, std::vector<MeterStep> &steps, std::string &error);
// The CRC of an answer made to match in neither byte order.
void spoil_crc(std::vector<uint8_t> &answer);

struct MeterConfig {
  // The slave address it answers at (the runner takes the image's).
  uint8_t address = kMeterAddress;
  std::string mode = meter_behaviours().front().name;  // a behaviour offered as a mode
  uint32_t mode_arg = 0;
  uint32_t reaction_ms = 20;  // request end to the answer's first byte
  // The rate the meter talks at, in bits per second; 0: the node's own.
  // It hears the node's requests whatever its rate (its receiver is not
  // sampled); the node's USART reads its answers at the node's rate.
  uint32_t baud = 0;
  uint64_t seed = 1;
  // Fixed floats (register -> value; the value fills registers r and r + 1).
  // They win over the generated values.
  std::vector<std::pair<int, float>> fixed;
  std::vector<MeterStep> script;  // the steps of a scripted mode
};

// A mode as --meter takes it ("late:1500", "script:FILE"). False with a
// message for anything else.
bool parse_meter_mode(const std::string &text, MeterConfig &cfg, std::string &error);
// The six values of --meter-values (V1,V2,V3,I1,I2,I3) as fixed registers 0-11.
bool parse_meter_values(const std::string &text, MeterConfig &cfg, std::string &error);
// One --meter-reg R=V (R from 0 to 72).
bool parse_meter_reg(const std::string &text, MeterConfig &cfg, std::string &error);

class Meter : public SerialDevice {
 public:
  // 'line' carries the answers to the node; 'events' (optional) hears why a
  // request was ignored ("meter_ignored").
  Meter(Clock &clock, SerialLine &line, const MeterConfig &cfg, EventSink *events = nullptr);
  ~Meter() override;

  void from_node(uint8_t byte) override;

  // The register file as the meter would serve it at time t.
  std::array<uint16_t, kMeterRegisters> registers_at(ns_t t) const;
  // The answer (without the mode's corruption) to a complete request frame,
  // or empty when a real slave would stay silent (bad CRC, other address).
  std::vector<uint8_t> answer_to(const uint8_t *req, size_t len, ns_t t) const;

 private:
  void end_of_frame();
  void ignore(const char *why);
  void send_at(ns_t when, std::vector<uint8_t> bytes, LineFlaw flaw);
  void from_node_collided(uint8_t byte) override {
    rx_garbled_ = true;
    from_node(byte);
  }

  Clock &clock_;
  SerialLine &line_;
  MeterConfig cfg_;
  EventSink *events_;
  Rng rng_;
  std::vector<uint8_t> rx_;
  bool rx_overflow_ = false;
  bool rx_garbled_ = false;  // a byte of this frame collided on the line
  ns_t last_rx_ = 0;
  Clock::EventId eof_timer_ = 0;
  std::vector<Clock::EventId> pending_;  // answers scheduled, not yet sent
  const MeterBehaviour *mode_;           // cfg_.mode's entry
  uint64_t requests_ = 0;                // valid requests addressed to us
  double phase_[3];                      // per-seed offsets of the slow variation
};

// Sits between the node's USART and the device at the far end and reports
// the traffic: one "meter_request" per burst the node sends (emitted once the
// line has been quiet for 3.5 character times, timed at its last byte) and
// one "meter_answer" per burst that reaches the node (timed at the arrival of
// its last byte). Attach it to the USART as the device, and give the device
// this monitor as its line.
//
// The line is one half-duplex pair: a node byte sent while the device was
// sending reaches the device garbled, and a "line_collision" event gives both
// parties' byte times (the node's receiver is damaged by its USART model).
class LineMonitor : public SerialDevice, public SerialLine {
 public:
  LineMonitor(Clock &clock, EventSink &events, SerialLine &node_line);
  ~LineMonitor() override;
  void attach(SerialDevice *device) { device_ = device; }
  // The node's own rate, when the far end talks at another one: a node
  // byte's time on the pair is the node's character time (0: the line's).
  void set_node_baud(uint32_t baud) { node_baud_ = baud; }

  void from_node(uint8_t byte) override;
  void to_node(const uint8_t *data, size_t len) override;
  void to_node_framing_error(uint8_t byte) override;
  void to_node_flawed(uint8_t byte, LineFlaw flaw) override;
  uint32_t baud() const override { return node_line_.baud(); }
  size_t pending() const override { return node_line_.pending(); }

  // Report what is still open (end of run).
  void flush();

 private:
  void queue_towards_node(const uint8_t *data, size_t len, bool framing_error);
  void flush_request();
  void flush_answer();

  Clock &clock_;
  EventSink &events_;
  SerialLine &node_line_;
  SerialDevice *device_ = nullptr;
  uint32_t node_baud_ = 0;

  std::vector<uint8_t> req_;
  ns_t req_last_ = 0;
  Clock::EventId req_timer_ = 0;

  std::vector<uint8_t> ans_;
  unsigned ans_framing_errors_ = 0;
  ns_t ans_last_ = 0;   // arrival of the last byte queued
  ns_t line_free_ = 0;  // when the line towards the node is idle again
  Clock::EventId ans_timer_ = 0;
  // The device's recent bursts (first byte's start, last byte's end).
  std::vector<std::pair<ns_t, ns_t>> driving_;
};

}  // namespace sim
