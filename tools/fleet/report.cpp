// The views of a fleet's result, and its plot.
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <memory>
#include <set>

#include "runs.h"
#include "sim/util/number.h"

// Tallies a simulated fleet's frames as they are judged, then presents the totals as text, JSON or
// a chart drawn by gnuplot. Report is built from the configuration, takes one add() per frame and
// keeps the running sums that the summaries and the timeline read, so those are complete only
// after the last add(). The chart half is independent of Report: a Chart becomes a gnuplot script,
// which write_plot() pipes to a child process.
extern char **environ;

namespace fleet {

// --------------------------------------------------------------- report -----

Report::Report(const FleetConfig &c, FILE *json, bool keep_timeline)
    : c_(c), json_(json), keep_timeline_(keep_timeline) {
  // Nodes are created in index order, so nodes_[i] and sum_.per_node[i] describe the same node;
  // add() and both summaries rely on that.
  nodes_.reserve(c.nodes);
  sum_.per_node.resize(c.nodes);
  sum_.station_decoded.assign(station_count(c), 0);
  for (uint32_t i = 0; i < c.nodes; ++i) {
    nodes_.push_back(node_params(c, i));
    const ns_t on = nodes_.back().power_on_ns;
    // A node that powers on at or after the end of the run counts as powered for zero time, rather
    // than for a difference below zero.
    sum_.per_node[i].powered_ns = on < c.duration_ns ? c.duration_ns - on : 0;
  }
  // The slice vectors stay empty when no timeline is wanted, and timeline() then returns no
  // points.
  if (keep_timeline_) slice_frames_.assign(60, 0), slice_delivered_.assign(60, 0);
}

namespace {
void append_num(std::string &s, double v, const char *f = "%.2f") {
  char b[40];
  std::snprintf(b, sizeof b, f, v);
  s += b;
}
}  // namespace

// Counts one judged frame in the node's and the fleet's totals and, given a JSON stream, writes it
// there as one line.
void Report::add(const Verdict &v) {
  const Tx &t = v.tx;
  // at() throws on a node number outside the fleet, before the same number is used unchecked on
  // nodes_ below.
  NodeTally &n = sum_.per_node.at(t.node);
  ++n.frames;
  ++sum_.frames;
  if (v.delivered) ++n.delivered, ++sum_.delivered;
  // A frame decoded by two stations is counted at both, while sum_.delivered rises by one at most,
  // so the station counts can add up to more than the frames delivered.
  for (size_t s = 0; s < v.decoded.size() && s < sum_.station_decoded.size(); ++s)
    sum_.station_decoded[s] += v.decoded[s];
  n.airtime_ns += t.t_end - t.t_start;
  n.longest_ns = std::max(n.longest_ns, t.t_end - t.t_start);
  // Zero means no frequency recorded yet; without that test the minimum would stay at zero for the
  // whole run.
  if (!sum_.freq_lo || t.freq_hz < sum_.freq_lo) sum_.freq_lo = t.freq_hz;
  sum_.freq_hi = std::max(sum_.freq_hi, t.freq_hz);
  if (keep_timeline_) {
    // The run is cut into 60 equal slices by start time: in a one-hour run a frame starting at 30
    // min gives 1800 x 60 / 3600 = slice 30. The cap at 59 keeps a start at or past the end inside
    // the vectors.
    size_t k = static_cast<size_t>(std::min<ns_t>(59, t.t_start * 60 / c_.duration_ns));
    ++slice_frames_[k];
    if (v.delivered) ++slice_delivered_[k];
  }
  // The tallies above are kept with or without a stream; from here on it is output alone.
  if (!json_) return;
  std::string &l = line_;
  char head[400];
  std::snprintf(head, sizeof head,
                "{\"kind\":\"fleet_tx\",\"node\":%u,\"uid\":\"%s\",\"sequence\":%u,\"frame_kind\":\"%s\","
                "\"t_start_ns\":%llu,\"t_end_ns\":%llu,\"freq_hz\":%llu,\"sf\":%u,\"delivered\":%s,\"rx_dbm\":[",
                t.node, nodes_[t.node].uid.c_str(), t.sequence, vantorel::kind_name(t.kind),
                static_cast<unsigned long long>(t.t_start), static_cast<unsigned long long>(t.t_end),
                static_cast<unsigned long long>(t.freq_hz), t.sf, v.delivered ? "true" : "false");
  l = head;
  for (size_t s = 0; s < v.rx_dbm.size(); ++s) {
    if (s) l += ',';
    append_num(l, v.rx_dbm[s]);
  }
  l += "],\"decoded_by\":[";
  // The index cannot tell whether a comma is due, because stations that missed the frame are
  // skipped: decoding by 1 and 2 gives "1,2", with nothing before the 1.
  bool first = true;
  for (size_t s = 0; s < v.decoded.size(); ++s)
    if (v.decoded[s]) l += (first ? "" : ",") + std::to_string(s), first = false;
  l += "],\"lost_to\":[";
  for (size_t i = 0; i < v.lost_to.size(); ++i) l += (i ? "," : "") + std::to_string(v.lost_to[i]);
  // The line break ends the record, so the stream holds one JSON object per line.
  l += "]}\n";
  std::fwrite(l.data(), 1, l.size(), json_);
}

// Delivery ratio over time: x is the middle of a slice in minutes, y the share of its frames
// delivered. In a one-hour run slice 0 lies at 0.5 min and slice 59 at 59.5. Slices without frames
// give no point, which also avoids dividing by zero.
std::vector<std::pair<double, double>> Report::timeline() const {
  std::vector<std::pair<double, double>> pts;
  for (size_t k = 0; k < slice_frames_.size(); ++k)
    if (slice_frames_[k])
      pts.emplace_back((static_cast<double>(k) + 0.5) * static_cast<double>(c_.duration_ns) / 60 / 1e9 / 60,
                       static_cast<double>(slice_delivered_[k]) / static_cast<double>(slice_frames_[k]));
  return pts;
}

std::string settings_line(const FleetConfig &c) {
  char b[600];
  std::string capture = capture_model_name(c.capture);
  // Pairwise capture with a threshold of zero or less is worded as no capture, the same test
  // print_text() makes.
  if (c.capture == CaptureModel::pairwise && c.capture_db <= 0) capture += ", no capture";
  else capture += " at " + std::to_string(static_cast<int>(std::lround(c.capture_db))) + " dB";
  std::string where;
  if (c.geo.kind == Geometry::none) {
    where = "no path loss";
    if (c.rssi_spread_db > 0) where += ", power spread " + std::to_string(static_cast<int>(c.rssi_spread_db)) + " dB";
  } else {
    char w[200];
    // The disc text is a temporary string; it lives until the end of this full expression, so its
    // c_str() stays valid during the call but could not be kept for later.
    std::snprintf(w, sizeof w, "%s, %u station%s, path loss %.4g dB at %g m, exponent %.3g, shadowing %.3g dB",
                  c.geo.kind == Geometry::disc
                      ? ("disc of " + std::to_string(static_cast<int>(c.geo.radius_m)) + " m").c_str()
                      : "positions from a file",
                  static_cast<unsigned>(c.geo.station_xy.size()), c.geo.station_xy.size() == 1 ? "" : "s", c.geo.pl0_db,
                  c.geo.d0_m, c.geo.gamma, c.geo.sigma_db);
    where = w;
  }
  std::snprintf(b, sizeof b, "%s, %.4g h, clocks within +-%g ppm, power-up %s; capture %s; %s", c.variant.c_str(),
                static_cast<double>(c.duration_ns) / 3600e9, c.clock_ppm, c.spread ? "spread" : "together",
                capture.c_str(), where.c_str());
  return b;
}

// Writes one JSON object on one line. Positions appear only when the configuration has a geometry,
// and the regional verdict only when region is not null.
void Report::print_json_summary(FILE *f, const Region *region) const {
  std::fprintf(
      f, "{\"kind\":\"fleet_summary\",\"nodes\":%u,\"frames\":%llu,\"delivered\":%llu,\"ratio\":%.6f,\"per_node\":[",
      c_.nodes, static_cast<unsigned long long>(sum_.frames), static_cast<unsigned long long>(sum_.delivered),
      sum_.ratio());
  // Nodes that sent nothing are listed too, so the array position equals the node number.
  for (uint32_t i = 0; i < c_.nodes; ++i) {
    const NodeTally &n = sum_.per_node[i];
    std::fprintf(f, "%s{\"node\":%u,\"frames\":%llu,\"delivered\":%llu,\"duty_cycle\":%.6f", i ? "," : "", i,
                 static_cast<unsigned long long>(n.frames), static_cast<unsigned long long>(n.delivered),
                 n.duty_cycle());
    if (c_.geo.kind != Geometry::none) std::fprintf(f, ",\"x_m\":%.1f,\"y_m\":%.1f", nodes_[i].x_m, nodes_[i].y_m);
    std::fputc('}', f);
  }
  std::fprintf(f, "],\"stations\":[");
  for (size_t s = 0; s < sum_.station_decoded.size(); ++s) {
    std::fprintf(f, "%s{\"station\":%zu,\"decoded\":%llu,\"ratio\":%.6f", s ? "," : "", s,
                 static_cast<unsigned long long>(sum_.station_decoded[s]),
                 sum_.frames ? static_cast<double>(sum_.station_decoded[s]) / static_cast<double>(sum_.frames) : 0.0);
    if (c_.geo.kind != Geometry::none)
      std::fprintf(f, ",\"x_m\":%.1f,\"y_m\":%.1f", c_.geo.station_xy[s].first, c_.geo.station_xy[s].second);
    std::fputc('}', f);
  }
  const double g = sum_.load(c_.duration_ns);
  std::fprintf(f,
               "],\"capture_model\":\"%s\",\"capture_db\":%g,\"duty_cycle_max\":%.6f,\"duration_ns\":%llu,"
               "\"seed\":%llu,\"load\":%.6f,\"reference_ratio\":%.6f,\"longest_ns\":%llu,\"firmware\":\"%s\"",
               capture_model_name(c_.capture), c_.capture_db, sum_.duty_cycle_max(),
               static_cast<unsigned long long>(c_.duration_ns), static_cast<unsigned long long>(c_.seed), g,
               sum_.reference_ratio(), static_cast<unsigned long long>(sum_.longest_ns()), c_.firmware_id.c_str());
  // verdict_json() returns members without braces, so the comma before them and the closing brace
  // after them are written here.
  if (region) std::fprintf(f, ",%s", verdict_json(region_verdict(*region)).c_str());
  std::fprintf(f, "}\n");
}

// The text in how follows the power-up wording with nothing in between, so it has to bring its own
// leading space or comma.
void Report::print_text(FILE *f, const Region *region, const std::string &how) const {
  const double hours = static_cast<double>(c_.duration_ns) / 3600e9;
  std::fprintf(f, "fleet: %u node%s, %.4g h simulated, seed %llu, clock within +-%g ppm, power-up %s%s\n", c_.nodes,
               c_.nodes == 1 ? "" : "s", hours, static_cast<unsigned long long>(c_.seed), c_.clock_ppm,
               c_.spread ? "spread over one cycle" : "together", how.c_str());
  std::fprintf(f, "firmware: %s\n", c_.firmware_id.c_str());
  if (c_.capture == CaptureModel::pairwise)
    std::fprintf(
        f, "capture model: pairwise, %s\n",
        c_.capture_db > 0
            ? ("a frame survives when " + std::to_string(c_.capture_db) + " dB above each frame it overlaps").c_str()
            : "no capture: every frame in an overlap is lost");
  else
    std::fprintf(
        f, "capture model: %s, the frame's energy at least %g dB above the sum of the interferers' in the overlap%s\n",
        capture_model_name(c_.capture), c_.capture_db,
        c_.capture == CaptureModel::sum_lock
            ? "; overlaps in the first preamble symbols not counted; the receiver follows the earlier frame"
            : "");
  if (c_.geo.kind == Geometry::none) {
    std::fprintf(f, "places: none (no path loss, no sensitivity; received power spread over %g dB)\n",
                 c_.rssi_spread_db);
  } else {
    std::fprintf(
        f,
        "places: %s; path loss %.4g dB at %g m + 10 x %.3g log10(d / %g m), shadowing sigma %.3g dB; "
        "sensitivity %s\n",
        c_.geo.kind == Geometry::disc
            ? ("nodes evenly over a disc of " + std::to_string(static_cast<int>(c_.geo.radius_m)) + " m").c_str()
            : ("nodes and stations from " + c_.geo.csv).c_str(),
        c_.geo.pl0_db, c_.geo.d0_m, c_.geo.gamma, c_.geo.d0_m, c_.geo.sigma_db,
        c_.geo.sensitivity_dbm < 0 ? (std::to_string(c_.geo.sensitivity_dbm) + " dBm").c_str()
                                   : "from the frame's spreading factor and bandwidth");
  }
  std::fprintf(f, "frames %llu, delivered %llu: %.2f %%\n", static_cast<unsigned long long>(sum_.frames),
               static_cast<unsigned long long>(sum_.delivered), 100 * sum_.ratio());
  if (sum_.station_decoded.size() > 1 || c_.geo.kind != Geometry::none)
    for (size_t s = 0; s < sum_.station_decoded.size(); ++s)
      std::fprintf(
          f, "  station %zu at (%.0f, %.0f) m: decoded %llu, %.2f %%\n", s, c_.geo.station_xy[s].first,
          c_.geo.station_xy[s].second, static_cast<unsigned long long>(sum_.station_decoded[s]),
          sum_.frames ? 100.0 * static_cast<double>(sum_.station_decoded[s]) / static_cast<double>(sum_.frames) : 0.0);
  const double g = sum_.load(c_.duration_ns);
  std::fprintf(f, "channel load G %.4f; random access without capture, (1 - 4T/P)^(N-1), would deliver %.2f %%\n", g,
               100 * sum_.reference_ratio());
  std::vector<uint32_t> order;
  // Only nodes that lost a frame are candidates; a silent node has 0 of 0 and stays out.
  for (uint32_t i = 0; i < c_.nodes; ++i)
    if (sum_.per_node[i].frames > sum_.per_node[i].delivered) order.push_back(i);
  auto ratio = [&](uint32_t i) {
    const NodeTally &n = sum_.per_node[i];
    return n.frames ? static_cast<double>(n.delivered) / static_cast<double>(n.frames) : 1.0;
  };
  // Lowest ratio first. The stable sort leaves ties in node order, so equal results print the same
  // way each time: ratios 0.9, 0.5, 0.9 for nodes 0 to 2 list as 1, 0, 2.
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return ratio(a) < ratio(b); });
  if (order.size() > 5) order.resize(5);
  if (!order.empty()) {
    // Column widths must match the rows below, where the percent sign takes one place: a 7-wide
    // heading stands over %6.2f%%, a 10-wide one over %9.3f%%.
    std::fprintf(f, "worst nodes:\n  %6s  %-24s  %8s  %9s  %7s  %9s  %10s%s\n", "node", "uid", "frames", "delivered",
                 "ratio", "clock ppm", "duty cycle", c_.geo.kind != Geometry::none ? "  position m" : "");
    for (uint32_t i : order) {
      const NodeTally &n = sum_.per_node[i];
      std::fprintf(f, "  %6u  %-24s  %8llu  %9llu  %6.2f%%  %+9.1f  %9.3f%%", i, nodes_[i].uid.c_str(),
                   static_cast<unsigned long long>(n.frames), static_cast<unsigned long long>(n.delivered),
                   100 * ratio(i), nodes_[i].clock_ppm, 100 * n.duty_cycle());
      if (c_.geo.kind != Geometry::none) std::fprintf(f, "  (%.0f, %.0f)", nodes_[i].x_m, nodes_[i].y_m);
      std::fputc('\n', f);
    }
  }
  std::fprintf(f, "duty cycle: highest %.3f %%; longest transmission %.1f ms\n", 100 * sum_.duty_cycle_max(),
               static_cast<double>(sum_.longest_ns()) / 1e6);
  // Written with fputs, not as a format, so a percent sign in the verdict is printed as it stands.
  if (region) std::fputs(verdict_text(region_verdict(*region)).c_str(), f);
}

