// Start-up: identity, the stops of a failed bring-up, and a heap that runs dry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scenario_support.h"

using scenario::ms;
using scenario::NodeRun;
using scenario::simulate;
using sim::kMs;
using sim::kS;
using sim::ns_t;

namespace {

std::vector<std::string> halts(const NodeRun &run) {
  std::vector<std::string> v;
  for (const auto &e : run.events)
    if (e.kind == "halt") v.push_back(scenario::str_field(e, "where"));
  return v;
}

}  // namespace

// The printed identifier is the 12 bytes of system memory, two upper-case
// digits each, and it is bytes 0 to 11 of every frame.
TEST(Startup, IdentifierLineMatchesEveryFrame) {
  for (const char *uid : {"000102030405060708090A0B", "FFEE0D0C1B2AA9F8E7D6C5B4"}) {
    SCOPED_TRACE(uid);
    NodeRun run = simulate({"--variant", "3p-notcxo", "--cycles", "2", "--uid", uid});
    auto lines = run.console_lines();
    ASSERT_GE(lines.size(), 3u);
    std::string banner_and_id = lines[0] + lines[1] + lines[2];
    EXPECT_EQ(banner_and_id, std::string("\nVANTOREL\nUUID: ") + uid + "\n\r");
    auto frames = run.frames();
    ASSERT_EQ(frames.size(), 4u);
    for (const auto &f : frames)
      EXPECT_EQ(std::vector<uint8_t>(f.bytes.begin(), f.bytes.begin() + 12), scenario::hex_bytes(uid));
  }
}

// Bring-up failures. Before the watchdog starts the node stops for good;
// after it, the watchdog restarts it over and over.
TEST(Startup, FailedBringUp) {
  struct Case {
    const char *fail;
    const char *what;
    bool resets;  // stopped after the watchdog started
  };
  const Case cases[] = {
      {"msi", "oscillator never ready", false},
      {"clock-switch", "system clock switch never completes", false},
      {"lsi", "watchdog oscillator never ready", false},
      {"radio-reset", "radio held in reset at the first radio-bus set-up", false},
      {"iwdg", "watchdog never takes its settings", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    NodeRun run = simulate({"--variant", "3p-tcxo", "--seconds", "70", "--fail", c.fail});
    EXPECT_EQ(run.console(), "") << "every failure here comes before the banner";
    EXPECT_EQ(run.count("radio_tx"), 0u);
    EXPECT_EQ(run.count("meter_request"), 0u);
    auto h = halts(run);
    ASSERT_FALSE(h.empty());
    for (const auto &where : h) EXPECT_EQ(where, "Error_Handler");
    auto resets = run.times_of("reset");
    if (c.resets) {
      EXPECT_GE(resets.size(), 2u);
      EXPECT_EQ(h.size(), resets.size() + 1) << "one stop per boot";
    } else {
      EXPECT_EQ(run.result.reason, sim::StopReason::terminal_halt);
      EXPECT_TRUE(resets.empty());
      EXPECT_EQ(h.size(), 1u);
    }
  }
}

// Failures after the watchdog has started: the meter port that never comes
// up (before the banner) and the radio bus that refuses its second set-up
// inside the radio's initialisation (after it). Either way the node stops,
// sends nothing and is restarted by the watchdog, boot after boot.
//
// Timing is measured from each boot's watchdog start key (0xCCCC written to
// IWDG_KR, seen on the bus) to the reset that ends that boot. The first
// boot's key falls before the bus is watched; every boot runs the same code
// from its reset, so it is taken at the later boots' distance from theirs.
TEST(Startup, FailuresAfterTheWatchdogStartEndInItsResets) {
  struct Case {
    const char *fail;
    const char *what;
    const char *per_boot;  // console output of each boot
  };
  const Case cases[] = {
      {"meter-line", "meter port never acknowledges its enables", ""},
      {"radio-bus", "radio bus refuses its second set-up", "\nVANTOREL\n"},
  };
  constexpr uint32_t kIwdgKr = 0x40003000;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<ns_t> starts;
    NodeRun run = simulate({"--variant", "3p-tcxo", "--seconds", "100", "--fail", c.fail}, {},
                           [&starts](sim::Machine &m, uint32_t addr, uint32_t value, bool is_write) {
                             if (is_write && addr == kIwdgKr && (value & 0xFFFFu) == 0xCCCCu)
                               starts.push_back(m.clock().now());
                           });
    EXPECT_EQ(run.result.reason, sim::StopReason::time_limit);
    EXPECT_EQ(run.count("radio_tx"), 0u);
    EXPECT_EQ(run.count("meter_request"), 0u);
    EXPECT_EQ(run.count("watchdog_refresh"), 0u) << "no boot gets as far as the first refresh";
    std::vector<ns_t> resets;
    for (const auto &e : run.events) {
      if (e.kind != "reset") continue;
      EXPECT_EQ(scenario::str_field(e, "cause"), "watchdog");
      resets.push_back(e.t);
    }
    ASSERT_EQ(resets.size(), 3u) << "100 s hold three watchdog periods";
    ASSERT_EQ(starts.size(), resets.size()) << "one start key in every boot after the first";
    const ns_t offset = starts[0] - resets[0];
    EXPECT_LT(ms(offset), 10.0) << "the watchdog starts early in the start-up";
    for (size_t i = 0; i < resets.size(); ++i) {
      SCOPED_TRACE("boot " + std::to_string(i + 1));
      const ns_t started = i == 0 ? offset : starts[i - 1];
      if (i > 0) {
        EXPECT_EQ(starts[i - 1] - resets[i - 1], offset) << "every boot alike";
      }
      EXPECT_GE(ms(resets[i] - started), 32768.0);
      // The set-up's own reload follows the key once the new prescaler and
      // reload have been taken: 5 periods at /256 of an LSI at 29.5 kHz.
      EXPECT_LE(ms(resets[i] - started), 32768.0 + 5 * 256 / 29.5 + 1.0)
          << "only the set-up's own reload comes after the key";
    }
    auto h = halts(run);
    EXPECT_EQ(h.size(), resets.size() + 1) << "one stop per boot";
    for (const auto &where : h) EXPECT_EQ(where, "Error_Handler");
    // The console: exactly the per-boot output, once in every boot.
    std::vector<ns_t> bounds{0};
    bounds.insert(bounds.end(), resets.begin(), resets.end());
    bounds.push_back(run.result.t_ns + 1);
    for (size_t i = 0; i + 1 < bounds.size(); ++i)
      EXPECT_EQ(run.console_between(bounds[i], bounds[i + 1]), c.per_boot) << "boot " << i + 1;
  }
}

