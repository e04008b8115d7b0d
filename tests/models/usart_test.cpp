// The USART model: byte timing, reception, acknowledges, the error flags.
#include "chip_fixture.h"
#include "sim/util/serial_timing.h"

namespace {

struct Uart1 : Chip {
  Uart1() {
    to_48mhz();
    m->attach_meter(&dev);
    set(RCC_APB2ENR, 1u << 14);
    wr(USART1 + U_BRR, 5000);
    wr(USART1 + U_CR1, 0xD);
  }
  Recorder dev{m->clock()};
};

TEST(Usart, EightBytesAtNineThousandSixHundredBaudTakeEightPointThreeMilliseconds) {
  Uart1 c;
  EXPECT_TRUE(c.wait(USART1 + U_ISR, 3u << 21, 3u << 21));  // TEACK, REACK
  ns_t t0 = c.m->clock().now();
  const uint8_t req[8] = {1, 4, 0, 0, 0, 0x4A, 0x70, 0x3F};
  for (uint8_t b : req) {
    ASSERT_TRUE(c.wait(USART1 + U_ISR, 1u << 7, 1u << 7));
    c.wr(USART1 + U_TDR, b);
  }
  ASSERT_TRUE(c.wait(USART1 + U_ISR, 1u << 6, 1u << 6));
  ASSERT_EQ(c.dev.bytes, std::vector<uint8_t>(req, req + 8));
  EXPECT_NEAR(static_cast<double>(c.dev.times.back() - t0), 8.3333e6, 1e3);
  // Back to back: every byte one frame after the one before.
  for (size_t i = 1; i < 8; ++i) EXPECT_NEAR(static_cast<double>(c.dev.times[i] - c.dev.times[i - 1]), 1041667, 2);
}

TEST(Usart, ReceptionOverrunAndFlush) {
  Uart1 c;
  c.run_for(10 * kUs);
  const uint8_t data[3] = {0x11, 0x22, 0x33};
  ns_t t0 = c.m->clock().now();
  c.m->meter_line().to_node(data, 3);
  EXPECT_EQ(c.m->meter_line().pending(), 3u);
  ASSERT_TRUE(c.wait(USART1 + U_ISR, 1u << 5, 1u << 5));
  EXPECT_NEAR(static_cast<double>(c.m->clock().now() - t0), 1041667, 2);
  // Not read: the second byte overruns, the third is not delivered at all.
  c.run_for(3 * kMs);
  EXPECT_EQ(c.rd(USART1 + U_ISR) & 0x28u, 0x28u);  // ORE and RXNE
  EXPECT_EQ(c.rd(USART1 + U_RDR), 0x11u);
  EXPECT_EQ(c.rd(USART1 + U_ISR) & 0x28u, 0x08u);
  c.wr(USART1 + U_ICR, 1u << 3);
  c.m->meter_line().to_node(data + 2, 1);
  c.run_for(2 * kMs);
  EXPECT_EQ(c.rd(USART1 + U_RDR), 0x33u);
  // RXFRQ drops a received byte.
  c.m->meter_line().to_node(data, 1);
  c.run_for(2 * kMs);
  c.wr(USART1 + U_RQR, 1u << 3);
  EXPECT_EQ(c.rd(USART1 + U_ISR) & (1u << 5), 0u);
}

// TEACK and REACK follow the last TE and RE written: each one enabled on its
// own is settling until its own acknowledge, and one disabled before its
// acknowledge never gets it.
TEST(Usart, AcknowledgesFollowTheLatestEnables) {
  Chip c;
  c.to_48mhz();
  c.set(RCC_APB2ENR, 1u << 14);
  c.wr(USART1 + U_BRR, 5000);
  c.wr(USART1 + U_CR1, 0x9);  // TE, UE
  c.run_for(1 * kUs);
  c.wr(USART1 + U_CR1, 0xD);  // and RE
  c.run_for(1500);
  EXPECT_EQ(c.rd(USART1 + U_ISR) & (3u << 21), 1u << 21) << "TEACK only";
  EXPECT_TRUE(c.m->settling(USART1 + U_ISR)) << "REACK is on its way";
  EXPECT_TRUE(c.wait(USART1 + U_ISR, 3u << 21, 3u << 21, 2 * kUs));
  EXPECT_FALSE(c.m->settling(USART1 + U_ISR));

  c.wr(USART1 + U_CR1, 0x5);  // TE off
  c.wr(USART1 + U_CR1, 0xD);  // on again
  c.run_for(1 * kUs);
  c.wr(USART1 + U_CR1, 0x5);  // off before its acknowledge
  c.run_for(10 * kUs);
  EXPECT_EQ(c.rd(USART1 + U_ISR) & (3u << 21), 1u << 22) << "no TEACK with TE off";
}

// The flaws a sender can put on a byte reach RDR and ISR alike whether the
// byte goes over whole (the same rate) or is read from the line's levels (a
// sender 1 % slow): the byte itself, and FE, NE or ORE with RXNE. A sender
// at twice the rate is read as debris: samples 8 to 10 of a bit straddle
// two of its bits, so the noise flag.
TEST(Usart, FlawsAndRatesReachTheFlags) {
  struct Case {
    uint32_t far_baud;
    LineFlaw flaw;
    uint32_t flags;  // FE, NE, ORE as in ISR
    bool whole;
  } cases[] = {
      {9600, LineFlaw::none, 0, true},          {9504, LineFlaw::none, 0, true},
      {9600, LineFlaw::framing, 1u << 1, true}, {9504, LineFlaw::framing, 1u << 1, true},
      {9600, LineFlaw::noise, 1u << 2, true},   {9504, LineFlaw::noise, 1u << 2, true},
      {9600, LineFlaw::overrun, 1u << 3, true}, {9504, LineFlaw::overrun, 1u << 3, true},
      {19200, LineFlaw::none, 1u << 2, false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.far_baud);
    SCOPED_TRACE(static_cast<int>(k.flaw));
    Uart1 c;
    c.run_for(10 * kUs);
    c.m->set_meter_baud(k.far_baud);
    const uint8_t b = 0x5A;
    const ns_t t0 = c.m->clock().now();
    c.m->meter_line().to_node_flawed(b, k.flaw);
    c.run_for(200 * kUs);
    EXPECT_EQ(c.rd(USART1 + U_ISR) & (1u << 16), 1u << 16) << "BUSY while the character arrives";
    ASSERT_TRUE(c.wait(USART1 + U_ISR, 1u << 5, 1u << 5));
    // One character time of the receiver after the start bit's edge.
    if (k.whole) EXPECT_EQ(c.m->clock().now() - t0, char_time_ns(9600));
    EXPECT_EQ(c.rd(USART1 + U_ISR) & 0xEu, k.flags);
    if (k.whole) {
      EXPECT_EQ(c.rd(USART1 + U_RDR), 0x5Au);
    } else {
      EXPECT_NE(c.rd(USART1 + U_RDR), 0x5Au);
    }
  }
}

// A character read from the levels while RDR still holds the last one is an
// overrun: RDR keeps the older byte, and nothing more is taken until ORECF.
TEST(Usart, ASampledByteIntoAFullRdrIsAnOverrun) {
  Uart1 c;
  c.run_for(10 * kUs);
  c.m->set_meter_baud(9504);
  const uint8_t data[3] = {0x11, 0x22, 0x33};
  c.m->meter_line().to_node(data, 3);
  c.run_for(4 * kMs);
  EXPECT_EQ(c.rd(USART1 + U_ISR) & 0x28u, 0x28u);  // ORE and RXNE
  EXPECT_EQ(c.rd(USART1 + U_RDR), 0x11u);
  c.wr(USART1 + U_ICR, 1u << 3);
  c.m->meter_line().to_node(data + 2, 1);
  c.run_for(2 * kMs);
  EXPECT_EQ(c.rd(USART1 + U_ISR) & 0x2Eu, 0x20u);
  EXPECT_EQ(c.rd(USART1 + U_RDR), 0x33u);
}

// The meter line is one half-duplex pair: a byte that reaches the node while
// it is sending is damaged (framing error, another value); one that starts
// after the node's stop bit is clean. The console port is full duplex.
TEST(Usart, MeterPortReceivingWhileSendingGetsDamagedBytes) {
  struct Case {
    int64_t tx_after_rx_us;  // start of the node's byte after the start of the incoming one
    bool damaged;
  } cases[] = {{-1100, false}, {-500, true}, {500, true}, {1100, false}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.tx_after_rx_us);
    Uart1 c;
    ASSERT_TRUE(c.wait(USART1 + U_ISR, 3u << 21, 3u << 21));
    const uint8_t b = 0x5A;
    const ns_t gap = static_cast<ns_t>(k.tx_after_rx_us < 0 ? -k.tx_after_rx_us : k.tx_after_rx_us) * kUs;
    if (k.tx_after_rx_us < 0) {
      c.wr(USART1 + U_TDR, 0x01);  // both bytes take 1.04 ms on the line
      c.run_for(gap);
      c.m->meter_line().to_node(&b, 1);
    } else {
      c.m->meter_line().to_node(&b, 1);
      c.run_for(gap);
      c.wr(USART1 + U_TDR, 0x01);
    }
    ASSERT_TRUE(c.wait(USART1 + U_ISR, 1u << 5, 1u << 5));
    EXPECT_EQ((c.rd(USART1 + U_ISR) >> 1) & 1u, k.damaged ? 1u : 0u);
    if (k.damaged) EXPECT_NE(c.rd(USART1 + U_RDR), 0x5Au);
    else EXPECT_EQ(c.rd(USART1 + U_RDR), 0x5Au);
  }
}

}  // namespace
