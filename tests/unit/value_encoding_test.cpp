// Compact decimal encoding of the frame values: exponent byte, then a signed
// 24-bit mantissa low byte first, standing for m x 10^-e.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <iomanip>
#include <limits>

#include "ORVIK_LoRa.h"
#include "sim/util/hex.h"

namespace {

std::string encode(float f) {
  uint8_t b[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  float2byte(f, b);
  return sim::hex_string(b, 4);
}

struct Encoding {
  float input;
  const char *bytes;
};

// The worked values, then the awkward corners: truncation, the 24-bit limit,
// the negative side of that limit, ten-digit integers, the error codes.
const Encoding kEncodings[] = {
    {0.0f, "07 00 00 00"},
    {0.5f, "07 40 4B 4C"},
    {0.9f, "06 9F BB 0D"},
    {1.0f, "06 40 42 0F"},
    {5.123f, "06 B8 2B 4E"},
    {9.5f, "05 F0 7E 0E"},
    {99.99f, "04 DB 41 0F"},
    {230.5f, "04 E8 2B 23"},
    {231.7f, "04 C7 5A 23"},
    {229.9f, "04 77 14 23"},
    {10000.0f, "02 40 42 0F"},
    {10001.0f, "02 A4 42 0F"},
    {9999999.0f, "FF 3F 42 0F"},
    {123456789.0f, "FE 87 D6 12"},
    {0.0001f, "07 E7 03 00"},
    {-0.5f, "07 C0 B4 B3"},
    {-1.25f, "06 30 ED EC"},
    {-9.5f, "05 10 81 F1"},
    {-230.5f, "04 18 D4 DC"},
    {-0.0f, "07 00 00 00"},
    {0.8388608f, "06 CC CC 0C"},
    {-0.8388608f, "07 00 00 80"},
    {-0.85f, "06 B0 07 F3"},
    {7.9999995f, "06 FF 11 7A"},
    {8388608.0f, "FF CC CC 0C"},
    {1234567890.0f, "FD 87 D6 12"},
    {1e-8f, "07 00 00 00"},
    {-1e-8f, "07 00 00 00"},
    {2147483520.0f, "FD 9B C4 20"},  // largest float below 2^31: still encoded by the
                                     // steps
    {-2147483520.0f, "FD 65 3B DF"},
};

TEST(Float2Byte, WorkedValuesAndEdges) {
  for (const Encoding &e : kEncodings) {
    EXPECT_EQ(encode(e.input), e.bytes) << "input " << std::setprecision(10) << e.input;
  }
  EXPECT_EQ(encode(std::numeric_limits<float>::quiet_NaN()), "07 00 00 00");
  EXPECT_EQ(encode(-std::numeric_limits<float>::quiet_NaN()), "07 00 00 00");
}

TEST(Float2Byte, OutOfRangeSaturatesWithSign) {
  // 8388607 x 10^3, the largest magnitude four bytes carry at exponent -3.
  const char *const max_pos = "FD FF FF 7F";
  const char *const max_neg = "FD 01 00 80";
  const struct {
    float input;
    const char *bytes;
  } cases[] = {
      {2147483648.0f, max_pos},
      {-2147483648.0f, max_neg},
      {1e10f, max_pos},
      {-1e10f, max_neg},
      {FLT_MAX, max_pos},
      {-FLT_MAX, max_neg},
      {std::numeric_limits<float>::infinity(), max_pos},
      {-std::numeric_limits<float>::infinity(), max_neg},
  };
  for (const auto &c : cases) EXPECT_EQ(encode(c.input), c.bytes) << "input " << c.input;
}

TEST(Float2Byte, WritesExactlyFourBytes) {
  uint8_t b[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  float2byte(-230.5f, b + 1);
  EXPECT_EQ(sim::hex_string(b, 6), "EE 04 18 D4 DC EE");
}

TEST(Dig, CountsDecimalDigits) {
  const struct {
    int32_t num;
    unsigned digits;
  } cases[] = {
      {0, 0}, {1, 1}, {-9, 1}, {10, 2}, {-10, 2}, {999999999, 9}, {1000000000, 10}, {INT32_MAX, 10}, {INT32_MIN, 10},
  };
  for (const auto &c : cases) EXPECT_EQ(dig(c.num), c.digits) << c.num;
}

TEST(Float2Int, SplitsIntegerAndScaledFraction) {
  const struct {
    float in;
    int32_t prec;
    int32_t integer, fraction;
  } cases[] = {
      {5.123f, 6, 5, 123000},  // 5.1230001450: the extra digits are cut
      {-1.25f, 2, -1, 25},     // fraction comes back as a magnitude
      {0.5f, -1, 0, 0},
      {std::numeric_limits<float>::quiet_NaN(), 7, 0, 0},
  };
  for (const auto &c : cases) {
    int32_t i = 99, d = 99;
    float2int(c.in, &i, &d, c.prec);
    EXPECT_EQ(i, c.integer) << c.in;
    EXPECT_EQ(d, c.fraction) << c.in;
  }
}

TEST(CalcCrc, XorOfWholeWords) {
  const uint8_t p[] = {0x01, 0x02, 0x10, 0x20, 0xFF, 0x00, 0x77};
  const struct {
    int offset;
    uint16_t crc;
  } cases[] = {
      {0, 0x0000}, {1, 0x0000}, {2, 0x0201}, {3, 0x0201},  {4, 0x2211},
      {5, 0x2211}, {6, 0x22EE}, {7, 0x22EE}, {-3, 0x0000},
  };
  for (const auto &c : cases) EXPECT_EQ(calcCRC(p, c.offset), c.crc) << "offset " << c.offset;
}

}  // namespace
