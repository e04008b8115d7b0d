// Runs the whole node (the firmware built for the host) against the simulated
// meter, console and receiving station, and gives the scenarios a view of what
// came out: console text, meter traffic, frames on the air, watchdog refreshes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/events.h"
#include "sim/node.h"

namespace scenario {

// A span of simulated time in milliseconds, for messages and comparisons.
inline double ms(sim::ns_t dt) { return static_cast<double>(dt) / sim::kMs; }

// The meter's six values most scenarios serve (U1..U3 in V, I1..I3 in A).
inline const char *const kValues = "230.5,231.7,229.9,5.123,0.5,0";

// One frame as the station heard it, read independently of the firmware's
// and the decoder's code. A frame too short for a field fails the test
// (std::out_of_range) instead of reading past it.
struct Frame {
  sim::ns_t t = 0;
  std::vector<uint8_t> bytes;
  uint16_t sequence() const { return static_cast<uint16_t>(bytes.at(12) | bytes.at(13) << 8); }
  // m x 10^-e from the value block at 'offset'.
  double value_at(size_t offset) const;
  int8_t exponent_at(size_t offset) const { return static_cast<int8_t>(bytes.at(offset)); }
  // Stored checksum equals the XOR of the first 'covered' bytes as LE words.
  bool checksum_ok(size_t covered) const;
};

struct MeterTraffic {
  sim::ns_t t = 0;  // last byte
  std::vector<uint8_t> bytes;
};

struct NodeRun {
  sim::RunResult result;
  std::vector<sim::Event> events;

  std::string console() const;                     // every console byte, in order
  std::vector<std::string> console_lines() const;  // one entry per console event
  // Times of the events of a kind (the watchdog's set-up reload is no
  // watchdog_refresh event).
  std::vector<sim::ns_t> times_of(const std::string &kind) const;
  size_t count(const std::string &kind) const { return times_of(kind).size(); }
  std::vector<Frame> frames() const;           // radio_tx payloads
  std::vector<MeterTraffic> requests() const;  // meter_request
  std::vector<MeterTraffic> answers() const;   // meter_answer
  // Console text between two instants.
  std::string console_between(sim::ns_t from, sim::ns_t to) const;
};

// Called right at each watchdog refresh the firmware makes (0: the one that
// ends the start-up), on the firmware's own time.
using RefreshHook = std::function<void(sim::Machine &, int index)>;

// Sees every register access of the firmware from the first event the run
// reports on (events reach the recorder up to 10 ms of simulated time late,
// so the first few milliseconds after power-on go unseen).
using BusHook = std::function<void(sim::Machine &, uint32_t addr, uint32_t value, bool is_write)>;

// Runs vantorel-sim's options in-process, e.g. {"--cycles", "3", "--meter", "silent"}.
// A write into a freed heap block ("heap_violation") fails the calling test.
NodeRun simulate(const std::vector<std::string> &args, RefreshHook on_refresh = {}, BusHook on_bus = {});

// A global of the firmware library of 'variant' while a run has it loaded.
void *firmware_symbol(const std::string &variant, const char *name);

// A JSON string field of an event, unescaped; empty when absent.
std::string str_field(const sim::Event &e, const char *key);
std::vector<uint8_t> hex_bytes(const std::string &hex);
// The float the meter served in registers r, r + 1 of a 153-byte answer.
float answer_float(const std::vector<uint8_t> &answer, int r);

}  // namespace scenario
