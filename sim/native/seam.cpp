// The native seam: the firmware, compiled for the host, calls these for every
// register access, every tick poll and every endless loop. Time advances by a
// fixed cost per access; interrupts are taken at each entry; a core that is
// only spinning on an unchanging value has its wait skipped.
#include <cstdio>
#include <cstdlib>

#include "sim/node.h"
#include "sim/seam.h"

namespace sim {

namespace {
Seam g_seam;
constexpr uint32_t kPollAddr = 0xFFFFFFFFu;  // pseudo address of the tick poll
constexpr unsigned kEntryCycles = 12;        // exception entry
}  // namespace

Seam &seam() { return g_seam; }

void seam_attach(Machine *m) {
  Seam &s = g_seam;
  s.machine = m;
  s.vectors = nullptr;
  s.nvectors = 0;
  s.halt_reported = false;
  s.halt_where = nullptr;
  s.stop_now = false;
  s.stop_reason = StopReason::requested;
  s.quiet_activity = ~0ull;
  s.nseen = 0;
  s.nreads = 0;
  s.go_activity = ~0ull;
  s.idle_activity = ~0ull;
  s.credit.state = Seam::Credit::kOff;
  s.again.on = false;
  s.tick_clean = false;
}

static Machine &machine() {
  Machine *m = g_seam.machine;
  if (!m) {
    std::fprintf(stderr, "vantorel sim: register access with no simulated machine attached\n");
    std::abort();
  }
  return *m;
}

static void stop(StopReason why) {
  Seam &s = g_seam;
  s.stop_reason = why;
  if (s.on_stop) {
    s.on_stop(why);
    return;
  }
  // Direct use (no runner): a reset or limit has nobody to go to.
  if (why == StopReason::requested && s.machine && s.machine->reset_request() != ResetCause::none) {
    std::fprintf(stderr, "vantorel sim: reset requested with no runner attached\n");
    std::abort();
  }
}

// The slow half of check_stop: a stop condition may hold.
static void check_stop_slow(Machine &m) {
  Seam &s = g_seam;
  for (;;) {
    if (m.reset_request() != ResetCause::none) stop(StopReason::requested);
    else if (s.stop_now) stop(StopReason::requested);
    else if (m.clock().now() >= s.stop_at) stop(StopReason::time_limit);
    else break;
    if (!s.on_stop) return;
  }
  s.go_activity = m.activity();
}

// A reset request or the end of the cycles only comes with a state change
// (a bus write or an event), so while nothing has changed since the last
// clean check only the time limit needs a look.
static inline void check_stop(Machine &m) {
  Seam &s = g_seam;
  if (m.activity() == s.go_activity && m.clock().now() < s.stop_at) return;
  check_stop_slow(m);
}

static const char *handler_name(int exc) {
  const chip::IrqLine *l = chip::irq_line(exc - kExcIrq0);
  return l ? l->handler : "interrupt handler";
}

// What an exception's return does, after its handler.
static void returned(Machine &m, int exc) {
  // A handler is where a peripheral's data meets memory (a reception still
  // armed into a released block): catch it in the act.
  if (exc != kExcSysTick && !heap_quarantine_empty()) heap_check(m, handler_name(exc), "interrupt");
  m.deactivate(exc);
  check_stop(m);
}

// Take every exception that may pre-empt what runs now.
static void deliver_slow(Machine &m) {
  Seam &s = g_seam;
  while (!m.primask()) {
    int exc = m.pending_exception(m.execution_priority());
    if (exc == kNoException) break;
    m.activate(exc);
    if (m.hclk_hz() != s.entry_hclk) {
      s.entry_hclk = m.hclk_hz();
      s.entry_ns = m.cycles_ns(kEntryCycles);
    }
    m.advance_to(m.clock().now() + s.entry_ns);
    sim_hw_handler_t h = (s.vectors && static_cast<unsigned>(exc) < s.nvectors) ? s.vectors[exc] : nullptr;
    if (!h && s.vectors && s.nvectors > kExcHardFault) h = s.vectors[kExcHardFault];  // a null vector faults
    const uint64_t calls = s.calls;
    if (h) h();
    if (exc == kExcSysTick) s.tick_clean = h && s.calls == calls;
    returned(m, exc);
  }
  s.idle_activity = m.activity();
}

// What may be taken changes only with the state (an event, a write, PRIMASK,
// an entry or return): with nothing changed since the last look, nothing is.
static inline void deliver(Machine &m) {
  if (m.activity() != g_seam.idle_activity) deliver_slow(m);
}

// ------------------------------------------------------------ tick runs --
//
// A wait on the tick, seen by the simulator, is three polls a tick: the
// first takes the tick (its handler runs), the second is recorded, the
// third is taken for a loop and skips to the next wrap. When the next
// events are only SysTick's wraps, the polls of such a wait are answered
// in that same rhythm without the clock: the time of each is counted
// here, each tick's handler is called as delivery would call it, and the
// machine (clock, SysTick, the exception's state, the seam's own history)
// is brought to account once, when the firmware does anything else, the
// handler enters the seam, or the next wrap would meet another event or
// the time limit. So the firmware sees every poll and every tick as it
// would have, at the same times, and the stream cannot tell the difference.

static void credit_sync_now();

void seam_sync() {
  if (g_seam.credit.state != Seam::Credit::kOff) credit_sync_now();
}

// The polls' history as three polls of a wait leave it after 'n' of them.
static void polls_seen(Seam &s, unsigned n, uint64_t activity) {
  s.nseen = n;
  s.nreads = 0;
  for (unsigned i = 0; i < n; ++i) s.seen[i] = {kPollAddr, 0};
  s.quiet_activity = s.go_activity = activity;
}

static void credit_sync_now() {
  using C = Seam::Credit;
  Seam &s = g_seam;
  C &c = s.credit;
  Machine &m = *s.machine;
  const bool in_handler = c.state == C::kInHandler;
  // Polls of this wrap that are over: 0 before its tick is taken.
  const unsigned phase = c.state == C::kSecond ? 1 : c.state == C::kThird ? 2 : 0;
  c.state = C::kOff;
  // Counted from the rhythm rather than poll by poll: three polls a wrap
  // (the run began with a skip, paid for by the poll that made it), the
  // last wrap's tick taken once its first poll is over.
  const uint64_t handled = phase ? c.wraps : c.wraps - 1;
  s.accesses += 3 * (c.wraps - 1) + (in_handler ? 1 : phase);
  s.skips += c.wraps;
  s.credited += c.wraps;
  const ns_t now = c.wrap + (phase ? phase * c.access + c.entry : in_handler ? c.access + c.entry : 0);
  m.tick_run_end(c.run, c.wraps, c.wrap, c.next, handled, now);
  if (phase) {
    polls_seen(s, phase, m.activity());
    s.idle_activity = m.activity();
    return;
  }
  // The last wrap has run, its exception pends: the skip's state.
  polls_seen(s, 0, m.activity());
  s.idle_activity = m.activity() - 1;
  if (in_handler) {
    // Inside the handler: entered, and the time for the entry paid.
    m.activate(kExcSysTick);
    s.idle_activity = m.activity() - 2;
  }
}

// At the third poll, in place of the skip: a run begins when the wrap to
// skip to is SysTick's and nothing but its ticks can happen for a while.
static bool credit_begin(Machine &m) {
  Seam &s = g_seam;
  Seam::Credit &c = s.credit;
  if (!s.credit_ticks || !s.tick_clean || m.primask() || m.hclk_hz() != s.entry_hclk) return false;
  sim_hw_handler_t h = s.vectors && static_cast<unsigned>(kExcSysTick) < s.nvectors ? s.vectors[kExcSysTick] : nullptr;
  if (!h || s.stop_now || !m.tick_run_begin(&c.run)) return false;
  const ns_t limit = c.run.other < s.stop_at ? c.run.other : s.stop_at;
  c.access = m.access_ns();
  c.entry = s.entry_ns;
  // A wrap is counted here only when its three polls and its entry come
  // before anything else; the one that does not is run as usual.
  const ns_t span = 3 * c.access + c.entry;
  c.end = limit > span ? limit - span : 0;
  // Three polls and an entry must fit between two wraps.
  if (c.run.wrap >= c.end || (!c.run.scaled && c.run.period <= span + 1) ||
      (c.run.scaled && c.run.exact <= static_cast<double>(span + 2)))
    return false;
  c.handler = h;
  c.wrap = c.run.wrap;
  c.next = c.run.next(c.wrap);
  c.wraps = 1;
  c.state = Seam::Credit::kTake;
  return true;
}

static void spin_check_poll(Machine &m);

// Every entry: pay for the access, run what became due, stop if told, take interrupts.
static inline Machine &enter() {
  if (g_seam.credit.state != Seam::Credit::kOff) credit_sync_now();
  g_seam.again.on = false;
  Machine &m = machine();
  ++g_seam.accesses;
  ++g_seam.calls;
  m.advance_to(m.clock().now() + m.access_ns());
  check_stop(m);
  deliver(m);
  return m;
}

// The first poll after a counted wrap: pays the access and the entry and
// takes the tick, calling its handler as delivery would.
static void credit_take() {
  using C = Seam::Credit;
  Seam &s = g_seam;
  C &c = s.credit;
  // The vector is read at each entry, as delivery reads it: a handler may
  // put another in its place in a table in RAM.
  if (s.vectors[kExcSysTick] != c.handler) {
    credit_sync_now();
    Machine &m = enter();
    spin_check_poll(m);
    return;
  }
  c.state = C::kInHandler;
  c.handler();
  if (c.state == C::kInHandler) {
    c.state = C::kSecond;
    return;
  }
  // The handler entered the seam, which brought the run to account inside
  // it: the exception returns and the poll ends as usual.
  s.tick_clean = false;
  Machine &m = *s.machine;
  returned(m, kExcSysTick);
  deliver_slow(m);
  spin_check_poll(m);
}

// The third: the skip to the next wrap, counted when that wrap's polls come
// before anything else. False: the run is brought to account and the poll
// is taken as usual.
static bool credit_skip() {
  Seam &s = g_seam;
  Seam::Credit &c = s.credit;
  if (c.next >= c.end || s.stop_now) {
    credit_sync_now();
    return false;
  }
  c.wrap = c.next;
  c.next = c.run.next(c.wrap);
  ++c.wraps;
  c.state = Seam::Credit::kTake;
  return true;
}

// A wait recognised: jump to the next event.
static void skip_wait(Machine &m) {
  Seam &s = g_seam;
  ++s.skips;
  m.skip_to_next_event(s.stop_at);
  s.nseen = 0;
  s.nreads = 0;
  s.quiet_activity = m.activity();
  check_stop(m);
}

// A read returned 'value'. When the reads since the last change of any kind
// end in the same sequence twice over and then its first read once more
// (the tick polled three times, or "register, tick" twice and the register
// again), the core is looping. Only an event can change what it sees, so the
// wait is skipped to that event when the loop is waiting for time: it polls
// the tick, or every register it polls is settling towards a scheduled
// change (a byte on the wire, a radio busy period). Other register loops run
// at their access cost: the platform bounds some waits by counting polls,
// and skipping those would stretch them. Straight-line code that reads a
// register twice is never taken for a loop.
// True when the read just recorded makes a loop of one read (the same
// register, the same value) that is not settling: the loop goes on.
static bool spin_check(Machine &m, uint32_t addr, uint32_t value) {
  Seam &s = g_seam;
  if (m.activity() != s.quiet_activity) {
    s.quiet_activity = m.activity();
    s.nseen = 0;
    s.nreads = 0;
  }
  if (s.nseen == Seam::kHistory) {  // too long a stretch to call it a loop
    s.nseen = 0;
    s.nreads = 0;
  }
  unsigned n = s.nseen;
  s.seen[s.nseen++] = {addr, value};
  if (addr != kPollAddr) ++s.nreads;
  for (unsigned k = 1; 2 * k <= n; ++k) {
    // The read just made ends the second round or none: most k fail here.
    if (!(s.seen[n - k] == s.seen[n])) continue;
    bool loop = true;
    bool tick = false;
    for (unsigned i = 0; i <= k && loop; ++i) {
      loop = s.seen[n - 2 * k + i] == s.seen[n - k + i];
      tick |= s.seen[n - k + i].addr == kPollAddr;
    }
    if (!loop) continue;
    if (!tick) {
      for (unsigned i = 0; i < k; ++i)
        if (!m.settling(s.seen[n - k + i].addr & ~3u)) return k == 1;
    }
    skip_wait(m);
    return false;
  }
  return false;
}

// spin_check for a tick poll. While the reads since the last change are
// tick polls only, the third in a row is a loop of one (the general search
// finds it at k = 1 and nowhere sooner).
static inline void spin_check_poll(Machine &m) {
  Seam &s = g_seam;
  if (m.activity() == s.quiet_activity && s.nreads == 0 && s.nseen < Seam::kHistory) {
    if (s.nseen >= 2) {
      if (!credit_begin(m)) skip_wait(m);
    } else {
      s.seen[s.nseen++] = {kPollAddr, 0};
    }
    return;
  }
  spin_check(m, kPollAddr, 0);
}

}  // namespace sim

