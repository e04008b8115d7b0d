// Shard files, the views of a fleet's result, and its plot.
#include <spawn.h>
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

extern char **environ;

namespace fleet {

// ------------------------------------------------------------ flat json -----

bool parse_flat_json(const std::string &s, std::map<std::string, std::string> &out) {
  out.clear();
  size_t i = 0;
  auto ws = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r')) ++i;
  };
  auto str = [&](std::string &v) {
    if (i >= s.size() || s[i] != '"') return false;
    ++i;
    v.clear();
    while (i < s.size() && s[i] != '"') {
      if (s[i] == '\\') {
        if (++i >= s.size()) return false;
      }
      v += s[i++];
    }
    if (i >= s.size()) return false;
    ++i;
    return true;
  };
  ws();
  if (i >= s.size() || s[i++] != '{') return false;
  ws();
  if (i < s.size() && s[i] == '}') return i + 1 == s.size();
  while (true) {
    ws();
    std::string k, v;
    if (!str(k)) return false;
    ws();
    if (i >= s.size() || s[i++] != ':') return false;
    ws();
    if (i < s.size() && s[i] == '"') {
      if (!str(v)) return false;
    } else {
      size_t b = i;
      while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ' ') ++i;
      v = s.substr(b, i - b);
      if (v.empty()) return false;
    }
    out[k] = v;
    ws();
    if (i >= s.size()) return false;
    if (s[i] == ',') {
      ++i;
      continue;
    }
    if (s[i] != '}') return false;
    ++i;
    ws();
    return i == s.size();
  }
}

// --------------------------------------------------------------- shards -----

void write_shard_header(FILE *f, const ShardHeader &h) {
  const FleetConfig &c = h.cfg;
  std::fprintf(f,
               "{\"kind\":\"fleet_shard\",\"format\":1,\"nodes\":%u,\"seed\":%llu,\"duration_ns\":%llu,\"shard\":%u,"
               "\"of\":%u,\"variant\":\"%s\",\"runner\":\"%s\",\"clock_ppm\":%.17g,\"power_up\":\"%s\","
               "\"capture_db\":%.17g,\"rssi_spread_db\":%.17g,\"options\":\"%s\"}\n",
               c.nodes, static_cast<unsigned long long>(c.seed), static_cast<unsigned long long>(c.duration_ns),
               h.shard, h.of, c.variant.c_str(), c.runner.c_str(), c.clock_ppm, c.spread ? "spread" : "together",
               c.capture_db, c.rssi_spread_db, c.identity().c_str());
}

void write_shard_tx(FILE *f, const Tx &t) {
  std::fprintf(f,
               "{\"kind\":\"fleet_shard_tx\",\"node\":%u,\"sequence\":%u,\"frame_kind\":\"%s\",\"t_start_ns\":%llu,"
               "\"t_end_ns\":%llu,\"freq_hz\":%llu,\"sf\":%u,\"received\":%s}\n",
               t.node, t.sequence, vantorel::kind_name(t.kind), static_cast<unsigned long long>(t.t_start),
               static_cast<unsigned long long>(t.t_end), static_cast<unsigned long long>(t.freq_hz), t.sf,
               t.received ? "true" : "false");
}

void write_shard_end(FILE *f, uint64_t count) {
  std::fprintf(f, "{\"kind\":\"fleet_shard_end\",\"transmissions\":%llu}\n", static_cast<unsigned long long>(count));
}

