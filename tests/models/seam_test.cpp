// Exceptions through the native seam: SysTick, priorities and PRIMASK, level
// and masked interrupt lines, the reset request, waits that are skipped
// instead of spun, and the radio bus's waits, which are paid poll by poll.
#include "chip_fixture.h"
#include "sim/util/hex.h"
#include "sx126x.h"

namespace {

struct SeamFixture : ::testing::Test {
  static SeamFixture *self;
  void SetUp() override {
    self = this;
    seam_attach(chip.m.get());
    seam().on_stop = nullptr;
    seam().stop_at = Machine::kNever;
    vectors.assign(kNumExceptions, nullptr);
    vectors[kExcSysTick] = [] { self->on(kExcSysTick); };
    vectors[kExcIrq0 + kIrqUsart1] = [] { self->on(kExcIrq0 + kIrqUsart1); };
    vectors[kExcIrq0 + kIrqRadio] = [] { self->on(kExcIrq0 + kIrqRadio); };
    sim_hw_attach_vectors(vectors.data(), static_cast<unsigned>(vectors.size()));
  }
  void TearDown() override {
    seam_attach(nullptr);
    self = nullptr;
  }
  // The handler and the loop look at the clock, which no firmware can: the
  // seam first brings any run of credited ticks to account.
  void on(int exc) {
    seam_sync();
    log.push_back(exc);
    times.push_back(chip.m->clock().now());
    depth.push_back(nest++);
    if (handler) handler(exc);
    --nest;
  }
  void poll_until(ns_t t) {
    while ((seam_sync(), chip.m->clock().now()) < t) sim_hw_poll();
  }
  void systick_1ms(int prio) {
    chip.to_48mhz();
    sim_hw_write(SCB_SHPR3 + 3, static_cast<uint32_t>(prio << 4), 1);
    sim_hw_write(SYST_RVR, 47999, 4);
    sim_hw_write(SYST_CSR, 7, 4);
  }
  Chip chip;
  std::vector<sim_hw_handler_t> vectors;
  std::vector<int> log, depth;
  std::vector<ns_t> times;
  int nest = 0;
  std::function<void(int)> handler;
};
SeamFixture *SeamFixture::self = nullptr;

TEST_F(SeamFixture, SysTickPeriodFollowsLoadAndClockSource) {
  systick_1ms(15);
  ns_t t0 = chip.m->clock().now();
  poll_until(t0 + 10 * kMs + 10 * kUs);
  ASSERT_EQ(log.size(), 10u);
  EXPECT_NEAR(static_cast<double>(times[9] - times[8]), 1e6, 300);
  log.clear();
  times.clear();
  sim_hw_write(SYST_CSR, 3, 4);  // HCLK/8: 8 ms
  poll_until(chip.m->clock().now() + 80 * kMs);
  ASSERT_GE(log.size(), 3u);
  EXPECT_NEAR(static_cast<double>(times[2] - times[1]), 8e6, 300);
}

TEST_F(SeamFixture, WaitingIsSkippedNotSpun) {
  systick_1ms(15);
  uint64_t a0 = seam().accesses;
  poll_until(chip.m->clock().now() + kS + 10 * kUs);
  // Two or three polls per tick, not a poll per access cost (~12 million).
  EXPECT_LT(seam().accesses - a0, 5000u);
  EXPECT_EQ(log.size(), 1000u);
}

// A loop that polls a register the hardware is not about to change may be a
// delay counted in polls: it keeps its length. One waiting on a transfer in
// flight is skipped to the transfer's end.
TEST_F(SeamFixture, RegisterLoopsAreSkippedOnlyWhileThePeripheralSettles) {
  systick_1ms(15);
  ns_t t0 = chip.m->clock().now();
  for (int i = 0; i < 1000; ++i) (void)sim_hw_read(PWR_SR2, 4);
  EXPECT_EQ(chip.m->clock().now() - t0, 1000 * chip.m->access_ns());

  chip.set(RCC_APB1ENR1, 1u << 17);
  sim_hw_write(USART2 + U_BRR, 417, 4);
  sim_hw_write(USART2 + U_CR1, 0xD, 4);
  uint64_t a0 = seam().accesses;
  for (int i = 0; i < 20; ++i) {
    while (!(sim_hw_read(USART2 + U_ISR, 4) & (1u << 7))) {}
    sim_hw_write(USART2 + U_TDR, 'a' + i, 4);
  }
  while (!(sim_hw_read(USART2 + U_ISR, 4) & (1u << 6))) {}
  EXPECT_LT(seam().accesses - a0, 400u);  // not ~1000 polls per byte
}

TEST_F(SeamFixture, ASkippedWaitEndsRightAfterTheEvent) {
  chip.to_48mhz();
  chip.set(RCC_APB2ENR, 1u << 14);
  Recorder dev(chip.m->clock());
  chip.m->attach_meter(&dev);
  sim_hw_write(USART1 + U_BRR, 5000, 4);
  sim_hw_write(USART1 + U_CR1, 0xD, 4);
  sim_hw_write(USART1 + U_TDR, 0x42, 4);
  while (!(sim_hw_read(USART1 + U_ISR, 4) & (1u << 6))) {}
  ASSERT_EQ(dev.times.size(), 1u);
  ns_t late = chip.m->clock().now() - dev.times[0];
  EXPECT_LT(late, 500u);  // a few accesses, not a tick
}

// The platform waits on the radio bus in counted polls (it runs with
// interrupts masked, so the tick stands still): the host runner pays for
// every poll, as the emulator pays for every turn of the loop. BUSY then
// reads low at the first poll after the radio's own busy time, a byte's
// received flag at the first poll after its eight bit times, and a bound of
// polls too short for the radio runs out here as it does on the chip.
TEST_F(SeamFixture, RadioBusWaitsPayForEveryPoll) {
  chip.to_48mhz();
  chip.m->set_radio(make_sx126x_model(chip.m->clock(), chip.events));
  chip.radio_out_of_reset();
  chip.radio_bus_config();
  const ns_t poll = chip.m->access_ns();
  ASSERT_GT(poll, 0u);
  const uint64_t skips0 = seam().skips;
  auto now = [&] { return chip.m->clock().now(); };
  // Polls RFBUSYS, at most 'bound' times; the polls it took.
  auto wait_not_busy = [](uint32_t bound) {
    uint32_t n = 0;
    while (n < bound && (sim_hw_read(PWR_SR2, 4) & 2u)) ++n;
    return n;
  };
  // BUSY rises a little after the select: a driver lets that pass first.
  auto let_busy_rise = [&](ns_t t0) {
    while (now() < t0 + Sx126xModel::kBusyRise) (void)sim_hw_read(PWR_SR2, 4);
  };
  // A wait ended at its first poll once 'dt' had passed since 't0'.
  auto ended_after = [&](ns_t t0, ns_t dt) {
    const ns_t took = now() - t0;
    EXPECT_GE(took, dt);
    EXPECT_LE(took, dt + poll);
  };
  // One command in one chip-select window; the time the select rose.
  auto command = [&](const std::vector<uint8_t> &bytes) {
    sim_hw_write(PWR_SUBGHZSPICR, 0, 4);
    for (uint8_t b : bytes) {
      sim_hw_write(SPI_DR, b, 1);
      const ns_t t0 = now();
      while (!(sim_hw_read(SPI_SR, 4) & 1u)) {}
      ended_after(t0, 667);  // 8 bits at 12 MHz
      (void)sim_hw_read(SPI_DR, 1);
    }
    sim_hw_write(PWR_SUBGHZSPICR, 0x8000, 4);
    return now();
  };

  sim_hw_write(PWR_SUBGHZSPICR, 0, 4);  // held low: wakes the radio
  const ns_t t_wake = now();
  EXPECT_GT(wait_not_busy(~0u), Sx126xModel::kWakeCold / poll - 2);
  ended_after(t_wake, Sx126xModel::kWakeCold);
  sim_hw_write(PWR_SUBGHZSPICR, 0x8000, 4);

  struct Case {
    std::vector<uint8_t> cmd;
    ns_t busy;
  } cases[] = {
      {{0x80, 0x00}, Sx126xModel::kBusyConfig},
      {{0x0D, 0x09, 0x11, 0x00}, Sx126xModel::kBusyAccess},
      {{0x89, 0x7F}, Sx126xModel::kBusyCalibrateAll},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(hex_string(c.cmd.data(), c.cmd.size()));
    const ns_t t0 = command(c.cmd);
    let_busy_rise(t0);
    wait_not_busy(~0u);
    ended_after(t0, c.busy);
  }

  // 50 us of polls at 48 MHz, one core cycle each at least (the platform's
  // own rule), is no wait for a calibration: it gives up with BUSY high,
  // after what those polls cost, and the next command is refused.
  const ns_t t0 = command({0x89, 0x7F});
  let_busy_rise(t0);
  const uint32_t bound = 50 * (48 + 1);
  const ns_t t1 = now();
  EXPECT_EQ(wait_not_busy(bound), bound);
  EXPECT_EQ(now() - t1, bound * poll);
  EXPECT_LT(now() - t0, Sx126xModel::kBusyCalibrateAll);
  command({0x8A, 0x01});
  ASSERT_EQ(chip.of("radio_error").size(), 1u);
  EXPECT_EQ(chip.of("radio_error")[0]->get_str("what"), "command 0x8A while the radio is busy");
  EXPECT_EQ(seam().skips, skips0) << "a counted wait on the radio bus was jumped over";
}

TEST_F(SeamFixture, PreemptionByPriorityAndPrimask) {
  systick_1ms(15);
  sim_hw_write(NVIC_IPR + kIrqUsart1, 0x00, 1);
  sim_hw_write(NVIC_ISER1, 1u << (kIrqUsart1 - 32), 4);
  // Inside SysTick (15), USART1 (0) pre-empts at once.
  handler = [](int exc) {
    if (exc == kExcSysTick && self->log.size() == 1) sim_hw_write(NVIC_ISPR1, 1u << (kIrqUsart1 - 32), 4);
  };
  poll_until(chip.m->clock().now() + kMs + 10 * kUs);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1], kExcIrq0 + kIrqUsart1);
  EXPECT_EQ(depth[1], 1);  // nested
  // Inside USART1 (0), SysTick (15) waits for the return.
  log.clear();
  depth.clear();
  handler = [](int exc) {
    if (exc == kExcIrq0 + kIrqUsart1) self->poll_until(self->chip.m->clock().now() + 3 * kMs);
  };
  // Both pending when PRIMASK opens: the higher priority goes first.
  sim_hw_set_primask(1);
  poll_until(chip.m->clock().now() + 2 * kMs);
  sim_hw_write(NVIC_ISPR1, 1u << (kIrqUsart1 - 32), 4);
  ASSERT_TRUE(log.empty());
  sim_hw_set_primask(0);
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0], kExcIrq0 + kIrqUsart1);
  EXPECT_EQ(log[1], kExcSysTick);
  EXPECT_EQ(depth[1], 0);
  // PRIMASK holds everything back; clearing it delivers at once.
  handler = nullptr;
  log.clear();
  sim_hw_set_primask(1);
  sim_hw_write(NVIC_ISPR1, 1u << (kIrqUsart1 - 32), 4);
  EXPECT_TRUE(log.empty());
  sim_hw_set_primask(0);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], kExcIrq0 + kIrqUsart1);
}