using namespace sim;

// The next read of a loop of one read while nothing else happens: what
// enter, read and spin_check would do, without their look-ups. False when
// the read is not one (it has not been made).
static bool read_again(uint32_t addr, unsigned size, uint32_t *value) {
  Seam &s = g_seam;
  Seam::Again &a = s.again;
  Machine &m = *s.machine;
  const ns_t t = m.clock().now() + m.access_ns();
  const uint64_t act = m.activity();
  if (addr != a.addr || size != a.size || act != s.quiet_activity || act != s.go_activity || act != s.idle_activity ||
      t >= s.stop_at || !m.quiet_until(t))
    return false;
  // enter: the access paid, nothing due, nothing to stop or to take.
  ++s.accesses;
  ++s.calls;
  m.advance_to(t);
  bool settling = false;
  const uint32_t v = m.read_register(a.reg, addr, size, &settling);
  *value = v;
  if (v != a.entry.value || m.activity() != act) {
    a.on = false;
    if (spin_check(m, a.entry.addr, v)) a.on = true, a.entry.value = v;
    return true;
  }
  // spin_check: the same read recorded once more; from the third since the
  // history began it is a loop of one, skipped once the register settles.
  if (s.nseen == Seam::kHistory) {
    s.nseen = 0;
    s.nreads = 0;
  }
  const unsigned n = s.nseen;
  s.seen[s.nseen++] = a.entry;
  ++s.nreads;
  if (n >= 2 && settling) {
    a.on = false;
    skip_wait(m);
  }
  return true;
}

