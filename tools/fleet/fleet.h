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

#include "regions.h"
#include "sim/clock.h"
#include "vantorel/frames.h"

namespace fleet {

using sim::ns_t;

// The node's reporting period at a nominal clock: what "spread over one
// cycle" and the textbook comparison are measured in.
constexpr ns_t kCycleNs = 6215 * sim::kMs;
constexpr uint32_t kMaxNodes = 1000000;
constexpr uint32_t kMaxStations = 64;

using vantorel::FrameKind;

// One frame as the stations' antennas see it.
struct Tx {
  ns_t t_start = 0, t_end = 0;  // end: start + time on air; [start, end)
  uint64_t freq_hz = 0;
  uint32_t node = 0;
  uint32_t bw_hz = 125000;
  float tx_dbm = 0;  // the node's output power
  uint16_t sequence = 0;
  uint16_t preamble = 8;  // symbols
  uint8_t sf = 0;
  FrameKind kind = FrameKind::Unknown;
  bool received = true;  // false: no station could hear it even alone (settings)
};

// A frame's fate at the stations.
struct Verdict {
  Tx tx;
  bool delivered = false;         // decoded by at least one station
  std::vector<uint32_t> lost_to;  // nodes whose frames destroyed it, ascending (empty when delivered)
  std::vector<float> rx_dbm;      // received power at each station
  std::vector<uint8_t> decoded;   // at each station
};

// What makes each node itself, drawn from the fleet seed and its index.
struct NodeParams {
  uint32_t index = 0;
  std::string uid;  // 24 hex digits
  uint64_t seed = 0;
  double clock_ppm = 0;
  ns_t power_on_ns = 0;     // fleet time of its power-on
  double rssi_db = 0;       // received power relative to the strongest possible
  double x_m = 0, y_m = 0;  // position, with positions
};

// How a station decides whether it decodes a frame that others overlap.
//  pairwise: it survives when it is capture_db above each overlapping frame
//            (0: any overlap loses every frame in it);
//  sum:      its energy over the sum of the interferers' energy in the
//            overlap is at least capture_db (ns-3 lorawan's interference
//            helper, 6 dB for one spreading factor after Goursaud and Gorce);
//  sum_lock: as sum, but overlaps within the first (preamble - 5) symbols
//            are not counted (LoRaSim's critical section), and the receiver
//            follows one frame at a time: a frame that starts while it is
//            locked on an earlier one is not received.
enum class CaptureModel : uint8_t { pairwise, sum, sum_lock };
const char *capture_model_name(CaptureModel m);
bool parse_capture_model(const std::string &s, CaptureModel &m);

// Where nodes and stations are and how the signal fades on the way. Without
// positions there is no path loss and no sensitivity: the received power is
// the output power less each node's drawn spread, at one station.
struct Geometry {
  enum Kind : uint8_t { none, disc, file } kind = none;
  double radius_m = 0;    // disc
  uint32_t stations = 1;  // disc: at the centre, or evenly on a ring at half the radius
  std::string csv;        // file: the CSV file's name
  std::vector<std::pair<double, double>> node_xy, station_xy;  // file, and the stations of a disc
  // Log-distance path loss PL(d) = pl0_db + 10 gamma log10(d / d0_m) + X,
  // X normal with sigma_db, drawn once per node and station.
  double d0_m = 40, pl0_db = 127.41, gamma = 2.08, sigma_db = 3.57;
  double sensitivity_dbm = 0;  // 0: from the frame's spreading factor and bandwidth
  std::string identity() const;
};

// The radio's sensitivity for a frame's settings, in dBm.
double sensitivity_dbm(uint8_t sf, uint32_t bw_hz);
double path_loss_db(const Geometry &g, double d_m);
// A disc's stations: one at the centre, or evenly on a ring at half the radius.
void place_stations(Geometry &g);

struct FleetConfig {
  uint32_t nodes = 0;
  ns_t duration_ns = 3600 * sim::kS;
  uint64_t seed = 1;
  double clock_ppm = 0;  // each node's error drawn within +-clock_ppm
  bool spread = false;   // power-up spread over one cycle (else all at 0)
  CaptureModel capture = CaptureModel::sum_lock;
  double capture_db = 6;  // the model's threshold; pairwise 0: overlapping frames are all lost
  double rssi_spread_db = 0;
  Geometry geo;
  double antenna_gain_dbi = 0;  // the nodes' antennas, for the region's power limits
  std::string variant = "3p-tcxo";
  std::string runner = "host";
  std::string image;        // emu runner
  std::string firmware;     // host runner; empty: the build's default
  std::string firmware_id;  // what firmware_identity() gave (shards compare it)
  // The options that make the transmissions, as one line (shards compare it).
  std::string identity() const;
};

NodeParams node_params(const FleetConfig &c, uint32_t index);
uint32_t station_count(const FleetConfig &c);
// A frame's received power at a station, in dBm.
double rx_power_dbm(const FleetConfig &c, const NodeParams &p, const Tx &tx, uint32_t station);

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
// ending exactly when another starts does not touch it). Each frame costs
// O(stations x log(frames on the air)), whatever the load; listing who
// destroyed a frame (lost_to) costs what the list is long.
struct ChannelConfig {
  CaptureModel model = CaptureModel::sum_lock;
  double capture_db = 6;
  uint32_t stations = 1;
  bool list_lost_to = true;
  // dBm of a frame at a station; null: 0 dBm everywhere.
  std::function<double(const Tx &, uint32_t station)> power;
  // The weakest frame a station decodes, dBm; null: no such limit.
  std::function<double(const Tx &)> sensitivity;
};

class Channel {
 public:
  Channel(ChannelConfig cfg, std::function<void(const Verdict &)> out);
  ~Channel();
  void push(const Tx &tx);
  void finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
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

// What a fleet run gives: per node and overall.
struct NodeTally {
  uint64_t frames = 0, delivered = 0;
  ns_t airtime_ns = 0, longest_ns = 0;
  ns_t powered_ns = 0;
  Emission air;  // what the node sent, for the region's rules
  double duty_cycle() const {
    return powered_ns > 0 ? static_cast<double>(airtime_ns) / static_cast<double>(powered_ns) : 0.0;
  }
};
struct Summary {
  uint64_t frames = 0, delivered = 0;
  uint64_t freq_lo = 0, freq_hi = 0;  // the frequencies heard (0: none)
  std::vector<NodeTally> per_node;
  std::vector<uint64_t> station_decoded;  // frames each station decoded
  double ratio() const { return frames ? static_cast<double>(delivered) / static_cast<double>(frames) : 0.0; }
  double duty_cycle_max() const;
  ns_t longest_ns() const;
  Emission worst_air() const;
  // Offered load in frames per frame time (the textbook's G).
  double load(ns_t duration_ns) const;
  // Random access with no capture for nodes that send two frames per cycle:
  // a frame survives when none of the other N - 1 nodes starts one of its
  // two frames within a frame's time either side of it, (1 - 4T/P)^(N-1),
  // with T the time on air and P the cycle, measured over the run.
  double reference_ratio() const;
};

}  // namespace fleet
