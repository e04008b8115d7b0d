// The program's pieces: nodes run in worker processes, the shard files that
// carry transmissions between machines, and the views of the result.
#pragma once

#include <array>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fleet.h"

namespace fleet {

// Simulates 'nodes' (indices) with up to 'jobs' worker processes, then hands
// their transmissions to 'sink' merged in tx_before order. 'progress' gets
// the count of nodes done.
// 'on_node' gets what each node sent, for the region's rules, before the
// first transmission goes to 'sink'.
bool run_nodes(const FleetConfig &c, const std::vector<uint32_t> &nodes, unsigned jobs,
               const std::function<void(const Tx &)> &sink, const std::function<void(size_t)> &progress,
               std::string &error, const std::function<void(uint32_t, const Emission &)> &on_node = nullptr);
// What one node's transmissions come to for the region's rules.
Emission node_air(const FleetConfig &c, const NodeParams &p, const std::vector<Tx> &txs);
// What merging costs per node, to refuse a fleet beyond the machine.
size_t merge_bytes_per_node();

// The firmware the nodes run, as one line: the variant, the runner and the
// SHA-256 of the host firmware object or the image. False with why when it
// cannot be read.
bool firmware_identity(const FleetConfig &c, std::string &id, std::string &error);

// Shard files: a header naming the fleet, the firmware and the shard, the
// places (with positions from a file), what each of the shard's nodes sent
// (for the region's rules), its transmissions in order, and a closing line
// with their count and the SHA-256 of every line before it (a file without
// it is unfinished; one whose lines do not match it was edited).
struct ShardHeader {
  FleetConfig cfg;
  uint32_t shard = 0, of = 1;
};
class ShardWriter {
 public:
  explicit ShardWriter(FILE *f);
  ~ShardWriter();
  void header(const ShardHeader &h);
  void node(uint32_t index, const Emission &air);
  void tx(const Tx &t);
  void end();

 private:
  void line(const std::string &s);
  FILE *f_;
  struct Hash;
  std::unique_ptr<Hash> hash_;
  uint64_t count_ = 0;
};
// Opens every file and checks that together they are every shard of one
// fleet: 0 with the fleet, what each node sent and one ordered source per
// file, or the exit status with the message. The sources throw, naming the
// file, when it turns out damaged, edited, out of order or unfinished.
int open_shards(const std::vector<std::string> &files, FleetConfig &cfg, std::vector<Emission> &air,
                std::vector<std::unique_ptr<TxSource>> &sources, std::string &error);

// The result of a run, as it is built verdict by verdict.
class Report {
 public:
  Report(const FleetConfig &c, FILE *json, bool keep_timeline);
  void set_air(uint32_t node, const Emission &air) { sum_.per_node.at(node).air = air; }
  void add(const Verdict &v);
  const Summary &summary() const { return sum_; }
  // Delivery ratio per slice of the run (for the plot of one fleet).
  std::vector<std::pair<double, double>> timeline() const;
  RegionVerdict region_verdict(const Region &r) const { return check_region(r, sum_.worst_air()); }
  void print_json_summary(FILE *f, const Region *region) const;
  void print_text(FILE *f, const Region *region, const std::string &how) const;

 private:
  const FleetConfig &c_;
  FILE *json_;
  std::vector<NodeParams> nodes_;
  Summary sum_;
  bool keep_timeline_;
  std::vector<uint64_t> slice_frames_, slice_delivered_;
  std::string line_;
};

// One line of settings for a title: the firmware, the channel, the places.
std::string settings_line(const FleetConfig &c);

// A chart drawn by gnuplot: points with error bars, and lines.
struct Series {
  std::string name;
  std::vector<std::array<double, 3>> points;  // x, y, half-width of the error bar (0: none)
  bool line = false;                          // a curve rather than measured points
};
struct Chart {
  std::string title, caption, x_label, y_label;
  bool log_x = false;
  double x_min = 0, x_max = 0;  // both 0: from the points
  double y_min = 0, y_max = 100;
  std::vector<Series> series;
};
// The gnuplot script that draws the chart into path (.svg or .png).
std::string gnuplot_script(const Chart &c, const std::string &path);
// Writes the chart to path; false with why.
bool write_plot(const Chart &c, const std::string &path, std::string &error);
// Whether gnuplot is there (checked before the work).
bool plot_tool_ready(std::string &error);

}  // namespace fleet
