// The native seam's side of the host build: which Machine the firmware's
// register accesses go to, and who gets control back when the run must stop.
// HostNode sets this up; a test that calls platform code directly can attach
// a Machine itself (with no host, a stop request is reported to 'on_stop').
#pragma once

#include <cstdint>
#include <functional>

#include "sim/machine.h"
#include "sim/stop_reason.h"
#include "sim_hw.h"

namespace sim {

struct Seam {
  Machine *machine = nullptr;
  // Called (on the firmware's stack) when the run must stop; HostNode switches
  // back to the runner here. Returns only if the run is resumed later.
  // 'why': time_limit, requested (a reset request or the cycle target) or
  // terminal_halt.
  std::function<void(StopReason)> on_stop;
  ns_t stop_at = Machine::kNever;                  // time limit (absolute)
  bool stop_now = false;                           // e.g. the cycle count was reached
  StopReason stop_reason = StopReason::requested;  // the last stop
  const char *halt_where = nullptr;                // site of the terminal halt
  bool halt_reported = false;                      // "halt" emitted this boot
  const sim_hw_handler_t *vectors = nullptr;
  unsigned nvectors = 0;
  // Idle detection: the reads seen since the last state change.
  uint64_t quiet_activity = ~0ull;
  struct Seen {
    uint32_t addr, value;
    bool operator==(const Seen &o) const { return addr == o.addr && value == o.value; }
  };
  static constexpr unsigned kHistory = 24;
  Seen seen[kHistory];
  unsigned nseen = 0;
  unsigned nreads = 0;  // how many of them are register reads (the rest are tick polls)
  // The activity at the last check that found no stop condition, and at the
  // last look that found no exception to take.
  uint64_t go_activity = ~0ull;
  uint64_t idle_activity = ~0ull;
  uint32_t entry_hclk = 0;  // HCLK that entry_ns was computed for
  ns_t entry_ns = 0;        // what an exception entry costs
  uint64_t accesses = 0;    // bus accesses by the firmware (for the benchmark)
  uint64_t skips = 0;       // idle jumps
  // Waits through runs of ticks without the clock (a test turns it off to
  // compare). Each poll of the wait still returns to the firmware, which
  // alone knows when its wait is over, and each tick's handler still runs;
  // only the simulator's work for them is put off and done at once when
  // anything else happens.
  bool credit_ticks = true;
  uint64_t calls = 0;       // entries from the firmware other than tick polls
  bool tick_clean = false;  // the last tick handler taken entered nothing
  struct Credit {
    // Where the firmware stands in the rhythm of the current wrap's polls.
    enum State : uint8_t { kOff, kTake, kSecond, kThird, kInHandler };
    State state = kOff;
    ns_t wrap = 0, next = 0;  // the last wrap run and the one armed after it
    ns_t end = 0;             // a wrap from here on meets something else within its polls
    ns_t access = 0, entry = 0;
    uint64_t wraps = 0;
    sim_hw_handler_t handler = nullptr;
    TickRun run;
  } credit;
  uint64_t credited = 0;  // ticks taken in runs (for the benchmark)
  // A loop of one read of one register, seen to be a loop and not
  // settling: while it goes on the same, each read is the access, the
  // model's read and its settling, without looking the register up again
  // or searching the history for the loop it is already known to be.
  struct Again {
    bool on = false;
    uint32_t addr = 0;
    unsigned size = 0;
    Seen entry{};
    Machine::Register reg;
  } again;
};

// The firmware's heap (host build). heap_reset empties it at a boot. Freed
// blocks are poisoned and quarantined; heap_check reports each one whose
// poison changed as "heap_violation", naming 'writer' as the suspect and
// 'found' as the moment it was seen ("refresh", "end_of_run", ...).
void heap_reset(HeapStats &st);
void heap_check(Machine &m, const char *writer, const char *found);
bool heap_quarantine_empty();

// The one seam of the process.
Seam &seam();
// Brings a run of credited ticks to account (the clock, SysTick and the
// seam's state as if each had run): whatever looks at the machine from the
// firmware's side, as the heap does, calls it first.
void seam_sync();
// Prepare the seam for a fresh boot of 'm' (vectors forgotten, halt not yet reported).
void seam_attach(Machine *m);

}  // namespace sim
