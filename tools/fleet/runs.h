// The program's pieces: nodes run in worker processes, the shard files that
// carry transmissions between machines, and the views of the result.
#pragma once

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
bool run_nodes(const FleetConfig &c, const std::vector<uint32_t> &nodes, unsigned jobs,
               const std::function<void(const Tx &)> &sink, const std::function<void(size_t)> &progress,
               std::string &error);
// What merging costs per node, to refuse a fleet beyond the machine.
size_t merge_bytes_per_node();

// A flat JSON object's fields (strings unquoted); false when the line is not one.
bool parse_flat_json(const std::string &line, std::map<std::string, std::string> &out);

// Shard files: a header naming the fleet and the shard, the shard's
// transmissions in order, and a closing line that says how many there were
// (a file without it is unfinished).
struct ShardHeader {
  FleetConfig cfg;
  uint32_t shard = 0, of = 1;
};
void write_shard_header(FILE *f, const ShardHeader &h);
void write_shard_tx(FILE *f, const Tx &tx);
void write_shard_end(FILE *f, uint64_t count);
// Opens every file and checks that together they are every shard of one
// fleet: 0 with the fleet and one ordered source per file, or the exit status
// with the message. The sources throw when a file turns out damaged or
// unfinished.
int open_shards(const std::vector<std::string> &files, FleetConfig &cfg,
                std::vector<std::unique_ptr<TxSource>> &sources, std::string &error);

// The result of a run, as it is built verdict by verdict.
class Report {
 public:
  Report(const FleetConfig &c, FILE *json, bool keep_timeline);
  void add(const Verdict &v);
  const Summary &summary() const { return sum_; }
  // Delivery ratio per slice of the run (for the plot of one fleet).
  std::vector<std::pair<double, double>> timeline() const;
  void print_json_summary(FILE *f, const Region *region) const;
  void print_text(FILE *f, const Region *region, const std::string &how) const;

 private:
  const FleetConfig &c_;
  FILE *json_;
  std::vector<NodeParams> nodes_;
  Summary sum_;
  bool keep_timeline_;
  std::vector<uint64_t> slice_frames_, slice_delivered_;
};

// Whether a node's duty cycle and transmissions keep to the region.
struct RegionCheck {
  bool band_ok = true, duty_ok = true, dwell_ok = true;
  bool ok() const { return band_ok && duty_ok && dwell_ok; }
};
RegionCheck check_region(const Region &r, const Summary &s);

// A line chart as SVG text, drawn by our own code.
struct Series {
  std::string name, colour;
  std::vector<std::pair<double, double>> points;
  bool markers = true;
};
struct Chart {
  std::string title, x_label, y_label;
  bool log_x = false;
  double x_min = 0, x_max = 0;  // linear axis; both 0: from the points
  double y_max = 1.0;
  std::vector<Series> series;
};
std::string svg_chart(const Chart &c);
// Writes the chart to path (.svg, or .png through rsvg-convert); false with why.
bool write_plot(const Chart &c, const std::string &path, std::string &error);
// For a .png path: whether the converter is there (checked before the work).
bool png_tool_ready(const std::string &path, std::string &error);

}  // namespace fleet
