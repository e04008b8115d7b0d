// The whole host firmware (libfw-3p-tcxo) run by HostNode on the simulated
// chip with the project's radio model: start-up, limits and continuation,
// the failure stops, watchdog resets, re-initialisation at every boot, the
// heap accounting and determinism.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/host_node.h"

using namespace sim;

namespace {

const char *kFirmware = FW_3P_TCXO;

struct NodeRun {
  explicit NodeRun(MachineConfig cfg = {}, const char *firmware = kFirmware) : node(firmware, cfg, events, nullptr) {
    ok = node.ok();
    EXPECT_TRUE(ok) << node.error();
    node.machine().set_radio(make_sx126x_model(node.machine().clock(), events));
  }
  RunResult go(ns_t max_time, int cycles = 0) {
    RunLimits l;
    l.max_time = max_time;
    l.cycles = cycles;
    return node.run(l);
  }
  std::vector<const Event *> of(const std::string &kind) const {
    std::vector<const Event *> out;
    for (const Event &e : events.events)
      if (e.kind == kind) out.push_back(&e);
    return out;
  }
  std::vector<std::string> json() const {
    std::vector<std::string> out;
    for (const Event &e : events.events) out.push_back(e.to_json());
    return out;
  }
  EventRecorder events;
  HostNode node;
  bool ok = false;
};

TEST(HostNode, StartsCleanlyAndCountsCyclesFromTheFirstRefresh) {
  NodeRun r;
  RunResult res = r.go(100 * kS, 2);
  EXPECT_EQ(res.reason, StopReason::cycles_done);
  EXPECT_EQ(res.cycles, 2);
  EXPECT_EQ(r.of("watchdog_refresh").size(), 3u);  // start-up + 2 cycles
  EXPECT_EQ(res.t_ns, r.of("watchdog_refresh").back()->t);
  EXPECT_TRUE(r.of("bus_error").empty());
  for (const Event *e : r.of("hw_violation")) ADD_FAILURE() << e->to_json();
  EXPECT_TRUE(r.of("halt").empty());
  EXPECT_EQ(*static_cast<uint32_t *>(r.node.symbol("SystemCoreClock")), 48000000u);
  EXPECT_EQ(r.node.machine().pin_level('B', 5), 0);  // LED driven low
}

// One node per firmware library at a time: each run loads it afresh.
std::vector<std::string> events_of_run(std::vector<ns_t> stops) {
  NodeRun r;
  for (ns_t t : stops) {
    RunResult res = r.go(t);
    EXPECT_EQ(res.reason, StopReason::time_limit);
    EXPECT_EQ(res.t_ns, t);
  }
  return r.json();
}

TEST(HostNode, IdenticalRunsAndContinuedRunsGiveTheSameEvents) {
  auto once = events_of_run({25 * kS});
  auto again = events_of_run({25 * kS});
  auto split = events_of_run({7 * kS, 7 * kS, 19 * kS, 25 * kS});
  ASSERT_GT(once.size(), 20u);
  EXPECT_EQ(once, again);
  EXPECT_EQ(once, split);
}

// Two nodes on different firmware libraries, run in turns: each one's
// register accesses and interrupts must reach its own machine and handlers,
// whichever node ran last.
TEST(HostNode, NodesTakingTurnsRunAsIfAlone) {
  auto alone = events_of_run({7 * kS, 19 * kS});
  NodeRun a;
  NodeRun b(MachineConfig{}, FW_1P_NOTCXO);
  ASSERT_TRUE(a.ok && b.ok);
  EXPECT_EQ(a.go(7 * kS).reason, StopReason::time_limit);
  EXPECT_EQ(b.go(7 * kS).reason, StopReason::time_limit);
  RunResult res = a.go(19 * kS);
  EXPECT_EQ(res.reason, StopReason::time_limit);
  EXPECT_EQ(res.t_ns, 19 * kS);
  EXPECT_EQ(a.json(), alone);
  EXPECT_EQ(b.go(19 * kS).reason, StopReason::time_limit);
  EXPECT_GE(b.of("watchdog_refresh").size(), 2u);
}

// A harness that keeps the library mapped between nodes (the fuzzer does, so
// its coverage counters stay valid) must still give each node the state the
// library had when loaded, not the one the last node left in its memory.
TEST(HostNode, NodesOnALibraryHeldOpenEachStartFromItsLoadedState) {
  auto alone = events_of_run({19 * kS});
  void *held = dlopen(kFirmware, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(held, nullptr) << dlerror();
  EXPECT_EQ(events_of_run({19 * kS}), alone);
  EXPECT_EQ(events_of_run({19 * kS}), alone);
  dlclose(held);
}

TEST(HostNode, ASecondNodeOnTheSameLibraryIsRefused) {
  NodeRun first;
  EventRecorder ev;
  HostNode second(kFirmware, MachineConfig{}, ev, nullptr);
  EXPECT_FALSE(second.ok());
  EXPECT_EQ(second.run(RunLimits{kS, 0}).reason, StopReason::load_error);
  EXPECT_EQ(first.go(kS).reason, StopReason::time_limit);
}

TEST(HostNode, TickStartPresetsTheTickAtPowerOn) {
  MachineConfig cfg;
  cfg.tick_start = 0xFFFFF000u;
  NodeRun r(cfg);
  r.go(3 * kS);
  ASSERT_TRUE(r.ok);
  uint32_t ticks = *static_cast<uint32_t *>(r.node.symbol("uwTick")) - cfg.tick_start;
  EXPECT_GE(ticks, 2990u);
  EXPECT_LE(ticks, 3000u);
}

// Every failing part of the chip ends the start-up in Error_Handler; before
// the watchdog runs that is final, after it a watchdog reset follows.
TEST(HostNode, EachFailingModelEndsInErrorHandler) {
  struct Case {
    const char *name;
    void (*inject)(MachineFaults &);
    bool watchdog_started;
  } cases[] = {
      {"msi", [](MachineFaults &f) { f.msi_never_ready = true; }, false},
      {"lsi", [](MachineFaults &f) { f.lsi_never_ready = true; }, false},
      {"clock switch", [](MachineFaults &f) { f.clock_switch_never_completes = true; }, false},
      {"radio reset", [](MachineFaults &f) { f.radio_stays_in_reset = true; }, false},
      {"watchdog", [](MachineFaults &f) { f.watchdog_never_accepts = true; }, true},
  };
  for (auto &k : cases) {
    SCOPED_TRACE(k.name);
    MachineConfig cfg;
    k.inject(cfg.faults);
    NodeRun r(cfg);
    ns_t start_key = 0;
    r.node.machine().bus_trace = [&](uint32_t a, uint32_t v, unsigned, bool w) {
      if (w && a == 0x40003000 && v == 0xCCCC && !start_key) start_key = r.node.machine().clock().now();
    };
    RunResult res = r.go(40 * kS);
    auto halts = r.of("halt");
    ASSERT_GE(halts.size(), 1u);
    EXPECT_EQ(halts[0]->get_str("where"), "Error_Handler");
    EXPECT_EQ(halts[0]->get_int("primask"), 1);
    EXPECT_LT(halts[0]->t, kS);
    if (!k.watchdog_started) {
      EXPECT_EQ(res.reason, StopReason::terminal_halt);
      EXPECT_EQ(res.where, "Error_Handler");
      EXPECT_EQ(res.t_ns, halts[0]->t);
      EXPECT_TRUE(r.of("reset").empty());
      // Asking again changes nothing.
      EXPECT_EQ(r.go(50 * kS).reason, StopReason::terminal_halt);
    } else {
      EXPECT_EQ(res.reason, StopReason::time_limit);
      auto resets = r.of("reset");
      ASSERT_EQ(resets.size(), 1u);
      EXPECT_EQ(resets[0]->get_str("cause"), "watchdog");
      EXPECT_EQ(resets[0]->t - start_key, 32768 * kMs);
      EXPECT_EQ(res.resets, 1);
      EXPECT_EQ(halts.size(), 2u);  // one per boot
    }
  }
}

// After a reset the firmware starts from its initial memory and the chip
// from its reset state: the start-up after a software reset in the middle of
// a cycle is the start-up after power-on, shifted in time (up to the radio's
// random number, which the radio draws afresh).
TEST(HostNode, EveryBootStartsFromTheSameState) {
  NodeRun r;
  r.go(20 * kS);
  r.node.machine().write(0xE000ED0C, 0x05FA0004, 4);
  r.go(40 * kS);
  auto resets = r.of("reset");
  ASSERT_EQ(resets.size(), 1u);
  const ns_t window = 200 * kMs;
  std::vector<std::string> boot[2];
  ns_t from[2] = {0, resets[0]->t};
  for (const Event &e : r.events.events) {
    for (int b = 0; b < 2; ++b) {
      if (e.kind != "reset" && e.t >= from[b] && e.t < from[b] + window) {
        Event shifted = e;
        shifted.t -= from[b];
        boot[b].push_back(shifted.to_json());
      }
    }
  }
  ASSERT_GT(boot[0].size(), 20u);
  EXPECT_EQ(boot[0], boot[1]);
  // And the second boot goes on into its cycles.
  EXPECT_GE(r.of("watchdog_refresh").size(), 4u);
  EXPECT_GT(r.of("watchdog_refresh").back()->t, resets[0]->t);
}

TEST(HostNode, HeapIsCountedAndEmptiedByAReset) {
  NodeRun r;
  r.go(100 * kS, 1);
  HeapStats one = r.node.machine().heap();
  r.go(100 * kS, 2);
  HeapStats three = r.node.machine().heap();
  EXPECT_GT(three.allocations, one.allocations);
  EXPECT_EQ(three.allocations, three.frees + three.outstanding);
  EXPECT_EQ(three.outstanding, one.outstanding) << "nothing leaks from cycle to cycle";
  // A software reset in the middle of a cycle (while the reception buffer is taken).
  r.go(r.node.machine().clock().now() + 500 * kMs);
  uint64_t held = r.node.machine().heap().outstanding;
  EXPECT_GE(held, 1u);
  r.node.machine().write(0xE000ED0C, 0x05FA0004, 4);
  RunResult res = r.go(r.node.machine().clock().now() + 10 * kMs);
  EXPECT_EQ(res.resets, 1);
  ASSERT_EQ(r.of("reset").size(), 1u);
  EXPECT_EQ(r.of("reset")[0]->get_str("cause"), "software");
  EXPECT_EQ(r.node.machine().heap().reclaimed_total, held);
}

TEST(HostNode, HeapFaultsReachTheFirmware) {
  MachineConfig cfg;
  cfg.heap_fail_all = true;
  NodeRun r(cfg);
  r.go(100 * kS, 2);
  EXPECT_EQ(r.node.machine().heap().allocations, 0u);
  EXPECT_GT(r.node.machine().heap().failed, 0u);
}

TEST(HostNode, MissingFirmwareIsALoadError) {
  EventRecorder ev;
  HostNode node("/nonexistent/libfw-none.so", MachineConfig{}, ev, nullptr);
  EXPECT_FALSE(node.ok());
  RunResult res = node.run(RunLimits{kS, 0});
  EXPECT_EQ(res.reason, StopReason::load_error);
  EXPECT_NE(res.error.find("libfw-none"), std::string::npos);
}

}  // namespace

// A device on the meter line that, from 900 ms after the first request on,
// sends a byte every 2 ms and never stops: the node's wait for a quiet line
// is bounded, so every cycle still ends, with "no answer", well inside the
// watchdog period, and the node never sends another request over it, not
// even the first of a cycle.
class Babbler : public SerialDevice {
 public:
  Babbler(Clock &clock, SerialLine &line) : clock_(clock), line_(line) {}
  void from_node(uint8_t) override {
    if (bytes_from_node++ == 0) clock_.at(clock_.now() + 900 * kMs, [this] { babble(); });
  }
  void babble() {
    const uint8_t b = 0x55;
    line_.to_node(&b, 1);
    clock_.at(clock_.now() + 2 * kMs, [this] { babble(); });
  }
  int bytes_from_node = 0;

