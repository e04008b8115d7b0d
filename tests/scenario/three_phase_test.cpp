// The three-phase node end to end: what it prints, asks, sends and when.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "scenario_support.h"

using scenario::Frame;
using scenario::kValues;
using scenario::ms;
using scenario::NodeRun;
using scenario::simulate;
using sim::kMs;
using sim::ns_t;

namespace {

const std::vector<uint8_t> kRequest{0x01, 0x04, 0x00, 0x00, 0x00, 0x4A, 0x71, 0xFD};
const char *kUid = "000102030405060708090A0B";

const std::string kValueLines =
    "Voltage 1: 230.500000\n"
    "Voltage 2: 231.699997\n"
    "Voltage 3: 229.899994\n"
    "current 1: 5.123000\n"
    "current 2: 0.500000\n"
    "current 3: 0.000000\n"
    "\n=================================================\n";
const std::string kValueSummary = "230.500000, 231.699997, 229.899994, 5.123000\n";
const std::string kNoAnswerSummary = "10000.000000, 0.000000, 0.000000, 0.000000\n";
const std::string kCrcSummary = "10001.000000, 0.000000, 0.000000, 0.000000\n";
const std::string kLengthLines =
    "Lenght of buffer voltage framed: 41\n"
    "Lenght of buffer current framed: 41\n";

std::vector<uint8_t> block(std::initializer_list<uint8_t> b) { return b; }
std::vector<uint8_t> slice(const Frame &f, size_t at, size_t n) {
  if (at + n > f.bytes.size()) return {};  // a short frame compares unequal
  return std::vector<uint8_t>(f.bytes.begin() + at, f.bytes.begin() + at + n);
}

// Per cycle (bounded by the watchdog refreshes): console text and requests.
struct Cycle {
  std::string console;
  size_t requests = 0;
  std::vector<ns_t> request_times;
};

std::vector<Cycle> cycles_of(const NodeRun &run) {
  std::vector<ns_t> refresh = run.times_of("watchdog_refresh");
  std::vector<Cycle> out;
  for (size_t i = 1; i < refresh.size(); i++) {
    Cycle c;
    c.console = run.console_between(refresh[i - 1], refresh[i]);
    // The identifier line closes the start-up, after its refresh.
    if (i == 1 && c.console.rfind("UUID: ", 0) == 0) c.console.erase(0, c.console.find("\n\r") + 2);
    for (const auto &r : run.requests())
      if (r.t >= refresh[i - 1] && r.t < refresh[i]) c.request_times.push_back(r.t);
    c.requests = c.request_times.size();
    out.push_back(c);
  }
  return out;
}

}  // namespace

