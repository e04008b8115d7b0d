// The real images on the emulated core: against the host runner (the same
// console text and radio frames byte for byte, the same timing within a
// stated tolerance), and the image's own start-up and runtime support called
// on the core.
//
// Timing tolerance: the two runners charge CPU time differently (the host
// build a fixed cost per register access, the emulator one cycle per
// instruction), while all waiting is the same simulated time. The drift per
// reporting cycle is bounded by the CPU work of a cycle (formatting the
// console lines in software floating point), measured at about 1-3 ms at
// 48 MHz; a tick boundary crossed differently adds 1 ms per wait. We allow
// 10 ms plus 10 ms per completed cycle.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "ORVIK_LoRa.h"
#include "emu_node_impl.h"
#include "sim/event_schema.h"
#include "sim/simulation.h"

namespace {

using sim::Event;

std::string image_path(const std::string &variant) {
  return std::string(VANTOREL_TARGET_DIR) + "/" + variant + "/firmware/vantorel.elf";
}

bool exists(const std::string &p) {
  FILE *f = std::fopen(p.c_str(), "rb");
  if (f) std::fclose(f);
  return f != nullptr;
}

#define NEED_IMAGE(variant)                                                               \
  do {                                                                                    \
    if (!exists(image_path(variant))) GTEST_SKIP() << "no image " << image_path(variant); \
  } while (0)

std::string field(const Event &e, const char *k) {
  if (!e.has(k)) return "";
  const std::string j = e.field_json(k);
  return j.size() > 1 && j[0] == '"' ? e.get_str(k) : j;
}

struct SimRun {
  sim::RunResult result;
  std::vector<Event> events;
  std::vector<const Event *> of(const std::string &kind) const {
    std::vector<const Event *> out;
    for (const auto &e : events)
      if (e.kind == kind) out.push_back(&e);
    return out;
  }
};

// Called with each emulated node the runner makes, before it runs.
using NodeHook = std::function<void(sim::EmuNode &)>;

SimRun simulate(const std::string &runner, const std::string &variant, std::vector<std::string> args,
                NodeHook hook = nullptr, sim::EmuOptions options = {}) {
  sim::register_emu_runner([hook, options](const sim::MachineConfig &mc, sim::EventSink &events, const std::string &elf,
                                           const sim::SimOptions &, std::string &) {
    std::unique_ptr<sim::Node> n = sim::make_emu_node(mc, events, nullptr, elf, options);
    if (hook) hook(static_cast<sim::EmuNode &>(*n));
    return n;
  });
  std::vector<std::string> all = {"vantorel-sim", "--runner", runner, "--variant", variant};
  if (runner == "emu") all.insert(all.end(), {"--image", image_path(variant)});
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (auto &a : all) argv.push_back(&a[0]);
  sim::SimOptions opts;
  std::string err;
  SimRun r;
  EXPECT_TRUE(sim::parse_sim_options(static_cast<int>(argv.size()), argv.data(), opts, err)) << err;
  sim::EventRecorder rec;
  r.result = sim::run_simulation(opts, rec);
  r.events = std::move(rec.events);
  for (const Event &e : r.events) {
    const std::string stray = sim::check_event(e);
    if (!stray.empty()) ADD_FAILURE() << stray << ": " << e.to_json();
  }
  return r;
}

// --- differential ------------------------------------------------------------

struct Scenario {
  const char *name;
  const char *variant;
  std::vector<std::string> args;
  int cycles;
};

void PrintTo(const Scenario &s, std::ostream *os) { *os << s.name << " (" << s.variant << ")"; }

class EmuVsHost : public ::testing::TestWithParam<Scenario> {};

TEST_P(EmuVsHost, ConsoleAndFramesEqualAndTimesAgree) {
  const Scenario &s = GetParam();
  NEED_IMAGE(s.variant);
  // The meter model's values drift with time and the two runners ask at
  // slightly different instants: pin every register the profiles read.
  std::vector<std::string> args = s.args;
  args.insert(args.end(), {"--meter-values", "231.7,230.5,229.9,5.123,4.5,3.25", "--meter-reg", "12=1180.5",
                           "--meter-reg", "30=0.93", "--meter-reg", "72=2000.25"});
  const SimRun host = simulate("host", s.variant, args);
  // The image's freed blocks are watched as the host runner's are.
  sim::EmuOptions watched;
  watched.heap_check = true;
  const SimRun emu = simulate("emu", s.variant, args, nullptr, watched);
  ASSERT_NE(host.result.reason, sim::StopReason::load_error) << host.result.error;
  ASSERT_NE(emu.result.reason, sim::StopReason::load_error) << emu.result.error;
  for (const Event *e : emu.of("emu_error")) ADD_FAILURE() << e->to_json();
  for (const Event *e : emu.of("heap_violation")) ADD_FAILURE() << e->to_json();
  EXPECT_EQ(emu.result.reason, host.result.reason);
  EXPECT_EQ(host.result.cycles, s.cycles);
  EXPECT_EQ(emu.result.cycles, host.result.cycles);
  EXPECT_EQ(emu.result.resets, host.result.resets);

  // Kinds whose content must be equal, and whose times must agree.
  for (const char *kind : {"console", "radio_tx", "meter_request", "reset", "halt", "line_collision"}) {
    SCOPED_TRACE(kind);
    const auto h = host.of(kind), e = emu.of(kind);
    ASSERT_EQ(e.size(), h.size());
    ASSERT_FALSE(std::string(kind) == "console" && h.empty());
    for (size_t i = 0; i < h.size(); ++i) {
      for (const char *f : {"text", "hex", "cause", "where"}) EXPECT_EQ(field(*e[i], f), field(*h[i], f)) << i;
      // Cycles completed before this event, for the tolerance.
      int done = 0;
      for (const Event *r : host.of("watchdog_refresh"))
        if (r->t < h[i]->t) ++done;
      const double tol = 10e6 + 10e6 * done;
      EXPECT_NEAR(static_cast<double>(e[i]->t), static_cast<double>(h[i]->t), tol)
          << i << ": " << e[i]->to_json() << " vs " << h[i]->to_json();
    }
  }
}

const Scenario kScenarios[] = {
    {"good", "3p-tcxo", {"--cycles", "2"}, 2},
    {"silent", "3p-tcxo", {"--cycles", "1", "--meter", "silent"}, 1},
    {"bad_crc", "3p-tcxo", {"--cycles", "1", "--meter", "bad-crc"}, 1},
    {"swapped_crc", "3p-tcxo", {"--cycles", "1", "--meter", "swapped-crc"}, 1},
    {"exception", "3p-tcxo", {"--cycles", "1", "--meter", "exception"}, 1},
    {"glitch", "3p-tcxo", {"--cycles", "2", "--meter", "glitch:1"}, 2},
    {"single_phase", "1p-notcxo", {"--cycles", "2"}, 2},
    // A slow meter: its answer is still arriving at the time-out (no answer),
    // begins while the repeat goes out (a collision), or is taken in the
    // third attempt's window.
    {"slow_meter", "3p-tcxo", {"--cycles", "1", "--meter-delay", "900"}, 1},
    {"answer_meets_repeat", "3p-tcxo", {"--cycles", "1", "--meter-delay", "1003"}, 1},
    {"third_window", "3p-tcxo", {"--cycles", "1", "--meter-delay", "1950"}, 1},
};

INSTANTIATE_TEST_SUITE_P(Scenarios, EmuVsHost, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario> &i) { return std::string(i.param.name); });