// ----------------------------------------------------------------- plot -----

namespace {
// A gnuplot string: double-quoted, so a line break may be written as \n.
std::string gq(const std::string &s) {
  std::string o = "\"";
  // Other control characters are dropped. The cast to unsigned keeps UTF-8 bytes from 0x80 up,
  // which a signed char would make negative and so lose.
  for (char c : s) {
    if (c == '"' || c == '\\') o += '\\', o += c;
    else if (c == '\n') o += "\\n";
    else if (static_cast<unsigned char>(c) >= 0x20) o += c;
  }
  return o + "\"";
}
// Breaks a long caption into lines of about 'width' characters at "; " and ", ".
std::string wrap(const std::string &s, size_t width) {
  // Fills lines greedily with pieces that end in their comma or semicolon. "aa, bb; cc" at width 6
  // gives "aa," then "bb; cc": adding " bb;" would make 7, while "bb; cc" is exactly 6. A single
  // piece longer than the width is not split.
  std::string out, line;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find_first_of(",;", i);
    j = j == std::string::npos ? s.size() : j + 1;
    std::string piece = s.substr(i, j - i);
    // The test for an empty line keeps an overlong first piece from putting a blank line in front.
    if (!line.empty() && line.size() + piece.size() > width) {
      out += line + "\n";
      line.clear();
      while (!piece.empty() && piece[0] == ' ') piece.erase(0, 1);
    }
    line += piece;
    i = j;
  }
  return out + line;
}
bool is_png(const std::string &path) {
  // Something must precede the suffix, so a path of just ".png" does not count. Case is ignored.
  return path.size() > 4 && strcasecmp(path.c_str() + path.size() - 4, ".png") == 0;
}
}  // namespace

