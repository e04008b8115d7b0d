// Meter line: CRC-16, acceptance of answers, register byte orders, requests.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "MODBUS_master.h"
#include "crc16.h"
#include "sim/util/hex.h"

namespace {

// A 153-byte answer to the read of 74 input registers, CRC low byte first.
std::vector<uint8_t> answer(uint8_t address = 1, uint8_t function = 0x04, uint8_t count = 148) {
  std::vector<uint8_t> a = {address, function, count};
  for (int n = 0; n < 148; n++) a.push_back(static_cast<uint8_t>(n * 37 + 11));
  const uint16_t crc = CRC_calc(a.data(), 151);
  a.push_back(static_cast<uint8_t>(crc & 0xFF));
  a.push_back(static_cast<uint8_t>(crc >> 8));
  return a;
}

TEST(Crc16, KnownValues) {
  const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  const uint8_t request[] = {0x01, 0x04, 0x00, 0x00, 0x00, 0x4A};
  EXPECT_EQ(CRC_calc(digits, 9), 0x4B37);
  EXPECT_EQ(CRC_calc(request, 6), 0xFD71);
  EXPECT_EQ(CRC_calc(request, 0), 0xFFFF);
  const std::vector<uint8_t> a = answer();
  EXPECT_EQ(CRC_calc(a.data(), 153), 0x0000) << "a whole answer with its CRC leaves no remainder";
}

TEST(Crc16, CheckAcceptsEitherByteOrderOnly) {
  std::vector<uint8_t> a = answer();
  ASSERT_EQ(a.size(), 153u);
  EXPECT_TRUE(CRC_check(a.data(), 153));
  std::swap(a[151], a[152]);
  EXPECT_TRUE(CRC_check(a.data(), 153)) << "CRC high byte first is accepted too";

  const std::vector<uint8_t> good = answer();
  struct Corruption {
    const char *what;
    size_t at;
    uint8_t xor_mask;
  } const cases[] = {
      {"CRC low byte off by one bit", 151, 0x01},
      {"CRC high byte off", 152, 0x80},
      {"first register byte", 3, 0x10},
      {"last register byte", 150, 0x01},
  };
  for (const Corruption &c : cases) {
    std::vector<uint8_t> bad = good;
    bad[c.at] ^= c.xor_mask;
    EXPECT_FALSE(CRC_check(bad.data(), 153)) << c.what;
  }
  // Every other pair of CRC bytes is refused.
  unsigned accepted = 0;
  std::vector<uint8_t> probe = good;
  for (unsigned pair = 0; pair < 0x10000; pair++) {
    probe[151] = static_cast<uint8_t>(pair & 0xFF);
    probe[152] = static_cast<uint8_t>(pair >> 8);
    if (CRC_check(probe.data(), 153)) {
      accepted++;
      const bool low_first = probe[151] == good[151] && probe[152] == good[152];
      const bool high_first = probe[151] == good[152] && probe[152] == good[151];
      EXPECT_TRUE(low_first || high_first) << "accepted CRC bytes " << sim::hex_string(&probe[151], 2);
    }
  }
  EXPECT_GE(accepted, 1u);
}

TEST(Crc16, CheckLooksAtTheCrcOnly) {
  EXPECT_TRUE(CRC_check(answer(7).data(), 153)) << "other device address";
  EXPECT_TRUE(CRC_check(answer(1, 0x03).data(), 153)) << "other function code";
  EXPECT_TRUE(CRC_check(answer(1, 0x04, 0).data(), 153)) << "other byte count";
}

TEST(Crc16, CheckShortLengths) {
  const uint8_t ff[] = {0xFF, 0xFF};
  const uint8_t zero[] = {0x00, 0x00};
  EXPECT_TRUE(CRC_check(ff, 2)) << "no data bytes: the CRC is the start value 0xFFFF";
  EXPECT_FALSE(CRC_check(zero, 2));
  // Below two bytes there is no CRC. A null buffer proves nothing is read.
  EXPECT_FALSE(CRC_check(nullptr, 0));
  EXPECT_FALSE(CRC_check(nullptr, 1));
}

TEST(ModbusParse, FourByteOrders) {
  struct Case {
    data_sort sort;
    uint8_t a, b, c, d;
  } const cases[] = {
      {BE, 0x43, 0x66, 0x80, 0x00},
      {LE, 0x00, 0x80, 0x66, 0x43},
      {BEBS, 0x66, 0x43, 0x00, 0x80},
      {LEBS, 0x80, 0x00, 0x43, 0x66},
  };
  for (const Case &c : cases) {
    const data_4B v = MODBUS_4B_DataParse(c.a, c.b, c.c, c.d, c.sort);
    EXPECT_EQ(v.float_val, 230.5f) << "sort " << c.sort;
    EXPECT_EQ(v.unsigned_val, 0x43668000u) << "sort " << c.sort;
    EXPECT_EQ(sim::hex_string(v.reg, 4), "00 80 66 43") << "sort " << c.sort;
  }
}

TEST(ModbusParse, ViewsOfOnePattern) {
  const data_4B minus2 = MODBUS_4B_DataParse(0xFF, 0xFF, 0xFF, 0xFE, BE);
  EXPECT_EQ(minus2.signed_val, -2);
  EXPECT_EQ(minus2.unsigned_val, 4294967294u);
  EXPECT_TRUE(std::isnan(minus2.float_val));

  const data_4B qnan = MODBUS_4B_DataParse(0x7F, 0xC0, 0x00, 0x00, BE);
  EXPECT_TRUE(std::isnan(qnan.float_val));
  EXPECT_EQ(qnan.unsigned_val, 0x7FC00000u) << "the NaN is passed on bit for bit";

  EXPECT_EQ(MODBUS_4B_DataParse(0, 0, 0, 0, BE).float_val, 0.0f);
}

TEST(ModbusParse, UnknownSortGivesZero) {
  for (int sort : {4, 100, -1}) {
    EXPECT_EQ(MODBUS_4B_DataParse(0x43, 0x66, 0x80, 0x01, static_cast<data_sort>(sort)).unsigned_val, 0u)
        << "sort " << sort;
    EXPECT_EQ(MODBUS_2B_DataParse(0x12, 0x34, static_cast<data_sort>(sort)).unsigned_val, 0u) << "sort " << sort;
  }
}

TEST(ModbusParse, TwoByteOrders) {
  EXPECT_EQ(MODBUS_2B_DataParse(0x12, 0x34, BE).unsigned_val, 0x1234);
  EXPECT_EQ(MODBUS_2B_DataParse(0x12, 0x34, LEBS).unsigned_val, 0x1234);
  EXPECT_EQ(MODBUS_2B_DataParse(0x12, 0x34, LE).unsigned_val, 0x3412);
  EXPECT_EQ(MODBUS_2B_DataParse(0x12, 0x34, BEBS).unsigned_val, 0x3412);
  EXPECT_EQ(MODBUS_2B_DataParse(0xFF, 0xFE, BE).signed_val, -2);
}

TEST(ModbusRequest, Layout) {
  const MODBUS_cmd meter = MODBUS_GenCMD(1, INPUT_REG, 0, 74);
  const MODBUS_cmd other = MODBUS_GenCMD(0x11, HOLDING_REG, 0x006B, 3);
  EXPECT_EQ(sim::hex_string(meter.byte, MODBUS_CMD_SIZE), "01 04 00 00 00 4A 71 FD");
  EXPECT_EQ(sim::hex_string(other.byte, MODBUS_CMD_SIZE), "11 03 00 6B 00 03 76 87");
  // High bytes of both 16-bit fields land first.
  const MODBUS_cmd wide = MODBUS_GenCMD(2, INPUT_REG, 0xABCD, 0x0102);
  EXPECT_EQ(sim::hex_string(wide.byte, 6), "02 04 AB CD 01 02");
  EXPECT_TRUE(CRC_check(wide.byte, MODBUS_CMD_SIZE));
  // A later request must not have disturbed an earlier one.
  EXPECT_EQ(sim::hex_string(meter.byte, MODBUS_CMD_SIZE), "01 04 00 00 00 4A 71 FD");
}

}  // namespace