// --- the image itself, called on the core -------------------------------------

class NullRadio : public sim::RadioModel {
 public:
  void set_reset(bool held) override { held_ = held; }
  bool in_reset() const override { return held_; }
  void select(bool) override {}
  uint8_t exchange(uint8_t) override { return 0; }
  bool busy() const override { return false; }
  bool irq() const override { return false; }

 private:
  bool held_ = true;
};

struct Direct {
  explicit Direct(const std::string &variant, const sim::EmuOptions &options = {})
      : node(sim::MachineConfig{}, events, std::unique_ptr<sim::RadioModel>(new NullRadio), image_path(variant),
             options) {
    EXPECT_TRUE(node.ok()) << node.error();
  }
  uint32_t sym(const char *name) {
    uint32_t a = 0;
    EXPECT_TRUE(node.image().address(name, &a)) << name;
    return a;
  }
  void to_main() { ASSERT_EQ(core().run_to(sym("main"), 10 * sim::kS), emu::StopReason::returned) << core().error(); }
  emu::CortexM &core() { return node.core(); }
  uint32_t call(const char *fn, std::vector<uint32_t> args) {
    uint32_t v = 0;
    EXPECT_TRUE(core().call(sym(fn), args, &v, node.machine().clock().now() + sim::kS)) << fn << ": " << core().error();
    return v;
  }
  sim::EventRecorder events;
  sim::EmuNode node;
};

