// fleet_merge_bench: what merging shards costs per frame as the fleet (and
// with it the channel's load) grows, at the same number of frames. Writes
// synthetic shards of nodes that send like the firmware (two 87.3 ms frames
// 998 ms apart every 6.215 s, clocks within +-5000 ppm, phases spread), then
// merges them through the same code as `vantorel-fleet merge` and prints the
// time and the peak memory.
//   fleet_merge_bench [--frames F] [--shards M] [--model sum-lock|sum|pairwise] NODES...
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "runs.h"
#include "sim/util/number.h"

namespace {

// Measures write and merge cost for a list of fleet sizes. For each size, Gen objects yield the
// nodes' frames in time order, a Merge interleaves them and a ShardWriter stores them in shard
// files. The files are then reopened with open_shards, and the merged frames go through a Channel
// whose verdicts feed a Report. Frames are made on request, so the write phase need not hold a
// node's whole stream. Clock readings before, between and after the two phases give the printed
// times.
struct Gen : fleet::TxSource {
  // One node's frames, made as they are asked for.
  fleet::Tx next_tx;
  double period, phase;
  uint64_t k = 0, left;
  uint32_t node;
  Gen(uint32_t n, double per, double ph, uint64_t count) : period(per), phase(ph), left(count), node(n) {}
  bool next(fleet::Tx &tx) override {
    if (!left) return false;
    --left;
    // Frames come in pairs: k = 5 gives cycle 2 and, being odd, the frame 998 ms after that
    // cycle's start.
    const uint64_t cycle = k / 2;
    const double t = phase + static_cast<double>(cycle) * period + (k % 2 ? 998e6 : 0.0);
    tx = fleet::Tx();
    tx.node = node;
    tx.t_start = static_cast<sim::ns_t>(t);
    tx.t_end = tx.t_start + 87296000;
    tx.freq_hz = 920599999;
    tx.sf = 7;
    tx.tx_dbm = 11;
    // The cast wraps the sequence to 0 after 65535.
    tx.sequence = static_cast<uint16_t>(k);
    tx.kind = k % 2 ? fleet::FrameKind::Current : fleet::FrameKind::Voltage;
    ++k;
    return true;
  }
};

double unit(uint64_t &x) {
  // One step of a linear congruential generator modulo 2^64. The top 53 bits divided by 2^53 give
  // a value in [0, 1), and x carries the state to the next call.
  x = x * 6364136223846793005ull + 1442695040888963407ull;
  return static_cast<double>(x >> 11) * (1.0 / 9007199254740992.0);
}

}  // namespace

