// The options of a run: parsing, the usage text, and what they mean for the
// machine and the limits.
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "sim/simulation.h"
#include "sim/util/number.h"

namespace sim {

namespace {

// The names --variant accepts, compared as exact text. The refusal message and the help text in
// sim_command_line spell the same four names by hand, so a new variant has to be added in those
// places too.
const char *const kVariants[] = {"3p-tcxo", "3p-notcxo", "1p-tcxo", "1p-notcxo"};

// Reads two hex digits per byte, the first pair into uid[0]: "2B3C..." gives uid[0] = 0x2B and
// uid[1] = 0x3C. Bytes are stored as they are read, so uid holds a full identifier only when the
// result is true.
bool parse_uid(const std::string &s, std::array<uint8_t, 12> &uid) {
  if (s.size() != 24) return false;
  for (size_t i = 0; i < 12; ++i) {
    int v = 0;
    for (size_t k = 0; k < 2; ++k) {
      const int d = hex_digit(s[2 * i + k]);
      if (d < 0) return false;
      // The first digit ends up as the high half of the byte: "2B" makes v 2, then 2 * 16 + 11 =
      // 43, which is 0x2B.
      v = v * 16 + d;
    }
    uid[i] = static_cast<uint8_t>(v);
  }
  return true;
}

// Takes one name from a --fail list and sets its switch in the machine's settings. Nothing here
// clears a switch, so repeated options add up; of several heap:N the last N stands.
bool apply_fault(const std::string &what, SimOptions &o, std::string &error) {
  if (what == "msi") o.machine.faults.msi_never_ready = true;
  else if (what == "lsi") o.machine.faults.lsi_never_ready = true;
  else if (what == "clock-switch") o.machine.faults.clock_switch_never_completes = true;
  else if (what == "iwdg") o.machine.faults.watchdog_never_accepts = true;
  else if (what == "radio-reset") o.machine.faults.radio_stays_in_reset = true;
  else if (what == "console-hang") o.machine.faults.console_tx_never_completes = true;
  else if (what == "meter-line") o.machine.faults.usart1_never_enables = true;
  else if (what == "radio-bus") o.machine.faults.radio_bus_fails_second_init = true;
  else if (what == "heap") o.machine.heap_fail_all = true;
  else if (what.rfind("heap:", 0) == 0) {
    // rfind with start position 0 can match at the very beginning only, which makes the test above
    // a prefix test. "heap:3" passes it, and substr(5) leaves "3".
    uint64_t n = 0;
    // 0 is refused because check_sim_options reads a heap_fail_nth of 0 as no such fault
    // requested.
    if (!parse_decimal_or_hex(what.substr(5), n) || n == 0) {
      error = "--fail heap:N needs N of 1 or more (the Nth allocation of each boot fails): '" + what + "'";
      return false;
    }
    o.machine.heap_fail_nth = n;
  } else {
    // This list repeats the names tested above, and the help of --fail repeats them once more; a
    // new fault belongs in all three.
    error = "unknown fault '" + what +
            "' (msi, lsi, clock-switch, iwdg, radio-reset, console-hang, meter-line, radio-bus, heap, heap:N)";
    return false;
  }
  return true;
}

const char kUsage[] = R"(usage: vantorel-sim [options]

Runs the node firmware against simulated hardware: a meter on the meter line,
a terminal on the console, a receiving station on the radio link.
)";

const char kExitStatus[] = R"(Exit status: 0 the run reached its limit (or a debugger killed it), 1 it could not run
(firmware, port, trace file) or could not go on (the emulator met what it does not model,
an emu_error; the debugger's connection dropped without a detach), 2 bad arguments,
3 the node stopped for good (halted with nothing left to wake it).
)";

// An option of a whole number (decimal, or hex after 0x) from lo to hi,
// refused with "why: 'VALUE'".
template <typename T>
Option whole(std::string name, std::string value, std::string help, T &target, uint64_t lo, uint64_t hi,
             const std::string &why) {
  return ruled_option(std::move(name), std::move(value), std::move(help), whole_rule(lo, hi, why, true),
                      [&target](const std::string &, uint64_t n) { target = static_cast<T>(n); });
}

OptionSetter path(std::string &target, std::string name) {
  // Whether the path exists is not looked at here. An empty one is refused because the other code
  // takes an empty string to mean that the option was not given, as in o.meter_port.empty() or
  // o.vcd.empty().
  return [&target, name](const std::string &v, std::string &error) {
    if (v.empty()) return refuse(error, name + " needs a path");
    target = v;
    return true;
  };
}

// A number with nothing after it, finite (strtod takes "inf" and "nan").
bool parse_real(const std::string &v, double &out) {
  char *end = nullptr;
  // strtod sets errno on a range error but does not reset it on success, so an older error would
  // otherwise make a good number look bad.
  errno = 0;
  out = std::strtod(v.c_str(), &end);
  // Each test catches something the others miss. With "12x" end stops at the 'x'; with "1e999"
  // errno reports the overflow; "inf" parses without an error and falls to isfinite. An empty
  // string leaves end at its terminator and would pass as 0, hence the first test. out is written
  // even when the result is false.
  return !v.empty() && !*end && !errno && std::isfinite(out);
}

}  // namespace