// A meter that always answers: the whole console stream, the frames byte for
// byte, and the rhythm of the cycle.
TEST(ThreePhase, AnsweringMeterGivesValuesFramesAndRhythm) {
  NodeRun run = simulate({"--variant", "3p-tcxo", "--cycles", "3", "--uid", kUid, "--meter-values", kValues});
  ASSERT_EQ(run.result.reason, sim::StopReason::cycles_done);

  std::string expected = "\nVANTOREL\nUUID: 000102030405060708090A0B\n\r";
  for (int i = 0; i < 3; i++) expected += kValueLines + kValueSummary + kLengthLines;
  EXPECT_EQ(run.console(), expected);

  // One request per cycle, always the same eight bytes.
  auto requests = run.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto &r : requests) EXPECT_EQ(r.bytes, kRequest);

  auto frames = run.frames();
  ASSERT_EQ(frames.size(), 6u);
  for (size_t i = 0; i < frames.size(); i++) {
    const Frame &f = frames[i];
    SCOPED_TRACE("frame " + std::to_string(i));
    ASSERT_EQ(f.bytes.size(), 42u);
    EXPECT_EQ(slice(f, 0, 12), scenario::hex_bytes(kUid)) << "identifier as printed";
    EXPECT_EQ(f.sequence(), i / 2 + 1) << "both frames of a cycle carry its number; the first cycle is 1";
    EXPECT_EQ(slice(f, 14, 2), block({0x00, 0x04}));
    EXPECT_EQ(slice(f, 34, 6), std::vector<uint8_t>(6, 0));
    EXPECT_TRUE(f.checksum_ok(38));
    if (i % 2 == 0) {
      EXPECT_EQ(slice(f, 16, 18), block({0x04, 0xE8, 0x2B, 0x23, 0x2A, 0x08, 0x04, 0xC7, 0x5A, 0x23, 0x2A, 0x08, 0x04,
                                         0x77, 0x14, 0x23, 0x2A, 0x08}));
    } else {
      EXPECT_EQ(slice(f, 16, 18), block({0x06, 0xB8, 0x2B, 0x4E, 0x25, 0x09, 0x07, 0x40, 0x4B, 0x4C, 0x25, 0x09, 0x07,
                                         0x00, 0x00, 0x00, 0x25, 0x09}));
      // The current frame follows its voltage frame after the 1000 ms gap
      // (plus the length line on the console).
      EXPECT_GE(ms(f.t - frames[i - 1].t), 1000.0);
      EXPECT_LE(ms(f.t - frames[i - 1].t), 1006.0);
    }
  }

  // One refresh per cycle; a cycle lasts about 6.2 s.
  auto refresh = run.times_of("watchdog_refresh");
  ASSERT_EQ(refresh.size(), 4u);  // start-up + 3 cycles
  for (size_t i = 1; i < refresh.size(); i++) {
    EXPECT_GE(ms(refresh[i] - refresh[i - 1]), 6150.0);
    EXPECT_LE(ms(refresh[i] - refresh[i - 1]), 6300.0);
    int frames_in = 0;
    for (const auto &f : frames) frames_in += f.t > refresh[i - 1] && f.t < refresh[i];
    EXPECT_EQ(frames_in, 2);
  }
  // The identifier line comes after the start delay's refresh, before the first request.
  ns_t uid_t = 0;
  for (const auto &e : run.events)
    if (e.kind == "console" && scenario::str_field(e, "text").rfind("UUID: ", 0) == 0) uid_t = e.t;
  EXPECT_GT(uid_t, refresh[0]);
  EXPECT_LT(uid_t, requests[0].t);
}

// The time-out counts from the end of the request: an answer complete at
// up to 1000 ms is taken, one still incomplete at 1001 ms is not.
TEST(ThreePhase, AnswerTimeOutBoundary) {
  struct Case {
    const char *delay_ms;
    bool taken;
  };
  // The answer itself takes 159.4 ms at 9600 baud after the meter's delay.
  for (const Case &c : {Case{"830", true}, Case{"839", true}, Case{"842", false}, Case{"900", false}}) {
    SCOPED_TRACE(std::string("meter delay ") + c.delay_ms);
    NodeRun run =
        simulate({"--variant", "3p-tcxo", "--cycles", "1", "--meter-values", kValues, "--meter-delay", c.delay_ms});
    auto requests = run.requests();
    auto answers = run.answers();
    ASSERT_GE(requests.size(), 1u);
    ASSERT_GE(answers.size(), 1u);
    double age = ms(answers[0].t - requests[0].t);
    if (c.taken) {
      EXPECT_LT(age, 1000.0) << "fixture: the answer must complete inside the window";
      EXPECT_EQ(requests.size(), 1u);
      EXPECT_NE(run.console().find(kValueLines + kValueSummary), std::string::npos);
    } else {
      EXPECT_GE(age, 1001.0) << "fixture: the answer must complete after the window";
      ASSERT_GE(requests.size(), 2u) << "a time-out repeats the request";
      EXPECT_GE(ms(requests[1].t - requests[0].t), 1008.0);
    }
  }
}