int main(int argc, char **argv) {
  uint64_t frames = 570000;
  uint32_t shards = 4;
  fleet::CaptureModel model = fleet::CaptureModel::sum_lock;
  std::vector<uint32_t> sizes;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    uint64_t v = 0;
    // An option given last, without its value, fails this test and ends up as an unexpected
    // argument.
    if ((a == "--frames" || a == "--shards" || a == "--model") && i + 1 < argc) {
      const std::string val = argv[++i];
      if (a == "--model") {
        if (!fleet::parse_capture_model(val, model)) {
          std::fprintf(stderr, "fleet_merge_bench: --model must be sum-lock, sum or pairwise\n");
          return 2;
        }
      } else if (!sim::parse_decimal(val, v) || v == 0 || (a == "--shards" && v > 1000)) {
        std::fprintf(stderr, "fleet_merge_bench: %s needs a whole number above 0\n", a.c_str());
        return 2;
      } else if (a == "--frames") {
        frames = v;
      } else {
        shards = static_cast<uint32_t>(v);
      }
    } else if (a == "--help" || a == "-h") {
      std::printf("usage: fleet_merge_bench [--frames F] [--shards M] [--model sum-lock|sum|pairwise] NODES...\n");
      return 0;
    } else if (sim::parse_decimal(a, v) && v >= 1 && v <= fleet::kMaxNodes) {
      sizes.push_back(static_cast<uint32_t>(v));
    } else {
      std::fprintf(stderr, "fleet_merge_bench: unexpected argument '%s' (see --help)\n", a.c_str());
      return 2;
    }
  }
  if (sizes.empty()) sizes = {1000, 10000, 100000};
  const char *tmp = std::getenv("TMPDIR");
  std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/fleet-merge-bench-XXXXXX";
  std::vector<char> name(base.begin(), base.end());
  name.push_back('\0');
  // mkdtemp writes the chosen name over the X's, hence the writable, null-terminated copy.
  if (!::mkdtemp(name.data())) {
    std::perror("fleet_merge_bench: mkdtemp");
    return 1;
  }
  const std::string dir = name.data();
  std::printf("%9s  %9s  %8s  %8s  %9s  %10s  %9s\n", "nodes", "frames", "load G", "write s", "merge s", "ns/frame",
              "peak MiB");
  for (uint32_t n : sizes) {
    // 570000 frames over 1000 nodes are 570 each, over 100000 nodes 5 each. The floor of 2 gives
    // each node at least one full pair.
    const uint64_t per_node = std::max<uint64_t>(2, frames / n);
    fleet::FleetConfig cfg;
    cfg.nodes = n;
    cfg.capture = model;
    cfg.capture_db = model == fleet::CaptureModel::pairwise ? 0 : 6;
    cfg.firmware_id = "synthetic";
    // Half the frame count is the number of cycles, and one more covers the phase. At 6.3 s a
    // cycle this exceeds the longest period, 6.215 s * 1.005 = 6.246 s, so the frames fit within
    // the duration.
    cfg.duration_ns = static_cast<sim::ns_t>((static_cast<double>(per_node) / 2 + 1) * 6.3e9);
    // No more shards than nodes, so no shard is empty.
    const uint32_t m = std::min(shards, n);
    // Seeding with the node count makes the same arguments produce the same frames.
    uint64_t x = n;
    std::vector<std::string> files;
    const auto t0 = std::chrono::steady_clock::now();
    for (uint32_t s = 0; s < m; ++s) {
      files.push_back(dir + "/shard-" + std::to_string(s));
      FILE *f = std::fopen(files.back().c_str(), "w");
      if (!f) {
        std::perror("fleet_merge_bench");
        return 1;
      }
      fleet::ShardWriter w(f);
      w.header({cfg, s, m});
      std::vector<std::unique_ptr<fleet::TxSource>> gens;
      // Nodes are dealt out in turn: with 4 shards, shard 1 holds nodes 1, 5, 9 and so on.
      for (uint32_t i = s; i < n; i += m) {
        fleet::Emission e;
        w.node(i, e);
        const double period = 6.215e9 * (1 + 0.005 * (2 * unit(x) - 1));
        gens.push_back(std::make_unique<Gen>(i, period, unit(x) * 6.215e9, per_node));
      }
      fleet::Merge merge(std::move(gens));
      fleet::Tx tx;
      while (merge.next(tx)) w.tx(tx);
      w.end();
      // Buffered data may reach the disk only here, so a full disk can first show as a failed
      // close.
      if (std::fclose(f) != 0) {
        std::perror("fleet_merge_bench");
        return 1;
      }
    }
    // Taken before open_shards, so opening the shards counts as merge time.
    const auto t1 = std::chrono::steady_clock::now();
    fleet::FleetConfig got;
    std::vector<fleet::Emission> air;
    std::vector<std::unique_ptr<fleet::TxSource>> src;
    std::string err;
    if (fleet::open_shards(files, got, air, src, err)) {
      std::fprintf(stderr, "fleet_merge_bench: %s\n", err.c_str());
      return 1;
    }
    fleet::Report rep(got, nullptr, false);
    fleet::ChannelConfig cc;
    cc.model = got.capture;
    cc.capture_db = got.capture_db;
    cc.list_lost_to = false;
    cc.power = [](const fleet::Tx &t, uint32_t) { return static_cast<double>(t.tx_dbm); };
    fleet::Channel ch(cc, [&rep](const fleet::Verdict &v) { rep.add(v); });
    fleet::Merge merge(std::move(src));
    fleet::Tx tx;
    while (merge.next(tx)) ch.push(tx);
    // Must come before the summary is read and the clock is stopped, so that the channel's closing
    // work is in both.
    ch.finish();
    const auto t2 = std::chrono::steady_clock::now();
    // The peak is the high-water mark of the whole process, in KiB on Linux. It never falls, so a
    // small size run after a large one still shows the large one's peak.
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    const double ws = std::chrono::duration<double>(t1 - t0).count(),
                 ms = std::chrono::duration<double>(t2 - t1).count();
    const uint64_t f = rep.summary().frames;
    std::printf("%9u  %9llu  %8.1f  %8.2f  %9.2f  %10.0f  %9.0f\n", n, static_cast<unsigned long long>(f),
                rep.summary().load(got.duration_ns), ws, ms, f ? ms * 1e9 / static_cast<double>(f) : 0.0,
                static_cast<double>(ru.ru_maxrss) / 1024);
    std::fflush(stdout);
    for (const std::string &p : files) std::remove(p.c_str());
  }
  std::filesystem::remove_all(dir);
  return 0;
}