namespace {

bool to_u64(const std::map<std::string, std::string> &m, const char *k, uint64_t &v) {
  auto it = m.find(k);
  return it != m.end() && sim::parse_decimal(it->second, v);
}
bool to_double(const std::map<std::string, std::string> &m, const char *k, double &v) {
  auto it = m.find(k);
  if (it == m.end() || it->second.empty()) return false;
  char *end = nullptr;
  v = std::strtod(it->second.c_str(), &end);
  return *end == '\0' && std::isfinite(v);
}
std::string get(const std::map<std::string, std::string> &m, const char *k) {
  auto it = m.find(k);
  return it == m.end() ? std::string() : it->second;
}

class ShardSource : public TxSource {
 public:
  ShardSource(std::string path, FILE *f, const ShardHeader &h) : path_(std::move(path)), f_(f), h_(h) {}
  ~ShardSource() override {
    if (f_) std::fclose(f_);
  }
  bool next(Tx &tx) override {
    if (ended_) return false;
    std::string line;
    if (!read_line(line)) fail("ends before its closing line: the shard is unfinished");
    std::map<std::string, std::string> m;
    if (!parse_flat_json(line, m)) fail("line " + std::to_string(line_no_) + " is not a shard line");
    const std::string kind = get(m, "kind");
    if (kind == "fleet_shard_end") {
      uint64_t n = 0;
      if (!to_u64(m, "transmissions", n) || n != count_)
        fail("says it holds " + get(m, "transmissions") + " transmissions, but has " + std::to_string(count_));
      ended_ = true;
      return false;
    }
    uint64_t node = 0, seq = 0, freq = 0, sf = 0, t0 = 0, t1 = 0;
    if (kind != "fleet_shard_tx" || !to_u64(m, "node", node) || !to_u64(m, "sequence", seq) ||
        !to_u64(m, "t_start_ns", t0) || !to_u64(m, "t_end_ns", t1) || !to_u64(m, "freq_hz", freq) ||
        !to_u64(m, "sf", sf) || t1 < t0 || seq > 0xFFFF || sf > 255)
      fail("line " + std::to_string(line_no_) + " is not a transmission");
    if (node >= h_.cfg.nodes || node % h_.of != h_.shard)
      fail("line " + std::to_string(line_no_) + ": node " + std::to_string(node) + " does not belong to shard " +
           std::to_string(h_.shard) + "/" + std::to_string(h_.of));
    tx = Tx();
    tx.node = static_cast<uint32_t>(node);
    tx.sequence = static_cast<uint16_t>(seq);
    tx.t_start = t0;
    tx.t_end = t1;
    tx.freq_hz = freq;
    tx.sf = static_cast<uint8_t>(sf);
    tx.received = get(m, "received") == "true";
    const std::string fk = get(m, "frame_kind");
    tx.kind = vantorel::kind_from_name(fk);
    ++count_;
    return true;
  }
  bool read_line(std::string &line) {
    line.clear();
    int ch;
    while ((ch = std::fgetc(f_)) != EOF && ch != '\n') line += static_cast<char>(ch);
    if (ch == EOF && line.empty()) return false;
    ++line_no_;
    return true;
  }
  [[noreturn]] void fail(const std::string &why) { throw std::runtime_error(path_ + ": " + why); }

 private:
  std::string path_;
  FILE *f_;
  ShardHeader h_;
  uint64_t count_ = 0;
  unsigned line_no_ = 1;
  bool ended_ = false;
};

}  // namespace

