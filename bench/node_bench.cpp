// vantorel-bench: figures of the node as the host runner sees it.
//
//   vantorel-bench [--variant V] [--cycles N] [--image ELF] [runner options...]
//   (--help says more)
//
// Prints the reporting cycle's period and spread, the firmware's heap traffic
// per cycle and whether any block outlives its cycle, simulated time per
// wall-clock second, and (given an image) its size report. A benchmark, not a
// test: it judges nothing.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
)";

const char kEpilogue[] = R"(Every other option goes to the runner as vantorel-sim takes it (vantorel-sim
--help lists them), e.g. --meter silent, --meter-delay 50, --seed 7, --fail heap:2.

Exit status: 0 figures printed, 1 the run could not start, 2 bad usage.
)";

}  // namespace

int main(int argc, char **argv) {
  // The runner's own options, all of them; the few the bench sets its own
  // way are described here, the rest in vantorel-sim --help.
  sim::SimOptions opts;
  std::string meter = "good";
  sim::CommandLine cl = sim::sim_command_line(opts);
  const std::vector<std::pair<const char *, const char *>> shown = {
      {"--variant", "3p-tcxo (default), 3p-notcxo, 1p-tcxo, 1p-notcxo"},
      {"--cycles", "reporting cycles to run (default 1000)"},
      {"--seconds", "simulated seconds to run instead (with --cycles: whichever ends first)"},
      {"--image", "also print the size report of this image"},
  };
  std::vector<sim::Option> options;
  for (const auto &s : shown) options.push_back(sim::with_help(*cl.find(s.first), s.second));
  for (const sim::OptionSection &section : cl.sections)
    for (const sim::Option &o : section.options)
      if (std::none_of(shown.begin(), shown.end(), [&o](const auto &s) { return o.name == s.first; }))
        options.push_back(sim::hidden(o));
  // The meter the figures were taken with, as given, for the first line.
  for (sim::Option &o : options) {
    if (o.name != "--meter" && o.name != "--meter-port") continue;
    o.set = [set = o.set, &meter, port = o.name == "--meter-port"](const std::string &v, std::string &why) {
      if (!set(v, why)) return false;
      meter = port ? "real line" : v;
      return true;
    };
  }
  cl.program = "vantorel-bench";
  cl.usage = kUsage;
  cl.epilogue = kEpilogue;
  cl.sections = {{"", options}};
  std::vector<std::string> given;
  if (int status = sim::read_command_line(cl, argc, argv, &given); status >= 0) return status;
  std::string error;
  if (!sim::check_sim_options(opts, given, error)) {
    std::fprintf(stderr, "vantorel-bench: %s\n", error.c_str());
    return 2;
  }
  if (std::find(given.begin(), given.end(), "--cycles") == given.end() &&
      std::find(given.begin(), given.end(), "--seconds") == given.end())
    opts.cycles = 1000;
  const std::string image = opts.image;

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
  // Figures that did not reach their reader (a full disk, a closed pipe) are a failed run.
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "vantorel-bench: writing the figures failed%s%s\n", errno ? ": " : "",
                 errno ? std::strerror(errno) : "");
    return 1;
  }
  return 0;
}
