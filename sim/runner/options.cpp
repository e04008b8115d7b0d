// The options of a run: parsing, the usage text, and what they mean for the
// machine and the limits.
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "sim/simulation.h"

namespace sim {

namespace {

const char *const kVariants[] = {"3p-tcxo", "3p-notcxo", "1p-tcxo", "1p-notcxo"};

bool parse_u64(const std::string &s, uint64_t &out) {
  if (s.empty() || s[0] == '-' || s[0] == '+' || s[0] == ' ') return false;
  // Decimal, or hex with 0x; a leading zero is not octal (010 is ten).
  const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  if (hex && !std::isxdigit(static_cast<unsigned char>(s[2]))) return false;
  errno = 0;
  char *end = nullptr;
  unsigned long long v = std::strtoull(s.c_str() + (hex ? 2 : 0), &end, hex ? 16 : 10);
  if (errno || *end) return false;
  out = v;
  return true;
}

bool parse_uid(const std::string &s, std::array<uint8_t, 12> &uid) {
  if (s.size() != 24) return false;
  for (size_t i = 0; i < 12; ++i) {
    int v = 0;
    for (size_t k = 0; k < 2; ++k) {
      const int d = hex_digit(s[2 * i + k]);
      if (d < 0) return false;
      v = v * 16 + d;
    }
    uid[i] = static_cast<uint8_t>(v);
  }
  return true;
}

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
    uint64_t n = 0;
    if (!parse_u64(what.substr(5), n) || n == 0) {
      error = "--fail heap:N needs N of 1 or more (the Nth allocation of each boot fails): '" + what + "'";
      return false;
    }
    o.machine.heap_fail_nth = n;
  } else {
    error = "unknown fault '" + what +
            "' (msi, lsi, clock-switch, iwdg, radio-reset, console-hang, meter-line, radio-bus, heap, heap:N)";
    return false;
  }
  return true;
}

}  // namespace

std::string sim_usage() {
  return R"(usage: vantorel-sim [options]

Runs the node firmware against simulated hardware: a meter on the meter line,
a terminal on the console, a receiving station on the radio link.

Firmware:
  --variant V          3p-tcxo (default), 3p-notcxo, 1p-tcxo, 1p-notcxo
  --firmware PATH.so   host runner: the firmware shared object (default: fw-<variant> of this build)
  --runner host|emu    host: firmware compiled for this machine (default); emu: the ARM image emulated
  --image ELF          emu runner: the firmware image, built for --variant (an image
                       that records another variant is refused)
  --no-idle-skip       emu runner: execute every waiting instruction instead of jumping
                       over pure waits (same output and timing, slower)
  --heap-check         emu runner: keep the block of each free() out of reuse until the
                       next one and report a write into it (heap_violation); the heap
                       figures then count the held block (the host runner always checks)
  --gdb PORT           emu runner: a GDB server on 127.0.0.1:PORT (0: a free port, printed);
                       the core waits at the reset vector until the debugger continues, and
                       the run has no limit unless --seconds or --cycles is given

Duration (simulated; default 3 cycles, stopped after 40 s per cycle at the latest):
  --seconds S          run S simulated seconds from power-on
  --cycles N           run N reporting cycles (a cycle ends at a watchdog refresh)

Meter:
  --meter MODE         good (default), silent, bad-crc, swapped-crc, exception[:CODE],
                       late:MS, flaky:N, noise, glitch:N, or script:FILE: one step a
                       request, round and round (good, silent, late:MS, bad-crc,
                       exception:C, glitch, partial:N, garbage:N, double, split:MS)
  --meter-values V1,V2,V3,I1,I2,I3
                       fixed phase voltages and currents (registers 0-11)
  --meter-reg R=V      fixed float in registers R and R+1 (R 0-72; repeatable)
  --meter-delay MS     reaction time from the request's end to the answer (default 20)
  --meter-port PATH    a real serial device or pty at 9600 8N1 instead of the model;
                       the run is then paced to the wall clock
  --console-port PATH  the console also goes out on a serial device or pty (115200 8N1),
                       e.g. for vantorel-monitor; the run is then paced to the wall clock

Chip:
  --uid HEX            the 12 identifier bytes, 24 hex digits (default 2B3C4D5E15E1800011223344)
  --tick-start N       millisecond tick at power-on (e.g. 4294960000 to cross the wrap)
  --seed N             seed of every random source (meter, radio random number)
  --clock-ppm E        the MSI runs E parts per million off nominal (-100000 to 100000):
                       tick, delays and serial bit times follow it, the radio's crystal does not
  --fail WHAT          hardware fault, repeatable or comma-separated: msi, lsi, clock-switch,
                       iwdg, radio-reset, console-hang, meter-line (the meter port never
                       enables), radio-bus (the radio bus stops taking its settings at
                       its second set-up), heap (every allocation fails),
                       heap:N (the Nth allocation of each boot fails); heap and
                       heap:N with the host runner only

Output:
  --json               one JSON object per event and line (schema: docs/events.md)
  --vcd FILE           write a value-change dump (timescale 1 ns) of the serial lines at
                       bit level, the output pins, the radio's busy, interrupt and on-air
                       lines and the watchdog refreshes, for PulseView or GTKWave
  --verbose            readable view: also radio bus commands, pins and watchdog refreshes
  --report             emu runner: the emulator's figures at the end of the run (instructions
                       per cycle, stack and heap high-water marks, answer-to-radio time);
                       always in --json as the emu_report event
  --help               this text