TEST_F(SeamFixture, UsartLineIsLevelSensitive) {
  chip.to_48mhz();
  chip.set(RCC_APB2ENR, 1u << 14);
  sim_hw_write(USART1 + U_BRR, 5000, 4);
  sim_hw_write(USART1 + U_CR1, 0xD | (1u << 5), 4);  // RXNEIE
  sim_hw_write(NVIC_ISER1, 1u << (kIrqUsart1 - 32), 4);
  int calls = 0;
  handler = [&calls](int) {
    if (++calls == 3) sim_hw_read(USART1 + U_RDR, 4);  // only the third call clears the cause
  };
  uint8_t b = 7;
  chip.m->meter_line().to_node(&b, 1);
  poll_until(chip.m->clock().now() + 2 * kMs);
  EXPECT_EQ(calls, 3);
}

TEST_F(SeamFixture, RadioInterruptReachesTheCoreOnlyThroughTheExtiMask) {
  sim_hw_write(NVIC_ISER1, 1u << (kIrqRadio - 32), 4);
  chip.radio->raise_irq(true);
  sim_hw_poll();
  EXPECT_TRUE(log.empty());
  handler = [](int) { self->chip.radio->raise_irq(false); };
  sim_hw_write(EXTI_IMR2, 1u << 12, 4);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], kExcIrq0 + kIrqRadio);
}