// Builds the whole script as text, data included, so no temporary data file is needed. A path that
// is not PNG gets SVG output, whatever its suffix.
std::string gnuplot_script(const Chart &c, const std::string &path) {
  std::string s;
  s += is_png(path) ? "set terminal pngcairo size 900,560 font 'sans,10'\n"
                    : "set terminal svg size 900,560 dynamic font 'sans,12'\n";
  s += "set output " + gq(path) + "\n";
  // With noenhanced, gnuplot prints underscores and carets in names literally instead of as
  // subscripts and superscripts.
  s += "set encoding utf8\nset title " + gq(c.title + (c.caption.empty() ? "" : "\n" + wrap(c.caption, 100))) +
       " noenhanced\n";
  s += "set xlabel " + gq(c.x_label) + " noenhanced\nset ylabel " + gq(c.y_label) + " noenhanced\n";
  s += "set grid\nset key bottom left box opaque noenhanced\nset datafile missing '?'\n";
  if (c.log_x) s += "set logscale x\n";
  char r[160];
  // An empty or reversed x range sets none, leaving gnuplot to scale the axis to the data; the y
  // range is always set.
  if (c.x_max > c.x_min) {
    std::snprintf(r, sizeof r, "set xrange [%.9g:%.9g]\n", c.x_min, c.x_max);
    s += r;
  }
  std::snprintf(r, sizeof r, "set yrange [%.9g:%.9g]\n", c.y_min, c.y_max);
  s += r;
  for (size_t i = 0; i < c.series.size(); ++i) {
    // Each series becomes a named data block, $d0, $d1 and so on. The blocks have to be defined
    // before the plot command that refers to them, hence two loops over the series.
    s += "$d" + std::to_string(i) + " << EOD\n";
    for (const auto &p : c.series[i].points) {
      // Three columns are written for either style: x, y and the error. Line series read the first
      // two, error-bar series all three.
      std::snprintf(r, sizeof r, "%.9g %.9g %.9g\n", p[0], p[1], p[2]);
      s += r;
    }
    s += "EOD\n";
  }
  std::string plot;
  for (size_t i = 0; i < c.series.size(); ++i) {
    const Series &se = c.series[i];
    const std::string d = "$d" + std::to_string(i);
    const std::string lt = " lc " + std::to_string(i + 1);
    // All series go into one plot command, separated by commas; a second plot command would start
    // a new picture instead of adding to this one.
    plot += plot.empty() ? "plot " : ", ";
    plot += d;
    plot += se.line ? " using 1:2 with lines lw 2" : " using 1:2:3 with yerrorbars pt 7 ps 0.8";
    plot.append(lt).append(" title ").append(gq(se.name));
  }
  return s + plot + "\n";
}