int open_shards(const std::vector<std::string> &files, FleetConfig &cfg,
                std::vector<std::unique_ptr<TxSource>> &sources, std::string &error) {
  sources.clear();
  std::vector<ShardHeader> heads;
  std::set<uint32_t> seen;
  for (const std::string &path : files) {
    FILE *f = path == "-" ? stdin : std::fopen(path.c_str(), "r");
    if (!f) {
      error = "cannot read " + path + ": " + std::strerror(errno);
      return 1;
    }
    std::string line;
    int ch;
    while ((ch = std::fgetc(f)) != EOF && ch != '\n') line += static_cast<char>(ch);
    std::map<std::string, std::string> m;
    ShardHeader h;
    uint64_t nodes = 0, seed = 0, shard = 0, of = 0;
    uint64_t dur = 0;
    const bool ok = parse_flat_json(line, m) && get(m, "kind") == "fleet_shard" && get(m, "format") == "1" &&
                    to_u64(m, "nodes", nodes) && to_u64(m, "seed", seed) && to_u64(m, "duration_ns", dur) &&
                    to_u64(m, "shard", shard) && to_u64(m, "of", of) && to_double(m, "clock_ppm", h.cfg.clock_ppm) &&
                    to_double(m, "capture_db", h.cfg.capture_db) &&
                    to_double(m, "rssi_spread_db", h.cfg.rssi_spread_db) && nodes >= 1 && nodes <= kMaxNodes &&
                    of >= 1 && of <= nodes && shard < of && dur > 0;
    if (!ok) {
      if (f != stdin) std::fclose(f);
      error = path + ": not a fleet shard (its first line is no fleet_shard header)";
      return 1;
    }
    h.cfg.nodes = static_cast<uint32_t>(nodes);
    h.cfg.seed = seed;
    h.cfg.duration_ns = dur;
    h.cfg.variant = get(m, "variant");
    h.cfg.runner = get(m, "runner");
    h.cfg.spread = get(m, "power_up") == "spread";
    h.shard = static_cast<uint32_t>(shard);
    h.of = static_cast<uint32_t>(of);
    if (get(m, "options") != h.cfg.identity()) {
      if (f != stdin) std::fclose(f);
      error = path + ": its header contradicts itself (options)";
      return 1;
    }
    if (!heads.empty()) {
      const ShardHeader &a = heads.front();
      std::string diff;
      if (a.cfg.nodes != h.cfg.nodes)
        diff = "nodes " + std::to_string(a.cfg.nodes) + " and " + std::to_string(h.cfg.nodes);
      else if (a.cfg.seed != h.cfg.seed)
        diff = "seed " + std::to_string(a.cfg.seed) + " and " + std::to_string(h.cfg.seed);
      else if (a.cfg.duration_ns != h.cfg.duration_ns) diff = "different durations";
      else if (a.of != h.of) diff = "split " + std::to_string(a.of) + " and " + std::to_string(h.of) + " ways";
      else if (a.cfg.identity() != h.cfg.identity())
        diff = "options '" + a.cfg.identity() + "' and '" + h.cfg.identity() + '\'';
      if (!diff.empty()) {
        if (f != stdin) std::fclose(f);
        error = "shards of different fleets: ";
        error.append(files.front()).append(" and ").append(path).append(" (").append(diff).append(")");
        return 2;
      }
    }
    if (!seen.insert(h.shard).second) {
      if (f != stdin) std::fclose(f);
      error = path + ": shard " + std::to_string(h.shard) + "/" + std::to_string(h.of) + " given twice";
      return 2;
    }
    heads.push_back(h);
    sources.push_back(std::make_unique<ShardSource>(path, f, h));
  }
  if (heads.empty()) {
    error = "merge needs the shard files";
    return 2;
  }
  const uint32_t of = heads.front().of;
  if (seen.size() != of) {
    std::string missing;
    for (uint32_t k = 0; k < of; ++k)
      if (!seen.count(k)) missing += (missing.empty() ? "" : ", ") + std::to_string(k) + "/" + std::to_string(of);
    error = "shard" + std::string(of - seen.size() > 1 ? "s " : " ") + missing +
            " missing: no result from part of the fleet";
    return 2;
  }
  cfg = heads.front().cfg;
  return 0;
}

// --------------------------------------------------------------- report -----

Report::Report(const FleetConfig &c, FILE *json, bool keep_timeline)
    : c_(c), json_(json), keep_timeline_(keep_timeline) {
  nodes_.reserve(c.nodes);
  sum_.per_node.resize(c.nodes);
  for (uint32_t i = 0; i < c.nodes; ++i) {
    nodes_.push_back(node_params(c, i));
    const ns_t on = nodes_.back().power_on_ns;
    sum_.per_node[i].powered_ns = on < c.duration_ns ? c.duration_ns - on : 0;
  }
  if (keep_timeline_) slice_frames_.assign(60, 0), slice_delivered_.assign(60, 0);
}

