// The GPIO model: atomic set/reset, the pin events and what the input register reads.
#include "chip_fixture.h"

namespace {

TEST(Gpio, AtomicSetResetAndPinEventsOnOutputChanges) {
  Chip c;
  c.wr(GPIOB, 0);  // port clock still off: ignored
  EXPECT_EQ(c.rd(GPIOB), 0xFFFFFEBFu);
  ASSERT_EQ(c.of("hw_violation").size(), 1u);
  c.set(0x5800004C, 1u << 1);                              // AHB2ENR.GPIOBEN
  c.wr(GPIOB + 0x28, 1u << 5);                             // BRR: low, still analog
  c.wr(GPIOB, (c.rd(GPIOB) & ~(3u << 10)) | (1u << 10));   // PB5 output
  c.wr(GPIOB + 0x18, (1u << 8) | (1u << 21) | (1u << 5));  // PB8 set (analog: no event), PB5 both: set wins
  c.wr(GPIOB + 0x18, 1u << 21);                            // PB5 reset
  c.wr(GPIOB + 0x18, 1u << 21);                            // no change, no event
  EXPECT_EQ(c.rd(GPIOB + 0x14), 1u << 8);
  auto p = c.of("pin");
  ASSERT_EQ(p.size(), 3u);
  const int want[3] = {0, 1, 0};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(p[i]->get_str("pin"), "PB5");
    EXPECT_EQ(p[i]->get_int("level"), want[i]);
  }
  EXPECT_EQ(c.m->pin_level('B', 8), 1);
}

// Each pin's input level comes from its mode: an output reads its latch, an
// input or alternate-function pin its pull-up, an analog pin 0.
TEST(Gpio, InputDataFollowsEachPinsModeAndPull) {
  enum : uint32_t { in = 0, out = 1, af = 2, analog = 3 };
  enum : uint32_t { none = 0, up = 1, down = 2 };
  struct Case {
    int pin;
    uint32_t mode, pull, latch, reads;
  } cases[] = {
      {0, out, none, 1, 1},  {1, out, up, 0, 0},      {2, in, up, 0, 1},     {3, in, down, 0, 0},
      {4, in, none, 1, 0},   {5, af, up, 0, 1},       {6, af, none, 1, 1},   {7, af, none, 0, 0},
      {8, analog, up, 1, 0}, {9, analog, none, 0, 0}, {15, out, none, 1, 1},
  };
  Chip c;
  c.set(0x5800004C, 1u << 1);  // AHB2ENR.GPIOBEN
  uint32_t moder = 0, pupdr = 0, odr = 0, idr = 0;
  for (const Case &k : cases) {
    moder |= k.mode << (2 * k.pin);
    pupdr |= k.pull << (2 * k.pin);
    odr |= k.latch << k.pin;
    idr |= k.reads << k.pin;
  }
  c.wr(GPIOB + 0x0C, pupdr);
  c.wr(GPIOB, moder);
  c.wr(GPIOB + 0x14, odr | (1u << 16));  // ODR holds 16 pins, no more
  EXPECT_EQ(c.rd(GPIOB + 0x14), odr);
  uint32_t got = c.rd(GPIOB + 0x10);
  for (const Case &k : cases) EXPECT_EQ((got >> k.pin) & 1u, k.reads) << "PB" << k.pin;
  EXPECT_EQ(got, idr);
}

}  // namespace
