// The receiver's sampling of the line's levels: start bit check, majority
// vote and noise flag, framing error, and what a sender at another rate
// gives; and that a sender at the receiver's own rate gives exactly what the
// USART's byte-level path hands over.
#include <gtest/gtest.h>

#include <vector>

#include "sim/line_sampler.h"
#include "sim/util/serial_timing.h"

using namespace sim;

namespace {

constexpr double kBit = 1e9 / 9600;
constexpr double kTick = kBit / 16;

struct Got {
  RxChar c;
  ns_t at;
};

// A receiver at 9600 baud whose sample clock ticks from 'epoch'.
struct Rx {
  explicit Rx(double epoch = 0) { tm.epoch = epoch; }
  void put(const LineChar &c) { rx.put(c); }
  std::vector<Got> run() {
    while (clock.run_next()) {}
    return got;
  }
  Clock clock;
  RxTiming tm{kBit, 16, 0};
  std::vector<Got> got;
  LineReceiver rx{clock,
                  [this](RxTiming &t) {
                    t = tm;
                    return true;
                  },
                  [this](const RxChar &c, ns_t) {
                    got.push_back({c, clock.now()});
                  }};
};

// Stretches in ticks of the receiver from a character's start bit edge.
LineChar idle_with_low(ns_t start, double from_ticks, double to_ticks) {
  LineChar c = line_char(0xFF, start, 9600, LineFlaw::none);
  c.bits = 0x3FF;  // high throughout, but for the stretch
  c.from = from_ticks * kTick;
  c.to = to_ticks * kTick;
  c.held = false;
  return c;
}

// The three middle samples of a bit (8, 9 and 10 of 16) vote; a spike that
// turns one of them gives the noise flag and the majority's value, two turn
// the bit, and three that agree are no noise at all.
TEST(LineSampler, MidBitSpikesGiveTheMajorityAndTheNoiseFlag) {
  struct Case {
    double from, to;  // ticks from the start edge; bit 1's samples are at 23, 24 and 25
    uint8_t byte;
    bool ne;
  } cases[] = {
      {22.5, 23.5, 0x5A, true},                            // sample 8 only
      {24.5, 25.5, 0x5A, true},                            // sample 10 only
      {22.5, 24.5, 0x5B, true},                            // two of three: the bit turns
      {22.5, 25.5, 0x5B, false}, {21, 22.5, 0x5A, false},  // between samples: unseen
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.from);
    const ns_t start = 1000000;
    Rx r(static_cast<double>(start));  // the samples fall on whole ticks from the edge
    LineChar c = line_char(0x5A, start, 9600, LineFlaw::none);
    c.from = k.from * kTick;
    c.to = k.to * kTick;
    c.held = true;  // bit 1 of 0x5A is low
    r.put(c);
    const std::vector<Got> got = r.run();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].c.byte, k.byte);
    EXPECT_EQ(got[0].c.ne, k.ne);
    EXPECT_FALSE(got[0].c.fe);
  }
}

// A low pulse on the idle line is a start bit only if samples 3, 5, 7 and
// 8, 9, 10 find at least two of three low each; anything shorter leaves the
// receiver waiting, and the real character after it arrives whole.
TEST(LineSampler, TheStartBitCheckRejectsShortGlitches) {
  struct Case {
    double ticks;  // length of the low pulse
    bool taken;    // read as a character (0xFF: the line is high after the pulse)
    bool ne;
  } cases[] = {{0.5, false, false}, {1, false, false}, {5, false, false},
               {7.5, false, false}, {8.5, true, true}, {16, true, false}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.ticks);
    const ns_t start = 1000000;
    Rx r(static_cast<double>(start));
    r.put(idle_with_low(start, 0, k.ticks));
    // A real character two bit times after the pulse's ten.
    r.put(line_char(0x5A, start + static_cast<ns_t>(12 * kBit), 9600, LineFlaw::none));
    const std::vector<Got> got = r.run();
    std::vector<uint8_t> bytes;
    for (const Got &g : got) bytes.push_back(g.c.byte);
    if (k.taken) {
      ASSERT_EQ(bytes, (std::vector<uint8_t>{0xFF, 0x5A}));
      EXPECT_EQ(got[0].c.ne, k.ne) << "a start bit that only just passed its check is noisy";
    } else {
      ASSERT_EQ(bytes, std::vector<uint8_t>{0x5A});
    }
    EXPECT_FALSE(got.back().c.ne || got.back().c.fe);
  }
}

