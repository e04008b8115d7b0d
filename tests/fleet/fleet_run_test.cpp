// Fleets of whole simulated nodes (host runner): the rhythms the firmware
// makes, and the program's shards and refusals.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nettle/sha2.h>
#include <regex.h>

#include "fleet.h"
#include "runs.h"
#include "sim/host_node.h"

using namespace fleet;

namespace {

// A POSIX extended expression matched against a whole line, with its groups:
// <regex> cost this file more compile time than all of its tests.
class Pattern {
 public:
  explicit Pattern(const char *re) : ok_(regcomp(&re_, re, REG_EXTENDED) == 0) {}
  ~Pattern() {
    if (ok_) regfree(&re_);
  }
  Pattern(const Pattern &) = delete;
  Pattern &operator=(const Pattern &) = delete;
  bool match(const std::string &s, std::vector<std::string> &groups) const {
    regmatch_t m[8];
    if (!ok_ || regexec(&re_, s.c_str(), 8, m, 0) != 0) return false;
    groups.clear();
    for (const regmatch_t &g : m) groups.push_back(g.rm_so < 0 ? "" : s.substr(g.rm_so, g.rm_eo - g.rm_so));
    return true;
  }

 private:
  regex_t re_;
  bool ok_;
};

struct Resolved {
  std::vector<Verdict> v;
};

Resolved run_fleet(const FleetConfig &c) {
  Resolved r;
  std::vector<uint32_t> nodes;
  for (uint32_t i = 0; i < c.nodes; ++i) nodes.push_back(i);
  // No capture: any overlap loses every frame in it.
  ChannelConfig cc;
  cc.model = CaptureModel::pairwise;
  cc.capture_db = 0;
  Channel ch(cc, [&r](const Verdict &v) { r.v.push_back(v); });
  std::string err;
  EXPECT_TRUE(run_nodes(
      c, nodes, 2, [&ch](const Tx &t) { ch.push(t); }, nullptr, err))
      << err;
  ch.finish();
  return r;
}

std::vector<const Verdict *> frames_of(const Resolved &r, uint32_t node, FrameKind kind) {
  std::vector<const Verdict *> out;
  for (const Verdict &v : r.v)
    if (v.tx.node == node && v.tx.kind == kind) out.push_back(&v);
  return out;
}

// Mean period of a node's frames of one kind.
double period_ns(const std::vector<const Verdict *> &f) {
  return static_cast<double>(f.back()->tx.t_start - f.front()->tx.t_start) / static_cast<double>(f.size() - 1);
}

}  // namespace

// Ideal clocks, powered up together: the start delays set the two rhythms
// once, for good. When the delays are less than a frame apart every cycle
// collides; otherwise none does.
TEST(Fleet, IdealClocksCollideEveryCycleOrNever) {
  int colliding = 0, apart = 0;
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("fleet seed " + std::to_string(seed));
    FleetConfig c;
    c.nodes = 2;
    c.seed = seed;
    c.duration_ns = 90 * sim::kS;
    Resolved r = run_fleet(c);
    auto a = frames_of(r, 0, FrameKind::Voltage), b = frames_of(r, 1, FrameKind::Voltage);
    ASSERT_GE(a.size(), 12u);
    ASSERT_EQ(a.size(), b.size());
    const ns_t airtime = a[0]->tx.t_end - a[0]->tx.t_start;
    const ns_t ta = a[0]->tx.t_start, tb = b[0]->tx.t_start;
    const ns_t delta = ta > tb ? ta - tb : tb - ta;
    const bool collide = delta < airtime;
    (collide ? colliding : apart) += 1;
    uint64_t lost = 0;
    for (const Verdict &v : r.v) lost += v.delivered ? 0 : 1;
    EXPECT_EQ(lost, collide ? r.v.size() : 0u) << "start delays " << delta << " ns apart, frames " << airtime << " ns";
  }
  // The seeds were chosen to show both sides.
  EXPECT_GT(colliding, 0);
  EXPECT_GT(apart, 0);
}