// A console that never finishes a character keeps the node inside the
// banner; the watchdog, started just before, restarts it 32.768 s later.
TEST(Startup, HungConsoleIsEndedByTheWatchdog) {
  NodeRun run = simulate({"--variant", "3p-tcxo", "--seconds", "34", "--fail", "console-hang"});
  EXPECT_EQ(run.count("radio_tx"), 0u);
  EXPECT_EQ(run.count("meter_request"), 0u);
  EXPECT_EQ(run.count("watchdog_refresh"), 0u) << "the start-up never gets past the banner";
  // The watchdog starts a few ms after power-on, right before the banner.
  auto resets = run.times_of("reset");
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_GE(ms(resets[0]), 32768.0);
  EXPECT_LE(ms(resets[0]), 32768.0 + 50.0);
}

// With no heap at all nothing is ever armed into a null block: no request
// goes out, every cycle reports the no-answer code and the node keeps its
// rhythm. A single failed allocation costs one attempt, not the cycle.
TEST(Startup, HeapExhaustion) {
  {
    SCOPED_TRACE("every allocation fails");
    NodeRun run = simulate({"--variant", "3p-tcxo", "--cycles", "3", "--fail", "heap"});
    EXPECT_EQ(run.count("meter_request"), 0u);
    EXPECT_EQ(run.count("reset"), 0u);
    EXPECT_EQ(run.count("halt"), 0u);
    std::string c = run.console();
    size_t n = 0;
    for (size_t at = 0; (at = c.find("10000.000000, 0.000000, 0.000000, 0.000000\n", at)) != std::string::npos; at++)
      n++;
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(run.count("radio_tx"), 6u);
  }
  {
    SCOPED_TRACE("the second allocation fails");
    NodeRun run = simulate({"--variant", "3p-tcxo", "--cycles", "3", "--fail", "heap:2", "--meter-values",
                            "230.5,231.7,229.9,5.123,0.5,0"});
    EXPECT_EQ(run.count("meter_request"), 3u);
    std::string c = run.console();
    EXPECT_EQ(c.find("10000.000000"), std::string::npos) << c;
  }
}

namespace {

// First value the radio model's noise generator gives for a seed (the
// register 0x0819 byte RadioRandom reads first, the low byte of the number).
uint8_t first_random_low_byte(uint64_t seed) {
  uint64_t z = seed + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return static_cast<uint8_t>(z);
}

uint64_t seed_with_low_byte(uint8_t want) {
  for (uint64_t s = 1;; s++)
    if (first_random_low_byte(s) == want) return s;
}

}  // namespace

// The start delay is the random number's low byte in ms (plus the delay's
// own tick), counted from the end of the radio set-up to the first refresh.
TEST(Startup, StartDelayFromRandomLowByte) {
  double delay[2];
  const uint8_t lows[2] = {0x00, 0xFF};
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE("low byte " + std::to_string(lows[i]));
    NodeRun run =
        simulate({"--variant", "3p-tcxo", "--cycles", "1", "--seed", std::to_string(seed_with_low_byte(lows[i]))});
    auto refresh = run.times_of("watchdog_refresh");
    ASSERT_FALSE(refresh.empty());
    ns_t last_radio = 0;
    for (const auto &e : run.events)
      if (e.kind == "radio_cmd" && e.t < refresh[0]) last_radio = e.t;
    ASSERT_GT(last_radio, 0u);
    delay[i] = ms(refresh[0] - last_radio);
    EXPECT_GE(delay[i], lows[i]);
    EXPECT_LE(delay[i], lows[i] + 1.2);
  }
  EXPECT_GT(delay[1] - delay[0], 253.0) << "fixture: the two seeds must give the two extreme delays";
}
