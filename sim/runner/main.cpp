// vantorel-sim: runs the node firmware against simulated hardware and shows
// what it does (see --help and docs/simulator.md).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sim/simulation.h"

// Whatever the run showed must have reached its reader: a full disk or a
// closed pipe makes the run a failed one.
static bool output_written() {
  errno = 0;
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
  std::fprintf(stderr, "vantorel-sim: writing the output failed%s%s\n", errno ? ": " : "",
               errno ? std::strerror(errno) : "");
  return false;
}

int main(int argc, char **argv) {
  sim::SimOptions opts;
  std::vector<std::string> given;
  if (int status = sim::read_command_line(sim::sim_command_line(opts), argc, argv, &given); status >= 0) return status;
  std::string error;
  if (!sim::check_sim_options(opts, given, error)) {
    std::fprintf(stderr, "vantorel-sim: %s\n", error.c_str());
    return 2;
  }
  auto view = opts.json ? sim::make_json_view(stdout) : sim::make_human_view(stdout, opts.verbose, opts.report);
  if (!opts.json) {
    std::printf("vantorel-sim: variant %s, %s runner, meter %s\n", opts.variant.c_str(), opts.runner.c_str(),
                opts.meter_port.empty() ? "model" : opts.meter_port.c_str());
    std::fflush(stdout);
  }
  sim::RunResult r = sim::run_simulation(opts, *view);
  if (r.reason == sim::StopReason::load_error) {
    std::fprintf(stderr, "vantorel-sim: %s\n", r.error.c_str());
    return 1;
  }
  if (!opts.json) std::printf("%12.6f  %s\n", static_cast<double>(r.t_ns) / sim::kS, sim::describe_result(r).c_str());
  if (r.reason == sim::StopReason::emulation_error) {
    // What the run showed up to there stands; what follows could not be run.
    std::fflush(stdout);
    std::fprintf(stderr, "vantorel-sim: %s\n", r.error.c_str());
    return 1;
  }
  if (!output_written()) return 1;
  // A debugger that hangs up without detaching leaves the run unfinished: failed.
  if (r.reason == sim::StopReason::debugger_lost) return 1;
  return r.reason == sim::StopReason::terminal_halt ? 3 : 0;
}