// Looks for an executable gnuplot along PATH without running it. error is set only when none is
// found.
bool plot_tool_ready(std::string &error) {
  const char *env = std::getenv("PATH");
  std::string dirs = env ? env : "/usr/bin:/bin";
  size_t p = 0;
  // p may equal the length after a trailing colon; substr() then yields an empty entry, which is
  // skipped like other empty ones.
  while (p <= dirs.size()) {
    size_t q = dirs.find(':', p);
    std::string d = dirs.substr(p, q == std::string::npos ? std::string::npos : q - p);
    if (!d.empty() && ::access((d + "/gnuplot").c_str(), X_OK) == 0) return true;
    if (q == std::string::npos) break;
    p = q + 1;
  }
  error = "a plot needs gnuplot (Debian package gnuplot-nox), which is not installed; ./vantorel fleet installs it";
  return false;
}

// Feeds the script to gnuplot's standard input and waits for it to finish. gnuplot itself creates
// the file, from the path in the script's "set output".
bool write_plot(const Chart &c, const std::string &path, std::string &error) {
  const std::string script = gnuplot_script(c, path);
  int in[2];
  if (::pipe(in) != 0) {
    error = std::string("cannot start gnuplot: ") + std::strerror(errno);
    return false;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  // The child must not keep a write end of the pipe, or gnuplot would never see the end of its
  // input and the wait below would not return.
  posix_spawn_file_actions_addclose(&fa, in[1]);
  const char *argv[] = {"gnuplot", nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "gnuplot", &fa, nullptr, const_cast<char **>(argv), environ);
  // The parent gives up its read end as well, so that writing fails once gnuplot has gone instead
  // of filling a pipe nobody reads.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  if (rc != 0) {
    ::close(in[1]);
    plot_tool_ready(error);
    return false;
  }
  // gnuplot reading its script must not be the death of this process.
  struct sigaction ign {
  }, old{};
  // Set after the spawn because an ignored signal is inherited across exec; gnuplot keeps the
  // earlier setting. It holds for the whole process until restored below.
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old);
  size_t off = 0;
  // A pipe may take part of the script at a time, so writing resumes at off. An interrupted write
  // is retried; another failure ends the loop with off short of the size, which is reported below.
  while (off < script.size()) {
    ssize_t w = ::write(in[1], script.data() + off, script.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
  ::close(in[1]);
  ::sigaction(SIGPIPE, &old, nullptr);
  int st = 0;
  // Waiting comes after closing the write end, since gnuplot reads until end of input. The loop
  // repeats a wait interrupted by a signal.
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
  // Success needs the full script written, a normal exit and status 0; death by a signal counts as
  // failure.
  if (off < script.size() || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    error = "gnuplot could not write " + path;
    return false;
  }
  return true;
}

}  // namespace fleet
