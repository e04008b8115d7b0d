// The emulated core against a bus of its own: a fixture image and just enough
// of a chip (SysTick, a few NVIC lines, an output port) to see exception
// entry and return, pre-emption, PRIMASK, faults, waiting and reset work.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <string>
#include <vector>

#include "core_debug.h"
#include "cortex_m.h"

namespace {

constexpr uint32_t kHz = 1000000;  // 1 us per cycle keeps the figures readable

class TestBus : public emu::CoreBus {
 public:
  sim::Clock clock;
  uint32_t mode = 0, flag = 0;
  std::string out;
  std::vector<sim::ns_t> out_t;
  std::vector<uint32_t> words;
  bool reset_req = false;
  bool watchdog = false;
  uint32_t syst_csr = 0, syst_rvr = 0;
  sim::Clock::EventId tick_ev = 0;
  bool pend[48] = {}, active[48] = {};
  uint8_t prio[48] = {};
  uint32_t iser = 0;

  bool read(uint32_t a, unsigned, uint32_t *v) override {
    switch (a) {
      case 0x40000004: *v = mode; return true;
      case 0x40000008: *v = flag; return true;
      case 0xE000E010: *v = syst_csr; return true;
      case 0xE000ED08: *v = 0; return true;
      default: return false;
    }
  }
  bool write(uint32_t a, uint32_t v, unsigned size) override {
    ++act;
    if (a == 0x40000000) {
      out.push_back(static_cast<char>(v));
      out_t.push_back(clock.now());
    } else if (a == 0x40000010) {
      words.push_back(v);
    } else if (a == 0x4000000C) {
      pend[16 + v] = true;
    } else if (a == 0xE000E010) {
      syst_csr = v;
      schedule_tick();
    } else if (a == 0xE000E014) {
      syst_rvr = v;
    } else if (a == 0xE000E100) {
      iser |= v;
    } else if (a >= 0xE000E400 && a < 0xE000E420 && size == 1) {
      prio[16 + (a - 0xE000E400)] = static_cast<uint8_t>(v);
    } else if (a == 0xE000ED20) {
      prio[15] = static_cast<uint8_t>(v >> 24);
    } else if (a == 0xE000ED0C) {
      if ((v >> 16) == 0x05FA && (v & 4)) reset_req = true;
    } else {
      return false;
    }
    return true;
  }
  void schedule_tick() {
    if (tick_ev) clock.cancel(tick_ev);
    tick_ev = 0;
    if (!(syst_csr & 1)) return;
    tick_ev = clock.after(sim::ns_t(syst_rvr + 1) * 1000000000ull / kHz, [this] {
      tick_ev = 0;
      if (syst_csr & 2) pend[15] = true;
      schedule_tick();
    });
  }
  sim::ns_t now() override { return clock.now(); }
  // Events are run one by one and counted (activity()).
  void advance_to(sim::ns_t t) override {
    sim::ns_t n;
    while (clock.next(&n) && n <= t) {
      ++act;
      clock.run_next();
    }
    clock.advance_to(t);
  }
  bool skip_to_next_event(sim::ns_t limit) override {
    sim::ns_t t;
    if (!clock.next(&t) || t > limit) {
      if (limit != emu::kForever) advance_to(limit);
      return false;
    }
    advance_to(t);
    return true;
  }
  uint64_t activity() override { return act; }
  bool is_pending(int exc) override { return pend[exc]; }
  bool quiet_until(sim::ns_t t) override { return clock.quiet_until(t); }
  bool ticks_may_be_credited() override { return true; }
  uint32_t hclk_hz() override { return kHz; }
  bool reset_requested() override { return reset_req; }
  bool enabled(int exc) const { return exc == 15 || (exc >= 16 && (iser >> (exc - 16)) & 1); }
  int pending_exception(int exec) override {
    int best = 0, best_p = exec;
    for (int e = 15; e < 48; ++e)
      if (pend[e] && enabled(e) && prio[e] < best_p) best = e, best_p = prio[e];
    return best;
  }
  int exception_priority(int exc) override { return prio[exc]; }
  void exception_entered(int exc) override {
    ++act;
    pend[exc] = false, active[exc] = true;
  }
  void exception_returned(int exc) override {
    ++act;
    active[exc] = false;
  }
  bool could_preempt(int exec) override {
    for (int e = 15; e < 48; ++e)
      if (enabled(e) && prio[e] < exec && (e != 15 || (syst_csr & 3) == 3)) return true;
    return false;
  }
  bool reset_can_come() override { return watchdog; }
  uint32_t vector_table() override { return vtor; }
  uint64_t act = 0;
  uint32_t vtor = 0;
};

struct Rig {
  explicit Rig(uint32_t mode, bool idle_skip = true, bool credit_ticks = true) {
    std::string err;
    EXPECT_TRUE(image.load(EMU_FIXTURE, &err)) << err;
    bus.mode = mode;
    emu::CoreOptions o;
    o.idle_skip = idle_skip;
    o.credit_ticks = credit_ticks;
    core.reset(new emu::CortexM(bus, image, o));
    EXPECT_TRUE(core->init()) << core->error();
    core->on_halt = [this](const std::string &w, uint32_t pm) {
      halts.push_back(w);
      halt_primask = pm;
    };
  }
  uint32_t sym(const char *name) {
    uint32_t a = 0;
    EXPECT_TRUE(image.address(name, &a)) << name;
    return a;
  }
  emu::ElfImage image;
  TestBus bus;
  std::unique_ptr<emu::CortexM> core;
  std::vector<std::string> halts;
  uint32_t halt_primask = 9;
};

// The fixture's churn(), natively: what the core must compute.
uint32_t churn(uint32_t n) {
  uint32_t a = 1, b = 2, c = 3, d = 4, e = 5, f = 6, g = 7, h = 8;
  for (uint32_t i = 0; i < n; ++i) {
    a += b ^ i;
    b += c * 3;
    c ^= d + a;
    d += e >> 1;
    e += f ^ c;
    f += g + 1;
    g ^= h + b;
    h += a;
  }
  return a ^ b ^ c ^ d ^ e ^ f ^ g ^ h;
}

TEST(EmuCore, TickWaitIsSkippedAndTheHaltIsFound) {
  for (bool skip : {true, false}) {
    SCOPED_TRACE(skip ? "idle skipping on" : "idle skipping off");
    Rig r(1, skip);
    EXPECT_EQ(r.core->run(10 * sim::kS), emu::StopReason::terminal_halt) << r.core->error();
    EXPECT_EQ(r.bus.out, "T100");
    ASSERT_FALSE(r.bus.out_t.empty());
    // delay(100) from a tick boundary: 100 to 101 ticks of 1 ms.
    EXPECT_GE(r.bus.out_t[0], 100 * sim::kMs);
    EXPECT_LT(r.bus.out_t[0], 102 * sim::kMs);
    ASSERT_EQ(r.halts.size(), 1u);
    EXPECT_EQ(r.halts[0], "Error_Handler");
    EXPECT_EQ(r.halt_primask, 1u);
    if (skip) {
      EXPECT_GT(r.core->stats().skipped_ns, 90 * sim::kMs);
      EXPECT_LT(r.core->stats().instructions, 20000u);  // about a hundred ticks' handlers and a few loop turns each
    } else {
      EXPECT_EQ(r.core->stats().skipped_ns, 0u);
      EXPECT_GT(r.core->stats().instructions, 90000u);
    }
  }
}

TEST(EmuCore, PreemptionPrimaskAndRegistersAcrossInterrupts) {
  Rig r(2);
  EXPECT_EQ(r.core->run(10 * sim::kS), emu::StopReason::terminal_halt) << r.core->error();
  // SysTick (lowest) pends IRQ0 (highest): b runs between a and c. IRQ1,
  // pended with PRIMASK set, runs only at cpsie: between x and z. The
  // register-heavy loop sees hundreds of ticks and still gets its sum right.
  EXPECT_EQ(r.bus.out, "abcxyz" + std::to_string(churn(20000)));
  EXPECT_GT(r.core->stats().exceptions, 100u);
}

// Everything a run leaves behind that a credited tick could get wrong.
struct RunTrace {
  std::string out;
  std::vector<sim::ns_t> out_t;
  uint64_t instructions, cycles, exceptions, skipped_ns, credited;
  sim::ns_t now;
  std::vector<uint8_t> ram;
  std::vector<uint32_t> regs;
};

// Mode 12 (two waits on the tick, IRQ0 enabled) with the tick handler of
// 'table', IRQ0 pended by an event at irq_at (0: never), run to 400 ms,
// stopping and resuming at split (0: in one go).
RunTrace run_waits(const char *table, bool credit, sim::ns_t irq_at, sim::ns_t split, bool watched = false) {
  Rig r(12, true, credit);
  if (table) r.bus.vtor = r.sym(table);
  if (irq_at) r.bus.clock.at(irq_at, [&r] { r.bus.pend[16] = true; });
  r.core->set_watched(watched);
  if (split) EXPECT_EQ(r.core->run(split), emu::StopReason::time_limit) << r.core->error();
  EXPECT_EQ(r.core->run(400 * sim::kMs), emu::StopReason::time_limit) << r.core->error();
  RunTrace t;
  t.out = r.bus.out;
  t.out_t = r.bus.out_t;
  const emu::CoreStats &s = r.core->stats();
  t.instructions = s.instructions;
  t.cycles = s.cycles;
  t.exceptions = s.exceptions;
  t.skipped_ns = s.skipped_ns;
  t.credited = s.credited_ticks;
  t.now = r.bus.clock.now();
  t.ram.resize(0x10000);
  EXPECT_TRUE(r.core->read_mem(0x20000000, t.ram.data(), t.ram.size()));
  for (int reg :
       {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R4, UC_ARM_REG_R5, UC_ARM_REG_R6,
        UC_ARM_REG_R7, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_XPSR})
    t.regs.push_back(r.core->reg(reg));
  return t;
}

TEST(EmuCore, TicksThatOnlyCountAreCreditedAsIfTheyHadRun) {
  // Where the two waits' ticks fall: SysTick starts at t0 and wraps each ms.
  Rig probe(12, true, false);
  ASSERT_EQ(probe.core->run(sim::kMs), emu::StopReason::time_limit);
  sim::ns_t first_tick = 0;
  ASSERT_TRUE(probe.bus.clock.next(&first_tick));
  const sim::ns_t on_a_tick = first_tick + 57 * sim::kMs;

  struct Case {
    const char *what;
    const char *table;  // the tick handler's vector table (null: the fixture's own, which branches)
    sim::ns_t irq_at, split;
    bool credited;
  } cases[] = {
      {"a handler that only counts", "vectors_count", 0, 0, true},
      {"another interrupt in the middle of the first wait", "vectors_count", 57 * sim::kMs + 123, 0, true},
      {"another interrupt at the same instant as a tick", "vectors_count", on_a_tick, 0, true},
      {"another interrupt a nanosecond after a tick", "vectors_count", on_a_tick + 1, 0, true},
      {"the run stopped and resumed in the middle of a wait", "vectors_count", 0, 133 * sim::kMs + 333, true},
      {"the run stopped right on a tick", "vectors_count", 0, on_a_tick, true},
      {"a handler that writes a second word", "vectors_count_two", 0, 0, false},
      {"a handler that reads a peripheral", "vectors_count_read", 0, 0, false},
      {"a handler with a branch", nullptr, 0, 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const RunTrace on = run_waits(c.table, true, c.irq_at, c.split);
    const RunTrace off = run_waits(c.table, false, c.irq_at, c.split);
    ASSERT_EQ(off.credited, 0u);
    if (c.credited) EXPECT_GT(on.credited, 300u);  // most of the 230 ms of waits and the 170 ms after
    else EXPECT_EQ(on.credited, 0u);
    EXPECT_EQ(on.out, off.out);
    EXPECT_EQ(on.out_t, off.out_t);
    EXPECT_EQ(on.instructions, off.instructions);
    EXPECT_EQ(on.cycles, off.cycles);
    EXPECT_EQ(on.exceptions, off.exceptions);
    EXPECT_EQ(on.skipped_ns, off.skipped_ns);
    EXPECT_EQ(on.now, off.now);
    EXPECT_TRUE(on.ram == off.ram) << "RAM differs";
    EXPECT_EQ(on.regs, off.regs);
    if (c.irq_at) EXPECT_NE(on.out.find('b'), std::string::npos);
  }
  // D after the first wait's 200 ticks, E after 30 more.
  const RunTrace plain = run_waits("vectors_count", true, 0, 0);
  EXPECT_EQ(plain.out, "D200E230");
  // A debugger's breakpoints or watchpoints see every tick run.
  EXPECT_EQ(run_waits("vectors_count", true, 0, 0, true).credited, 0u);
}

TEST(EmuCore, AWaitSplitByAPageEndIsTheSameWait) {
  for (bool credit : {true, false}) {
    SCOPED_TRACE(credit ? "ticks credited" : "every tick run");
    Rig whole(13, true, credit), split(13 + 1, true, credit);
    for (Rig *r : {&whole, &split}) {
      r->bus.vtor = r->sym("vectors_count");
      EXPECT_EQ(r->core->run(100 * sim::kMs), emu::StopReason::time_limit) << r->core->error();
    }
    // The split version's loop really crosses a page end.
    EXPECT_EQ((split.sym("delay_split") + 8) % 1024, 0u);
    EXPECT_EQ(whole.bus.out, "P40");
    EXPECT_EQ(whole.bus.out, split.bus.out);
    EXPECT_EQ(whole.bus.out_t, split.bus.out_t);
    EXPECT_EQ(whole.core->stats().instructions, split.core->stats().instructions);
    EXPECT_EQ(whole.core->stats().cycles, split.core->stats().cycles);
    EXPECT_EQ(whole.core->stats().skipped_ns, split.core->stats().skipped_ns);
    EXPECT_EQ(whole.core->stats().credited_ticks, split.core->stats().credited_ticks);
    if (credit) EXPECT_GT(split.core->stats().credited_ticks, 30u);
  }
}

TEST(EmuCore, SameInputsGiveTheSameRun) {
  Rig a(2), b(2);
  a.core->run(10 * sim::kS);
  b.core->run(10 * sim::kS);
  EXPECT_EQ(a.bus.out, b.bus.out);
  EXPECT_EQ(a.bus.out_t, b.bus.out_t);
  EXPECT_EQ(a.core->stats().instructions, b.core->stats().instructions);
  EXPECT_EQ(a.bus.clock.now(), b.bus.clock.now());
}

TEST(EmuCore, UndefinedInstructionReachesHardFaultWithTheFaultingPcStacked) {
  Rig r(4);
  EXPECT_EQ(r.core->run(10 * sim::kS), emu::StopReason::terminal_halt) << r.core->error();
  EXPECT_EQ(r.bus.out, "H");
  ASSERT_EQ(r.bus.words.size(), 1u);
  EXPECT_EQ(r.bus.words[0], r.sym("fault_here"));
  ASSERT_EQ(r.halts.size(), 1u);
  EXPECT_EQ(r.halts[0], "HardFault_Handler");
}

TEST(EmuCore, WhatTheModelsDoNotCoverEndsTheRunWithAReport) {
  struct Case {
    uint32_t mode;
    std::vector<std::string> said;
  } cases[] = {
      {5, {"no FPU", "fpu_here", "EE30 0A00"}},
      {6, {"unmapped", "0x60000000", "main"}},
      {7, {"no peripheral", "0x40000100", "main"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mode);
    Rig r(c.mode);
    EXPECT_EQ(r.core->run(10 * sim::kS), emu::StopReason::emulation_error);
    for (const auto &s : c.said) EXPECT_NE(r.core->error().find(s), std::string::npos) << r.core->error();
    EXPECT_LT(r.bus.clock.now(), 10 * sim::kMs);
  }
}

TEST(EmuCore, StatusFlagPollingIsSkippedToTheEventThatSetsIt) {
  Rig r(8);
  r.bus.clock.at(500 * sim::kMs, [&] { r.bus.flag = 1; });
  EXPECT_EQ(r.core->run(10 * sim::kS), emu::StopReason::terminal_halt) << r.core->error();
  EXPECT_EQ(r.bus.out, "F");
  EXPECT_GE(r.bus.out_t[0], 500 * sim::kMs);
  EXPECT_LT(r.bus.out_t[0], 500 * sim::kMs + 100 * sim::kUs);
  EXPECT_LT(r.core->stats().instructions, 2000u);
}

TEST(EmuCore, SleepingInWfiCostsNoInstructions) {
  Rig r(10);
  EXPECT_EQ(r.core->run(10 * sim::kS), emu::StopReason::terminal_halt) << r.core->error();
  EXPECT_EQ(r.bus.out, "W");
  EXPECT_GE(r.bus.out_t[0], 50 * sim::kMs);
  EXPECT_LT(r.bus.out_t[0], 51 * sim::kMs);
  EXPECT_LT(r.core->stats().instructions, 10000u);
}

TEST(EmuCore, ResetRestartsFromTheVectorTableWithDataReinitialised) {
  Rig r(9);
  EXPECT_EQ(r.core->run(10 * sim::kS), emu::StopReason::requested);
  r.bus.reset_req = false;
  r.core->reset();
  EXPECT_EQ(r.core->run(10 * sim::kS), emu::StopReason::requested);
  // counter = 5 in .data, ++ in main; zeroed[0] in .bss, written 7 before the reset.
  EXPECT_EQ(r.bus.out, "6060");
  EXPECT_EQ(r.core->stats().boots, 2u);
}

TEST(EmuCore, CallRunsAnImageFunctionAndReturns) {
  Rig r(0);
  ASSERT_EQ(r.core->run_to(r.sym("main"), sim::kS), emu::StopReason::returned);
  uint32_t v = 0;
  ASSERT_TRUE(r.core->call(r.sym("add3"), {1, 20, 300}, &v, sim::kS)) << r.core->error();
  EXPECT_EQ(v, 321u);
  ASSERT_TRUE(r.core->call(r.sym("churn"), {1000}, &v, sim::kS)) << r.core->error();
  EXPECT_EQ(v, churn(1000));
}

TEST(EmuCore, RunToStopsAtItsAddressEvenBehindAWfiHalfword) {
  Rig r(11);
  ASSERT_EQ(r.core->run_to(r.sym("after_wfi_word"), sim::kS), emu::StopReason::returned) << r.core->error();
  EXPECT_LT(r.bus.clock.now(), sim::kMs) << "the core slept on arriving";
  EXPECT_EQ(r.core->run(sim::kS), emu::StopReason::terminal_halt) << r.core->error();
  EXPECT_EQ(r.bus.out, "R");
}

TEST(EmuCore, TimeLimitStopsAndARunContinues) {
  Rig a(2), b(2);
  EXPECT_EQ(a.core->run(3 * sim::kMs), emu::StopReason::time_limit);
  EXPECT_GE(a.bus.clock.now(), 3 * sim::kMs);
  a.core->run(10 * sim::kS);
  b.core->run(10 * sim::kS);
  EXPECT_EQ(a.bus.out, b.bus.out);
  EXPECT_EQ(a.bus.out_t, b.bus.out_t);
}

// A debugger's single steps: one instruction each, an IT block and the
// instructions it makes conditional taken as one (stopping inside it would
// lose its state and run the rest unconditionally).
TEST(EmuCore, SingleStepsKeepItBlocksWhole) {
  for (uint32_t a : {5u, 3u, 4u}) {
    SCOPED_TRACE(a);
    Rig r(0);
    ASSERT_EQ(r.core->run_to(r.sym("main"), sim::kS), emu::StopReason::returned);
    emu::CoreDebug dbg(*r.core);
    const uint32_t back = r.sym("Default_Handler") & ~1u;
    r.core->set_reg(UC_ARM_REG_R0, a);
    r.core->set_reg(UC_ARM_REG_R1, 4);
    r.core->set_reg(UC_ARM_REG_LR, back | 1u);
    r.core->set_reg(UC_ARM_REG_PC, r.sym("it_pair") | 1u);
    int steps = 0;
    while ((r.core->pc() & ~1u) != back && steps < 20) {
      dbg.resume(true);
      ASSERT_EQ(r.core->run(r.bus.clock.now() + sim::kS), emu::StopReason::requested) << r.core->error();
      ASSERT_EQ(dbg.hit().kind, emu::DebugHit::step);
      ++steps;
    }
    // cmp, ite with its two, cmp, itt with its two, mov, bx
    EXPECT_EQ(steps, 6);
    EXPECT_EQ(r.core->reg(UC_ARM_REG_R0), a > 4 ? 1u : a == 4 ? 10u : 2u);
  }
}

}  // namespace