TEST(EmuImage, StartupZeroesBssAndCopiesDataBeforeMain) {
  NEED_IMAGE("3p-tcxo");
  Direct d("3p-tcxo");
  // Dirty RAM first, as after a warm reset, so zeroing is really checked.
  const uint32_t sdata = d.sym("_sdata"), ebss = d.sym("_ebss");
  std::vector<uint8_t> junk(ebss - sdata, 0xA5);
  d.core().write_mem(sdata, junk.data(), junk.size());
  d.to_main();
  const uint32_t sbss = d.sym("_sbss"), edata = d.sym("_edata");
  std::vector<uint8_t> bss(ebss - sbss);
  ASSERT_TRUE(d.core().read_mem(sbss, bss.data(), bss.size()));
  for (size_t i = 0; i < bss.size(); ++i) ASSERT_EQ(bss[i], 0) << "at " << std::hex << sbss + i;
  // .data equals its initial values in the file.
  std::vector<uint8_t> data(edata - sdata);
  ASSERT_TRUE(d.core().read_mem(sdata, data.data(), data.size()));
  bool found = false;
  for (const auto &s : d.node.image().segments()) {
    if (s.vaddr != sdata || s.bytes.empty()) continue;
    found = true;
    ASSERT_GE(s.bytes.size(), data.size());
    EXPECT_EQ(0, std::memcmp(s.bytes.data(), data.data(), data.size()));
  }
  EXPECT_TRUE(found || data.empty());
  EXPECT_EQ(d.core().read_u32(d.sym("SystemCoreClock")), 4000000u);
}

// A write into a freed block is reported as the host reports it: which
// allocation of the boot made the block, with its address besides.
TEST(EmuImage, HeapCheckNamesTheAllocationOfTheBlockWrittenAfterItsFree) {
  NEED_IMAGE("3p-tcxo");
  sim::EmuOptions o;
  o.heap_check = true;
  Direct d("3p-tcxo", o);
  d.to_main();
  const uint32_t first = d.call("malloc", {24}), second = d.call("malloc", {24});
  ASSERT_TRUE(first && second);
  d.call("free", {second});
  d.call("memset", {second + 4, 0x55, 3});
  d.call("free", {first});  // holds the first, lets the second go
  d.call("memset", {first, 0x55, 1});
  std::vector<const Event *> v;
  for (const Event &e : d.events.events)
    if (e.kind == "heap_violation") v.push_back(&e);
  ASSERT_EQ(v.size(), 2u);
  char want[16];
  std::snprintf(want, sizeof want, "0x%08X", second);
  EXPECT_EQ(v[0]->get_uint("block"), 2u);
  EXPECT_EQ(v[0]->get_str("addr"), want);
  EXPECT_EQ(v[0]->get_uint("offset"), 4u);
  EXPECT_EQ(v[0]->get_str("found"), "write");
  EXPECT_EQ(v[1]->get_uint("block"), 1u);
  EXPECT_EQ(v[1]->get_uint("offset"), 0u);
}

TEST(EmuImage, SbrkFirstCallLimitAndOneByteMore) {
  NEED_IMAGE("3p-tcxo");
  Direct d("3p-tcxo");
  d.to_main();
  const uint32_t end = d.sym("_end"), limit = d.sym("_estack") - 0x400;
  const uint32_t heap_end = d.sym("__sbrk_heap_end");
  EXPECT_EQ(d.call("_sbrk", {0}), end);
  EXPECT_EQ(d.call("_sbrk", {limit - end}), end);  // ends exactly at the limit
  EXPECT_EQ(d.core().read_u32(heap_end), limit);
  EXPECT_EQ(d.call("_sbrk", {1}), 0xFFFFFFFFu);
  EXPECT_EQ(d.core().read_u32(heap_end), limit);
  const uint32_t errno_at = d.call("__errno", {});
  EXPECT_EQ(d.core().read_u32(errno_at), 12u);  // ENOMEM
}

