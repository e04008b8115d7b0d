// Single-phase record and its one frame per cycle, and the decoder reading
// it beside the three-phase frames.
#include <gtest/gtest.h>

#include <cmath>

#include "ORVIK_LoRa.h"
#include "vantorel/frames.h"
#include "sim/util/hex.h"
#include "sim_hw.h"

namespace {

static_assert(NUM_PARAMETER == 4, "single-phase record");
static_assert(sizeof(LoRa_sensor) == 32, "single-phase record layout");

LoRa_sensor record(uint16_t sequence, float power, float voltage, float current, float cos_phi) {
  LoRa_sensor sen;
  for (int n = 0; n < 12; n++) sen.UID[n] = static_cast<uint8_t>(0x10 + n);
  sen.sequence = sequence;
  sen.send_val[0] = power;
  sen.send_val[1] = voltage;
  sen.send_val[2] = current;
  sen.send_val[3] = cos_phi;
  return sen;
}

std::vector<uint8_t> frame(const LoRa_sensor &sen, uint8_t fill = 0x00) {
  std::vector<uint8_t> buf(SIZE_BUFF_SEND, fill);
  LoRa_data_framing(sen, buf.data());
  return buf;
}

const char kReading[] =
    "10 11 12 13 14 15 16 17 18 19 1A 1B 02 01 00 05 "
    "03 44 D6 12 2B 0A 04 E8 2B 23 2A 08 06 B8 2B 4E 25 09 06 EF 7E 0E 2C 0B A7 8C";

TEST(Framing1p, FrameByteForByte) {
  const LoRa_sensor sen = record(0x0102, 1234.5f, 230.5f, 5.123f, 0.95f);
  EXPECT_EQ(sim::hex_string(frame(sen)), kReading);
  // Every byte is the framer's: what the buffer held does not show.
  EXPECT_EQ(sim::hex_string(frame(sen, 0xEE)), kReading);
}

TEST(Framing1p, ErrorCodesAndSequence) {
  const std::vector<uint8_t> f = frame(record(7, 10000.0f, 0, 0, 0));
  EXPECT_EQ(sim::hex_string(f),
            "10 11 12 13 14 15 16 17 18 19 1A 1B 07 00 00 05 "
            "02 40 42 0F 2B 0A 07 00 00 00 2A 08 07 00 00 00 25 09 07 00 00 00 2C 0B 4A 48");
  const std::vector<uint8_t> wrap = frame(record(65535, 1, 2, 3, 0.5f));
  EXPECT_EQ(sim::hex_string(&wrap[12], 2), "FF FF");
}

TEST(Decode1p, ReadsTheFrameBack) {
  const std::vector<uint8_t> f = sim::hex_bytes(kReading);
  const vantorel::DecodeResult r = vantorel::decode_frame(f.data(), f.size());
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(r.frame.kind, vantorel::FrameKind::SinglePhase);
  EXPECT_EQ(r.frame.uid, "101112131415161718191A1B");
  EXPECT_EQ(r.frame.sequence, 0x0102);
  EXPECT_EQ(r.frame.meter, vantorel::MeterStatus::Ok);
  EXPECT_EQ(vantorel::format_text(r, "arg 1"),
            "arg 1: single_phase uid 101112131415161718191A1B seq 258: P=1234.5W U=230.5V I=5.123A cos_phi=0.949999");
}

TEST(Decode1p, MeterStatusInSlot0) {
  const struct {
    LoRa_sensor sen;
    vantorel::MeterStatus meter;
  } cases[] = {
      {record(1, 10000.0f, 0, 0, 0), vantorel::MeterStatus::NoAnswer},
      {record(2, 10001.0f, 0, 0, 0), vantorel::MeterStatus::CrcFailed},
      // Ten kilowatts is a reading when the other quantities are there.
      {record(3, 10000.0f, 230.0f, 43.5f, 1.0f), vantorel::MeterStatus::Ok},
      {record(4, 0, 0, 0, 0), vantorel::MeterStatus::Ok},
  };
  for (const auto &c : cases) {
    const std::vector<uint8_t> f = frame(c.sen);
    const vantorel::DecodeResult r = vantorel::decode_frame(f.data(), f.size());
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(r.frame.meter, c.meter) << "sequence " << c.sen.sequence;
  }
}

TEST(Decode1p, ChecksumCoversBytes0To39) {
  const std::vector<uint8_t> f = sim::hex_bytes(kReading);
  for (size_t at = 0; at < SIZE_BUFF_SEND; at++) {
    std::vector<uint8_t> g = f;
    g[at] ^= 0x01;
    EXPECT_FALSE(vantorel::decode_frame(g.data(), g.size()).ok()) << "byte " << at;
  }
}

TEST(Decode1p, RoundTripOfRecords) {
  uint32_t state = 12345;
  auto next = [&]() { return state = state * 1103515245u + 12345u; };
  for (int n = 0; n < 2000; n++) {
    const float p = static_cast<float>(next() % 2000000) / 100.0f - 5000.0f;
    const float u = static_cast<float>(next() % 3000000) / 10000.0f;
    const float i = static_cast<float>(next() % 1000000) / 1000.0f;
    const float c = static_cast<float>(next() % 2001) / 1000.0f - 1.0f;
    const LoRa_sensor sen = record(static_cast<uint16_t>(n), p, u, i, c);
    const std::vector<uint8_t> f = frame(sen);
    const vantorel::DecodeResult r = vantorel::decode_frame(f.data(), f.size());
    ASSERT_TRUE(r.ok()) << r.message;
    ASSERT_EQ(r.frame.sequence, n);
    for (int slot = 0; slot < 4; slot++) {
      const double want = sen.send_val[slot];
      const double got = r.frame.values[slot].value();
      // Seven digits cut: off by less than one unit of the 7th digit, toward zero.
      ASSERT_LE(std::fabs(got), std::fabs(want) + 1e-12) << want;
      ASSERT_LT(std::fabs(want - got), std::fmax(std::fabs(want), 1.0) * 2e-6) << want;
    }
  }
}

TEST(Init1p, IdentifierAndZeroedRecord) {
  const uint8_t uid[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  sim_hw_load_system_memory(0x1FFF7580u, uid, sizeof uid);
  const LoRa_sensor sen = LoRa_sensor_init();
  EXPECT_EQ(sim::hex_string(sen.UID, 12), sim::hex_string(uid, 12));
  EXPECT_EQ(sen.sequence, 0);
  for (int n = 0; n < NUM_PARAMETER; n++) EXPECT_EQ(sen.send_val[n], 0.0f);
}

}  // namespace
