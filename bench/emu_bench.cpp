// Figures of the emulated node (not a test): wall time per simulated second
// with idle skipping on and off, instructions per cycle, stack and heap
// high-water marks, answer-to-radio time. Usage (--help says more):
//   emu_bench IMAGE [VARIANT] [SIM_SECONDS] [SIM_SECONDS_WITHOUT_SKIPPING]
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/emu_node.h"
#include "sim/simulation.h"
#include "sim/util/version.h"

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
  sim::register_emu_runner([skip](const sim::MachineConfig &mc, sim::EventSink &events, const std::string &elf,
                                  const sim::SimOptions &, std::string &) {
    sim::EmuOptions o;
    o.idle_skip = skip;
    return sim::make_emu_node(mc, events, nullptr, elf, o);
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

const char kUsage[] = R"(usage: emu_bench IMAGE [VARIANT] [SIM_SECONDS] [SIM_SECONDS_WITHOUT_SKIPPING]

Runs the ARM image on the emulator against a meter that answers, first with
idle skipping (default 3600 simulated s), then executing every waiting
instruction (default 60 simulated s; 0 leaves that run out), and prints for
each the wall time per simulated second and the emulator's figures (the
emu_report event: instructions, cycles, stack and heap high-water marks,
answer-to-radio time). A benchmark: it prints figures and judges nothing.

  IMAGE      the firmware image, e.g. build/target/3p-tcxo/firmware/vantorel.elf
  VARIANT    the image's variant: 3p-tcxo (default), 3p-notcxo, 1p-tcxo, 1p-notcxo

Exit status: 0 figures printed, 1 the run could not start, 2 bad usage.
)";

// Simulated seconds from 0 (only where 'zero_ok') to 1e7; false otherwise.
bool seconds_of(const char *text, bool zero_ok, double &out) {
  char *end = nullptr;
  out = std::strtod(text, &end);
  return *text && !*end && out >= (zero_ok ? 0.0 : 1e-9) && out <= 1e7;
}

}  // namespace

int main(int argc, char **argv) {
  // --version: the tree this program was built from.
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::printf("%s %s\n", "emu_bench", VANTOREL_VERSION);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  for (int i = 1; i < argc; i++)
    if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  if (argc < 2 || argc > 5 || argv[1][0] == '-') {
    std::fprintf(stderr, "emu_bench: %s\n%s", argc < 2 ? "needs an image" : "bad arguments", kUsage);
    return 2;
  }
  const std::string image = argv[1];
  const std::string variant = argc > 2 ? argv[2] : "3p-tcxo";
  double on = 3600, off = 60;
  for (int i = 3; i < argc; i++) {
    double &value = i == 3 ? on : off;
    if (seconds_of(argv[i], i == 4, value)) continue;
    if (argv[i][0] == '-' && !std::isdigit(static_cast<unsigned char>(argv[i][1])))
      std::fprintf(stderr, "emu_bench: unknown option '%s' (it takes SIM_SECONDS [SIM_SECONDS_WITHOUT_SKIPPING])\n",
                   argv[i]);
    else
      std::fprintf(stderr, "emu_bench: %s '%s' must be a number of simulated seconds %s, at most 1e7\n",
                   i == 3 ? "SIM_SECONDS" : "SIM_SECONDS_WITHOUT_SKIPPING", argv[i],
                   i == 3 ? "above 0" : "from 0 (0: that run left out)");
    return 2;
  }
  measure(image, variant, on, true);
  // 0: the run without skipping is left out (it would otherwise be a run
  // without a time limit).
  if (off > 0) measure(image, variant, off, false);
  // Figures that did not reach their reader (a full disk, a closed pipe) are a failed run.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "emu_bench: writing the figures failed\n");
    return 1;
  }
  return 0;
}
