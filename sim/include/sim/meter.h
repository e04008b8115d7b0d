// The energy meter on the node's meter line: a Modbus RTU slave at address 1
// that serves input registers 0 to 73 as IEEE-754 floats (two registers per
// value, high register first, each register high byte first, CRC low byte
// first), with selectable misbehaviours for testing the node.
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

enum class MeterMode {
  Good,        // answers every valid request
  Silent,      // never answers
  BadCrc,      // answers with a CRC that matches in neither byte order
  SwappedCrc,  // CRC high byte first
  Exception,   // a 5-byte exception answer (code in mode_arg, default 4)
  Late,        // the answer starts mode_arg ms after the request instead of the reaction time
  Flaky,       // ignores every mode_arg-th request
  Noise,       // random bytes of random length in place of the answer
  Glitch,      // one stray byte ahead of every mode_arg-th answer
  Script,      // each request gets the next step of MeterConfig::script, round and round
};

// One line of a meter script: what the meter does with one request.
struct MeterStep {
  enum Kind {
    Good,       // answers after the reaction time
    Silent,     // no answer
    Late,       // answers arg ms after the request
    BadCrc,     // CRC matching in neither byte order
    Exception,  // exception answer with code arg
    Glitch,     // a stray byte ahead of the answer
    Partial,    // only the first arg bytes of the answer
    Garbage,    // arg random bytes in place of the answer
    Double,     // the answer twice, back to back
    Split,      // the answer in two halves, arg ms apart
  } kind = Good;
  uint32_t arg = 0;
  std::string text;  // the line as written, trimmed
  int line = 0;      // in the script file
};

// The bytes a step puts on the line for one request, each burst 'delay'
// after the request's end. 'answer' is the sound answer to the request;
// 'char_ns' the time one character takes on the line.
struct MeterBurst {
  ns_t delay;
  std::vector<uint8_t> bytes;
};
std::vector<MeterBurst> meter_step_bursts(const MeterStep &step, std::vector<uint8_t> answer, uint32_t reaction_ms,
                                          ns_t char_ns, Rng &rng);
// Reads a script: one step a line ("good", "silent", "late:MS", "bad-crc",
// "exception:C", "glitch", "partial:N", "garbage:N", "double", "split:MS");
// blank lines and '#' comments are skipped. False with "FILE:LINE: ..." on error.
bool parse_meter_script(const std::string &path, std::vector<MeterStep> &steps, std::string &error);
// The CRC of an answer made to match in neither byte order.
void spoil_crc(std::vector<uint8_t> &answer);

struct MeterConfig {
  MeterMode mode = MeterMode::Good;
  uint32_t mode_arg = 0;
  uint32_t reaction_ms = 20;  // request end to the answer's first byte
  uint64_t seed = 1;
  // Fixed floats (register -> value; the value fills registers r and r + 1).
  // They win over the generated values.
  std::vector<std::pair<int, float>> fixed;
  std::vector<MeterStep> script;  // MeterMode::Script
};

// "good", "silent", "bad-crc", "swapped-crc", "exception[:CODE]", "late:MS",
// "flaky:N", "noise", "glitch:N", "script:FILE". False with a message for
// anything else.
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
  void send_at(ns_t when, std::vector<uint8_t> bytes);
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
  uint64_t requests_ = 0;                // valid requests addressed to us
  uint64_t answers_ = 0;
  double phase_[3];  // per-seed offsets of the slow variation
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

  void from_node(uint8_t byte) override;
  void to_node(const uint8_t *data, size_t len) override;
  void to_node_framing_error(uint8_t byte) override;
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
