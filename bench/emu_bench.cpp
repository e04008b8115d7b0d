// Figures of the emulated node (not a test): wall time per simulated second
// with idle skipping on and off, instructions per cycle, stack and heap
// high-water marks, answer-to-radio time. Usage (--help says more):
//   emu_bench IMAGE [VARIANT] [SIM_SECONDS] [SIM_SECONDS_WITHOUT_SKIPPING]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/emu_node.h"
#include "sim/simulation.h"
#include "sim/util/args.h"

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
)";

const char kExitStatus[] = "Exit status: 0 figures printed, 1 the run could not start, 2 bad usage.\n";

// Simulated seconds from 0 (only where 'zero_ok') to 1e7; false otherwise.
bool seconds_of(const char *text, bool zero_ok, double &out) {
  char *end = nullptr;
  out = std::strtod(text, &end);
  return *text && !*end && out >= (zero_ok ? 0.0 : 1e-9) && out <= 1e7;
}

}  // namespace

int main(int argc, char **argv) {
  std::string image;
  sim::SimOptions runner_options;
  const sim::CommandLine runner = sim::sim_command_line(runner_options);
  double on = 3600, off = 60;
  int taken = 0;
  auto doc = [](const char *name, const char *help) { return sim::value_option(name, "", help, nullptr); };
  sim::CommandLine cl;
  cl.program = "emu_bench";
  cl.usage = kUsage;
  cl.epilogue = kExitStatus;
  cl.sections = {{"",
                  {doc("IMAGE", "the firmware image, e.g. build/target/3p-tcxo/firmware/vantorel.elf"),
                   doc("VARIANT", "the image's variant: 3p-tcxo (default), 3p-notcxo, 1p-tcxo, 1p-notcxo")}}};
  // IMAGE, then VARIANT as the runner takes it, then the two durations.
  cl.positional = [&](const std::string &arg, std::string &why) {
    switch (taken++) {
      case 0: image = arg; return true;
      case 1: return runner.find("--variant")->set(arg, why);
      case 2:
      case 3: {
        const bool without = taken == 4;
        if (seconds_of(arg.c_str(), without, without ? off : on)) return true;
        return sim::refuse(why, std::string(without ? "SIM_SECONDS_WITHOUT_SKIPPING" : "SIM_SECONDS") + " '" + arg +
                                    "' must be a number of simulated seconds " +
                                    (without ? "from 0 (0: that run left out)" : "above 0") + ", at most 1e7");
      }
      default: return sim::refuse(why, "unexpected argument '" + arg + "' (see --help)");
    }
  };
  if (int status = sim::read_command_line(cl, argc, argv); status >= 0) return status;
  if (image.empty()) {
    std::fprintf(stderr, "emu_bench: needs an image (see --help)\n");
    return 2;
  }
  const std::string variant = runner_options.variant;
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