void Report::add(const Verdict &v) {
  const Tx &t = v.tx;
  NodeTally &n = sum_.per_node.at(t.node);
  ++n.frames;
  ++sum_.frames;
  if (v.delivered) ++n.delivered, ++sum_.delivered;
  n.airtime_ns += t.t_end - t.t_start;
  n.longest_ns = std::max(n.longest_ns, t.t_end - t.t_start);
  if (!sum_.freq_lo || t.freq_hz < sum_.freq_lo) sum_.freq_lo = t.freq_hz;
  sum_.freq_hi = std::max(sum_.freq_hi, t.freq_hz);
  if (keep_timeline_) {
    size_t k = static_cast<size_t>(std::min<ns_t>(59, t.t_start * 60 / c_.duration_ns));
    ++slice_frames_[k];
    if (v.delivered) ++slice_delivered_[k];
  }
  if (!json_) return;
  std::string lost;
  for (uint32_t j : v.lost_to) lost += (lost.empty() ? "" : ",") + std::to_string(j);
  std::fprintf(json_,
               "{\"kind\":\"fleet_tx\",\"node\":%u,\"uid\":\"%s\",\"sequence\":%u,\"frame_kind\":\"%s\","
               "\"t_start_ns\":%llu,\"t_end_ns\":%llu,\"freq_hz\":%llu,\"sf\":%u,\"delivered\":%s,\"lost_to\":[%s]}\n",
               t.node, nodes_[t.node].uid.c_str(), t.sequence, vantorel::kind_name(t.kind),
               static_cast<unsigned long long>(t.t_start), static_cast<unsigned long long>(t.t_end),
               static_cast<unsigned long long>(t.freq_hz), t.sf, v.delivered ? "true" : "false", lost.c_str());
}

std::vector<std::pair<double, double>> Report::timeline() const {
  std::vector<std::pair<double, double>> pts;
  for (size_t k = 0; k < slice_frames_.size(); ++k)
    if (slice_frames_[k])
      pts.emplace_back((static_cast<double>(k) + 0.5) * static_cast<double>(c_.duration_ns) / 60 / 1e9 / 60,
                       static_cast<double>(slice_delivered_[k]) / static_cast<double>(slice_frames_[k]));
  return pts;
}

RegionCheck check_region(const Region &r, const Summary &s) {
  RegionCheck c;
  if (s.freq_lo)
    c.band_ok =
        static_cast<double>(s.freq_lo) >= r.band_lo_mhz * 1e6 && static_cast<double>(s.freq_hi) <= r.band_hi_mhz * 1e6;
  if (r.duty_cycle > 0) c.duty_ok = s.duty_cycle_max() <= r.duty_cycle;
  if (r.dwell_ms > 0) c.dwell_ok = static_cast<double>(s.longest_ns()) <= r.dwell_ms * 1e6;
  return c;
}

void Report::print_json_summary(FILE *f, const Region *region) const {
  std::fprintf(
      f, "{\"kind\":\"fleet_summary\",\"nodes\":%u,\"frames\":%llu,\"delivered\":%llu,\"ratio\":%.6f,\"per_node\":[",
      c_.nodes, static_cast<unsigned long long>(sum_.frames), static_cast<unsigned long long>(sum_.delivered),
      sum_.ratio());
  for (uint32_t i = 0; i < c_.nodes; ++i) {
    const NodeTally &n = sum_.per_node[i];
    std::fprintf(f, "%s{\"node\":%u,\"frames\":%llu,\"delivered\":%llu,\"duty_cycle\":%.6f}", i ? "," : "", i,
                 static_cast<unsigned long long>(n.frames), static_cast<unsigned long long>(n.delivered),
                 n.duty_cycle());
  }
  const double g = sum_.load(c_.duration_ns);
  std::fprintf(f,
               "],\"duty_cycle_max\":%.6f,\"duration_ns\":%llu,\"seed\":%llu,\"load\":%.6f,\"aloha_ratio\":%.6f,"
               "\"longest_ns\":%llu",
               sum_.duty_cycle_max(), static_cast<unsigned long long>(c_.duration_ns),
               static_cast<unsigned long long>(c_.seed), g, std::exp(-2 * g),
               static_cast<unsigned long long>(sum_.longest_ns()));
  if (region) {
    const RegionCheck rc = check_region(*region, sum_);
    std::fprintf(f, ",\"region\":\"%s\",\"within_region\":%s", region->name, rc.ok() ? "true" : "false");
  }
  std::fprintf(f, "}\n");
}

