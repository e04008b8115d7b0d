// Three-phase record and its voltage and current frames, checked byte for
// byte and read back through the decoder.
#include <gtest/gtest.h>

#include <cstring>

#include "ORVIK_LoRa.h"
#include "vantorel/frames.h"
#include "sim/util/hex.h"
#include "sim_hw.h"

namespace {

constexpr uint32_t kUidAddr = 0x1FFF7580u;

LoRa_sensor record(uint16_t sequence, const float (&values)[NUM_PARAMETER]) {
  LoRa_sensor sen;
  for (int n = 0; n < 12; n++) sen.UID[n] = static_cast<uint8_t>(0x10 + n);
  sen.sequence = sequence;
  for (int n = 0; n < NUM_PARAMETER; n++) sen.send_val[n] = values[n];
  return sen;
}

std::vector<uint8_t> frame(int option, const LoRa_sensor &sen, uint8_t fill = 0x00, int *ret = nullptr) {
  std::vector<uint8_t> buf(SIZE_BUFF_SEND, fill);
  const int r = LoRa_data_framing(option, sen, buf.data());
  if (ret) *ret = r;
  return buf;
}

const char kHead[] = "10 11 12 13 14 15 16 17 18 19 1A 1B ";

struct FrameCase {
  const char *what;
  int option;
  uint16_t sequence;
  float values[6];
  const char *bytes;  // after the 12 identifier bytes
};

const FrameCase kFrames[] = {
    {"voltage frame",
     SEND_VOLTAGE_PAYLOAD,
     0x0102,
     {230.5f, 231.7f, 229.9f, 5.123f, 0.5f, 0.0f},
     "02 01 00 04 04 E8 2B 23 2A 08 04 C7 5A 23 2A 08 04 77 14 23 2A 08 00 00 00 00 00 00 4B 74"},
    {"current frame",
     SEND_CURRENT_PAYLOAD,
     0x0102,
     {230.5f, 231.7f, 229.9f, 5.123f, 0.5f, 0.0f},
     "02 01 00 04 06 B8 2B 4E 25 09 07 40 4B 4C 25 09 07 00 00 00 25 09 00 00 00 00 00 00 43 F4"},
    {"voltage frame, no answer",
     SEND_VOLTAGE_PAYLOAD,
     7,
     {10000.0f, 0, 0, 0, 0, 0},
     "07 00 00 04 02 40 42 0F 2A 08 07 00 00 00 2A 08 07 00 00 00 2A 08 00 00 00 00 00 00 6F 41"},
    {"current frame, no answer",
     SEND_CURRENT_PAYLOAD,
     7,
     {10000.0f, 0, 0, 0, 0, 0},
     "07 00 00 04 07 00 00 00 25 09 07 00 00 00 25 09 07 00 00 00 25 09 00 00 00 00 00 00 27 0F"},
};

TEST(Framing3p, FramesByteForByte) {
  for (const FrameCase &c : kFrames) {
    int ret = 0;
    const std::vector<uint8_t> f = frame(c.option, record(c.sequence, c.values), 0x00, &ret);
    EXPECT_EQ(sim::hex_string(f), std::string(kHead) + c.bytes) << c.what;
    EXPECT_EQ(ret, 41) << c.what;
  }
}

TEST(Framing3p, SequenceIsLittleEndian) {
  const float zeros[6] = {};
  const std::vector<uint8_t> f = frame(SEND_VOLTAGE_PAYLOAD, record(65535, zeros));
  EXPECT_EQ(f[12], 0xFF);
  EXPECT_EQ(f[13], 0xFF);
  EXPECT_TRUE(vantorel::decode_frame(f.data(), f.size()).ok());
}

TEST(Framing3p, ChecksumCoversBytes0To37) {
  const std::vector<uint8_t> f = frame(SEND_VOLTAGE_PAYLOAD, record(0x0102, kFrames[0].values));
  const uint16_t crc = calcCRC(f.data(), 39);
  for (size_t at = 0; at < 40; at++) {
    std::vector<uint8_t> g = f;
    g[at] ^= 0x5A;
    if (at >= 38) {
      EXPECT_EQ(calcCRC(g.data(), 39), crc) << "byte " << at << " lies outside the checksum";
    } else {
      EXPECT_NE(calcCRC(g.data(), 39), crc) << "byte " << at;
    }
  }
}

TEST(Framing3p, WritesOnlyItsBytes) {
  const LoRa_sensor sen = record(0x0102, kFrames[0].values);
  // Bytes 34-39 are not the framer's: they keep what the buffer held.
  const std::vector<uint8_t> v = frame(SEND_VOLTAGE_PAYLOAD, sen, 0xEE);
  EXPECT_EQ(sim::hex_string(&v[34], 6), "EE EE EE EE EE EE");
  EXPECT_EQ(sim::hex_string(v.data(), 34), sim::hex_string(frame(SEND_VOLTAGE_PAYLOAD, sen).data(), 34));

  // An unknown kind writes the head and the checksum and nothing else.
  int ret = 0;
  const std::vector<uint8_t> u = frame(2, sen, 0xEE, &ret);
  EXPECT_EQ(ret, 41);
  EXPECT_EQ(sim::hex_string(u.data(), 16), std::string(kHead) + "02 01 00 04");
  for (size_t at = 16; at < 40; at++) EXPECT_EQ(u[at], 0xEE) << "byte " << at;
  const uint16_t crc = calcCRC(u.data(), 39);
  EXPECT_EQ(u[40], crc & 0xFF);
  EXPECT_EQ(u[41], crc >> 8);
}

TEST(Framing3p, RecordTakenByValue) {
  LoRa_sensor sen = record(0x0102, kFrames[0].values);
  const LoRa_sensor before = sen;
  frame(SEND_CURRENT_PAYLOAD, sen);
  EXPECT_EQ(std::memcmp(&before, &sen, sizeof sen), 0);
}

TEST(Init3p, IdentifierFromSystemMemory) {
  // The 12 identifier bytes and a sentinel after them that must not be read.
  const uint8_t mem[13] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xB8, 0xB9, 0xBA, 0xBB, 0xCC};
  sim_hw_load_system_memory(kUidAddr, mem, sizeof mem);
  const LoRa_sensor sen = LoRa_sensor_init();
  EXPECT_EQ(sim::hex_string(sen.UID, 12), sim::hex_string(mem, 12));
  EXPECT_EQ(sen.sequence, 0);
  for (int n = 0; n < NUM_PARAMETER; n++) EXPECT_EQ(sen.send_val[n], 0.0f) << "slot " << n;