// A stop bit held low is a framing error; the byte as sampled still goes to
// RDR. A character whose stop bit stays low up to the next start bit hides
// that start bit's edge: the receiver needs the line high again first.
TEST(LineSampler, ALowStopBitIsAFramingErrorWithTheSampledByte) {
  const ns_t start = 1000000, next = start + char_time_ns(9600);
  {
    Rx r;
    r.put(line_char(0x5A, start, 9600, LineFlaw::framing));
    r.put(line_char(0x33, next, 9600, LineFlaw::none));
    const std::vector<Got> got = r.run();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].c.byte, 0x5A);
    EXPECT_TRUE(got[0].c.fe);
    EXPECT_FALSE(got[0].c.ne);
    EXPECT_EQ(got[1].c.byte, 0x33);  // released before the next start bit: unharmed
    EXPECT_FALSE(got[1].c.fe);
  }
  {
    Rx r;
    LineChar c = line_char(0x5A, start, 9600, LineFlaw::none);
    c.bits &= 0x1FF;  // the whole stop bit low
    r.put(c);
    r.put(line_char(0x33, next, 9600, LineFlaw::none));
    const std::vector<Got> got = r.run();
    ASSERT_GE(got.size(), 1u);
    EXPECT_EQ(got[0].c.byte, 0x5A);
    EXPECT_TRUE(got[0].c.fe);
    // 0x33 starts with two high data bits: the receiver starts on the fall after them.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[1].c.byte, 0x33);
  }
}

// At the receiver's own rate the samples always fall inside their bits,
// whatever the phase of its sample clock: every byte, with the flag of its
// flaw, handed over exactly one character time after its start edge. This
// is what lets the USART pass such bytes whole.
TEST(LineSampler, AtTheSameRateEveryByteArrivesWholeOneCharacterTimeAfterItsEdge) {
  for (double phase : {0.0, 0.3, 0.5, 0.99}) {
    SCOPED_TRACE(phase);
    for (LineFlaw flaw : {LineFlaw::none, LineFlaw::framing, LineFlaw::noise, LineFlaw::overrun}) {
      Rx r(phase * kTick);
      const ns_t first = 5000000, ct = char_time_ns(9600);
      for (int b = 0; b < 256; ++b)
        r.put(line_char(static_cast<uint8_t>(b), first + static_cast<ns_t>(b) * ct, 9600, flaw));
      const std::vector<Got> got = r.run();
      ASSERT_EQ(got.size(), 256u);
      for (int b = 0; b < 256; ++b) {
        EXPECT_EQ(got[b].c.byte, b);
        EXPECT_EQ(got[b].c.fe, flaw == LineFlaw::framing);
        EXPECT_EQ(got[b].c.ne, flaw == LineFlaw::noise);
        EXPECT_EQ(got[b].c.ore, flaw == LineFlaw::overrun);
        EXPECT_EQ(got[b].at, first + static_cast<ns_t>(b + 1) * ct);
      }
    }
  }
}

// A sender at another rate, 64 bytes back to back: where the samples land
// decides. Within about 3.9 % either way every byte is whole; a faster
// sender ends its stop bit before the receiver has taken its last sample, so
// from there the receiver misses start bits and reads debris; a slower one
// first gets noise and framing flags on bytes that are still right, and
// wrong bytes only past about 5.9 %.
TEST(LineSampler, ASenderAtAnotherRateIsReadAsTheChipWouldReadIt) {
  struct Case {
    uint32_t baud;
    bool whole, flags;  // every byte right; any NE or FE
  } cases[] = {
      {9600, true, false},  {9792, true, false}, {9408, true, false}, {9936, true, false}, {9264, true, false},
      {10000, false, true}, {9120, true, true},  {9000, false, true}, {4800, false, true}, {19200, false, true},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.baud);
    Rx r(123.0);
    std::vector<uint8_t> sent;
    const ns_t ct = char_time_ns(k.baud);
    for (int i = 0; i < 64; ++i) {
      const uint8_t b = static_cast<uint8_t>(i * 37 + 11);
      sent.push_back(b);
      r.put(line_char(b, 1000000 + static_cast<ns_t>(i) * ct, k.baud, LineFlaw::none));
    }
    const std::vector<Got> got = r.run();
    std::vector<uint8_t> bytes;
    bool flags = false;
    for (const Got &g : got) {
      bytes.push_back(g.c.byte);
      flags = flags || g.c.fe || g.c.ne;
    }
    EXPECT_EQ(bytes == sent, k.whole);
    EXPECT_EQ(flags, k.flags);
  }
}

}  // namespace