CommandLine sim_command_line(SimOptions &o) {
  CommandLine cl;
  cl.program = "vantorel-sim";
  cl.usage = kUsage;
  cl.epilogue = kExitStatus;
  cl.sections = {
      {"Firmware:",
       {
           ruled_option("--variant", "V", "3p-tcxo (default), 3p-notcxo, 1p-tcxo, 1p-notcxo",
                        choice_rule({std::begin(kVariants), std::end(kVariants)},
                                    "unknown variant '{}' (3p-tcxo, 3p-notcxo, 1p-tcxo, 1p-notcxo)"),
                        [&o](const std::string &v, uint64_t) { o.variant = v; }),
           value_option("--firmware", "PATH.so",
                        "host runner: the firmware shared object (default: fw-<variant> of this build)",
                        path(o.firmware, "--firmware")),
           ruled_option("--runner", "host|emu",
                        "host: firmware compiled for this machine (default); emu: the ARM image emulated",
                        choice_rule({"host", "emu"}, "--runner must be host or emu, not '{}'"),
                        [&o](const std::string &v, uint64_t) { o.runner = v; }),
           value_option("--image", "ELF",
                        "emu runner: the firmware image, built for --variant (an image\n"
                        "that records another variant is refused); no default here:\n"
                        "./vantorel run --runner emu gives the variant's build\n"
                        "(build/target/<variant>/firmware/vantorel.elf)",
                        [&o](const std::string &v, std::string &) {
                          o.image = v;
                          return true;
                        }),
           flag_option("--no-idle-skip",
                       "emu runner: execute every waiting instruction instead of jumping\n"
                       "over pure waits (same output and timing, slower)",
                       [&o] { o.idle_skip = false; }),
           flag_option("--heap-check",
                       "emu runner: keep the block of each free() out of reuse until the\n"
                       "next one and report a write into it (heap_violation); the heap\n"
                       "figures then count the held block (the host runner always checks)",
                       o.heap_check),
           whole("--gdb", "PORT",
                 "emu runner: a GDB server on 127.0.0.1:PORT (0: a free port, printed);\n"
                 "the core waits at the reset vector until the debugger continues, and\n"
                 "the run has no limit unless --seconds or --cycles is given",
                 o.gdb_port, 0, 65535, "--gdb needs a TCP port from 0 to 65535 (0: a free one)"),
       }},
      {"Duration (simulated; default 3 cycles, stopped after 40 s per cycle at the latest):",
       {
           value_option("--seconds", "S", "run S simulated seconds from power-on",
                        [&o](const std::string &v, std::string &error) {
                          double s = 0;
                          if (!parse_real(v, s) || s <= 0 || s > 1e7)
                            return refuse(error,
                                          "--seconds needs a number of seconds above 0 (at most 1e7): '" + v + "'");
                          // The clock counts whole nanoseconds, and a limit of 0 means none.
                          if (std::llround(s * 1e9) < 1)
                            return refuse(error, "--seconds below 1 ns (the clock's step) cannot be run: '" + v + "'");
                          o.seconds = s;
                          return true;
                        }),
           whole("--cycles", "N", "run N reporting cycles (a cycle ends at a watchdog refresh)", o.cycles, 1, 1000000,
                 "--cycles needs a whole number from 1 to 1000000"),
       }},
      {"Meter:",
       {
           value_option("--meter", "MODE", meter_mode_help(66),
                        [&o](const std::string &v, std::string &error) { return parse_meter_mode(v, o.meter, error); }),
           value_option(
               "--meter-values", "V1,V2,V3,I1,I2,I3", "fixed phase voltages and currents (registers 0-11)",
               [&o](const std::string &v, std::string &error) { return parse_meter_values(v, o.meter, error); }),
           value_option("--meter-reg", "R=V", "fixed float in registers R and R+1 (R 0-72; repeatable)",
                        [&o](const std::string &v, std::string &error) { return parse_meter_reg(v, o.meter, error); }),
           whole("--meter-delay", "MS", "reaction time from the request's end to the answer (default 20)",
                 o.meter.reaction_ms, 0, 60000, "--meter-delay needs milliseconds from 0 to 60000"),
           whole("--meter-baud", "N",
                 "the meter's own rate in bits per second (default: the node's, 9600),\n"
                 "its answers read by the node's USART at the node's rate, bit by bit",
                 o.meter.baud, 300, 1000000, "--meter-baud needs bits per second from 300 to 1000000"),
           value_option("--meter-port", "PATH",
                        "a real serial device or pty at 9600 8N1 instead of the model;\n"
                        "the run is then paced to the wall clock",
                        path(o.meter_port, "--meter-port")),
           value_option("--console-port", "PATH",
                        "the console also goes out on a serial device or pty (115200 8N1),\n"
                        "e.g. for vantorel-monitor; the run is then paced to the wall clock",
                        path(o.console_port, "--console-port")),
       }},
      {"Chip:",
       {
           value_option("--uid", "HEX", "the 12 identifier bytes, 24 hex digits (default 2B3C4D5E15E1800011223344)",
                        [&o](const std::string &v, std::string &error) {
                          if (!parse_uid(v, o.machine.uid))
                            return refuse(error, "--uid needs 24 hex digits (12 bytes): '" + v + "'");
                          return true;
                        }),
           whole("--tick-start", "N", "millisecond tick at power-on (e.g. 4294960000 to cross the wrap)",
                 o.machine.tick_start, 0, 0xFFFFFFFFull, "--tick-start needs a number from 0 to 4294967295"),
           ruled_option("--seed", "N", "seed of every random source (meter, radio random number)",
                        whole_rule(0, UINT64_MAX, "--seed needs a whole number", true),
                        [&o](const std::string &, uint64_t n) {
                          o.seed = n;
                          o.meter.seed = o.seed;
                        }),
           value_option("--clock-ppm", "E",
                        "the MSI runs E parts per million off nominal (-100000 to 100000):\n"
                        "tick, delays and serial bit times follow it, the radio's crystal does not",
                        [&o](const std::string &v, std::string &error) {
                          double e = 0;
                          if (!parse_real(v, e) || std::fabs(e) > kMaxClockPpm)
                            return refuse(error,
                                          "--clock-ppm needs parts per million from -100000 to 100000: '" + v + "'");
                          o.machine.msi_ppm = e;
                          return true;
                        }),
           value_option("--fail", "WHAT",
                        "hardware fault, repeatable or comma-separated: msi, lsi, clock-switch,\n"
                        "iwdg, radio-reset, console-hang, meter-line (the meter port never\n"
                        "enables), radio-bus (the radio bus stops taking its settings at\n"
                        "its second set-up), heap (every allocation fails),\n"
                        "heap:N (the Nth allocation of each boot fails); heap and\n"
                        "heap:N with the host runner only",
                        [&o](const std::string &v, std::string &error) {
                          if (v.empty()) return refuse(error, "--fail needs a fault");
                          for (size_t pos = 0;;) {
                            const size_t comma = v.find(',', pos);
                            if (!apply_fault(v.substr(pos, comma == std::string::npos ? comma : comma - pos), o, error))
                              return false;
                            if (comma == std::string::npos) return true;
                            pos = comma + 1;
                          }
                        }),
       }},
      {"Output:",
       {
           flag_option("--json", "one JSON object per event and line (schema: docs/events.md)", o.json),
           value_option("--vcd", "FILE",
                        "write a value-change dump (see --vcd-timescale) of the serial lines at\n"
                        "bit level, the output pins, the radio's busy, interrupt and on-air\n"
                        "lines and the watchdog refreshes, for PulseView or GTKWave",
                        path(o.vcd, "--vcd")),
           value_option("--vcd-timescale", "UNIT",
                        "the trace's time unit: 1ns (default), 10ns, 100ns or 1us; a coarser\n"
                        "one makes a smaller file that a logic analyser tool reads faster\n"
                        "(1us: 1,000 times fewer samples); 10us is refused, as a bit of the\n"
                        "115200-baud console (8.68 us) would not fill two units",
                        [&o](const std::string &v, std::string &error) {
                          static const std::pair<const char *, uint64_t> units[] = {
                              {"1ns", 1},      {"10ns", 10},      {"100ns", 100},  {"1us", 1000},
                              {"10us", 10000}, {"100us", 100000}, {"1ms", 1000000}};
                          for (const auto &u : units) {
                            if (v != u.first) continue;
                            // A UART decoder needs each bit of the fastest line (the
                            // console, 115200 baud) to span two units at least.
                            if (2 * u.second > kS / 115200)
                              return refuse(error, "--vcd-timescale " + v +
                                                       ": a bit of the 115200-baud console (8.68 us) would not "
                                                       "fill two units, and its bytes could not be decoded "
                                                       "(1us is the coarsest unit that keeps them)");
                            o.vcd_timescale_ns = u.second;
                            return true;
                          }
                          return refuse(error, "--vcd-timescale takes 1ns, 10ns, 100ns or 1us: '" + v + "'");
                        }),
           flag_option("--verbose", "readable view: also radio bus commands, pins and watchdog refreshes", o.verbose),
           flag_option("--report",
                       "emu runner: the emulator's figures at the end of the run (instructions\n"
                       "per cycle, stack and heap high-water marks, answer-to-radio time);\n"
                       "always in --json as the emu_report event",
                       o.report),
       }},
  };
  return cl;
}

