// Shard files and the firmware's identity they carry.
#include <nettle/sha2.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>

#include "runs.h"
#include "sim/host_node.h"
#include "sim/util/number.h"

namespace fleet {

namespace {

// Running SHA-256 shared by the firmware identity, the shard writer and the shard reader. hex()
// finishes the digest, and nettle then resets the context, so take it once, after the last add();
// a second call would give the digest of no data.
struct Sha256 {
  sha256_ctx ctx;
  Sha256() { sha256_init(&ctx); }
  void add(const void *p, size_t n) { sha256_update(&ctx, n, static_cast<const uint8_t *>(p)); }
  std::string hex() {
    uint8_t d[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, sizeof d, d);
    char out[2 * SHA256_DIGEST_SIZE + 1];
    // Each byte becomes two digits and a terminator that the next pair overwrites, so the 32 bytes
    // fill 64 characters and the last terminator takes the 65th place.
    for (size_t i = 0; i < sizeof d; ++i) std::snprintf(out + 2 * i, 3, "%02x", d[i]);
    return out;
  }
};

// Seventeen significant digits bring a double back bit for bit when it is read, so 0.1 goes out as
// 0.10000000000000001. With fewer, the settings compared between shards could differ from the ones
// the fleet was run with.
std::string g17(double v) {
  char b[40];
  std::snprintf(b, sizeof b, "%.17g", v);
  return b;
}
std::string u64(uint64_t v) { return std::to_string(v); }

}  // namespace

// Hashes the file itself and not its path, so machines that keep the same firmware in different
// places get the same identity and their shards can be merged. 'id' is set on success alone.
bool firmware_identity(const FleetConfig &c, std::string &id, std::string &error) {
  // The emu runner takes its image. Any other runner takes the firmware given, or the variant's
  // default path when none was given.
  const std::string path =
      c.runner == "emu" ? c.image : (c.firmware.empty() ? sim::default_firmware_path(c.variant) : c.firmware);
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) {
    error = "cannot load firmware " + path + ": " + std::strerror(errno);
    return false;
  }
  Sha256 h;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) h.add(buf, n);
  // fread returns 0 both at the end of the file and on an error, so the stream is asked which it
  // was. That has to come before fclose, after which the stream may not be used.
  const bool bad = std::ferror(f);
  std::fclose(f);
  if (bad) {
    error = "cannot read firmware " + path;
    return false;
  }
  id = c.runner + ":" + c.variant + ":sha256:" + h.hex();
  return true;
}

// --------------------------------------------------------------- writer -----

struct ShardWriter::Hash : Sha256 {};

// The caller keeps ownership of 'f': the writer never closes it. Call header() first, then node()
// and tx(), and end() last, because the reader expects the lines in that order.
ShardWriter::ShardWriter(FILE *f) : f_(f), hash_(std::make_unique<Hash>()) {}
ShardWriter::~ShardWriter() = default;

// The one way out for every line the digest covers: the same bytes go to the hash and to the file,
// newline included. ShardFile::read hashes the same way, so a change to one needs the same change
// in the other.
void ShardWriter::line(const std::string &s) {
  hash_->add(s.data(), s.size());
  hash_->add("\n", 1);
  std::fwrite(s.data(), 1, s.size(), f_);
  std::fputc('\n', f_);
}