void Report::print_text(FILE *f, const Region *region, const std::string &how) const {
  const double hours = static_cast<double>(c_.duration_ns) / 3600e9;
  std::fprintf(f, "fleet: %u node%s, %.4g h simulated, seed %llu, clock within +-%g ppm, power-up %s%s\n", c_.nodes,
               c_.nodes == 1 ? "" : "s", hours, static_cast<unsigned long long>(c_.seed), c_.clock_ppm,
               c_.spread ? "spread over one cycle" : "together", how.c_str());
  if (c_.capture_db > 0)
    std::fprintf(f, "channel: capture at %g dB, received power spread over %g dB\n", c_.capture_db, c_.rssi_spread_db);
  std::fprintf(f, "frames %llu, delivered %llu: %.2f %%\n", static_cast<unsigned long long>(sum_.frames),
               static_cast<unsigned long long>(sum_.delivered), 100 * sum_.ratio());
  const double g = sum_.load(c_.duration_ns);
  std::fprintf(f, "channel load G %.4f; random access at that load (e^-2G) would deliver %.2f %%\n", g,
               100 * std::exp(-2 * g));
  std::vector<uint32_t> order;
  for (uint32_t i = 0; i < c_.nodes; ++i)
    if (sum_.per_node[i].frames > sum_.per_node[i].delivered) order.push_back(i);
  auto ratio = [&](uint32_t i) {
    const NodeTally &n = sum_.per_node[i];
    return n.frames ? static_cast<double>(n.delivered) / static_cast<double>(n.frames) : 1.0;
  };
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return ratio(a) < ratio(b); });
  if (order.size() > 5) order.resize(5);
  if (!order.empty()) {
    std::fprintf(f, "worst nodes:\n  %6s  %-24s  %8s  %9s  %7s  %9s  %10s\n", "node", "uid", "frames", "delivered",
                 "ratio", "clock ppm", "duty cycle");
    for (uint32_t i : order) {
      const NodeTally &n = sum_.per_node[i];
      std::fprintf(f, "  %6u  %-24s  %8llu  %9llu  %6.2f%%  %+9.1f  %9.3f%%\n", i, nodes_[i].uid.c_str(),
                   static_cast<unsigned long long>(n.frames), static_cast<unsigned long long>(n.delivered),
                   100 * ratio(i), nodes_[i].clock_ppm, 100 * n.duty_cycle());
    }
  }
  std::fprintf(f, "duty cycle: highest %.3f %%; longest transmission %.1f ms\n", 100 * sum_.duty_cycle_max(),
               static_cast<double>(sum_.longest_ns()) / 1e6);
  if (region) {
    const RegionCheck rc = check_region(*region, sum_);
    std::fprintf(f, "region %s: %s: %s\n", region->name, region->rule, rc.ok() ? "kept" : "NOT kept");
    if (!rc.band_ok)
      std::fprintf(f, "  frequency %.3f MHz is outside the region's band %.1f-%.1f MHz\n",
                   static_cast<double>(sum_.freq_lo) / 1e6, region->band_lo_mhz, region->band_hi_mhz);
    if (!rc.duty_ok)
      std::fprintf(f, "  duty cycle %.3f %% above the limit of %g %%\n", 100 * sum_.duty_cycle_max(),
                   100 * region->duty_cycle);
    if (!rc.dwell_ok)
      std::fprintf(f, "  a transmission of %.1f ms is above the dwell limit of %g ms\n",
                   static_cast<double>(sum_.longest_ns()) / 1e6, region->dwell_ms);
  }
}

// ----------------------------------------------------------------- plot -----

namespace {
std::string esc(const std::string &s) {
  std::string o;
  for (char ch : s) {
    if (ch == '<') o += "&lt;";
    else if (ch == '>') o += "&gt;";
    else if (ch == '&') o += "&amp;";
    else o += ch;
  }
  return o;
}
std::string fmt(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f", v);
  return b;
}
std::string tick_label(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%g", v);
  return b;
}
}  // namespace