// Two clocks apart by d: the rhythms slide past each other by one cycle every
// cycle / d, so the same two frames meet again at that period.
TEST(Fleet, DriftingPairCollidesAtThePeriodTheClocksPredict) {
  FleetConfig c;
  c.nodes = 2;
  c.clock_ppm = 10000;
  c.duration_ns = 1500 * sim::kS;
  // A seed whose two clocks are far apart, for a short period.
  for (c.seed = 1; std::abs(node_params(c, 0).clock_ppm - node_params(c, 1).clock_ppm) < 12000; ++c.seed) {}
  const double d = (node_params(c, 0).clock_ppm - node_params(c, 1).clock_ppm) * 1e-6;
  Resolved r = run_fleet(c);
  auto a = frames_of(r, 0, FrameKind::Voltage), b = frames_of(r, 1, FrameKind::Voltage);
  ASSERT_GT(a.size(), 100u);
  const double t0 = period_ns(a), t1 = period_ns(b);
  // The firmware's rhythm follows the clock (all but the time on air and the
  // meter's answers, a few percent of the cycle).
  EXPECT_NEAR((t1 - t0) / t0, d, 0.05 * std::abs(d));
  const double predicted_s = t0 * t0 / std::abs(t1 - t0) / 1e9;

  // The episodes where node 0's voltage frame meets node 1's voltage frame.
  std::vector<double> episodes;
  double last = -1e18;
  for (const Verdict *v : a) {
    bool met = false;
    for (const Verdict *w : b) met = met || (w->tx.t_start < v->tx.t_end && v->tx.t_start < w->tx.t_end);
    if (!met) continue;
    EXPECT_FALSE(v->delivered);
    const double t = static_cast<double>(v->tx.t_start) / 1e9;
    if (t - last > predicted_s / 4) episodes.push_back(t);
    last = t;
  }
  ASSERT_GE(episodes.size(), 3u) << "predicted period " << predicted_s << " s";
  for (size_t i = 1; i < episodes.size(); ++i)
    EXPECT_NEAR(episodes[i] - episodes[i - 1], predicted_s, 0.03 * predicted_s) << "episode " << i;
  // Between the episodes the frames get through.
  uint64_t delivered = 0;
  for (const Verdict *v : a) delivered += v->delivered;
  EXPECT_GT(delivered, a.size() / 2);
}