TEST(EmuImage, VsnprintfFormatsFloatsLikeTheHost) {
  NEED_IMAGE("3p-tcxo");
  Direct d("3p-tcxo");
  d.to_main();
  // Scratch in the (still unused) heap area: format, the double argument,
  // the va_list (a pointer to the arguments) and the output.
  const uint32_t base = (d.sym("_end") + 0x100) & ~7u;
  const uint32_t fmt = base, args = base + 0x40, out = base + 0x80;
  struct Case {
    const char *fmt;
    double v;
  } cases[] = {{"%.2f", 230.5}, {"%f", -1.25}, {"V1=%.1f V", 231.7}, {"%.3f", 0.0001}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.fmt);
    d.core().write_mem(fmt, c.fmt, std::strlen(c.fmt) + 1);
    d.core().write_mem(args, &c.v, 8);
    const uint32_t n = d.call("vsnprintf", {out, 64, fmt, args});
    char got[64] = {};
    d.core().read_mem(out, got, 63);
    char want[64];
    std::snprintf(want, sizeof want, c.fmt, c.v);
    EXPECT_STREQ(got, want);
    EXPECT_EQ(n, std::strlen(want));
  }
}

TEST(EmuImage, Float2byteOnTheCoreMatchesTheWorkedValuesAndTheHost) {
  NEED_IMAGE("3p-tcxo");
  Direct d("3p-tcxo");
  d.to_main();
  const char *name = d.node.image().find("float2byte") ? "float2byte" : "_Z10float2bytefPh";
  const uint32_t out = (d.sym("_end") + 0x100) & ~7u;
  struct Case {
    float v;
    uint8_t b[4];
  } cases[] = {
      {0.0f, {0x07, 0x00, 0x00, 0x00}},         {0.5f, {0x07, 0x40, 0x4B, 0x4C}},
      {0.9f, {0x06, 0x9F, 0xBB, 0x0D}},         {5.123f, {0x06, 0xB8, 0x2B, 0x4E}},
      {99.99f, {0x04, 0xDB, 0x41, 0x0F}},       {231.7f, {0x04, 0xC7, 0x5A, 0x23}},
      {10001.0f, {0x02, 0xA4, 0x42, 0x0F}},     {9999999.0f, {0xFF, 0x3F, 0x42, 0x0F}},
      {123456789.0f, {0xFE, 0x87, 0xD6, 0x12}}, {0.0001f, {0x07, 0xE7, 0x03, 0x00}},
      {-0.8388608f, {0x07, 0x00, 0x00, 0x80}},  {-230.5f, {0x04, 0x18, 0xD4, 0xDC}},
      {NAN, {0x07, 0x00, 0x00, 0x00}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.v);
    uint32_t bits;
    std::memcpy(&bits, &c.v, 4);
    const uint32_t poison = 0x55555555u;
    d.core().write_mem(out, &poison, 4);
    d.call(name, {bits, out});
    uint8_t got[4];
    d.core().read_mem(out, got, 4);
    EXPECT_EQ(0, std::memcmp(got, c.b, 4))
        << std::hex << int(got[0]) << " " << int(got[1]) << " " << int(got[2]) << " " << int(got[3]);
    uint8_t host[4];
    float2byte(c.v, host);
    EXPECT_EQ(0, std::memcmp(got, host, 4));
  }
}

TEST(EmuImage, StoppedRefreshingResetsAfterTheWatchdogTimeAndBootsAgain) {
  NEED_IMAGE("3p-tcxo");
  // Eight seconds in (after the first cycle's refresh) the node is sent to
  // Error_Handler, as a fault would: interrupts off, no more refreshes.
  const SimRun run = simulate("emu", "3p-tcxo", {"--seconds", "45"}, [](sim::EmuNode &n) {
    n.core().on_block = [&n, done = false]() mutable {
      if (done || n.machine().clock().now() < 8 * sim::kS) return;
      done = true;
      uint32_t eh = 0;
      n.image().address("Error_Handler", &eh);
      n.core().set_reg(UC_ARM_REG_PC, eh | 1);
    };
  });
  sim::ns_t last_refresh = 0;
  const Event *halt = nullptr, *reset = nullptr;
  std::string banner;
  size_t banners_after = 0;
  for (const auto &e : run.events) {
    if (e.kind == "console" && banner.empty() && field(e, "text") != "\n") banner = field(e, "text");
    if (e.kind == "watchdog_refresh" && !reset) last_refresh = e.t;
    if (e.kind == "halt" && !halt) halt = &e;
    if (e.kind == "reset" && !reset) reset = &e;
    if (reset && e.kind == "console" && field(e, "text") == banner) ++banners_after;
  }
  ASSERT_TRUE(halt);
  EXPECT_EQ(field(*halt, "where"), "Error_Handler");
  EXPECT_EQ(field(*halt, "primask"), "1");
  ASSERT_TRUE(reset);
  EXPECT_EQ(field(*reset, "cause"), "watchdog");
  EXPECT_GT(last_refresh, 5 * sim::kS);
  EXPECT_NEAR(static_cast<double>(reset->t - last_refresh), 32.768e9, 2e6);
  EXPECT_EQ(banners_after, 1u) << "banner " << banner;
}

