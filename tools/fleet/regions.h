// The regional rules a transmitter is judged by, each verdict with the rule,
// its source and the reason.
//
// How to ask (the same rules whichever way):
//   * on stated settings, nothing simulated:
//       vantorel-fleet check-region --region EU868 --frequency-hz 869525000 --bandwidth-hz 125000
//           --power-dbm 14 [--antenna-gain-dbi 0] [--lbt-us 0]
//           [--airtime-ms T | --sf 7 --coding-rate 4/5 --preamble 8 --payload-bytes 42]
//           [--period-ms 6215 --frames 2 --frame-gap-ms 998] [--json] [--strict]
//     --period-ms is one cycle, start to start; the frames of a cycle start
//     --frame-gap-ms apart. Exit 0 with the verdict; with --strict, 1 when a
//     limit is broken; 2 bad usage.
//   * on what simulated nodes sent (the firmware's own frequency, bandwidth,
//     power and timing, from the host build or an image):
//       vantorel-fleet --nodes 1 --hours 1 --region EU868 [--strict] [--json]
//   * from C++: check_region(*find_region("EU868"), emission) with an
//     Emission from air_of() over a transmitter's frames.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/clock.h"

namespace fleet {

using sim::ns_t;

// One transmission as the rules see it.
struct Burst {
  ns_t start = 0, end = 0;
  uint64_t freq_hz = 0;
  uint32_t bw_hz = 0;
  double power_dbm = 0;
};

// What one transmitter did, reduced to what the rules need; the worst case
// when several are combined (worst()).
struct Emission {
  uint64_t freq_lo_hz = 0, freq_hi_hz = 0;  // centre frequencies used (0: nothing sent)
  uint32_t bw_hz = 0;                       // widest
  double power_dbm = -1000;                 // highest conducted power
  uint32_t channels = 0;                    // distinct centre frequencies
  uint64_t bursts = 0;
  ns_t longest_ns = 0;          // longest single transmission
  ns_t hour_air_ns = 0;         // most time on air in any window of one hour...
  ns_t hour_window_ns = 0;      // ...that long (shorter when observed for less than an hour)
  ns_t channel_20s_air_ns = 0;  // most time on air on one channel in any 20 s
  bool have_pause = false;      // two transmissions or more
  ns_t min_pause_ns = 0;        // shortest end-to-next-start
  ns_t observed_ns = 0;
  // Not seen in transmissions: how the transmitter behaves and is fitted.
  double lbt_us = 0;            // carrier sense before each transmission (0: none)
  double antenna_gain_dbi = 0;  // of the antenna it is fitted with
};

// bursts in start order, observed over [0, observed_ns).
Emission air_of(const std::vector<Burst> &bursts, ns_t observed_ns);
// The worst of two transmitters, limit by limit (a fleet's verdict is its
// worst node's).
Emission worst(const Emission &a, const Emission &b);

enum class RuleStatus { kept, broken, unchecked };
const char *rule_status_name(RuleStatus s);

struct RuleResult {
  std::string id;        // e.g. "EU868.duty_cycle"
  std::string rule;      // the limit, in one line
  std::string source;    // where it is written
  std::string measured;  // what the transmitter did
  RuleStatus status = RuleStatus::kept;
  std::string reason;  // why the status
};

struct RegionVerdict {
  std::string region;
  RuleStatus status =
      RuleStatus::kept;  // broken if the region's rules are broken; unchecked if not all could be judged
  std::string reason;    // one sentence
  std::vector<RuleResult> rules;
  bool kept() const { return status != RuleStatus::broken; }
};

struct Region {
  const char *name;
  const char *summary;  // the band and what is checked, one line
};
const std::vector<Region> &regions();
const Region *find_region(const std::string &name);  // case-insensitive; null if unknown
std::string region_names();                          // "EU868, US915, AS923, JP920"

RegionVerdict check_region(const Region &r, const Emission &e);

// LoRa time on air (explicit header, CRC on, low data rate optimisation when a
// symbol lasts 16 ms or more), by the radio data sheet's formula. cr: the
// coding rate's denominator, 5 to 8.
ns_t lora_airtime_ns(uint8_t sf, uint32_t bw_hz, uint8_t cr, uint16_t preamble, uint8_t payload_bytes);

// The readable view: the verdict, then one line per rule.
std::string verdict_text(const RegionVerdict &v);
// The verdict as JSON members (no braces): "region":..,"within_region":..,...
std::string verdict_json(const RegionVerdict &v);

}  // namespace fleet