// Meters that fail: what each cycle reports, and how many requests it costs.
TEST(ThreePhase, FailingMeterModes) {
  struct Case {
    const char *mode;
    std::string summary;
    size_t requests_per_cycle;
    bool value_lines;
  };
  const Case cases[] = {
      {"silent", kNoAnswerSummary, 3, false},
      {"exception", kNoAnswerSummary, 3, false},  // 5 bytes never complete an answer
      {"bad-crc", kCrcSummary, 1, false},
      {"swapped-crc", kValueSummary, 1, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode);
    NodeRun run = simulate({"--variant", "3p-tcxo", "--cycles", "2", "--meter", c.mode, "--meter-values", kValues});
    auto cycles = cycles_of(run);
    ASSERT_EQ(cycles.size(), 2u);
    for (const Cycle &cy : cycles) {
      std::string expect = (c.value_lines ? kValueLines : std::string()) + c.summary + kLengthLines;
      EXPECT_EQ(cy.console, expect);
      ASSERT_EQ(cy.requests, c.requests_per_cycle);
      // Repeats go out at once after a time-out of a little over 1000 ms.
      for (size_t i = 1; i < cy.request_times.size(); i++) {
        EXPECT_GE(ms(cy.request_times[i] - cy.request_times[i - 1]), 1008.0);
        EXPECT_LE(ms(cy.request_times[i] - cy.request_times[i - 1]), 1012.0);
      }
    }
    auto frames = run.frames();
    ASSERT_EQ(frames.size(), 4u) << "frames go out whatever the meter did";
    if (!c.value_lines) {
      const uint8_t code = c.summary == kCrcSummary ? 0xA4 : 0x40;  // 10001 / 10000 as 02 xx 42 0F
      const std::vector<uint8_t> zero{0x07, 0x00, 0x00, 0x00};
      for (size_t i = 0; i < frames.size(); i++) {
        const Frame &f = frames[i];
        if (i % 2 == 0) EXPECT_EQ(slice(f, 16, 4), block({0x02, code, 0x42, 0x0F}));
        else EXPECT_EQ(slice(f, 16, 4), zero);
        EXPECT_EQ(slice(f, 22, 4), zero);
        EXPECT_EQ(slice(f, 28, 4), zero);
        EXPECT_TRUE(f.checksum_ok(38));
      }
    }
  }
}

// Faults that leave debris on the meter line cost at most their own cycle.
TEST(ThreePhase, MeterLineDebrisDoesNotOutliveItsCycle) {
  // A stray byte ahead of every second answer: that cycle's answer is
  // shifted by one byte; the leftover byte must not poison the next.
  {
    SCOPED_TRACE("glitch");
    NodeRun run = simulate({"--variant", "3p-tcxo", "--cycles", "5", "--meter", "glitch:2", "--meter-values", kValues});
    auto cycles = cycles_of(run);
    ASSERT_EQ(cycles.size(), 5u);
    for (size_t i = 0; i < cycles.size(); i += 2)
      EXPECT_EQ(cycles[i].console, kValueLines + kValueSummary + kLengthLines);
    for (const Cycle &cy : cycles) EXPECT_EQ(cy.console.find(kNoAnswerSummary), std::string::npos);
  }
  // Answers 1100 ms late: the first request times out, its answer lands in
  // the second attempt; the second answer arrives with nothing armed and
  // must be gone by the next cycle.
  {
    SCOPED_TRACE("late");
    NodeRun run =
        simulate({"--variant", "3p-tcxo", "--cycles", "3", "--meter", "late:1100", "--meter-values", kValues});
    auto cycles = cycles_of(run);
    ASSERT_EQ(cycles.size(), 3u);
    for (const Cycle &cy : cycles) {
      EXPECT_EQ(cy.requests, 2u);
      EXPECT_EQ(cy.console, kValueLines + kValueSummary + kLengthLines);
    }
  }
}

// A meter that ignores every second request: each repeat succeeds, so no
// cycle may ever report the no-answer code.
TEST(ThreePhase, FlakyMeterNeverGivesSpuriousNoAnswer) {
  NodeRun run = simulate({"--variant", "3p-tcxo", "--cycles", "6", "--meter", "flaky:2", "--meter-values", kValues});
  auto cycles = cycles_of(run);
  ASSERT_EQ(cycles.size(), 6u);
  size_t requests = 0;
  for (size_t i = 0; i < cycles.size(); i++) {
    SCOPED_TRACE("cycle " + std::to_string(i + 1));
    EXPECT_GE(cycles[i].requests, 1u);
    EXPECT_LE(cycles[i].requests, 2u);
    requests += cycles[i].requests;
    EXPECT_EQ(cycles[i].console, kValueLines + kValueSummary + kLengthLines);
  }
  // Enough ignored requests that counting time-outs across cycles would
  // have reached three.
  EXPECT_GE(requests, cycles.size() + 3) << "fixture: the meter must ignore requests in several cycles";
}