extern "C" uint32_t sim_hw_read(uint32_t addr, unsigned size) {
  uint32_t v = 0;
  if (g_seam.again.on && read_again(addr, size, &v)) return v;
  Machine &m = enter();
  v = m.read(addr, size);
  const uint32_t key = (addr & ~3u) | (size & 3u);
  if (spin_check(m, key, v) && g_seam.credit_ticks) {
    Seam::Again &a = g_seam.again;
    a.on = true;
    a.addr = addr;
    a.size = size;
    a.entry = {key, v};
    a.reg = m.find_register(addr);
  }
  return v;
}

extern "C" void sim_hw_write(uint32_t addr, uint32_t value, unsigned size) {
  Machine &m = enter();
  m.write(addr, value, size);
  check_stop(m);
  deliver(m);
}

extern "C" void sim_hw_poll(void) {
  using C = Seam::Credit;
  switch (g_seam.credit.state) {
    case C::kSecond: g_seam.credit.state = C::kThird; return;
    case C::kTake: credit_take(); return;
    case C::kThird:
      if (credit_skip()) return;
      break;
    default: break;  // none, or a poll from inside the tick's handler: no poll of the wait
  }
  Machine &m = enter();
  spin_check_poll(m);
}

extern "C" void sim_hw_halt(const char *where) {
  Machine &m = enter();
  Seam &s = g_seam;
  if (!s.halt_reported) {
    s.halt_reported = true;
    emit_halt(m, where, m.primask());
  }
  bool can_wake = !m.primask() && m.could_preempt(m.execution_priority());
  if (!can_wake && !m.watchdog_running()) {
    s.halt_where = where;
    stop(StopReason::terminal_halt);
    return;
  }
  // Halted: only events can change anything.
  if (!m.skip_to_next_event(s.stop_at) && !m.watchdog_running() && m.clock().now() < s.stop_at) {
    s.halt_where = where;
    stop(StopReason::terminal_halt);
    return;
  }
  check_stop(m);
  deliver(m);
}

extern "C" uint32_t sim_hw_get_primask(void) { return machine().primask(); }

extern "C" void sim_hw_set_primask(uint32_t primask) {
  seam_sync();
  ++g_seam.calls;
  Machine &m = machine();
  if (m.primask() != (primask & 1u)) m.note_activity();
  m.set_primask(primask);
  if (!primask) deliver(m);
}

extern "C" void sim_hw_attach_vectors(const sim_hw_handler_t *vectors, unsigned count) {
  seam_sync();
  ++g_seam.calls;
  g_seam.vectors = vectors;
  g_seam.nvectors = count;
}