TEST(EmuImage, IdleSkippingChangesNeitherOutputNorTiming) {
  NEED_IMAGE("3p-tcxo");
  const std::vector<std::string> args = {"--cycles", "1", "--meter-values", "231.7,230.5,229.9,5.123,4.5,3.25"};
  sim::EmuOptions off;
  off.idle_skip = false;
  const SimRun fast = simulate("emu", "3p-tcxo", args);
  const SimRun slow = simulate("emu", "3p-tcxo", args, nullptr, off);
  EXPECT_EQ(slow.result.cycles, 1);
  for (const char *kind : {"console", "radio_tx", "meter_request", "watchdog_refresh"}) {
    SCOPED_TRACE(kind);
    const auto a = fast.of(kind), b = slow.of(kind);
    ASSERT_EQ(a.size(), b.size());
    ASSERT_FALSE(a.empty());
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(field(*a[i], "text"), field(*b[i], "text"));
      EXPECT_EQ(field(*a[i], "hex"), field(*b[i], "hex"));
      // A wait ends at the same event; at most the tick it lands in differs.
      EXPECT_NEAR(static_cast<double>(a[i]->t), static_cast<double>(b[i]->t), 1.1e6) << i;
    }
  }
}

TEST(EmuImage, AnInstructionTheChipLacksEndsTheRunWithAReport) {
  NEED_IMAGE("3p-tcxo");
  // One second in, the core is sent to a floating-point instruction placed
  // in free RAM.
  constexpr uint32_t kAt = 0x2000F000;
  const SimRun run = simulate("emu", "3p-tcxo", {"--seconds", "10"}, [](sim::EmuNode &n) {
    n.core().on_block = [&n, done = false]() mutable {
      if (done || n.machine().clock().now() < sim::kS) return;
      done = true;
      const uint16_t vadd[2] = {0xEE30, 0x0A00};
      n.core().write_mem(kAt, vadd, sizeof vadd);
      n.core().set_reg(UC_ARM_REG_PC, kAt | 1);
    };
  });
  EXPECT_EQ(run.result.reason, sim::StopReason::emulation_error);
  EXPECT_NE(run.result.error.find("no FPU"), std::string::npos) << run.result.error;
  EXPECT_NE(run.result.error.find("0x2000F000"), std::string::npos) << run.result.error;
  const auto errors = run.of("emu_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(field(*errors[0], "pc"), "0x2000F000");
  EXPECT_LT(errors[0]->t, 2 * sim::kS);
}

// A register nothing models is no reason to go on with a made-up value:
// the run stops there and says what was accessed, by which instruction.
TEST(EmuImage, AnAccessNothingAnswersEndsTheRunWithAReport) {
  NEED_IMAGE("3p-tcxo");
  constexpr uint32_t kAt = 0x2000F000;
  const SimRun run = simulate("emu", "3p-tcxo", {"--seconds", "10"}, [](sim::EmuNode &n) {
    n.core().on_block = [&n, done = false]() mutable {
      if (done || n.machine().clock().now() < sim::kS) return;
      done = true;
      // movs r0, #0x40; lsls r0, r0, #24; ldr r1, [r0]; b .   (0x40000000: no model)
      const uint16_t code[4] = {0x2040, 0x0600, 0x6801, 0xE7FE};
      n.core().write_mem(kAt, code, sizeof code);
      n.core().set_reg(UC_ARM_REG_PC, kAt | 1);
    };
  });
  EXPECT_EQ(run.result.reason, sim::StopReason::emulation_error);
  EXPECT_NE(run.result.error.find("0x40000000"), std::string::npos) << run.result.error;
  EXPECT_NE(run.result.error.find("no peripheral answers"), std::string::npos) << run.result.error;
  const auto bus = run.of("bus_error");
  ASSERT_EQ(bus.size(), 1u);
  EXPECT_EQ(field(*bus[0], "addr"), "0x40000000");
  const auto errors = run.of("emu_error");
  ASSERT_EQ(errors.size(), 1u);
  // The engine holds the PC at the start of the straight-line block that
  // made the access; the report names that block.
  EXPECT_EQ(field(*errors[0], "pc"), "0x2000F000");
  EXPECT_NE(run.result.error.find("block of code at 0x2000F000"), std::string::npos) << run.result.error;
  EXPECT_LT(errors[0]->t, 2 * sim::kS);
  EXPECT_LT(run.result.t_ns, 2 * sim::kS) << "the run does not go on to its limit";
  const auto ends = run.of("run_end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(field(*ends[0], "reason"), "emulation_error");
  EXPECT_EQ(run.of("emu_report").size(), 1u) << "the figures up to the stop";
}

TEST(EmuImage, ConsoleHangIsEndedByTheWatchdog) {
  NEED_IMAGE("3p-tcxo");
  // The console port never finishes a byte: the banner's first byte waits
  // for ever, and only the watchdog, started just before, ends the wait.
  const SimRun run = simulate("emu", "3p-tcxo", {"--seconds", "70", "--fail", "console-hang"});
  EXPECT_TRUE(run.of("console").empty());
  EXPECT_TRUE(run.of("emu_error").empty());
  std::vector<sim::ns_t> resets;
  for (const auto &e : run.events) {
    if (e.kind != "reset") continue;
    EXPECT_EQ(field(e, "cause"), "watchdog");
    resets.push_back(e.t);
  }
  // The watchdog starts a few milliseconds after each reset, the same way
  // every boot, and its set-up reloads it once the new settings are taken
  // (at worst 5 periods at /256 of an LSI at 29.5 kHz, 43.4 ms): 32.768 s
  // after that the next reset comes.
  const double update_ns = 5 * 256 * 1e9 / 29500;
  ASSERT_EQ(resets.size(), 2u);
  EXPECT_GE(resets[0], 32768 * sim::kMs + static_cast<sim::ns_t>(update_ns));
  EXPECT_LT(resets[0], 32768 * sim::kMs + static_cast<sim::ns_t>(update_ns) + 10 * sim::kMs);
  EXPECT_NEAR(static_cast<double>(resets[1] - resets[0]), 32.768e9 + update_ns, 5e6);
  EXPECT_EQ(run.result.resets, 2);
}

TEST(EmuImage, ReportShowsStackHeapAndAnswerToRadio) {
  NEED_IMAGE("3p-tcxo");
  const SimRun run = simulate("emu", "3p-tcxo", {"--cycles", "2"});
  const auto reports = run.of("emu_report");
  ASSERT_EQ(reports.size(), 1u);
  const Event &r = *reports[0];
  auto num = [&](const char *k) { return std::stod(field(r, k)); };
  EXPECT_GT(num("instructions"), 100000);
  EXPECT_GT(num("ipc"), 0.3);
  EXPECT_LE(num("ipc"), 1.0);
  // The deepest call chain is formatting a float on the console.
  EXPECT_GT(num("stack_bytes"), 200);
  EXPECT_LT(num("stack_bytes"), 8192);
  // The 612-byte reception buffer and the formatter's blocks.
  EXPECT_GE(num("heap_bytes"), 612);
  EXPECT_LT(num("heap_bytes"), 8192);
  // Decoding and printing the values, then the first radio command.
  EXPECT_GT(num("answer_to_radio_ns"), 0);
  EXPECT_LT(num("answer_to_radio_ns"), 1e9);
}

// Each image records the build it is; the emulator runs an image only for
// the variant it was built for, so a run never shows one variant's name over
// another's behaviour.
TEST(EmuImage, RunsAnImageOnlyAsTheVariantItWasBuiltFor) {
  const char *variants[] = {"3p-tcxo", "3p-notcxo", "1p-tcxo", "1p-notcxo"};
  const char *profiles[] = {"three_phase", "three_phase", "single_phase", "single_phase"};
  const char *boards[] = {"tcxo", "no_tcxo", "tcxo", "no_tcxo"};
  for (int i = 0; i < 4; ++i) {
    if (!exists(image_path(variants[i]))) continue;
    SCOPED_TRACE(variants[i]);
    emu::ElfImage image;
    std::string err;
    ASSERT_TRUE(image.load(image_path(variants[i]), &err)) << err;
    // The variant line, then the whole configuration the image was built with.
    const std::string note = image.note("Vantorel");
    EXPECT_EQ(note.substr(0, note.find('\n')),
              std::string("variant=") + variants[i] + " profile=" + profiles[i] + " board=" + boards[i]);
    EXPECT_NE(note.find("\nCONFIG_RF_FREQUENCY=920600000\n"), std::string::npos) << note;
    EXPECT_NE(note.find(std::string("\nCONFIG_BOARD_TCXO=") + (i % 2 == 0 ? "y" : "n") + "\n"), std::string::npos)
        << note;
    if (i == 0) {
      // A note whose sizes run past its section is no note, never a read
      // outside the file; the image still loads.
      std::ifstream in(image_path(variants[i]), std::ios::binary);
      std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), {});
      auto u32 = [&](size_t o) {
        return uint32_t(file[o]) | file[o + 1] << 8 | file[o + 2] << 16 | uint32_t(file[o + 3]) << 24;
      };
      const uint32_t shoff = u32(32), shentsize = file[46] | file[47] << 8, shnum = file[48] | file[49] << 8;
      uint32_t note_off = 0;
      for (uint32_t k = 0; k < shnum; ++k)
        if (u32(shoff + k * shentsize + 4) == 7) note_off = u32(shoff + k * shentsize + 16);
      ASSERT_NE(note_off, 0u);
      for (uint32_t field_at : {0u, 4u}) {
        std::vector<uint8_t> bad = file;
        for (int b = 0; b < 4; ++b) bad[note_off + field_at + b] = b == 3 ? 0x7F : 0xFF;
        emu::ElfImage broken;
        EXPECT_TRUE(broken.parse(bad, &err)) << err;
        EXPECT_EQ(broken.note("Vantorel"), "");
      }
    }
    for (const char *run_as : variants) {
      sim::EmuOptions o;
      o.variant = run_as;
      SimRun r = simulate("emu", run_as, {"--image", image_path(variants[i]), "--seconds", "0.3"}, nullptr, o);
      if (std::string(run_as) == variants[i]) {
        EXPECT_EQ(r.result.reason, sim::StopReason::time_limit) << r.result.error;
      } else {
        EXPECT_EQ(r.result.reason, sim::StopReason::load_error) << run_as;
        EXPECT_NE(r.result.error.find(std::string("built for variant ") + variants[i] + ", not " + run_as),
                  std::string::npos)
            << r.result.error;
        EXPECT_TRUE(r.of("console").empty()) << "nothing ran";
      }
    }
  }
}