// A NaN from the meter passes into the console and the frames unchanged.
TEST(ThreePhase, NanFromMeterIsPassedOn) {
  NodeRun run = simulate({"--variant", "3p-tcxo", "--cycles", "1", "--meter-values", kValues, "--meter-reg", "0=nan"});
  std::string console = run.console();
  EXPECT_NE(console.find("Voltage 1: nan\n"), std::string::npos) << console;
  EXPECT_NE(console.find("nan, 231.699997, 229.899994, 5.123000\n"), std::string::npos);
  auto frames = run.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(slice(frames[0], 16, 4), block({0x07, 0x00, 0x00, 0x00}));
  EXPECT_EQ(slice(frames[0], 22, 4), block({0x04, 0xC7, 0x5A, 0x23}));
}

// The millisecond counter wraps in the middle of a wait: time-outs, the
// frame gap and the rest keep their lengths.
TEST(ThreePhase, TickWrapDuringWaits) {
  struct Case {
    const char *mode;
    const char *tick_start;
  };
  for (const Case &c : {Case{"silent", "4294966000"}, Case{"good", "4294964000"}, Case{"good", "4294961000"}}) {
    SCOPED_TRACE(std::string(c.mode) + " from tick " + c.tick_start);
    NodeRun run = simulate({"--variant", "3p-tcxo", "--cycles", "2", "--meter", c.mode, "--tick-start", c.tick_start});
    auto cycles = cycles_of(run);
    ASSERT_EQ(cycles.size(), 2u);
    for (const Cycle &cy : cycles) {
      ASSERT_EQ(cy.requests, std::string(c.mode) == "silent" ? 3u : 1u);
      for (size_t i = 1; i < cy.request_times.size(); i++) {
        EXPECT_GE(ms(cy.request_times[i] - cy.request_times[i - 1]), 1008.0);
        EXPECT_LE(ms(cy.request_times[i] - cy.request_times[i - 1]), 1012.0);
      }
    }
    auto refresh = run.times_of("watchdog_refresh");
    double lo = std::string(c.mode) == "silent" ? 9000.0 : 6150.0;
    double hi = std::string(c.mode) == "silent" ? 9100.0 : 6300.0;
    for (size_t i = 1; i < refresh.size(); i++) {
      EXPECT_GE(ms(refresh[i] - refresh[i - 1]), lo);
      EXPECT_LE(ms(refresh[i] - refresh[i - 1]), hi);
    }
    auto frames = run.frames();
    ASSERT_EQ(frames.size(), 4u);
    for (size_t i = 1; i < frames.size(); i += 2) EXPECT_LE(ms(frames[i].t - frames[i - 1].t), 1006.0);
  }
}

// The sequence rule across its wrap: ..., 65000, 65001, 0, 1. The count is
// preset at the start-up refresh (65001 real cycles would take days of
// simulated time), right where the firmware stands before its first cycle.
TEST(ThreePhase, SequenceWrapsAfter65001) {
  bool preset = false;
  NodeRun run =
      simulate({"--variant", "3p-tcxo", "--cycles", "4", "--meter-values", kValues}, [&](sim::Machine &, int refresh) {
        if (refresh != 0) return;
        // elec_meter: 12 identifier bytes, then the 16-bit sequence number.
        auto *record = static_cast<uint8_t *>(scenario::firmware_symbol("3p-tcxo", "elec_meter"));
        ASSERT_NE(record, nullptr);
        const uint16_t start = 64999;
        std::memcpy(record + 12, &start, sizeof start);
        preset = true;
      });
  ASSERT_TRUE(preset);
  auto frames = run.frames();
  ASSERT_EQ(frames.size(), 8u);
  const uint16_t expected[] = {65000, 65001, 0, 1};
  for (size_t i = 0; i < frames.size(); i++) {
    EXPECT_EQ(frames[i].sequence(), expected[i / 2]) << "frame " << i;
    EXPECT_TRUE(frames[i].checksum_ok(38));
  }
}