// The options object is there just to give the setters something to refer to. No setter is run for
// the help text, and the object lives until the text has been built.
std::string sim_usage() {
  SimOptions o;
  return help_text(sim_command_line(o));
}

bool check_sim_options(const SimOptions &o, const std::vector<std::string> &given, std::string &error) {
  if (!o.meter_port.empty()) {
    // The last option that set up the model names the clash.
    for (auto it = given.rbegin(); it != given.rend(); ++it)
      if (*it == "--meter" || *it == "--meter-values" || *it == "--meter-reg" || *it == "--meter-delay" ||
          *it == "--meter-baud")
        return refuse(error, *it + " sets up the meter model, which --meter-port replaces by a real line");
  }
  if (o.runner == "emu" && o.image.empty())
    return refuse(error, "--runner emu needs --image ELF (build/target/" + o.variant +
                             "/firmware/vantorel.elf once built; ./vantorel run --runner emu passes it)");
  if (o.vcd.empty() && std::find(given.begin(), given.end(), "--vcd-timescale") != given.end())
    return refuse(error, "--vcd-timescale sets the unit of the --vcd trace: it needs --vcd FILE");
  // The host runner has no instruction counts, and its waits are skipped by
  // the seam, which cannot be turned off.
  if (o.runner != "emu" && o.report)
    return refuse(error, "--report shows the emulator's figures: it needs --runner emu");
  // The host runner's heap always holds and checks freed blocks.
  if (o.runner != "emu" && o.heap_check)
    return refuse(error, "--heap-check applies to the emulator (the host runner always checks): it needs --runner emu");
  if (o.runner != "emu" && !o.idle_skip)
    return refuse(error, "--no-idle-skip applies to the emulator only: it needs --runner emu");
  if (o.runner != "emu" && o.gdb_port >= 0)
    return refuse(error, "--gdb debugs the emulated image: it needs --runner emu");
  // A halted core stops the simulated clock; a real line paced to the wall
  // clock would run on and the run would then race to catch up with it.
  if (o.gdb_port >= 0 && !o.meter_port.empty())
    return refuse(error, "--gdb halts the simulated clock, which a real meter line (--meter-port) cannot follow");
  // The emulated image allocates with its own newlib heap, which the
  // simulator cannot make fail; only the host build's allocations pass it.
  if (o.runner == "emu" && (o.machine.heap_fail_all || o.machine.heap_fail_nth))
    return refuse(error,
                  "--fail heap applies to the host runner only: the emulated image's heap cannot be made to fail");
  return true;
}