namespace {

struct Ran {
  int status = -1;
  std::string out, err;
};

// A folder of this test process's own: tests of this group run side by side,
// and so do other checkouts' on the same machine.
const std::string &scratch() {
  static const std::string dir = [] {
    std::string t = ::testing::TempDir() + "vantorel-fleet-test-XXXXXX";
    std::vector<char> name(t.begin(), t.end());
    name.push_back('\0');
    if (!::mkdtemp(name.data())) std::abort();
    return std::string(name.data()) + "/";
  }();
  static const bool cleaned = [] { return std::atexit([] { std::filesystem::remove_all(dir); }) == 0; }();
  (void)cleaned;
  return dir;
}

Ran program(const std::string &args, const std::string &env = "") {
  const std::string &dir = scratch();
  const std::string out = dir + "fleet_out.txt", err = dir + "fleet_err.txt";
  const std::string cmd = env + VANTOREL_FLEET_PROGRAM + " " + args + " >" + out + " 2>" + err;
  Ran r;
  int st = std::system(cmd.c_str());
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  auto slurp = [](const std::string &p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  };
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

}  // namespace

namespace {

std::vector<std::string> lines_of(const std::string &path) {
  std::ifstream in(path);
  std::vector<std::string> v;
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

// Writes a shard's lines with a closing line that matches them, as a careful
// forger would.
void write_sealed(const std::string &path, const std::vector<std::string> &lines) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  std::ofstream out(path);
  size_t n = 0;
  for (const std::string &l : lines) {
    if (l.find("\"kind\":\"fleet_shard_end\"") != std::string::npos) continue;
    const std::string with = l + "\n";
    sha256_update(&ctx, with.size(), reinterpret_cast<const uint8_t *>(with.data()));
    out << with;
    n += l.find("\"kind\":\"fleet_shard_tx\"") != std::string::npos;
  }
  uint8_t d[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof d, d);
  char hex[2 * SHA256_DIGEST_SIZE + 1];
  for (size_t i = 0; i < sizeof d; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  out << "{\"kind\":\"fleet_shard_end\",\"transmissions\":" << n << ",\"sha256\":\"" << hex << "\"}\n";
}

}  // namespace

// Shards on different machines, merged, give exactly the whole run; so does
// the whole run again with another number of workers. Places, two stations
// and the default capture model go through the shards too.
TEST(FleetProgram, ShardedMergedEqualsWholeAndRunsRepeat) {
  const std::string &dir = scratch();
  const std::string fleet =
      "--nodes 5 --seconds 80 --seed 3 --clock-ppm 3000 --power-up spread --positions disc:150 --stations 2";
  Ran whole = program(fleet + " --json --jobs 3");
  ASSERT_EQ(whole.status, 0) << whole.err;
  // The published lines: every transmission in time order, then the summary.
  {
    const Pattern tx_line(
        R"re(^[{]"kind":"fleet_tx","node":[0-4],"uid":"[0-9A-F]{24}","sequence":[0-9]+,"frame_kind":"(voltage|current)",)re"
        R"re("t_start_ns":([0-9]+),"t_end_ns":[0-9]+,"freq_hz":920599999,"sf":7,"delivered":(true|false),)re"
        R"re("rx_dbm":[[]-[0-9]+[.][0-9][0-9],-[0-9]+[.][0-9][0-9]],"decoded_by":[[][01,]*],"lost_to":[[][0-4,]*][}]$)re");
    std::istringstream in(whole.out);
    std::string line;
    long long last = -1;
    size_t n = 0, delivered = 0;
    while (std::getline(in, line) && line.rfind("{\"kind\":\"fleet_tx\"", 0) == 0) {
      std::vector<std::string> m;
      ASSERT_TRUE(tx_line.match(line, m)) << line;
      EXPECT_GE(std::stoll(m[2]), last);
      last = std::stoll(m[2]);
      delivered += m[3] == "true";
      ++n;
    }
    EXPECT_GT(n, 40u);
    EXPECT_GT(delivered, 0u);
    EXPECT_LT(delivered, n);
    EXPECT_EQ(line.rfind("{\"kind\":\"fleet_summary\",\"nodes\":5,\"frames\":" + std::to_string(n) + ",", 0), 0u)
        << line;
    EXPECT_NE(line.find("\"capture_model\":\"sum-lock\""), std::string::npos);
    EXPECT_NE(line.find("\"firmware\":\"host:3p-tcxo:sha256:"), std::string::npos);
    EXPECT_FALSE(std::getline(in, line)) << "after the summary: " << line;
  }
  EXPECT_EQ(program(fleet + " --json --jobs 1").out, whole.out);
  for (int k = 0; k < 3; ++k) {
    Ran s = program(fleet + " --shard " + std::to_string(k) + "/3 --out " + dir + "shard" + std::to_string(k));
    ASSERT_EQ(s.status, 0) << s.err;
  }
  const std::string shards = dir + "shard0 " + dir + "shard1 " + dir + "shard2";
  Ran merged = program("merge " + shards + " --json");
  ASSERT_EQ(merged.status, 0) << merged.err;
  EXPECT_EQ(merged.out, whole.out);

  // Shards that do not make one whole fleet, or were changed: one line
  // naming the file, and no result.
  Ran other = program(
      "--nodes 5 --seconds 80 --seed 4 --clock-ppm 3000 --power-up spread --positions disc:150 --stations 2 "
      "--shard 2/3 --out " +
      dir + "shard_other");
  ASSERT_EQ(other.status, 0) << other.err;
  // Other firmware: the same object with one byte more.
  {
    std::ifstream fw(sim::default_firmware_path("3p-tcxo"), std::ios::binary);
    std::ofstream copy(dir + "fw-other.so", std::ios::binary);
    copy << fw.rdbuf() << '\0';
  }
  Ran other_fw = program(fleet + " --firmware " + dir + "fw-other.so --shard 2/3 --out " + dir + "shard_fw");
  ASSERT_EQ(other_fw.status, 0) << other_fw.err;
  std::vector<std::string> s2 = lines_of(dir + "shard2");
  size_t first_tx = 0;
  while (first_tx < s2.size() && s2[first_tx].find("fleet_shard_tx") == std::string::npos) ++first_tx;
  ASSERT_LT(first_tx + 10, s2.size());
  {
    std::ofstream cut(dir + "shard_cut");
    for (size_t n = 0; n < first_tx + 2; ++n) cut << s2[n] << "\n";
  }
  {
    // A line dropped and the count put right.
    std::vector<std::string> v = s2;
    v.erase(v.begin() + static_cast<std::ptrdiff_t>(first_tx + 3));
    const std::string count = "\"transmissions\":";
    std::string &end = v.back();
    const size_t at = end.find(count) + count.size();
    const uint64_t n = std::stoull(end.substr(at));
    end = end.substr(0, at) + std::to_string(n - 1) + end.substr(end.find(',', at));
    std::ofstream out(dir + "shard_dropped");
    for (const std::string &l : v) out << l << "\n";
  }
  {
    std::vector<std::string> v = s2;
    std::swap(v[first_tx + 4], v[first_tx + 6]);
    write_sealed(dir + "shard_swapped", v);
  }
  struct Case {
    std::string files;
    int status;
    std::string says;
  } cases[] = {
      {dir + "shard0 " + dir + "shard1", 2, "shard 2/3 missing"},
      {dir + "shard0 " + dir + "shard1 " + dir + "shard_other", 2, "different fleets"},
      {dir + "shard0 " + dir + "shard1 " + dir + "shard_fw", 2, "(firmware host:3p-tcxo:sha256:"},
      {dir + "shard0 " + dir + "shard1 " + dir + "shard1", 2, "given twice"},
      {dir + "shard0 " + dir + "shard1 " + dir + "shard_cut", 1, dir + "shard_cut: ends before its closing line"},
      {dir + "shard0 " + dir + "shard1 " + dir + "shard_dropped", 1,
       dir + "shard_dropped: its lines do not match the digest"},
      {dir + "shard0 " + dir + "shard1 " + dir + "shard_swapped", 1,
       dir + "shard_swapped: line " + std::to_string(first_tx + 6) + " is out of time order"},
      {dir + "shard0 " + dir + "fleet_missing_file", 1, "cannot read"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.files);
    Ran m = program("merge " + c.files + " --json");
    EXPECT_EQ(m.status, c.status);
    EXPECT_NE(m.err.find(c.says), std::string::npos) << m.err;
    EXPECT_EQ(m.err.find('\n'), m.err.size() - 1) << m.err;
    EXPECT_EQ(m.out.find("fleet_summary"), std::string::npos);
  }
}

namespace {
std::string field(const std::string &json, const std::string &key) {
  const size_t at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return "";
  size_t b = at + key.size() + 3, e = b;
  if (json[b] == '"') e = json.find('"', ++b);
  else e = json.find_first_of(",}", b);
  return json.substr(b, e - b);
}
}  // namespace

// The node as built, simulated, against each region; and stated settings
// against the rules where the limits bite: the verdict, the rule that
// decides it, and --strict's exit status.
TEST(FleetProgram, RegionVerdictsWithTheirRules) {
  struct Run {
    const char *region;
    const char *status;
    const char *decides;  // a broken rule, or "" when nothing is broken
  } runs[] = {{"AS923", "unchecked", ""},
              {"US915", "broken", "US915.15.247.mode"},
              {"JP920", "broken", "JP920.carrier_sense"},
              {"eu868", "broken", "EU868.sub_band"}};
  for (const Run &c : runs) {
    SCOPED_TRACE(c.region);
    Ran r = program(std::string("--nodes 1 --seconds 62.15 --json --strict --region ") + c.region);
    const bool broken = std::string(c.status) == "broken";
    EXPECT_EQ(r.status, broken ? 1 : 0) << r.err;
    const size_t at = r.out.find("{\"kind\":\"fleet_summary\"");
    ASSERT_NE(at, std::string::npos);
    const std::string summary = r.out.substr(at);
    EXPECT_EQ(field(summary, "region_status"), c.status);
    EXPECT_EQ(field(summary, "within_region"), broken ? "false" : "true");
    EXPECT_EQ(field(summary, "longest_ns"), "87296000");
    if (broken) {
      EXPECT_NE(summary.find("{\"id\":\"" + std::string(c.decides) + "\",\"status\":\"broken\""), std::string::npos);
    }
    EXPECT_EQ(program(std::string("--nodes 1 --seconds 62.15 --region ") + c.region).status, 0);
  }
  struct Settings {
    std::string args;
    int status;  // with --strict
    const char *says;
  } settings[] = {
      // 0.44 % at 868.8 MHz: within 868.7-869.2 MHz, whose limit is 0.1 %.
      {"--region EU868 --frequency-hz 868800000 --period-ms 39680", 1,
       "broken  at most 0.1 % of any continuous hour on air"},
      // 5 % at 869.525 MHz: the 10 % sub-band.
      {"--region EU868 --frequency-hz 869525000 --period-ms 3492", 0, "kept  at most 10 % of any continuous hour"},
      {"--region EU868 --frequency-hz 868300000 --period-ms 17460 --power-dbm 16.2", 1,
       "broken  at most 13.98 dBm e.r.p."},
      {"--region EU868 --frequency-hz 868550000 --period-ms 60000", 1, "not inside one sub-band"},
      {"--region US915", 1, "a fixed 125 kHz channel is not permitted under 15.247"},
      {"--region US915 --frequency-hz 915000000 --bandwidth-hz 500000 --sf 8 --power-dbm 20", 0,
       "kept  at most 8 dBm in any 3 kHz"},
      {"--region US915 --power-dbm -2", 0, "kept under 15.249"},
      {"--region JP920 --lbt-us 5000", 0, "kept  at most 4 s per transmission"},
      {"--region JP920 --frequency-hz 923000000 --lbt-us 128 --airtime-ms 500 --period-ms 10000", 1,
       "broken  at most 0.4 s per transmission"},
      {"--region AS923 --airtime-ms 450 --period-ms 30000 --frames 1", 1, "broken  at most 400 ms per transmission"},
  };
  for (const Settings &c : settings) {
    SCOPED_TRACE(c.args);
    Ran r = program("check-region --strict " + c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
  }
  Ran j = program("check-region --region EU868 --frequency-hz 868800000 --period-ms 39680 --json");
  EXPECT_EQ(j.status, 0);
  EXPECT_EQ(field(j.out, "region_status"), "broken");
  EXPECT_NE(j.out.find("\"id\":\"EU868.duty_cycle\",\"status\":\"broken\""), std::string::npos) << j.out;
}

// The duty cycle is taken over the worst continuous hour, not per clock hour:
// airtime bunched across an hour boundary counts whole.
TEST(Regions, SlidingHourAndTwentySecondWindows) {
  std::vector<Burst> b;
  // 0.5 s bursts every 30 s from 50 to 80 minutes into a two-hour run:
  // 30 s on air, half of it in each clock hour.
  for (ns_t t = 3000 * sim::kS; t < 4800 * sim::kS; t += 30 * sim::kS)
    b.push_back({t, t + 500 * sim::kMs, 868300000, 125000, 11});
  const Emission e = air_of(b, 7200 * sim::kS);
  EXPECT_EQ(e.hour_window_ns, 3600 * sim::kS);
  EXPECT_EQ(e.hour_air_ns, 30 * sim::kS);
  EXPECT_EQ(e.channel_20s_air_ns, 500 * sim::kMs);
  EXPECT_EQ(e.min_pause_ns, 29500 * sim::kMs);
  const RegionVerdict v = check_region(*find_region("EU868"), e);
  EXPECT_EQ(v.status, RuleStatus::kept);  // 0.83 % of the worst hour, under 1 %
  // Twice as dense: 60 s in the worst hour, 1.7 %.
  std::vector<Burst> dense = b;
  for (const Burst &x : b)
    dense.push_back({x.start + 15 * sim::kS, x.end + 15 * sim::kS, x.freq_hz, x.bw_hz, x.power_dbm});
  std::sort(dense.begin(), dense.end(), [](const Burst &x, const Burst &y) { return x.start < y.start; });
  EXPECT_EQ(check_region(*find_region("EU868"), air_of(dense, 7200 * sim::kS)).status, RuleStatus::broken);
  // A window cut by the end of the bursts: the worst 20 s holds two of them.
  EXPECT_EQ(air_of(dense, 7200 * sim::kS).channel_20s_air_ns, 1000 * sim::kMs);
}

// Places from a file: the received power is the output power less the
// log-distance path loss to each station; a node out of every station's
// reach is never delivered (and lost to nobody); a node near either station
// is decoded by that one; shards carry the places and merge to the whole run.
TEST(FleetProgram, PlacesFromAFileAndTwoStations) {
  const std::string &dir = scratch();
  {
    std::ofstream csv(dir + "places.csv");
    csv << "role,x_m,y_m\n# two stations 400 m apart\nstation,0,0\nstation,400,0\n"
        << "node,10,0\nnode,390,0\nnode,200,1500\n";
  }
  const std::string fleet =
      "--seconds 60 --power-up spread --clock-ppm 3000 --positions " + dir + "places.csv --shadowing-db 0 --json";
  Ran r = program(fleet);
  ASSERT_EQ(r.status, 0) << r.err;
  // PL(d) = 127.41 + 20.8 log10(d / 40 m), 11 dBm out.
  auto rx = [](double a, double b) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "\"rx_dbm\":[%.2f,%.2f]", 11 - (127.41 + 20.8 * std::log10(a / 40)),
                  11 - (127.41 + 20.8 * std::log10(b / 40)));
    return std::string(buf);
  };
  const double far = std::hypot(200.0, 1500.0);  // from either station
  const std::string want[] = {rx(10, 390), rx(390, 10), rx(far, far)};
  const std::string decoded[] = {"\"decoded_by\":[0]", "\"decoded_by\":[1]", "\"decoded_by\":[]"};
  std::istringstream in(r.out);
  size_t seen[3] = {0, 0, 0}, delivered[3] = {0, 0, 0};
  std::string line, summary;
  while (std::getline(in, line)) {
    if (line.rfind("{\"kind\":\"fleet_summary\"", 0) == 0) summary = line;
    if (line.rfind("{\"kind\":\"fleet_tx\"", 0) != 0) continue;
    const int n = std::stoi(field(line, "node"));
    ASSERT_TRUE(n >= 0 && n < 3) << line;
    ++seen[n];
    EXPECT_NE(line.find(want[n]), std::string::npos) << want[n] << " in " << line;
    if (field(line, "delivered") == "true") {
      ++delivered[n];
      EXPECT_NE(line.find(decoded[n]), std::string::npos) << line;
    }
    if (n == 2) {
      EXPECT_NE(line.find("\"lost_to\":[]"), std::string::npos) << line;
    }
  }
  for (int n = 0; n < 3; ++n) EXPECT_GT(seen[n], 15u) << n;
  EXPECT_GT(delivered[0], seen[0] / 2);
  EXPECT_GT(delivered[1], seen[1] / 2);
  EXPECT_EQ(delivered[2], 0u);
  EXPECT_NE(summary.find("\"stations\":[{\"station\":0,\"decoded\":" + std::to_string(delivered[0]) + ",\"ratio\":"),
            std::string::npos)
      << summary;
  EXPECT_NE(summary.find("{\"node\":2,\"frames\":" + std::to_string(seen[2]) + ",\"delivered\":0,"), std::string::npos);
  // Shards carry the places.
  for (int k = 0; k < 2; ++k) {
    Ran s = program("--seconds 60 --power-up spread --clock-ppm 3000 --positions " + dir +
                    "places.csv --shadowing-db 0 --shard " + std::to_string(k) + "/2 --out " + dir + "places" +
                    std::to_string(k));
    ASSERT_EQ(s.status, 0) << s.err;
  }
  Ran merged = program("merge " + dir + "places0 " + dir + "places1 --json");
  ASSERT_EQ(merged.status, 0) << merged.err;
  EXPECT_EQ(merged.out, r.out);
  // A file that is not one, and one whose fleet size contradicts --nodes.
  {
    std::ofstream bad(dir + "bad.csv");
    bad << "station,0,0\nnode,ten,0\n";
  }
  Ran b = program("--positions " + dir + "bad.csv");
  EXPECT_EQ(b.status, 2);
  EXPECT_NE(b.err.find("bad.csv: line 2 is not 'node,x_m,y_m'"), std::string::npos) << b.err;
  Ran n = program("--nodes 4 --positions " + dir + "places.csv");
  EXPECT_EQ(n.status, 2);
  EXPECT_NE(n.err.find("places 3 nodes"), std::string::npos) << n.err;
}

// A run shorter than the spread of power-ups: the nodes powered up after its
// end send nothing and count no time powered.
TEST(FleetProgram, NodesPoweredUpAfterTheEnd) {
  Ran r = program("--nodes 8 --seconds 1.5 --power-up spread --json", "timeout 60 ");
  ASSERT_EQ(r.status, 0) << r.err;
  FleetConfig c;
  c.nodes = 8;
  c.spread = true;
  c.duration_ns = 1500 * sim::kMs;
  int late = 0;
  for (uint32_t i = 0; i < c.nodes; ++i) {
    if (node_params(c, i).power_on_ns < c.duration_ns) continue;
    ++late;
    const std::string entry =
        "{\"node\":" + std::to_string(i) + ",\"frames\":0,\"delivered\":0,\"duty_cycle\":0.000000}";
    EXPECT_NE(r.out.find(entry), std::string::npos) << entry;
  }
  EXPECT_GT(late, 0);
}

TEST(FleetProgram, BadInputIsRefusedWithOneLine) {
  struct Case {
    std::string args;
    int status;
    const char *says;
  } cases[] = {
      {"--nodes 0", 2, "--nodes"},
      {"--nodes 1000001", 2, "--nodes"},
      {"--nodes -3", 2, "--nodes"},
      {"--clock-ppm -5", 2, "--clock-ppm"},
      {"--clock-ppm 1e9", 2, "--clock-ppm"},
      {"--hours 0", 2, "--hours"},
      {"--hours 1 --seconds 5", 2, "once"},
      {"--power-up later", 2, "together or spread"},
      {"--capture-db -1", 2, "--capture-db"},
      {"--capture-model best", 2, "--capture-model"},
      {"--positions disc:100 --rssi-spread 6", 2, "--rssi-spread"},
      {"--stations 2", 2, "--positions"},
      {"--positions disc:0", 2, "disc:R"},
      {"--positions /nonexistent/places.csv", 2, "cannot read"},
      {"--seeds 3", 2, "--sweep"},
      {"--frequency-hz 868000000", 2, "check-region"},
      {"check-region --nodes 3", 2, "check-region takes the settings"},
      {"check-region --airtime-ms 50 --sf 9", 2, "not both"},
      {"check-region --frames 3 --period-ms 1000", 2, "do not fit"},
      {"--shard 3/3", 2, "--shard"},
      {"--nodes 2 --shard 0/3", 2, "more ways"},
      {"--sweep 1,0", 2, "--sweep"},
      {"--sweep 1,2 --nodes 4", 2, "--nodes"},
      {"--plot out.txt", 2, "--plot"},
      {"--region MARS", 2, "unknown region"},
      {"--runner emu", 2, "--image"},
      {"merge", 2, "shard files"},
      {"merge x --nodes 3", 2, "merge takes the fleet"},
      {"--nodes 1 --seconds 1 --out /nonexistent/dir/out", 1, "cannot write"},
      {"--nodes 1 --seconds 1 --plot /nonexistent/dir/p.svg", 1, "cannot write"},
      {"--nodes 1 --seconds 10 --firmware /nonexistent/fw.so", 1, "cannot load firmware"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    Ran r = program(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
  // A plot without gnuplot: refused before any node runs.
  Ran png = program("--nodes 1 --seconds 1 --plot " + scratch() + "p.png", "PATH=/nonexistent ");
  EXPECT_EQ(png.status, 1);
  EXPECT_NE(png.err.find("gnuplot-nox"), std::string::npos) << png.err;
  Ran help = program("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--shard K/M"), std::string::npos);
}
