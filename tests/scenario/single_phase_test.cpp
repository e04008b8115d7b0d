// The single-phase node end to end, and the frames of every build read back
// against what the meter served.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "scenario_support.h"

using scenario::Frame;
using scenario::ms;
using scenario::NodeRun;
using scenario::simulate;
using sim::kMs;
using sim::ns_t;

namespace {

// d is what the frame carries for the meter's v: v cut (never rounded) to
// the digits the exponent keeps.
::testing::AssertionResult carries(double d, float v, int8_t e) {
  double unit = std::pow(10.0, -e);
  double vv = static_cast<double>(v);
  bool same_side = (d == 0.0) || (std::signbit(d) == std::signbit(vv));
  double cut = std::fabs(vv) - std::fabs(d);
  if (same_side && cut >= -1e-9 * std::fabs(vv) && cut < unit * (1 + 1e-9)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "frame carries " << d << " (e=" << int(e) << ") for meter value " << vv;
}

}  // namespace

TEST(SinglePhase, AnsweringMeterPrintsPowerFirstAndSendsOneFrame) {
  NodeRun run = simulate({"--variant", "1p-notcxo", "--cycles", "3", "--meter-values", "230.5,231.7,229.9,5.123,0.5,0",
                          "--meter-reg", "72=1234.5", "--meter-reg", "30=0.95"});
  ASSERT_EQ(run.result.reason, sim::StopReason::cycles_done);

  // The banner is the whole start-up output; no identifier, no length lines.
  std::string expected = "\nVANTOREL\n";
  for (int i = 0; i < 3; i++)
    expected +=
        "Power:   1234.500000\n"
        "Voltage: 230.500000\n"
        "Current: 5.123000\n"
        "Cos phi: 0.950000\n\n"
        "1234.500000, 230.500000, 5.123000, 0.950000\n";
  EXPECT_EQ(run.console(), expected);

  auto frames = run.frames();
  ASSERT_EQ(frames.size(), 3u);
  auto refresh = run.times_of("watchdog_refresh");
  ASSERT_EQ(refresh.size(), 4u);
  for (size_t i = 0; i < frames.size(); i++) {
    const Frame &f = frames[i];
    SCOPED_TRACE("frame " + std::to_string(i));
    ASSERT_EQ(f.bytes.size(), 42u);
    EXPECT_EQ(f.sequence(), i + 1);
    EXPECT_TRUE(f.checksum_ok(40));
    EXPECT_GT(f.t, refresh[i]);
    EXPECT_LT(f.t, refresh[i + 1]) << "one frame per cycle";
    EXPECT_EQ(f.value_at(16), 1234.5);
    EXPECT_EQ(f.value_at(22), 230.5);
    EXPECT_EQ(f.value_at(28), 5.123);
    EXPECT_TRUE(carries(f.value_at(34), 0.95f, f.exponent_at(34)));
  }
  // Request 8.3 ms, answer 159.4 ms, console, 5000 ms rest.
  for (size_t i = 1; i < refresh.size(); i++) {
    EXPECT_GE(ms(refresh[i] - refresh[i - 1]), 5180.0);
    EXPECT_LE(ms(refresh[i] - refresh[i - 1]), 5260.0);
  }
}

TEST(SinglePhase, SilentMeterStillSendsTheFrame) {
  NodeRun run = simulate({"--variant", "1p-tcxo", "--cycles", "2", "--meter", "silent"});
  EXPECT_EQ(run.console(),
            "\nVANTOREL\n"
            "10000.000000, 0.000000, 0.000000, 0.000000\n"
            "10000.000000, 0.000000, 0.000000, 0.000000\n");
  EXPECT_EQ(run.requests().size(), 6u);
  auto frames = run.frames();
  ASSERT_EQ(frames.size(), 2u);
  for (const Frame &f : frames) {
    EXPECT_EQ(f.value_at(16), 10000.0);
    for (size_t at : {22u, 28u, 34u}) EXPECT_EQ(f.value_at(at), 0.0);
  }
}

// Every frame of every build, over cycles of a meter whose values drift,
// carries the values of the answer taken in its cycle.
class EveryBuild : public ::testing::TestWithParam<const char *> {};

TEST_P(EveryBuild, FramesCarryTheMetersValues) {
  const std::string variant = GetParam();
  const bool single = variant.rfind("1p", 0) == 0;
  NodeRun run = simulate({"--variant", variant, "--cycles", "5", "--meter", "good", "--seed", "7"});
  auto frames = run.frames();
  auto answers = run.answers();
  ASSERT_EQ(answers.size(), 5u);
  ASSERT_EQ(frames.size(), single ? 5u : 10u);

  // Registers each frame slot comes from.
  const std::vector<std::vector<int>> regs =
      single ? std::vector<std::vector<int>>{{72, 0, 6, 30}} : std::vector<std::vector<int>>{{0, 2, 4}, {6, 8, 10}};
  size_t fi = 0;
  for (size_t c = 0; c < answers.size(); c++) {
    ASSERT_EQ(answers[c].bytes.size(), 153u);
    for (const auto &slots : regs) {
      const Frame &f = frames[fi++];
      SCOPED_TRACE("cycle " + std::to_string(c + 1));
      EXPECT_GT(f.t, answers[c].t);
      EXPECT_EQ(f.sequence(), c + 1);
      EXPECT_TRUE(f.checksum_ok(single ? 40 : 38));
      for (size_t k = 0; k < slots.size(); k++) {
        size_t at = 16 + 6 * k;
        EXPECT_TRUE(carries(f.value_at(at), scenario::answer_float(answers[c].bytes, slots[k]), f.exponent_at(at)))
            << "slot " << k;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, EveryBuild, ::testing::Values("3p-tcxo", "3p-notcxo", "1p-tcxo", "1p-notcxo"),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                           std::string s = i.param;
                           for (char &ch : s)
                             if (ch == '-') ch = '_';
                           return s;
                         });
