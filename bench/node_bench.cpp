// vantorel-bench: figures of the node as the host runner sees it.
//
//   vantorel-bench [--variant V] [--cycles N] [--image ELF] [runner options...]
//   (--help says more)
//
// Prints the reporting cycle's period and spread, the firmware's heap traffic
// per cycle and whether any block outlives its cycle, simulated time per
// wall-clock second, and (given an image) its size report. A benchmark, not a
// test: it judges nothing.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/seam.h"
#include "sim/simulation.h"

namespace {

struct CycleSample {
  sim::ns_t t;
  uint64_t allocations;
  uint64_t outstanding;
};

// Counts what it needs and keeps nothing else, so long runs stay cheap. The
// heap is read at the instant of each refresh (events arrive a little late).
class BenchSink : public sim::EventSink {
 public:
  void emit(const sim::Event &e) override {
    if (!installed_ && sim::seam().machine) {
      installed_ = true;
      sim::Machine *m = sim::seam().machine;
      auto inner = m->on_watchdog_refresh;
      m->on_watchdog_refresh = [this, m, inner] {
        const sim::HeapStats &h = m->heap();
        samples.push_back({m->clock().now(), h.allocations, h.outstanding});
        if (inner) inner();
      };
    }
    if (e.kind == sim::kind::kRadioTx) frames++;
    else if (e.kind == sim::kind::kMeterRequest) requests++;
    else if (e.kind == sim::kind::kReset) resets++;
    else if (e.kind == sim::kind::kWatchdogRefresh) refresh_events++;
  }
  std::vector<CycleSample> samples;
  uint64_t frames = 0, requests = 0, resets = 0, refresh_events = 0;

 private:
  bool installed_ = false;
};

void print_stats(const char *what, std::vector<double> v, const char *unit) {
  if (v.empty()) {
    std::printf("%-34s (none)\n", what);
    return;
  }
  double sum = 0, lo = v[0], hi = v[0];
  for (double x : v) {
    sum += x;
    lo = std::min(lo, x);
    hi = std::max(hi, x);
  }
  double mean = sum / v.size(), var = 0;
  for (double x : v) var += (x - mean) * (x - mean);
  std::printf("%-34s mean %.3f %s, min %.3f, max %.3f, sd %.3f (n=%zu)\n", what, mean, unit, lo, hi,
              std::sqrt(var / v.size()), v.size());
}

const char kUsage[] = R"(usage: vantorel-bench [--variant V] [--cycles N | --seconds S] [--image ELF] [runner options]

Runs the node on the host runner for many reporting cycles and prints its
figures: the reporting cycle's period and spread, heap allocations per cycle
and the blocks still outstanding at each watchdog refresh, frames and meter
requests per cycle, simulated seconds per wall-clock second. A benchmark: it
prints figures and judges nothing.

  --variant V    3p-tcxo (default), 3p-notcxo, 1p-tcxo, 1p-notcxo
  --cycles N     reporting cycles to run (default 1000)
  --seconds S    simulated seconds to run instead (with --cycles: whichever ends first)
  --image ELF    also print the size report of this image
  --help         this text

Every other option goes to the runner as vantorel-sim takes it (vantorel-sim
--help lists them), e.g. --meter silent, --meter-delay 50, --seed 7, --fail heap:2.

Exit status: 0 figures printed, 1 the run could not start, 2 bad usage.
)";

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string> args{"vantorel-bench"};
  std::string image, meter = "good";
  bool limited = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    const std::string next = i + 1 < argc ? argv[i + 1] : "";
    // The image is the emu runner's too: it is passed on as well.
    if (a == "--image") image = next;
    if (a.rfind("--image=", 0) == 0) image = a.substr(8);
    if (a == "--meter") meter = next;
    if (a.rfind("--meter=", 0) == 0) meter = a.substr(8);
    if (a == "--meter-port" || a.rfind("--meter-port=", 0) == 0) meter = "real line";
    limited |= a.rfind("--cycles", 0) == 0 || a.rfind("--seconds", 0) == 0;
    args.push_back(a);
  }
  if (!limited) {
    args.push_back("--cycles");
    args.push_back("1000");
  }
  std::vector<char *> av;
  for (auto &a : args) av.push_back(&a[0]);
  av.push_back(nullptr);

  sim::SimOptions opts;
  std::string error;
  if (!sim::parse_sim_options(static_cast<int>(args.size()), av.data(), opts, error)) {
    std::fprintf(stderr, "vantorel-bench: %s (see --help)\n", error.c_str());
    return 2;
  }

  BenchSink sink;
  auto w0 = std::chrono::steady_clock::now();
  sim::RunResult r = sim::run_simulation(opts, sink);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  if (r.reason == sim::StopReason::load_error) {
    std::fprintf(stderr, "vantorel-bench: %s\n", r.error.c_str());
    return 1;
  }

  std::printf("variant %s, meter %s: %s after %.1f s simulated, %d cycles, %llu resets\n", opts.variant.c_str(),
              meter.c_str(), sim::stop_reason_name(r.reason), static_cast<double>(r.t_ns) / sim::kS, r.cycles,
              static_cast<unsigned long long>(sink.resets));

  std::vector<double> period, allocs;
  uint64_t outstanding_max = 0, cycles_with_leftovers = 0;
  for (size_t i = 1; i < sink.samples.size(); i++) {
    period.push_back(static_cast<double>(sink.samples[i].t - sink.samples[i - 1].t) / sim::kMs);
    allocs.push_back(static_cast<double>(sink.samples[i].allocations - sink.samples[i - 1].allocations));
  }
  for (size_t i = 0; i < sink.samples.size(); i++) {
    outstanding_max = std::max(outstanding_max, sink.samples[i].outstanding);
    cycles_with_leftovers += sink.samples[i].outstanding != 0;
  }
  print_stats("cycle period", period, "ms");
  print_stats("heap allocations per cycle", allocs, "");
  std::printf("%-34s %llu at most, at %llu of %zu refreshes\n", "blocks outstanding at a refresh",
              static_cast<unsigned long long>(outstanding_max), static_cast<unsigned long long>(cycles_with_leftovers),
              sink.samples.size());
  std::printf("%-34s %.3f per cycle, %.3f requests per cycle\n", "frames sent",
              r.cycles ? static_cast<double>(sink.frames) / r.cycles : 0.0,
              r.cycles ? static_cast<double>(sink.requests) / r.cycles : 0.0);
  if (sink.refresh_events != sink.samples.size())
    std::printf("note: %llu refresh events but %zu refreshes sampled\n",
                static_cast<unsigned long long>(sink.refresh_events), sink.samples.size());
  std::printf("%-34s %.3f s wall, %.0f simulated s per wall s, %llu bus accesses, %llu idle skips\n", "speed", wall,
              wall > 0 ? static_cast<double>(r.t_ns) / sim::kS / wall : 0.0,
              static_cast<unsigned long long>(sim::seam().accesses),
              static_cast<unsigned long long>(sim::seam().skips));

  if (!image.empty()) {
    std::fflush(stdout);
    std::string cmd = std::string(VANTOREL_SOURCE_DIR) + "/tools/size-report.sh '" + image + "'";
    int rc = std::system(cmd.c_str());
    if (rc != 0) std::printf("size report failed for %s\n", image.c_str());
  }
  return 0;
}