TEST_F(SeamFixture, SystemResetRequestNeedsTheKey) {
  sim_hw_write(SCB_AIRCR, 0x00000004, 4);
  EXPECT_EQ(chip.m->reset_request(), ResetCause::none);
  EXPECT_EQ(chip.of("hw_violation").size(), 1u);
  chip.m->write(SCB_AIRCR, 0x05FA0304, 4);
  EXPECT_EQ(chip.m->reset_request(), ResetCause::software);
  EXPECT_EQ(chip.rd(SCB_AIRCR), 0xFA050300u);
  chip.m->reset(ResetCause::software);
  EXPECT_EQ(chip.rd(RCC_CSR) >> 28 & 1u, 1u);  // SFTRSTF
  EXPECT_EQ(chip.rd(SCB_AIRCR), 0xFA050000u);
  ASSERT_EQ(chip.of("reset").size(), 1u);
  EXPECT_EQ(chip.of("reset")[0]->get_str("cause"), "software");
}

// ----------------------------------------------------------------- heap --

extern "C" void *__wrap_malloc(size_t size);
extern "C" void __wrap_free(void *p);

// A freed block stays poisoned in quarantine: the next allocations get other
// memory, and a write into it is reported once, with the block, where in it,
// how much and who wrote (an interrupt handler caught in the act, or the
// firmware when found later).
TEST_F(SeamFixture, WritesIntoFreedBlocksAreCaught) {
  auto *a = static_cast<uint8_t *>(__wrap_malloc(612));
  ASSERT_NE(a, nullptr);
  __wrap_free(a);
  std::vector<void *> later;
  for (int i = 0; i < 4; ++i) later.push_back(__wrap_malloc(612));
  for (void *p : later) EXPECT_NE(p, a) << "a quarantined block was handed out again";
  heap_check(*chip.m, "firmware", "refresh");
  EXPECT_TRUE(chip.of("heap_violation").empty()) << "nothing written yet";

  a[100] = 0x42;
  a[101] = 0x43;
  heap_check(*chip.m, "firmware", "refresh");
  heap_check(*chip.m, "firmware", "refresh");
  auto v = chip.of("heap_violation");
  ASSERT_EQ(v.size(), 1u) << "reported once";
  EXPECT_EQ(v[0]->get_int("block"), 1);
  EXPECT_EQ(v[0]->get_int("size"), 612);
  EXPECT_EQ(v[0]->get_int("offset"), 100);
  EXPECT_EQ(v[0]->get_int("bytes"), 2);
  EXPECT_EQ(v[0]->get_str("found"), "refresh");

  // A reception still armed into a freed block: the handler that stores the
  // byte is named.
  auto *b = static_cast<uint8_t *>(later[0]);
  __wrap_free(b);
  chip.to_48mhz();
  chip.set(RCC_APB2ENR, 1u << 14);
  sim_hw_write(USART1 + U_BRR, 5000, 4);
  sim_hw_write(USART1 + U_CR1, 0xD | (1u << 5), 4);  // RXNEIE
  sim_hw_write(NVIC_ISER1, 1u << (kIrqUsart1 - 32), 4);
  handler = [b](int) { b[7] = static_cast<uint8_t>(sim_hw_read(USART1 + U_RDR, 4)); };
  uint8_t byte = 0x11;
  chip.m->meter_line().to_node(&byte, 1);
  poll_until(chip.m->clock().now() + 2 * kMs);
  v = chip.of("heap_violation");
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[1]->get_str("writer"), "USART1_IRQHandler");
  EXPECT_EQ(v[1]->get_str("found"), "interrupt");
  EXPECT_EQ(v[1]->get_int("offset"), 7);

  // Freeing a block twice is reported as such.
  __wrap_free(b);
  auto hw = chip.of("hw_violation");
  ASSERT_EQ(hw.size(), 1u);
  EXPECT_EQ(hw[0]->get_str("what"), "free() of a block already freed");
  for (size_t i = 1; i < later.size(); ++i) __wrap_free(later[i]);
  heap_reset(chip.m->heap());
}

}  // namespace