// Reads the command line into o, then checks the combination. A true result does not always mean
// that there is a run to start: the caller has to look at o.help and o.version first.
bool parse_sim_options(int argc, char **argv, SimOptions &o, std::string &error) {
  std::vector<std::string> given;
  switch (parse_command_line(sim_command_line(o), argc, argv, error, &given)) {
    case ArgsOutcome::Bad:
    case ArgsOutcome::Unreadable: return false;
    // Help and version return before check_sim_options, so they work beside options that would
    // clash in a run, such as --runner emu without an image.
    case ArgsOutcome::Help: o.help = true; return true;
    case ArgsOutcome::Version: o.version = true; return true;
    case ArgsOutcome::Run: break;
  }
  return check_sim_options(o, given, error);
}

// The setters wrote their values into o.machine directly, so nothing is left to derive; the caller
// gets a copy of its own.
MachineConfig machine_config(const SimOptions &o) { return o.machine; }

// Turns the options into a time limit, a cycle limit or both. --seconds alone sets the time and no
// cycle count. --cycles alone also gets a time limit in proportion, so a node that stops
// refreshing its watchdog still comes to an end. With both given, both are passed on as they are.
RunLimits run_limits(const SimOptions &o) {
  RunLimits l;
  if (o.seconds > 0) l.max_time = static_cast<ns_t>(std::llround(o.seconds * 1e9));
  if (o.cycles > 0) l.cycles = o.cycles;
  // Under a debugger the run lasts as long as the session unless asked otherwise.
  if (o.gdb_port >= 0 && o.seconds <= 0 && o.cycles <= 0) return l;
  // Without --seconds the time limit follows from the cycles. With the figures of the help text,
  // the default of 3 cycles at 40 s each gives 120 s, and --cycles 5 gives 200 s.
  if (o.seconds <= 0) {
    if (l.cycles == 0) l.cycles = kDefaultCycles;
    // The cast comes before the multiplication so that the product is formed in ns_t. The largest
    // accepted count, 1,000,000 cycles at 40 s, makes 4e16 ns.
    l.max_time = static_cast<ns_t>(l.cycles) * kSafetyPerCycle;
  }
  return l;
}

}  // namespace sim