// A bring-up that fails stops the node in its error loop; both runners name
// that place alike (the host from the loop's own marker, the emulator from
// the function that holds the PC), whichever step failed.
TEST(EmuImage, BothRunnersNameTheSameHaltPlace) {
  NEED_IMAGE("3p-tcxo");
  for (const char *fault : {"msi", "lsi", "clock-switch", "iwdg", "radio-reset", "meter-line"}) {
    SCOPED_TRACE(fault);
    std::vector<std::string> where[2];
    int i = 0;
    for (const char *runner : {"host", "emu"}) {
      SimRun r = simulate(runner, "3p-tcxo", {"--fail", fault, "--seconds", "5"});
      for (const Event *e : r.of("halt")) where[i].push_back(field(*e, "where"));
      ++i;
    }
    ASSERT_FALSE(where[0].empty());
    EXPECT_EQ(where[0].front(), "Error_Handler");
    EXPECT_EQ(where[1], where[0]);
  }
  // An interrupt with no handler of its own stops in the default handler,
  // which the host names by its loop: the emulator names it so too, not by
  // whichever of the interrupt names aliased to it sorts first.
  emu::ElfImage image;
  std::string err;
  ASSERT_TRUE(image.load(image_path("3p-tcxo"), &err)) << err;
  int aliases = 0;
  for (const auto &sym : image.symbols()) {
    uint32_t dflt = 0;
    ASSERT_TRUE(image.address("Default_Handler", &dflt));
    if (sym.type != 2 || (sym.value & ~1u) != dflt || sym.name == "Default_Handler") continue;
    ++aliases;
    EXPECT_EQ(image.function_at(sym.value & ~1u), "Default_Handler") << sym.name;
  }
  EXPECT_GT(aliases, 40) << "the unused interrupt lines are weak aliases of the default handler";
}