std::string svg_chart(const Chart &c) {
  const double W = 720, H = 440, L = 70, R = 180, T = 40, B = 60;
  double x_lo = 1e300, x_hi = -1e300;
  for (const Series &s : c.series)
    for (const auto &p : s.points) x_lo = std::min(x_lo, p.first), x_hi = std::max(x_hi, p.first);
  if (x_lo > x_hi) x_lo = 0, x_hi = 1;
  if (!c.log_x && c.x_max > c.x_min) x_lo = c.x_min, x_hi = c.x_max;
  if (c.log_x) x_lo = std::max(x_lo, 1e-9);
  if (x_hi <= x_lo) x_hi = x_lo + 1;
  auto xf = [&](double x) {
    double u = c.log_x ? (std::log10(std::max(x, x_lo)) - std::log10(x_lo)) / (std::log10(x_hi) - std::log10(x_lo))
                       : (x - x_lo) / (x_hi - x_lo);
    return L + u * (W - L - R);
  };
  auto yf = [&](double y) { return T + (1 - y / c.y_max) * (H - T - B); };
  std::string o =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + fmt(W) + "\" height=\"" + fmt(H) + "\" viewBox=\"0 0 " +
      fmt(W) + " " + fmt(H) +
      "\" font-family=\"sans-serif\" font-size=\"12\">\n<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  o += "<text x=\"" + fmt(W / 2) + "\" y=\"22\" text-anchor=\"middle\" font-size=\"15\">" + esc(c.title) + "</text>\n";
  for (int k = 0; k <= 5; ++k) {
    double y = c.y_max * k / 5;
    o += "<line x1=\"" + fmt(L) + "\" y1=\"" + fmt(yf(y)) + "\" x2=\"" + fmt(W - R) + "\" y2=\"" + fmt(yf(y)) +
         "\" stroke=\"#ddd\"/>\n<text x=\"" + fmt(L - 6) + "\" y=\"" + fmt(yf(y) + 4) + "\" text-anchor=\"end\">" +
         tick_label(y) + "</text>\n";
  }
  std::vector<double> xt;
  if (c.log_x) {
    const int first = static_cast<int>(std::floor(std::log10(x_lo))),
              last = static_cast<int>(std::ceil(std::log10(x_hi)));
    for (int e = first; e <= last; ++e)
      for (double m : {1.0, 2.0, 5.0}) {
        const double x = m * std::pow(10, e);
        if (x >= x_lo * 0.9999 && x <= x_hi * 1.0001) xt.push_back(x);
      }
  } else {
    // Round steps: 1, 2 or 5 times a power of ten.
    const double raw = (x_hi - x_lo) / 6, mag = std::pow(10, std::floor(std::log10(raw)));
    const double steps[] = {mag, 2 * mag, 5 * mag, 10 * mag};
    const double step = *std::find_if(std::begin(steps), std::end(steps) - 1, [raw](double s) { return s >= raw; });
    const long k0 = std::lround(std::ceil(x_lo / step)), k1 = std::lround(std::floor(x_hi / step + 1e-9));
    for (long k = k0; k <= k1; ++k) xt.push_back(static_cast<double>(k) * step);
  }
  for (double x : xt)
    o += "<line x1=\"" + fmt(xf(x)) + "\" y1=\"" + fmt(T) + "\" x2=\"" + fmt(xf(x)) + "\" y2=\"" + fmt(H - B) +
         "\" stroke=\"#eee\"/>\n<text x=\"" + fmt(xf(x)) + "\" y=\"" + fmt(H - B + 16) + "\" text-anchor=\"middle\">" +
         tick_label(std::round(x * 100) / 100) + "</text>\n";
  o += "<rect x=\"" + fmt(L) + "\" y=\"" + fmt(T) + "\" width=\"" + fmt(W - L - R) + "\" height=\"" + fmt(H - T - B) +
       "\" fill=\"none\" stroke=\"black\"/>\n";
  o += "<text x=\"" + fmt((L + W - R) / 2) + "\" y=\"" + fmt(H - 18) + "\" text-anchor=\"middle\">" + esc(c.x_label) +
       "</text>\n<text transform=\"translate(18," + fmt((T + H - B) / 2) + ") rotate(-90)\" text-anchor=\"middle\">" +
       esc(c.y_label) + "</text>\n";
  double ly = T + 10;
  for (const Series &s : c.series) {
    std::string pts;
    for (auto &p : s.points) pts += fmt(xf(p.first)) + "," + fmt(yf(p.second)) + " ";
    o += "<polyline fill=\"none\" stroke=\"" + s.colour + "\" stroke-width=\"2\" points=\"" + pts + "\"/>\n";
    if (s.markers)
      for (auto &p : s.points)
        o += "<circle cx=\"" + fmt(xf(p.first)) + "\" cy=\"" + fmt(yf(p.second)) + "\" r=\"3.5\" fill=\"" + s.colour +
             "\"/>\n";
    o += "<line x1=\"" + fmt(W - R + 12) + "\" y1=\"" + fmt(ly) + "\" x2=\"" + fmt(W - R + 36) + "\" y2=\"" + fmt(ly) +
         "\" stroke=\"" + s.colour + "\" stroke-width=\"2\"/>\n<text x=\"" + fmt(W - R + 42) + "\" y=\"" + fmt(ly + 4) +
         "\">" + esc(s.name) + "</text>\n";
    ly += 20;
  }
  return o + "</svg>\n";
}