void ShardWriter::header(const ShardHeader &h) {
  const FleetConfig &c = h.cfg;
  const Geometry &g = c.geo;
  // The settings are written one by one for read_header to restore, and once more as identity()
  // under "options", which the reader works out again and compares. Strings go in unescaped, so
  // they must hold neither quotes nor backslashes. A new setting needs a field here and in
  // read_header.
  line("{\"kind\":\"fleet_shard\",\"format\":2,\"nodes\":" + u64(c.nodes) + ",\"seed\":" + u64(c.seed) +
       ",\"duration_ns\":" + u64(static_cast<uint64_t>(c.duration_ns)) + ",\"shard\":" + u64(h.shard) +
       ",\"of\":" + u64(h.of) + ",\"variant\":\"" + c.variant + "\",\"runner\":\"" + c.runner + "\",\"firmware\":\"" +
       c.firmware_id + "\",\"clock_ppm\":" + g17(c.clock_ppm) + ",\"power_up\":\"" +
       (c.spread ? "spread" : "together") + "\",\"capture\":\"" + capture_model_name(c.capture) +
       "\",\"capture_db\":" + g17(c.capture_db) + ",\"rssi_spread_db\":" + g17(c.rssi_spread_db) +
       ",\"antenna_gain_dbi\":" + g17(c.antenna_gain_dbi) + ",\"positions\":\"" +
       (g.kind == Geometry::none   ? "none"
        : g.kind == Geometry::disc ? "disc"
                                   : "csv") +
       "\",\"radius_m\":" + g17(g.radius_m) + ",\"stations\":" + u64(g.stations) + ",\"d0_m\":" + g17(g.d0_m) +
       ",\"pl0_db\":" + g17(g.pl0_db) + ",\"gamma\":" + g17(g.gamma) + ",\"sigma_db\":" + g17(g.sigma_db) +
       ",\"sensitivity_dbm\":" + g17(g.sensitivity_dbm) + ",\"options\":\"" + c.identity() + "\"}");
  // Only positions from a file are listed; for the other kinds the header's geometry fields have
  // to do. The index restarts at 0 for each role, and the reader insists on that order.
  if (g.kind == Geometry::file) {
    for (size_t i = 0; i < g.station_xy.size(); ++i)
      line("{\"kind\":\"fleet_shard_place\",\"role\":\"station\",\"index\":" + u64(i) +
           ",\"x_m\":" + g17(g.station_xy[i].first) + ",\"y_m\":" + g17(g.station_xy[i].second) + "}");
    for (size_t i = 0; i < g.node_xy.size(); ++i)
      line("{\"kind\":\"fleet_shard_place\",\"role\":\"node\",\"index\":" + u64(i) +
           ",\"x_m\":" + g17(g.node_xy[i].first) + ",\"y_m\":" + g17(g.node_xy[i].second) + "}");
  }
}

// The pause is left out when the node has none. The reader takes the missing field as have_pause =
// false, so a pause of 0 ns stays distinct from no pause at all.
void ShardWriter::node(uint32_t index, const Emission &e) {
  line("{\"kind\":\"fleet_shard_node\",\"node\":" + u64(index) + ",\"freq_lo_hz\":" + u64(e.freq_lo_hz) +
       ",\"freq_hi_hz\":" + u64(e.freq_hi_hz) + ",\"bw_hz\":" + u64(e.bw_hz) + ",\"power_dbm\":" + g17(e.power_dbm) +
       ",\"channels\":" + u64(e.channels) + ",\"bursts\":" + u64(e.bursts) + ",\"longest_ns\":" + u64(e.longest_ns) +
       ",\"hour_air_ns\":" + u64(e.hour_air_ns) + ",\"hour_window_ns\":" + u64(e.hour_window_ns) +
       ",\"channel_20s_air_ns\":" + u64(e.channel_20s_air_ns) +
       (e.have_pause ? ",\"min_pause_ns\":" + u64(e.min_pause_ns) : std::string()) + ",\"observed_ns\":" +
       u64(e.observed_ns) + ",\"lbt_us\":" + g17(e.lbt_us) + ",\"antenna_gain_dbi\":" + g17(e.antenna_gain_dbi) + "}");
}

void ShardWriter::tx(const Tx &t) {
  // Nine significant digits are enough for tx_dbm, which is a float: the reader parses a double,
  // narrows it and gets the same float back.
  char b[400];
  std::snprintf(b, sizeof b,
                "{\"kind\":\"fleet_shard_tx\",\"node\":%u,\"sequence\":%u,\"frame_kind\":\"%s\",\"t_start_ns\":%llu,"
                "\"t_end_ns\":%llu,\"freq_hz\":%llu,\"sf\":%u,\"bw_hz\":%u,\"preamble\":%u,\"tx_dbm\":%.9g,"
                "\"received\":%s}",
                t.node, t.sequence, vantorel::kind_name(t.kind), static_cast<unsigned long long>(t.t_start),
                static_cast<unsigned long long>(t.t_end), static_cast<unsigned long long>(t.freq_hz), t.sf, t.bw_hz,
                t.preamble, static_cast<double>(t.tx_dbm), t.received ? "true" : "false");
  line(b);
  ++count_;
}

