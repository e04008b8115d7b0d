// The independent watchdog model: timeout, protection, update status, window.
#include "chip_fixture.h"

namespace {

struct Watchdog : Chip {
  // The start-up order the platform uses.
  void start() {
    wr(IWDG_KR, 0xCCCC);
    wr(IWDG_KR, 0x5555);
    wr(IWDG_PR, 6);
    wr(IWDG_RLR, 4095);
    ASSERT_TRUE(wait(IWDG_SR, 7, 0, 50 * kMs));
    wr(IWDG_KR, 0xAAAA);
  }
  ns_t run_to_reset(ns_t limit) {
    ns_t end = m->clock().now() + limit;
    while (m->reset_request() == ResetCause::none && m->clock().now() < end) m->skip_to_next_event(end);
    return m->clock().now();
  }
};

TEST(WatchdogModel, ResetsThirtyTwoPointSevenSixEightSecondsAfterTheLastRefresh) {
  Watchdog c;
  c.start();
  c.run_for(20 * kS);
  ns_t refresh = c.m->clock().now();
  c.wr(IWDG_KR, 0xAAAA);
  EXPECT_EQ(c.run_to_reset(60 * kS) - refresh, 32768 * kMs);
  EXPECT_EQ(c.m->reset_request(), ResetCause::watchdog);
  // The reload that closes the configuration sequence is not reported.
  auto r = c.of("watchdog_refresh");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]->t, refresh);
}

TEST(WatchdogModel, UnconfiguredPrescalerAndProtectedRegisters) {
  Watchdog c;
  c.wr(IWDG_KR, 0xCCCC);  // started, never configured: /256, 0xFFF
  c.wr(IWDG_PR, 0);       // locked: ignored
  EXPECT_EQ(c.rd(IWDG_PR), 7u);
  EXPECT_EQ(c.rd(IWDG_SR), 0u);
  EXPECT_EQ(c.run_to_reset(60 * kS), 32768 * kMs);
}

// An update is copied into the LSI domain in up to five periods of the
// prescaled clock; the model takes the worst case: the slower prescaler of
// the two involved and the LSI at 29.5 kHz, the slow end of its range.
TEST(WatchdogModel, UpdatesTakeFivePrescaledPeriodsOfTheSlowestLsi) {
  const ns_t slow_lsi = 33899;  // 29.5 kHz, rounded up
  Watchdog c;
  c.wr(IWDG_KR, 0xCCCC);
  c.wr(IWDG_KR, 0x5555);
  struct Step {
    uint32_t reg, value, busy_bits;
    ns_t busy;
  } steps[] = {
      {IWDG_PR, 0, 1, 5 * 256 * slow_lsi},  // from the reset value /256 to /4: the /256 clock counts
      {IWDG_RLR, 99, 2, 5 * 4 * slow_lsi},  // at /4 now
      {IWDG_PR, 6, 1, 5 * 256 * slow_lsi},  // to /256: the new clock counts
  };
  for (const Step &st : steps) {
    SCOPED_TRACE(st.reg);
    c.wr(st.reg, st.value);
    EXPECT_EQ(c.rd(IWDG_SR), st.busy_bits);
    const ns_t t0 = c.m->clock().now();
    ASSERT_TRUE(c.wait(IWDG_SR, 3, 0));
    const ns_t busy = c.m->clock().now() - t0;
    EXPECT_GE(busy, st.busy);
    EXPECT_LT(busy, st.busy + 2 * kUs);
  }
  EXPECT_GT(5 * 256 * slow_lsi, 43 * kMs) << "tens of milliseconds at /256";
  c.wr(IWDG_KR, 0x5555);
  c.wr(IWDG_PR, 0);
  ASSERT_TRUE(c.wait(IWDG_SR, 3, 0));
  c.wr(IWDG_KR, 0xAAAA);
  ns_t t1 = c.m->clock().now();
  EXPECT_EQ(c.run_to_reset(kS) - t1, 100 * 125 * kUs) << "100 counts at /4, 125 us each";
}

TEST(WatchdogModel, RefreshAboveTheWindowResets) {
  Watchdog c;
  c.start();
  c.wr(IWDG_KR, 0x5555);
  c.wr(IWDG_WINR, 100);
  ASSERT_TRUE(c.wait(IWDG_SR, 7, 0));
  c.wr(IWDG_KR, 0xAAAA);  // counter near 4095: too early
  EXPECT_EQ(c.m->reset_request(), ResetCause::watchdog);
}

}  // namespace