namespace {
constexpr char kNoConverter[] =
    "a PNG plot needs rsvg-convert (Debian package librsvg2-bin), which is not installed; an .svg plot needs nothing";
bool is_png(const std::string &path) {
  return path.size() > 4 && strcasecmp(path.c_str() + path.size() - 4, ".png") == 0;
}
}  // namespace

bool png_tool_ready(const std::string &path, std::string &error) {
  if (!is_png(path)) return true;
  const char *env = std::getenv("PATH");
  std::string dirs = env ? env : "/usr/bin:/bin";
  size_t p = 0;
  while (p <= dirs.size()) {
    size_t q = dirs.find(':', p);
    std::string d = dirs.substr(p, q == std::string::npos ? std::string::npos : q - p);
    if (!d.empty() && ::access((d + "/rsvg-convert").c_str(), X_OK) == 0) return true;
    if (q == std::string::npos) break;
    p = q + 1;
  }
  error = kNoConverter;
  return false;
}

bool write_plot(const Chart &c, const std::string &path, std::string &error) {
  const std::string svg = svg_chart(c);
  const bool png = is_png(path);
  std::string svg_path = path;
  if (png) {
    const char *tmp = std::getenv("TMPDIR");
    svg_path = std::string(tmp && *tmp ? tmp : "/tmp") + "/vantorel-plot-XXXXXX";
    std::vector<char> name(svg_path.begin(), svg_path.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0) {
      error = std::string("cannot make a work file for the plot: ") + std::strerror(errno);
      return false;
    }
    ::close(fd);
    svg_path = name.data();
  }
  FILE *f = std::fopen(svg_path.c_str(), "w");
  bool ok = f && std::fwrite(svg.data(), 1, svg.size(), f) == svg.size();
  if (f && std::fclose(f) != 0) ok = false;
  if (!ok) {
    error = "cannot write the plot " + svg_path + ": " + std::strerror(errno);
    if (png) ::unlink(svg_path.c_str());
    return false;
  }
  if (!png) return true;
  const char *argv[] = {"rsvg-convert", "-f", "png", "-o", path.c_str(), svg_path.c_str(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "rsvg-convert", nullptr, nullptr, const_cast<char **>(argv), environ);
  int st = 0;
  if (rc == 0) ::waitpid(pid, &st, 0);
  ::unlink(svg_path.c_str());
  if (rc != 0) {
    error = kNoConverter;
    return false;
  }
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    error = "rsvg-convert could not write " + path;
    return false;
  }
  return true;
}

}  // namespace fleet