// Written past line(), since a digest cannot cover the line that holds it. hex() ends the hash, so
// nothing may be written to the shard after this.
void ShardWriter::end() {
  const std::string d = hash_->hex();
  std::fprintf(f_, "{\"kind\":\"fleet_shard_end\",\"transmissions\":%llu,\"sha256\":\"%s\"}\n",
               static_cast<unsigned long long>(count_), d.c_str());
}

// --------------------------------------------------------------- reader -----

namespace {

using Fields = nlohmann::json;

// The parser marks only whole numbers without a sign as unsigned, so -1, 1.0, "1" and a value
// beyond 64 bits are refused rather than converted. 'v' keeps its old value then.
bool to_u64(const Fields &m, const char *k, uint64_t &v) {
  auto it = m.find(k);
  if (it == m.end() || !it->is_number_unsigned()) return false;
  v = it->get<uint64_t>();
  return true;
}
// Takes whole numbers too, because %.17g writes 868.0 as 868.
bool to_double(const Fields &m, const char *k, double &v) {
  auto it = m.find(k);
  if (it == m.end() || !it->is_number()) return false;
  v = it->get<double>();
  return std::isfinite(v);
}
// A string field as it is, a number or a truth value as its text; "" when absent.
std::string get(const Fields &m, const char *k) {
  auto it = m.find(k);
  if (it == m.end()) return std::string();
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// Reads a shard line by line, front to back, keeping the digest and the line number as it goes. It
// never seeks, so a shard can come through a pipe on standard input.
class ShardFile {
 public:
  ShardFile(std::string path, FILE *f) : path_(std::move(path)), f_(f) {}
  ~ShardFile() {
    // Standard input is not the reader's to close; any other file is owned from the constructor
    // on.
    if (f_ && f_ != stdin) std::fclose(f_);
  }
  // The next line, hashed unless it is the closing one; false at the end of the file.
  bool read(std::string &line, Fields &m) {
    line.clear();
    int ch;
    while ((ch = std::fgetc(f_)) != EOF && ch != '\n') line += static_cast<char>(ch);
    // A last line without a newline still counts as a line; only an end of file with nothing
    // before it ends the reading.
    if (ch == EOF && line.empty()) return false;
    ++line_no_;
    // With exceptions turned off, bad JSON gives a discarded value. That is no object, so garbage,
    // an empty line and a bare number all fail in the same check.
    m = nlohmann::json::parse(line, nullptr, false);
    if (!m.is_object()) fail("line " + std::to_string(line_no_) + " is not a shard line");
    if (get(m, "kind") != "fleet_shard_end") {
      // The raw bytes are hashed and not the parsed values, so even a changed space between two
      // fields shows up in the digest.
      hash_.add(line.data(), line.size());
      hash_.add("\n", 1);
    }
    return true;
  }
  [[noreturn]] void fail(const std::string &why) const { throw std::runtime_error(path_ + ": " + why); }
  std::string digest() { return hash_.hex(); }
  const std::string &path() const { return path_; }
  unsigned line_no() const { return line_no_; }

 private:
  std::string path_;
  FILE *f_;
  Sha256 hash_;
  unsigned line_no_ = 0;
};

// Yields the transmissions of one shard in order and checks each as it is read. The count and the
// digest can be judged only at the closing line, so a consumer must read until next() returns
// false before it relies on the shard as a whole.
class ShardSource : public TxSource {
 public:
  ShardSource(std::unique_ptr<ShardFile> file, const ShardHeader &h, Fields first)
      : file_(std::move(file)), h_(h), next_(std::move(first)) {}
  bool next(Tx &tx) override {
    if (ended_) return false;
    Fields m;
    // open_shards had to read one line too far to find where the nodes' summaries end. That line
    // is handed out first; it is already hashed, and line_no() still points at it.
    if (have_next_) {
      m = std::move(next_);
      have_next_ = false;
    } else {
      std::string line;
      if (!file_->read(line, m)) file_->fail("ends before its closing line: the shard is unfinished");
    }
    const std::string kind = get(m, "kind");
    if (kind == "fleet_shard_end") {
      uint64_t n = 0;
      // A shard without transmissions is valid: its closing line is then the first line seen here,
      // with 0 matching count_.
      if (!to_u64(m, "transmissions", n) || n != count_)
        file_->fail("says it holds " + get(m, "transmissions") + " transmissions, but has " + std::to_string(count_));
      if (get(m, "sha256") != file_->digest())
        file_->fail(
            "its lines do not match the digest in its closing line: the shard was changed after it was written");
      // The digest is taken by now, so a line after the closing one would escape it; any such line
      // makes the shard fail.
      std::string line;
      Fields extra;
      if (file_->read(line, extra)) file_->fail("has lines after its closing line");
      ended_ = true;
      return false;
    }
    const std::string at = "line " + std::to_string(file_->line_no());
    uint64_t node = 0, seq = 0, freq = 0, sf = 0, t0 = 0, t1 = 0, bw = 0, pre = 0;
    double dbm = 0;
    // Each value is checked against the width of its field in Tx before the casts below, which
    // would otherwise cut it silently: sequence 65536 would become 0. Since t0 is at most t1, the
    // one limit on t1 keeps both times within a signed 64-bit integer.
    if (kind != "fleet_shard_tx" || !to_u64(m, "node", node) || !to_u64(m, "sequence", seq) ||
        !to_u64(m, "t_start_ns", t0) || !to_u64(m, "t_end_ns", t1) || !to_u64(m, "freq_hz", freq) ||
        !to_u64(m, "sf", sf) || !to_u64(m, "bw_hz", bw) || !to_u64(m, "preamble", pre) ||
        !to_double(m, "tx_dbm", dbm) || t1 < t0 || seq > 0xFFFF || sf > 255 || bw > UINT32_MAX || pre > 0xFFFF ||
        t1 > static_cast<uint64_t>(INT64_MAX))
      file_->fail(at + " is not a transmission");
    // Nodes are dealt out by remainder: of 3 shards, shard 1 holds nodes 1, 4, 7 and so on. A node
    // from another shard would be counted twice in the merge.
    if (node >= h_.cfg.nodes || node % h_.of != h_.shard)
      file_->fail(at + ": node " + std::to_string(node) + " does not belong to shard " + std::to_string(h_.shard) +
                  "/" + std::to_string(h_.of));
    tx = Tx();
    tx.node = static_cast<uint32_t>(node);
    tx.sequence = static_cast<uint16_t>(seq);
    tx.t_start = static_cast<ns_t>(t0);
    tx.t_end = static_cast<ns_t>(t1);
    tx.freq_hz = freq;
    tx.sf = static_cast<uint8_t>(sf);
    tx.bw_hz = static_cast<uint32_t>(bw);
    tx.preamble = static_cast<uint16_t>(pre);
    tx.tx_dbm = static_cast<float>(dbm);
    tx.received = get(m, "received") == "true";
    const std::string fk = get(m, "frame_kind");
    tx.kind = vantorel::kind_from_name(fk);
    // Merging takes the sources as already sorted, so a step back under tx_before is refused. The
    // first transmission has nothing to be compared with.
    if (count_ && tx_before(tx, last_)) file_->fail(at + " is out of time order");
    last_ = tx;
    ++count_;
    return true;
  }

 private:
  std::unique_ptr<ShardFile> file_;
  ShardHeader h_;
  Fields next_;
  bool have_next_ = true;
  uint64_t count_ = 0;
  bool ended_ = false;
  Tx last_;
};

// Fills 'h' from the first line. On false some fields may already be set, so the caller must drop
// 'h'. The ranges matter later: 'of' of at least 1 allows the remainder test, and 'of' up to
// 'nodes' leaves no shard without a node.
bool read_header(const Fields &m, ShardHeader &h) {
  uint64_t nodes = 0, seed = 0, shard = 0, of = 0, dur = 0, stations = 0;
  FleetConfig &c = h.cfg;
  Geometry &g = c.geo;
  const std::string pos = get(m, "positions");
  const bool ok =
      get(m, "kind") == "fleet_shard" && get(m, "format") == "2" && to_u64(m, "nodes", nodes) &&
      to_u64(m, "seed", seed) && to_u64(m, "duration_ns", dur) && to_u64(m, "shard", shard) && to_u64(m, "of", of) &&
      to_double(m, "clock_ppm", c.clock_ppm) && parse_capture_model(get(m, "capture"), c.capture) &&
      to_double(m, "capture_db", c.capture_db) && to_double(m, "rssi_spread_db", c.rssi_spread_db) &&
      to_double(m, "antenna_gain_dbi", c.antenna_gain_dbi) && to_double(m, "radius_m", g.radius_m) &&
      to_u64(m, "stations", stations) && to_double(m, "d0_m", g.d0_m) && to_double(m, "pl0_db", g.pl0_db) &&
      to_double(m, "gamma", g.gamma) && to_double(m, "sigma_db", g.sigma_db) &&
      to_double(m, "sensitivity_dbm", g.sensitivity_dbm) && (pos == "none" || pos == "disc" || pos == "csv") &&
      nodes >= 1 && nodes <= kMaxNodes && of >= 1 && of <= nodes && shard < of && dur > 0 &&
      dur <= static_cast<uint64_t>(INT64_MAX) && stations >= 1 && stations <= kMaxStations;
  if (!ok) return false;
  c.nodes = static_cast<uint32_t>(nodes);
  c.seed = seed;
  c.duration_ns = static_cast<ns_t>(dur);
  c.variant = get(m, "variant");
  c.runner = get(m, "runner");
  c.firmware_id = get(m, "firmware");
  c.spread = get(m, "power_up") == "spread";
  g.kind = pos == "none" ? Geometry::none : pos == "disc" ? Geometry::disc : Geometry::file;
  g.stations = static_cast<uint32_t>(stations);
  h.shard = static_cast<uint32_t>(shard);
  h.of = static_cast<uint32_t>(of);
  return true;
}

}  // namespace

// Reads each file up to its first transmission and leaves the rest to its source. Status 1 means a
// file cannot be read or is damaged, 2 that the files do not make up one fleet. 'cfg' is set only
// on success; 'air' and 'sources' may be partly filled after a failure.
int open_shards(const std::vector<std::string> &files, FleetConfig &cfg, std::vector<Emission> &air,
                std::vector<std::unique_ptr<TxSource>> &sources, std::string &error) {
  sources.clear();
  std::vector<ShardHeader> heads;
  std::set<uint32_t> seen;
  try {
    for (const std::string &path : files) {
      FILE *fp = path == "-" ? stdin : std::fopen(path.c_str(), "r");
      if (!fp) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return 1;
      }
      auto file = std::make_unique<ShardFile>(path, fp);
      std::string line;
      Fields m;
      ShardHeader h;
      bool ok = false;
      // read() throws on a line that is not JSON. For the first line that means the file is
      // something else altogether, so the exception is dropped in favour of the plainer message
      // below, which also serves an empty file.
      try {
        ok = file->read(line, m) && read_header(m, h);
      } catch (const std::runtime_error &) {}
      if (!ok) {
        error = path + ": not a fleet shard of this version (its first line is no fleet_shard header, format 2)";
        return 1;
      }
      // The places and what each node sent.
      Geometry &g = h.cfg.geo;
      place_stations(g);
      Fields next;
      bool have = false;
      std::vector<std::pair<uint32_t, Emission>> nodes;
      // Takes places and summaries until a line of another kind, which stays in 'next' for the
      // source. A kind nobody knows ends the loop too and is refused there as not a transmission.
      while (file->read(line, next)) {
        const std::string kind = get(next, "kind");
        const std::string at = "line " + std::to_string(file->line_no());
        if (kind == "fleet_shard_place") {
          uint64_t i = 0;
          double x = 0, y = 0;
          const std::string role = get(next, "role");
          auto &v = role == "station" ? g.station_xy : g.node_xy;
          // The index must be the number of places already held for that role, so the third
          // station has to say 2. Gaps, repeats and swapped lines are all caught by this. An
          // unknown role lands on node_xy for the comparison but fails before anything is added.
          if (!to_u64(next, "index", i) || i != v.size() || !to_double(next, "x_m", x) || !to_double(next, "y_m", y) ||
              (role != "station" && role != "node"))
            file->fail(at + " is not a place");
          v.emplace_back(x, y);
        } else if (kind == "fleet_shard_node") {
          uint64_t n = 0, lo = 0, hi = 0, bw = 0, ch = 0, bursts = 0, longest = 0, hour = 0, win = 0, c20 = 0,
                   pause = 0, obs = 0;
          Emission e;
          if (!to_u64(next, "node", n) || n >= h.cfg.nodes || n % h.of != h.shard || !to_u64(next, "freq_lo_hz", lo) ||
              !to_u64(next, "freq_hi_hz", hi) || !to_u64(next, "bw_hz", bw) ||
              !to_double(next, "power_dbm", e.power_dbm) || !to_u64(next, "channels", ch) ||
              !to_u64(next, "bursts", bursts) || !to_u64(next, "longest_ns", longest) ||
              !to_u64(next, "hour_air_ns", hour) || !to_u64(next, "hour_window_ns", win) ||
              !to_u64(next, "channel_20s_air_ns", c20) || !to_u64(next, "observed_ns", obs) ||
              !to_double(next, "lbt_us", e.lbt_us) || !to_double(next, "antenna_gain_dbi", e.antenna_gain_dbi) ||
              bw > UINT32_MAX || ch > UINT32_MAX)
            file->fail(at + " is not a node's summary");
          e.freq_lo_hz = lo, e.freq_hi_hz = hi, e.bw_hz = static_cast<uint32_t>(bw);
          e.channels = static_cast<uint32_t>(ch), e.bursts = bursts;
          e.longest_ns = static_cast<ns_t>(longest), e.hour_air_ns = static_cast<ns_t>(hour);
          e.hour_window_ns = static_cast<ns_t>(win), e.channel_20s_air_ns = static_cast<ns_t>(c20);
          e.have_pause = to_u64(next, "min_pause_ns", pause);
          e.min_pause_ns = static_cast<ns_t>(pause);
          e.observed_ns = static_cast<ns_t>(obs);
          nodes.emplace_back(static_cast<uint32_t>(n), e);
        } else {
          have = true;
          break;
        }
      }
      if (!have) file->fail("ends before its closing line: the shard is unfinished");
      if (g.kind == Geometry::file && (g.node_xy.size() != h.cfg.nodes || g.station_xy.size() != g.stations))
        file->fail("its places do not match its header");
      // Works the identity out again from the fields just read, so a header whose single settings
      // disagree with its "options" is turned away before it is compared with other shards.
      if (get(m, "options") != h.cfg.identity()) {
        error = path + ": its header contradicts itself (options)";
        return 1;
      }
      // Comparing with the first file is enough, as all must equal it. The particular differences
      // are tried first to give a clear message; identity() comes last for whatever else differs.
      if (!heads.empty()) {
        const ShardHeader &a = heads.front();
        std::string diff;
        if (a.cfg.firmware_id != h.cfg.firmware_id)
          diff = "firmware " + a.cfg.firmware_id + " and " + h.cfg.firmware_id;
        else if (a.cfg.nodes != h.cfg.nodes)
          diff = "nodes " + std::to_string(a.cfg.nodes) + " and " + std::to_string(h.cfg.nodes);
        else if (a.cfg.seed != h.cfg.seed)
          diff = "seed " + std::to_string(a.cfg.seed) + " and " + std::to_string(h.cfg.seed);
        else if (a.cfg.duration_ns != h.cfg.duration_ns) diff = "different durations";
        else if (a.of != h.of) diff = "split " + std::to_string(a.of) + " and " + std::to_string(h.of) + " ways";
        else if (a.cfg.identity() != h.cfg.identity())
          diff = "options '" + a.cfg.identity() + "' and '" + h.cfg.identity() + '\'';
        if (!diff.empty()) {
          error = "shards of different fleets: ";
          error.append(files.front()).append(" and ").append(path).append(" (").append(diff).append(")");
          return 2;
        }
      }
      if (!seen.insert(h.shard).second) {
        error = path + ": shard " + std::to_string(h.shard) + "/" + std::to_string(h.of) + " given twice";
        return 2;
      }
      // Sized once from the first header. Later files have passed the comparison of 'nodes', so
      // their node numbers fit as well.
      if (heads.empty()) air.assign(h.cfg.nodes, Emission());
      for (const auto &n : nodes) air[n.first] = n.second;
      heads.push_back(h);
      // The file moves into the source with its hash and line number, so the digest goes on over
      // the lines already read here.
      sources.push_back(std::make_unique<ShardSource>(std::move(file), h, std::move(next)));
    }
  } catch (const std::runtime_error &e) {
    error = e.what();
    return 1;
  }
  if (heads.empty()) {
    error = "merge needs the shard files";
    return 2;
  }
  const uint32_t of = heads.front().of;
  // Each shard number is below 'of' and none repeats, so the count alone tells whether all are
  // there. With 0 and 2 of 4 given, the message names 1/4, 3/4.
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

}  // namespace fleet
