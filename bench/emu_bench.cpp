// Figures of the emulated node (not a test): wall time per simulated second
// with idle skipping on and off, instructions per cycle, stack and heap
// high-water marks, answer-to-radio time. Usage:
//   emu_bench IMAGE [VARIANT] [SIM_SECONDS] [SIM_SECONDS_WITHOUT_SKIPPING]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/emu_node.h"
#include "sim/simulation.h"

namespace {

struct Collect : sim::EventSink {
  void emit(const sim::Event &e) override {
    if (e.kind == sim::kind::kEmuReport) report = e.to_json();
    if (e.kind == sim::kind::kRadioTx) ++frames;
  }
  std::string report;
  int frames = 0;
};

void measure(const std::string &image, const std::string &variant, double seconds, bool skip) {
  sim::register_emu_runner([skip](sim::Machine &m, const std::string &elf, const sim::SimOptions &, std::string &) {
    sim::EmuOptions o;
    o.idle_skip = skip;
    return sim::make_emu_node(m, elf, o);
  });
  sim::SimOptions opts;
  opts.runner = "emu";
  opts.variant = variant;
  opts.image = image;
  opts.seconds = seconds;
  Collect c;
  const auto t0 = std::chrono::steady_clock::now();
  const sim::RunResult r = sim::run_simulation(opts, c);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (r.reason == sim::StopReason::load_error) {
    std::fprintf(stderr, "emu_bench: %s\n", r.error.c_str());
    std::exit(1);
  }
  std::printf("idle skipping %s: %.0f simulated s in %.3f wall s = %.5f wall s per simulated s, %d frames\n",
              skip ? "on " : "off", seconds, wall, wall / seconds, c.frames);
  std::printf("  %s\n", c.report.c_str());
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: emu_bench IMAGE [VARIANT] [SIM_SECONDS] [SIM_SECONDS_WITHOUT_SKIPPING]\n");
    return 2;
  }
  const std::string image = argv[1];
  const std::string variant = argc > 2 ? argv[2] : "3p-tcxo";
  const double on = argc > 3 ? std::atof(argv[3]) : 3600;
  const double off = argc > 4 ? std::atof(argv[4]) : 60;
  measure(image, variant, on, true);
  measure(image, variant, off, false);
  return 0;
}