 private:
  Clock &clock_;
  SerialLine &line_;
};

TEST(HostNode, BabblingMeterLineCannotHoldUpTheCycle) {
  NodeRun r;
  Babbler babbler(r.node.machine().clock(), r.node.machine().meter_line());
  r.node.machine().attach_meter(&babbler);
  std::vector<std::vector<uint8_t>> frames;
  r.node.machine().set_on_transmit([&frames](const RadioPacket &p) { frames.push_back(p.payload); });
  RunResult res = r.go(100 * kS, 3);
  r.node.machine().attach_meter(nullptr);
  r.node.machine().set_on_transmit(nullptr);
  EXPECT_EQ(res.reason, StopReason::cycles_done);
  EXPECT_EQ(res.resets, 0);
  auto refresh = r.of("watchdog_refresh");
  ASSERT_EQ(refresh.size(), 4u);
  // At most three lost attempts, the frames and the rest.
  for (size_t i = 1; i < refresh.size(); ++i) EXPECT_LT(refresh[i]->t - refresh[i - 1]->t, 9100 * kMs);
  EXPECT_EQ(babbler.bytes_from_node, 8) << "one request in all: the line is never quiet again";
  ASSERT_EQ(frames.size(), 6u);
  const std::vector<uint8_t> no_answer{0x02, 0x40, 0x42, 0x0F};  // 10000 in the voltage frame
  for (size_t i = 0; i < frames.size(); i += 2)
    EXPECT_EQ(std::vector<uint8_t>(frames[i].begin() + 16, frames[i].begin() + 20), no_answer);
}
