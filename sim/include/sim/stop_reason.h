// Why a run, or whatever executes the firmware, stopped: one vocabulary for
// the runners, the run loop, the events ("run_end" "reason") and the tools.
#pragma once

namespace sim {

enum class StopReason {
  // How a run ends (RunResult::reason):
  time_limit,     // the time limit reached
  cycles_done,    // the cycles asked for completed
  terminal_halt,  // the firmware sits in an endless loop and nothing can ever wake it
  load_error,     // the firmware could not be loaded or started
  // The emulator met what its models do not cover (an access nothing
  // answers, an instruction the chip lacks): the run cannot go on.
  emulation_error,
  debugger_killed,  // the debugger ended the run (kill)
  debugger_lost,    // the debugger's connection dropped without a detach
  // How the host build or the emulated core hands control back to the run
  // loop, besides the above; never how a run ends:
  requested,  // asked to stop: a reset to handle, the cycle target, a debugger
  returned,   // a call into the firmware (or a run to an address) got there
};
const char *stop_reason_name(StopReason r);  // "time_limit", "cycles_done", ...

}  // namespace sim
