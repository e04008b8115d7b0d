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
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fleet.h"
#include "runs.h"

using namespace fleet;

namespace {

struct Resolved {
  std::vector<Verdict> v;
};

Resolved run_fleet(const FleetConfig &c) {
  Resolved r;
  std::vector<uint32_t> nodes;
  for (uint32_t i = 0; i < c.nodes; ++i) nodes.push_back(i);
  Channel ch(c.capture_db, nullptr, [&r](const Verdict &v) { r.v.push_back(v); });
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

// Shards on different machines, merged, give exactly the whole run; so does
// the whole run again with another number of workers.
TEST(FleetProgram, ShardedMergedEqualsWholeAndRunsRepeat) {
  const std::string &dir = scratch();
  const std::string fleet =
      "--nodes 5 --seconds 80 --seed 3 --clock-ppm 3000 --power-up spread --capture-db 6 --rssi-spread 12";
  Ran whole = program(fleet + " --json --jobs 3");
  ASSERT_EQ(whole.status, 0) << whole.err;
  // The published lines: every transmission in time order, then the summary.
  {
    const std::regex tx_line(
        R"re(\{"kind":"fleet_tx","node":[0-4],"uid":"[0-9A-F]{24}","sequence":\d+,"frame_kind":"(voltage|current)",)re"
        R"re("t_start_ns":(\d+),"t_end_ns":\d+,"freq_hz":920599999,"sf":7,"delivered":(true|false),"lost_to":\[[0-4,]*\]\})re");
    std::istringstream in(whole.out);
    std::string line;
    long long last = -1;
    size_t n = 0;
    while (std::getline(in, line) && line.rfind("{\"kind\":\"fleet_tx\"", 0) == 0) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, tx_line)) << line;
      EXPECT_GE(std::stoll(m[2]), last);
      last = std::stoll(m[2]);
      ++n;
    }
    EXPECT_GT(n, 40u);
    EXPECT_EQ(line.rfind("{\"kind\":\"fleet_summary\",\"nodes\":5,\"frames\":" + std::to_string(n) + ",", 0), 0u)
        << line;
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

  // Shards that do not make one whole fleet: one line, and no result.
  Ran other = program(
      "--nodes 5 --seconds 80 --seed 4 --clock-ppm 3000 --power-up spread --capture-db 6 "
      "--rssi-spread 12 --shard 2/3 --out " +
      dir + "shard_other");
  ASSERT_EQ(other.status, 0) << other.err;
  {
    std::ifstream in(dir + "shard2");
    std::ofstream cut(dir + "shard_cut");
    std::string line;
    for (int n = 0; n < 4 && std::getline(in, line); ++n) cut << line << "\n";
  }
  struct Case {
    std::string files;
    int status;
    const char *says;
  } cases[] = {
      {dir + "shard0 " + dir + "shard1", 2, "shard 2/3 missing"},
      {dir + "shard0 " + dir + "shard1 " + dir + "shard_other", 2, "different fleets"},
      {dir + "shard0 " + dir + "shard1 " + dir + "shard1", 2, "given twice"},
      {dir + "shard0 " + dir + "shard1 " + dir + "shard_cut", 1, "unfinished"},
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

// A node's duty cycle against the regions: the node sends on 920.6 MHz for
// 87.3 ms twice a cycle.
TEST(FleetProgram, RegionLimits) {
  struct Case {
    const char *region;
    bool kept;
  } cases[] = {{"AS923", true}, {"US915", true}, {"JP920", true}, {"eu868", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.region);
    Ran r = program(std::string("--nodes 1 --seconds 62.15 --json --region ") + c.region);
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t at = r.out.find("{\"kind\":\"fleet_summary\"");
    ASSERT_NE(at, std::string::npos);
    std::map<std::string, std::string> f;
    const std::string summary = r.out.substr(at, r.out.find('\n', at) - at);
    const std::string tail = summary.substr(summary.find("],") + 1);  // past per_node
    ASSERT_TRUE(parse_flat_json("{" + tail.substr(1), f)) << summary;
    EXPECT_EQ(f["within_region"], c.kept ? "true" : "false");
    EXPECT_EQ(f["longest_ns"], "87296000");
    EXPECT_NEAR(std::stod(f["duty_cycle_max"]), 20 * 0.087296 / 62.15, 1e-4);
  }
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
      {"--capture-db 0", 2, "--capture-db"},
      {"--rssi-spread 6", 2, "--capture-db"},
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
  // A PNG plot without its converter: refused before any node runs.
  Ran png = program("--nodes 1 --seconds 1 --plot " + scratch() + "p.png", "PATH=/nonexistent ");
  EXPECT_EQ(png.status, 1);
  EXPECT_NE(png.err.find("librsvg2-bin"), std::string::npos) << png.err;
  Ran help = program("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--shard K/M"), std::string::npos);
}
