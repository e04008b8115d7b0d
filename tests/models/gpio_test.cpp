// The GPIO model: atomic set/reset and the pin events.
#include "chip_fixture.h"

namespace {

TEST(Gpio, AtomicSetResetAndPinEventsOnOutputChanges) {
  Chip c;
  c.wr(GPIOB, 0);  // port clock still off: ignored
  EXPECT_EQ(c.rd(GPIOB), 0xFFFFFEBFu);
  ASSERT_EQ(c.of("hw_violation").size(), 1u);
  c.set(0x5800004C, 1u << 1);  // AHB2ENR.GPIOBEN
  c.wr(GPIOB + 0x28, 1u << 5);                              // BRR: low, still analog
  c.wr(GPIOB, (c.rd(GPIOB) & ~(3u << 10)) | (1u << 10));    // PB5 output
  c.wr(GPIOB + 0x18, (1u << 8) | (1u << 21) | (1u << 5));   // PB8 set (analog: no event), PB5 both: set wins
  c.wr(GPIOB + 0x18, 1u << 21);                             // PB5 reset
  c.wr(GPIOB + 0x18, 1u << 21);                             // no change, no event
  EXPECT_EQ(c.rd(GPIOB + 0x14), 1u << 8);
  auto p = c.of("pin");
  ASSERT_EQ(p.size(), 3u);
  const char *want[3] = {"0", "1", "0"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(*p[i]->get("pin"), "\"PB5\"");
    EXPECT_EQ(*p[i]->get("level"), want[i]);
  }
  EXPECT_EQ(c.m->pin_level('B', 8), 1);
}

}  // namespace
