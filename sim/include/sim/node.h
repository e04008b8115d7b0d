// A simulated node as a runner drives it: whatever executes the firmware (the
// firmware compiled for the host, or the ARM image in an emulator), on one
// Machine.
#pragma once

#include <string>

#include "sim/clock.h"
#include "sim/machine.h"

namespace sim {

struct RunLimits {
  // Stop when the simulated clock reaches this time (absolute, from power-on); 0: no limit.
  ns_t max_time = 0;
  // Stop after this many reporting cycles in this call; 0: no limit. A cycle
  // ends at a watchdog refresh: the first refresh after each boot ends the
  // start-up, each later one a cycle.
  int cycles = 0;
};

enum class StopReason {
  time_limit,     // max_time reached
  cycles_done,    // 'cycles' cycles completed
  terminal_halt,  // the firmware sits in an endless loop and nothing can ever wake it
  load_error,     // the firmware could not be loaded or started (see 'error')
  // The emulator met what its models do not cover (an access nothing
  // answers, an instruction the chip lacks): the run cannot go on ('error'
  // says what and where).
  emulation_error,
  debugger_killed,  // the debugger ended the run (kill)
  debugger_lost,    // the debugger's connection dropped without a detach
};
const char *stop_reason_name(StopReason r);  // "time_limit", "cycles_done", ...

struct RunResult {
  StopReason reason = StopReason::time_limit;
  ns_t t_ns = 0;      // simulated time at the stop
  int cycles = 0;     // cycles completed during this call
  int resets = 0;     // resets (watchdog or software) during this call
  std::string where;  // terminal_halt: the halt site ("Error_Handler", ...)
  std::string error;  // load_error, emulation_error: what went wrong
};

class Node {
 public:
  virtual ~Node() = default;
  // Run until a limit or a terminal halt. A later call continues the same run
  // (the clock, the firmware's state and the devices carry on).
  virtual RunResult run(const RunLimits &limits) = 0;
  virtual Machine &machine() = 0;
};

}  // namespace sim
