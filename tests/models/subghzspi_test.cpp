// The radio bus model: exchanges while selected, framing, resets mid-command.
#include "chip_fixture.h"

namespace {

TEST(RadioBus, ByteExchangeWhileSelectedTakesEightBitTimes) {
  Chip c;
  c.to_48mhz();
  c.radio_out_of_reset();
  EXPECT_FALSE(c.radio->reset_held);
  c.radio_bus_config();
  c.wr(PWR_SUBGHZSPICR, 0);
  EXPECT_TRUE(c.radio->selected);
  ns_t t0 = c.m->clock().now();
  c.m->write(SPI_DR, 0xC0, 1);
  EXPECT_EQ(c.rd(SPI_SR) & 1u, 0u);
  ASSERT_TRUE(c.wait(SPI_SR, 1, 1));
  EXPECT_NEAR(static_cast<double>(c.m->clock().now() - t0), 667, 1);  // 8 bits at 12 MHz
  EXPECT_EQ(c.m->read(SPI_DR, 1), 0xA1u);
  c.wr(PWR_SUBGHZSPICR, 0x8000);
  EXPECT_FALSE(c.radio->selected);
  c.m->write(SPI_DR, 0x00, 1);  // nobody selected
  EXPECT_EQ(c.radio->sent.size(), 1u);
  ASSERT_EQ(c.of("hw_violation").size(), 1u);
  c.radio->busy_line = true;
  EXPECT_EQ(c.rd(PWR_SR2) & 2u, 2u);
}

// The bus runs on HCLK3, not the core's HCLK: with the AHB3 divider at 2 a
// byte takes twice as long.
TEST(RadioBus, ByteTimeFollowsHclk3) {
  Chip c;
  c.to_48mhz();
  c.wr(RCC_EXTCFGR, 8);  // SHDHPRE: HCLK3 = SYSCLK / 2
  ASSERT_TRUE(c.wait(RCC_EXTCFGR, 1u << 16, 1u << 16));
  ASSERT_EQ(c.m->hclk3_hz(), 24000000u);
  c.radio_out_of_reset();
  c.radio_bus_config();
  c.wr(PWR_SUBGHZSPICR, 0);
  ns_t t0 = c.m->clock().now();
  c.m->write(SPI_DR, 0xC0, 1);
  ASSERT_TRUE(c.wait(SPI_SR, 1, 1));
  EXPECT_NEAR(static_cast<double>(c.m->clock().now() - t0), 1333, 1);  // 8 bits at 6 MHz
}

// Settings the radio bus needs on the chip: a set-up that a lenient model
// would let through is reported, and behaves as the chip would.
TEST(RadioBus, FramingTheRadioCannotUseIsReported) {
  struct Case {
    const char *name;
    uint32_t cr1, cr2;
    const char *what;  // part of the report; nullptr: clean
    bool rxne;         // one byte raises RXNE
  } cases[] = {
      {"as the radio needs it", 0x034C, 0x1700, nullptr, true},
      {"16-bit receive threshold", 0x034C, 0x0700, "FRXTH", false},
      {"16-bit frames", 0x034C, 0x1F00, "8-bit frames", true},
      {"clock phase 1", 0x034D, 0x1700, "mode 0", true},
      {"LSB first", 0x03CC, 0x1700, "MSB first", true},
      {"SSI low", 0x024C, 0x1700, "mode fault", false},
      {"hardware NSS", 0x014C, 0x1700, "mode fault", false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    Chip c;
    c.to_48mhz();
    c.set(RCC_APB3ENR, 1);
    c.wr(SPI_CR1, k.cr1 & ~0x40u);
    c.wr(SPI_CR2, k.cr2);
    c.wr(SPI_CR1, k.cr1);
    c.wr(PWR_SUBGHZSPICR, 0);
    c.m->write(SPI_DR, 0x80, 1);
    c.run_for(10 * kUs);
    EXPECT_EQ((c.rd(SPI_SR) & 1u) != 0, k.rxne);
    const auto v = c.of("hw_violation");
    if (k.what == nullptr) {
      EXPECT_TRUE(v.empty());
      continue;
    }
    ASSERT_EQ(v.size(), 1u);
    EXPECT_NE(v[0]->get_str("what").find(k.what), std::string::npos) << v[0]->get_str("what");
  }
  // A mode fault leaves the bus off and out of master mode, as read back.
  Chip c;
  c.wr(SPI_CR1, 0x024C);
  EXPECT_EQ(c.rd(SPI_CR1), 0x0208u);
}

// A reset that comes while the node holds the radio selected (a watchdog
// reset in the middle of a command) releases the chip select with the rest of
// PWR: the first command of the next boot reaches the radio whole, not glued
// to the remains of the last one.
TEST(RadioBus, AResetInTheMiddleOfACommandEndsIt) {
  Chip c;
  c.m->set_radio(make_sx126x_model(c.m->clock(), c.events));
  for (int boot = 0; boot < 2; ++boot) {
    SCOPED_TRACE(boot);
    c.to_48mhz();
    c.radio_out_of_reset();
    c.radio_bus_config();
    c.wr(PWR_SUBGHZSPICR, 0);  // held low: wakes the radio
    c.run_for(30 * kUs);
    c.wr(PWR_SUBGHZSPICR, 0x8000);
    ASSERT_TRUE(c.wait(PWR_SR2, 2, 0, 10 * kMs));
    c.wr(PWR_SUBGHZSPICR, 0);
    c.m->write(SPI_DR, 0x80, 1);  // SetStandby
    ASSERT_TRUE(c.wait(SPI_SR, 1, 1));
    c.m->read(SPI_DR, 1);
    if (boot == 0) c.m->reset(ResetCause::watchdog);  // before its parameter
  }
  c.m->write(SPI_DR, 0x00, 1);
  ASSERT_TRUE(c.wait(SPI_SR, 1, 1));
  c.wr(PWR_SUBGHZSPICR, 0x8000);
  const auto cmds = c.of("radio_cmd");
  ASSERT_FALSE(cmds.empty());
  EXPECT_EQ(cmds.back()->get_str("hex"), "80 00");
  for (const Event *e : c.of("radio_error")) ADD_FAILURE() << e->to_json();
}

}  // namespace
