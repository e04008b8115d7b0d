// The runner as a library: every option of `vantorel-sim`, their parsing,
// and one call that builds the machine, attaches the meter (or the bridge to
// a real line), the console and the receiving station, makes the node and
// runs it. The program is a thin wrapper; tests call run_simulation()
// in-process with an EventRecorder.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/events.h"
#include "sim/machine.h"
#include "sim/meter.h"
#include "sim/node.h"
#include "sim/util/args.h"

namespace sim {

struct SimOptions {
  // Which firmware.
  std::string variant = "3p-tcxo";
  std::string firmware;         // host build: the fw-<variant> shared object; empty = the default path
  std::string runner = "host";  // "host" or "emu"
  std::string image;            // emu: the ARM image (ELF)
  bool idle_skip = true;        // emu: jump over pure waiting (--no-idle-skip clears it)
  bool heap_check = false;      // emu: watch freed blocks (--heap-check)
  int gdb_port = -1;            // emu: a GDB server on 127.0.0.1 at this port (0: a free one); -1 none

  // How long. With neither given: 3 cycles (with a debugger: no limit).
  // With both: whichever ends first.
  double seconds = 0;  // simulated seconds from power-on; 0 = not set
  int cycles = 0;      // reporting cycles (ended by watchdog refreshes); 0 = not set

  // The meter line.
  MeterConfig meter;
  std::string meter_port;  // a real serial device or pty instead of the model
  // A device of the caller's instead of the model (fuzzing): made once the
  // machine exists, talking through 'line' (the line monitor, so the traffic
  // is still reported); lives for the run.
  std::function<std::unique_ptr<SerialDevice>(Machine &machine, SerialLine &line)> meter_device;
  std::string console_port;  // the console also goes out on this serial device or pty

  // The chip.
  MachineConfig machine;
  uint64_t seed = 1;

  // Output.
  bool json = false;
  bool verbose = false;  // human view: also radio bus commands, pins, refreshes
  bool report = false;   // human view: the emulator's figures at the end (emu runner only)
  bool help = false;
  bool version = false;
  std::string vcd;                // value-change dump of the pins, serial lines and radio lines
  uint64_t vcd_timescale_ns = 1;  // its time unit
};

// Safety limit of a run counted in cycles: a node that never completes a
// cycle (stuck, resetting) still ends.
constexpr ns_t kSafetyPerCycle = 40 * kS;
constexpr int kDefaultCycles = 3;
// Bound of --clock-ppm either way: well beyond any part's tolerance (a few
// percent), short of a clock that no serial line could follow.
constexpr double kMaxClockPpm = 100000;

// The runner's options, each setting its part of 'opts' (which must outlive
// the table). Programs that drive the runner take their options from here.
CommandLine sim_command_line(SimOptions &opts);
// The checks across options, once all are read; 'given' names the options
// met, in order (parse_command_line).
bool check_sim_options(const SimOptions &opts, const std::vector<std::string> &given, std::string &error);
// Parse argv[1..argc-1] ("--opt value" or "--opt=value") and check the
// whole. False with a one-line message on any bad argument; --help sets
// opts.help, --version opts.version.
bool parse_sim_options(int argc, char **argv, SimOptions &opts, std::string &error);
std::string sim_usage();

// The machine configuration the options describe.
MachineConfig machine_config(const SimOptions &opts);
// The limits the options describe.
RunLimits run_limits(const SimOptions &opts);

// Build everything, run, report every event to 'events' (in time order) and
// return how the run ended. A firmware that cannot be loaded, an emulator
// that is not built or a meter port that cannot be opened is a load_error
// with its message in 'error'.
RunResult run_simulation(const SimOptions &opts, EventSink &events);

// What --runner emu uses to make the node (on a machine of its own, made
// from 'config', its events to 'events'): by default the emulator with the
// run's options (opts.idle_skip); tests and the bench register a maker of
// their own here. On failure the maker returns null and says why.
using EmuNodeFactory =
    std::function<std::unique_ptr<Node>(const MachineConfig &config, EventSink &events, const std::string &elf_path,
                                        const SimOptions &opts, std::string &error)>;
void register_emu_runner(EmuNodeFactory factory);

// Output views of the program: one JSON object per line, or readable text
// with every line prefixed by the simulated time in seconds (the emulator's
// "emu_report" shown only with 'report').
std::unique_ptr<EventSink> make_json_view(FILE *out);
std::unique_ptr<EventSink> make_human_view(FILE *out, bool verbose, bool report = false);
// The closing line of the human view.
std::string describe_result(const RunResult &r);

}  // namespace sim