// The first value of each cycle's console line of four values ("231.699997"
// for a good answer, "10000.000000" or "10001.000000" for the codes).
std::vector<std::string> first_values(const SimRun &r) {
  std::vector<std::string> out;
  for (const Event *e : r.of("console")) {
    const std::string text = field(*e, "text");
    if (std::count(text.begin(), text.end(), ',') == 3) out.push_back(text.substr(0, text.find(',')));
  }
  return out;
}

// Line faults on the meter pair, each on the first request of a cycle and
// followed by silence, a good answer or babble: the flagged byte costs at
// most its attempt, the cycle ends with the code the follow-up earns, and
// no error flag is left to raise the interrupt again (a flag left set
// storms the handler and the watchdog resets the node). Both runners.
TEST(EmuImage, LineFaultsCostOnlyTheirAttempt) {
  NEED_IMAGE("3p-tcxo");
  const std::string v = "231.699997", none = "10000.000000", crc = "10001.000000";
  struct Then {
    const char *steps;
    std::string outcome;
    size_t requests;  // per cycle
  };
  const Then thens[] = {
      {"silent\nsilent\n", none, 3},
      {"good\n", v, 2},
      // From 20 ms to 320 ms after the repeat: a full reception of debris.
      {"babble:300\n", crc, 2},
  };
  for (const char *flaw : {"framing-error", "noise-error", "overrun"}) {
    for (const Then &then : thens) {
      const std::string script = std::string(flaw) + "\n" + then.steps;
      SCOPED_TRACE(script);
      // Named by the process too: two runs of the suite at once must not share it.
      const std::string path = ::testing::TempDir() + "line_fault_" + std::to_string(getpid()) + ".meter";
      std::ofstream(path) << script;
      for (const char *runner : {"host", "emu"}) {
        SCOPED_TRACE(runner);
        const SimRun r = simulate(runner, "3p-tcxo",
                                  {"--cycles", "2", "--seconds", "40", "--meter", "script:" + path, "--meter-values",
                                   "231.7,230.5,229.9,5.123,4.5,3.25"});
        EXPECT_EQ(r.result.cycles, 2);
        EXPECT_EQ(r.result.resets, 0);
        EXPECT_EQ(first_values(r), std::vector<std::string>(2, then.outcome));
        const auto refresh = r.of("watchdog_refresh");
        EXPECT_EQ(refresh.size(), 3u);
        for (size_t c = 0; c + 1 < refresh.size() && c < 2; ++c) {
          size_t n = 0;
          for (const Event *q : r.of("meter_request")) n += q->t > refresh[c]->t && q->t < refresh[c + 1]->t;
          EXPECT_EQ(n, then.requests) << "cycle " << c + 1;
        }
      }
      std::remove(path.c_str());
    }
  }
}