  for (int option : {SEND_VOLTAGE_PAYLOAD, SEND_CURRENT_PAYLOAD}) {
    const std::vector<uint8_t> f = frame(option, sen);
    EXPECT_EQ(sim::hex_string(f.data(), 12), sim::hex_string(mem, 12));
    for (int block = 0; block < 3; block++) EXPECT_EQ(sim::hex_string(&f[16 + 6 * block], 4), "07 00 00 00");
    const vantorel::DecodeResult r = vantorel::decode_frame(f.data(), f.size());
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(r.frame.uid, "A0A1A2A3A4A5A6A7B8B9BABB");
  }
}

TEST(Decode3p, ReadsTheFramesBack) {
  const struct {
    const FrameCase &frame;
    vantorel::FrameKind kind;
    const char *values;
    vantorel::MeterStatus meter;
  } cases[] = {
      {kFrames[0], vantorel::FrameKind::Voltage, "230.5 231.6999 229.8999", vantorel::MeterStatus::Ok},
      {kFrames[1], vantorel::FrameKind::Current, "5.123 0.5 0", vantorel::MeterStatus::Ok},
      {kFrames[2], vantorel::FrameKind::Voltage, "10000 0 0", vantorel::MeterStatus::NoAnswer},
      // The current frame does not carry slot 0, so it cannot tell.
      {kFrames[3], vantorel::FrameKind::Current, "0 0 0", vantorel::MeterStatus::Ok},
  };
  for (const auto &c : cases) {
    const std::vector<uint8_t> f = sim::hex_bytes(std::string(kHead) + c.frame.bytes);
    const vantorel::DecodeResult r = vantorel::decode_frame(f.data(), f.size());
    ASSERT_TRUE(r.ok()) << c.frame.what << ": " << r.message;
    EXPECT_EQ(r.frame.kind, c.kind) << c.frame.what;
    EXPECT_EQ(r.frame.uid, "101112131415161718191A1B");
    EXPECT_EQ(r.frame.sequence, c.frame.sequence);
    std::string values;
    for (const auto &v : r.frame.values) values += (values.empty() ? "" : " ") + v.text();
    EXPECT_EQ(values, c.values) << c.frame.what;
    EXPECT_EQ(r.frame.meter, c.meter) << c.frame.what;
  }

  const float crc_failed[6] = {10001.0f, 0, 0, 0, 0, 0};
  const std::vector<uint8_t> f = frame(SEND_VOLTAGE_PAYLOAD, record(8, crc_failed));
  const vantorel::DecodeResult r = vantorel::decode_frame(f.data(), f.size());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.frame.meter, vantorel::MeterStatus::CrcFailed);
  EXPECT_NE(vantorel::format_text(r, "x").find("meter answer failed CRC"), std::string::npos);
}

TEST(Decode3p, EveryCoveredByteIsChecked) {
  const std::vector<uint8_t> f = sim::hex_bytes(std::string(kHead) + kFrames[0].bytes);
  for (size_t at = 0; at < SIZE_BUFF_SEND; at++) {
    std::vector<uint8_t> g = f;
    g[at] ^= 0x01;
    const bool accepted = vantorel::decode_frame(g.data(), g.size()).ok();
    EXPECT_EQ(accepted, at == 38 || at == 39) << "byte " << at;
  }
}

}  // namespace
