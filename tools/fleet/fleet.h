// Many nodes, one receiving station. Each node is the whole simulated node
// (the runner library, in a process of its own); nodes never see each other,
// so they run in parallel, and the channel at the station is resolved
// afterwards from their transmissions, merged in time order.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/clock.h"
#include "vantorel/frames.h"

namespace fleet {

using sim::ns_t;

// The node's reporting period at a nominal clock: what "spread over one
// cycle" and the textbook comparison are measured in.
constexpr ns_t kCycleNs = 6215 * sim::kMs;
constexpr uint32_t kMaxNodes = 1000000;

using vantorel::FrameKind;

// One frame as the station's antenna sees it.
struct Tx {
  ns_t t_start = 0, t_end = 0;  // end: start + time on air; [start, end)
  uint64_t freq_hz = 0;
  uint32_t node = 0;
  uint16_t sequence = 0;
  uint8_t sf = 0;
  FrameKind kind = FrameKind::Unknown;
  bool received = true;  // false: the station could not have heard it even alone (settings)
};

// A frame's fate at the station.
struct Verdict {
  Tx tx;
  bool delivered = false;
  std::vector<uint32_t> lost_to;  // nodes whose frames destroyed it, ascending
};

// What makes each node itself, drawn from the fleet seed and its index.
struct NodeParams {
  uint32_t index = 0;
  std::string uid;  // 24 hex digits
  uint64_t seed = 0;
  double clock_ppm = 0;
  ns_t power_on_ns = 0;  // fleet time of its power-on
  double rssi_db = 0;    // received power relative to the strongest possible
};

struct FleetConfig {
  uint32_t nodes = 0;
  ns_t duration_ns = 3600 * sim::kS;
  uint64_t seed = 1;
  double clock_ppm = 0;   // each node's error drawn within +-clock_ppm
  bool spread = false;    // power-up spread over one cycle (else all at 0)
  double capture_db = 0;  // 0: overlapping frames are both lost
  double rssi_spread_db = 0;
  std::string variant = "3p-tcxo";
  std::string runner = "host";
  std::string image;     // emu runner
  std::string firmware;  // host runner; empty: the build's default
  // The options that make the transmissions, as one line (shards compare it).
  std::string identity() const;
};

NodeParams node_params(const FleetConfig &c, uint32_t index);

// Ordering of the merged stream: start time, then node, so any way of
// producing it (workers, shards) gives the same sequence.
inline bool tx_before(const Tx &a, const Tx &b) {
  if (a.t_start != b.t_start) return a.t_start < b.t_start;
  if (a.node != b.node) return a.node < b.node;
  return a.sequence < b.sequence;
}

// Streaming channel resolution. Frames go in ordered by tx_before; each
// verdict comes out, in the same order, as soon as no later frame can overlap
// it. Two frames interfere when they are on the same frequency and spreading
// factor and overlap in time: a.start < b.end and b.start < a.end (a frame
// ending exactly when another starts does not touch it). Without capture both
// are lost; with capture_db > 0 a frame survives when its power is at least
// capture_db above every frame it overlaps.
class Channel {
 public:
  using Power = std::function<double(uint32_t node)>;
  Channel(double capture_db, Power power, std::function<void(const Verdict &)> out);
  void push(const Tx &tx);
  void finish();

 private:
  void release(ns_t up_to);
  double capture_db_;
  Power power_;
  std::function<void(const Verdict &)> out_;
  std::vector<Verdict> pending_;  // in order; the front ones go out first
  size_t head_ = 0;
  bool have_last_ = false;
  Tx last_;
};

// A source of transmissions in tx_before order; false at its end.
class TxSource {
 public:
  virtual ~TxSource() = default;
  virtual bool next(Tx &tx) = 0;
};

// k-way merge of ordered sources into one ordered stream. Memory: one
// frame per source.
class Merge {
 public:
  explicit Merge(std::vector<std::unique_ptr<TxSource>> sources);
  bool next(Tx &tx);

 private:
  std::vector<std::unique_ptr<TxSource>> src_;
  std::vector<Tx> head_;
  std::vector<uint32_t> heap_;  // indices into src_, min-heap on head_
  bool less(uint32_t a, uint32_t b) const { return tx_before(head_[a], head_[b]); }
  void sift_down(size_t i);
};

// One node, whole, in this process: its transmissions in time order (fleet
// time), or false with the reason.
bool simulate_node(const FleetConfig &c, const NodeParams &p, std::vector<Tx> &out, std::string &error);

// Regional limits checked against the fleet's transmissions.
struct Region {
  const char *name;
  double band_lo_mhz, band_hi_mhz;
  double duty_cycle;  // highest fraction of time on air; 0 = none
  double dwell_ms;    // longest single transmission; 0 = none
  const char *rule;   // one line, for the readable view
};
const std::vector<Region> &regions();
const Region *find_region(const std::string &name);

// What a fleet run gives: per node and overall.
struct NodeTally {
  uint64_t frames = 0, delivered = 0;
  ns_t airtime_ns = 0, longest_ns = 0;
  ns_t powered_ns = 0;
  double duty_cycle() const {
    return powered_ns > 0 ? static_cast<double>(airtime_ns) / static_cast<double>(powered_ns) : 0.0;
  }
};
struct Summary {
  uint64_t frames = 0, delivered = 0;
  uint64_t freq_lo = 0, freq_hi = 0;  // the frequencies heard (0: none)
  std::vector<NodeTally> per_node;
  double ratio() const { return frames ? static_cast<double>(delivered) / static_cast<double>(frames) : 0.0; }
  double duty_cycle_max() const;
  ns_t longest_ns() const;
  // Offered load in frames per frame time (the textbook's G).
  double load(ns_t duration_ns) const;
};

}  // namespace fleet