// A meter at another rate than the node's 9600: the node's USART reads its
// answer bit by bit at its own rate, so what the node reports follows where
// its samples land. Within 2 % and up to 5 % slow the values come through
// (a slow meter's bytes arrive with noise and framing flags the node lets
// pass, the CRC holds); a meter 3.9 % fast or more ends its stop bits before
// the node's receiver has sampled them, misses start bits and never gives a
// whole answer; 5.9 % slow turns bits, and the CRC fails. The first cycle,
// on both runners.
TEST(EmuImage, AMeterAtAnotherRateIsReadAsTheChipReadsIt) {
  NEED_IMAGE("3p-tcxo");
  const std::string v = "231.699997", none = "10000.000000", crc = "10001.000000";
  const struct {
    const char *baud;
    std::string outcome;
  } cases[] = {
      {"9600", v},   {"9408", v}, {"9792", v},    {"9216", v},    {"9120", v},     {"9040", v},     {"9020", crc},
      {"4800", crc}, {"9970", v}, {"9980", none}, {"9984", none}, {"10080", none}, {"19200", none},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.baud);
    for (const char *runner : {"host", "emu"}) {
      SCOPED_TRACE(runner);
      const SimRun r =
          simulate(runner, "3p-tcxo",
                   {"--cycles", "1", "--meter-baud", k.baud, "--meter-values", "231.7,230.5,229.9,5.123,4.5,3.25"});
      EXPECT_EQ(r.result.cycles, 1);
      EXPECT_EQ(r.result.resets, 0);
      EXPECT_EQ(first_values(r), std::vector<std::string>{k.outcome});
    }
  }
}

}  // namespace