Exit status: 0 the run reached its limit (or a debugger killed it), 1 it could not run
(firmware, port, trace file) or could not go on (the emulator met what it does not model,
an emu_error; the debugger's connection dropped without a detach), 2 bad arguments,
3 the node stopped for good (halted with nothing left to wake it).
)";
}

bool parse_sim_options(int argc, char **argv, SimOptions &o, std::string &error) {
  bool meter_model_opt = false;
  std::string meter_model_name;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i] ? argv[i] : "";
    std::string name = arg, value;
    bool inline_value = false;
    if (arg.rfind("--", 0) == 0) {
      size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        name = arg.substr(0, eq);
        value = arg.substr(eq + 1);
        inline_value = true;
      }
    }
    auto flag = [&](bool &target) {
      if (inline_value) {
        error = name + " takes no value";
        return false;
      }
      target = true;
      return true;
    };
    auto need = [&]() {
      if (inline_value) return true;
      if (i + 1 >= argc || !argv[i + 1]) {
        error = name + " needs a value";
        return false;
      }
      value = argv[++i];
      return true;
    };

    if (name == "--help" || name == "-h") {
      if (!flag(o.help)) return false;
    } else if (name == "--json") {
      if (!flag(o.json)) return false;
    } else if (name == "--verbose") {
      if (!flag(o.verbose)) return false;
    } else if (name == "--report") {
      if (!flag(o.report)) return false;
    } else if (name == "--heap-check") {
      if (!flag(o.heap_check)) return false;
    } else if (name == "--no-idle-skip") {
      bool off = false;
      if (!flag(off)) return false;
      o.idle_skip = false;
    } else if (name == "--gdb") {
      if (!need()) return false;
      uint64_t port = 0;
      if (!parse_u64(value, port) || port > 65535) {
        error = "--gdb needs a TCP port from 0 to 65535 (0: a free one): '" + value + "'";
        return false;
      }
      o.gdb_port = static_cast<int>(port);
    } else if (name == "--variant") {
      if (!need()) return false;
      if (std::find(std::begin(kVariants), std::end(kVariants), value) == std::end(kVariants)) {
        error = "unknown variant '" + value + "' (3p-tcxo, 3p-notcxo, 1p-tcxo, 1p-notcxo)";
        return false;
      }
      o.variant = value;
    } else if (name == "--firmware") {
      if (!need()) return false;
      if (value.empty()) {
        error = "--firmware needs a path";
        return false;
      }
      o.firmware = value;
    } else if (name == "--runner") {
      if (!need()) return false;
      if (value != "host" && value != "emu") {
        error = "--runner must be host or emu, not '" + value + "'";
        return false;
      }
      o.runner = value;
    } else if (name == "--image") {
      if (!need()) return false;
      o.image = value;
    } else if (name == "--seconds") {
      if (!need()) return false;
      char *end = nullptr;
      errno = 0;
      double s = std::strtod(value.c_str(), &end);
      if (value.empty() || *end || errno || !std::isfinite(s) || s <= 0 || s > 1e7) {
        error = "--seconds needs a number of seconds above 0 (at most 1e7): '" + value + "'";
        return false;
      }
      // The clock counts whole nanoseconds, and a limit of 0 means none.
      if (std::llround(s * 1e9) < 1) {
        error = "--seconds below 1 ns (the clock's step) cannot be run: '" + value + "'";
        return false;
      }
      o.seconds = s;
    } else if (name == "--cycles") {
      if (!need()) return false;
      uint64_t n = 0;
      if (!parse_u64(value, n) || n < 1 || n > 1000000) {
        error = "--cycles needs a whole number from 1 to 1000000: '" + value + "'";
        return false;
      }
      o.cycles = static_cast<int>(n);
    } else if (name == "--meter") {
      if (!need() || !parse_meter_mode(value, o.meter, error)) {
        if (error.empty()) error = "--meter needs a mode";
        return false;
      }
      meter_model_opt = true;
      meter_model_name = name;
    } else if (name == "--meter-values") {
      if (!need() || !parse_meter_values(value, o.meter, error)) return false;
      meter_model_opt = true;
      meter_model_name = name;
    } else if (name == "--meter-reg") {
      if (!need() || !parse_meter_reg(value, o.meter, error)) return false;
      meter_model_opt = true;
      meter_model_name = name;
    } else if (name == "--meter-delay") {
      if (!need()) return false;
      uint64_t ms = 0;
      if (!parse_u64(value, ms) || ms > 60000) {
        error = "--meter-delay needs milliseconds from 0 to 60000: '" + value + "'";
        return false;
      }
      o.meter.reaction_ms = static_cast<uint32_t>(ms);
      meter_model_opt = true;
      meter_model_name = name;
    } else if (name == "--meter-port") {
      if (!need()) return false;
      if (value.empty()) {
        error = "--meter-port needs a path";
        return false;
      }
      o.meter_port = value;
    } else if (name == "--console-port" || name == "--vcd") {
      if (!need()) return false;
      if (value.empty()) {
        error = name + " needs a path";
        return false;
      }
      (name == "--vcd" ? o.vcd : o.console_port) = value;
    } else if (name == "--tick-start") {
      if (!need()) return false;
      uint64_t n = 0;
      if (!parse_u64(value, n) || n > 0xFFFFFFFFull) {
        error = "--tick-start needs a number from 0 to 4294967295: '" + value + "'";
        return false;
      }
      o.machine.tick_start = static_cast<uint32_t>(n);
    } else if (name == "--uid") {
      if (!need()) return false;
      if (!parse_uid(value, o.machine.uid)) {
        error = "--uid needs 24 hex digits (12 bytes): '" + value + "'";
        return false;
      }
    } else if (name == "--seed") {
      if (!need()) return false;
      uint64_t n = 0;
      if (!parse_u64(value, n)) {
        error = "--seed needs a whole number: '" + value + "'";
        return false;
      }
      o.seed = n;
    } else if (name == "--clock-ppm") {
      if (!need()) return false;
      char *end = nullptr;
      errno = 0;
      double e = std::strtod(value.c_str(), &end);
      if (value.empty() || *end || errno || !std::isfinite(e) || std::fabs(e) > kMaxClockPpm) {
        error = "--clock-ppm needs parts per million from -100000 to 100000: '" + value + "'";
        return false;
      }
      o.machine.msi_ppm = e;
    } else if (name == "--fail") {
      if (!need()) return false;
      if (value.empty()) {
        error = "--fail needs a fault";
        return false;
      }
      size_t pos = 0;
      while (true) {
        size_t comma = value.find(',', pos);
        if (!apply_fault(value.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos), o, error))
          return false;
        if (comma == std::string::npos) break;
        pos = comma + 1;
      }
    } else if (arg.rfind("-", 0) == 0) {
      error = "unknown option '" + arg + "' (see --help)";
      return false;
    } else {
      error = "unexpected argument '" + arg + "' (see --help)";
      return false;
    }
  }
  if (o.help) return true;
  if (!o.meter_port.empty() && meter_model_opt) {
    error = meter_model_name + " sets up the meter model, which --meter-port replaces by a real line";
    return false;
  }
  if (o.runner == "emu" && o.image.empty()) {
    error = "--runner emu needs --image ELF";
    return false;
  }
  // The host runner has no instruction counts, and its waits are skipped by
  // the seam, which cannot be turned off.
  if (o.runner != "emu" && o.report) {
    error = "--report shows the emulator's figures: it needs --runner emu";
    return false;
  }
  // The host runner's heap always holds and checks freed blocks.
  if (o.runner != "emu" && o.heap_check) {
    error = "--heap-check applies to the emulator (the host runner always checks): it needs --runner emu";
    return false;
  }
  if (o.runner != "emu" && !o.idle_skip) {
    error = "--no-idle-skip applies to the emulator only: it needs --runner emu";
    return false;
  }
  if (o.runner != "emu" && o.gdb_port >= 0) {
    error = "--gdb debugs the emulated image: it needs --runner emu";
    return false;
  }
  // A halted core stops the simulated clock; a real line paced to the wall
  // clock would run on and the run would then race to catch up with it.
  if (o.gdb_port >= 0 && !o.meter_port.empty()) {
    error = "--gdb halts the simulated clock, which a real meter line (--meter-port) cannot follow";
    return false;
  }
  if (o.gdb_port >= 0 && !o.console_port.empty()) {
    error =
        "--gdb halts the simulated clock, which a console port paced to the wall clock (--console-port) cannot follow";
    return false;
  }
  // The emulated image allocates with its own newlib heap, which the
  // simulator cannot make fail; only the host build's allocations pass it.
  if (o.runner == "emu" && (o.machine.heap_fail_all || o.machine.heap_fail_nth)) {
    error = "--fail heap applies to the host runner only: the emulated image's heap cannot be made to fail";
    return false;
  }
  o.meter.seed = o.seed;
  return true;
}

MachineConfig machine_config(const SimOptions &o) { return o.machine; }

RunLimits run_limits(const SimOptions &o) {
  RunLimits l;
  if (o.seconds > 0) l.max_time = static_cast<ns_t>(std::llround(o.seconds * 1e9));
  if (o.cycles > 0) l.cycles = o.cycles;
  // Under a debugger the run lasts as long as the session unless asked otherwise.
  if (o.gdb_port >= 0 && o.seconds <= 0 && o.cycles <= 0) return l;
  if (o.seconds <= 0) {
    if (l.cycles == 0) l.cycles = kDefaultCycles;
    l.max_time = static_cast<ns_t>(l.cycles) * kSafetyPerCycle;
  }
  return l;
}

}  // namespace sim
