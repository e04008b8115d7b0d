// Frames for checking other readers against this one: the firmware's own
// framer on random records, its error codes, and the frames a reader must
// refuse (a bad checksum, short, long, of no known kind). One hex frame a
// line, for one profile (the one this program is built for).
//
// usage: frame_vectors_<profile> COUNT [SEED]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ORVIK_LoRa.h"

namespace {

uint64_t state = 0x9E3779B97F4A7C15ull;
uint64_t next() {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

// Magnitudes from 1e-8 to 2e9 of both signs, and now and then a round
// reading, zero or a value near the encoding's 24-bit edge.
float value() {
  switch (next() % 8) {
    case 0: return 0.0f;
    case 1: return static_cast<float>(next() % 500);
    case 2: return (next() & 1 ? -1.0f : 1.0f) * 8388607.0f / std::pow(10.0f, static_cast<float>(next() % 8));
    default: {
      const double exp10 = -8.0 + 17.3 * static_cast<double>(next() % 1000000) / 1e6;
      const float f = static_cast<float>(std::pow(10.0, exp10));
      return next() & 1 ? -f : f;
    }
  }
}

void print(const uint8_t *f, size_t len) {
  for (size_t n = 0; n < len; n++) std::printf("%s%02X", n ? " " : "", f[n]);
  std::printf("\n");
}

void reseal(uint8_t *f) {
  const int covered = f[15] == LORA_FORMAT_1P ? 40 : 38;
  const uint16_t crc = calcCRC(f, covered);
  f[40] = static_cast<uint8_t>(crc);
  f[41] = static_cast<uint8_t>(crc >> 8);
}

LoRa_sensor record() {
  LoRa_sensor sen;
  for (uint8_t &b : sen.UID) b = static_cast<uint8_t>(next());
  sen.sequence = static_cast<uint16_t>(next());
  for (float &v : sen.send_val) v = value();
  return sen;
}

void frames(const LoRa_sensor &sen, std::vector<std::vector<uint8_t>> &out) {
  std::vector<uint8_t> f(SIZE_BUFF_SEND, 0);
#if VANTOREL_SINGLE_PHASE
  LoRa_data_framing(sen, f.data());
  out.push_back(f);
#else
  LoRa_data_framing(SEND_VOLTAGE_PAYLOAD, sen, f.data());
  out.push_back(f);
  LoRa_data_framing(SEND_CURRENT_PAYLOAD, sen, f.data());
  out.push_back(f);
#endif
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s COUNT [SEED]\n", argv[0]);
    return 2;
  }
  const long count = std::strtol(argv[1], nullptr, 10);
  if (argc == 3) state ^= std::strtoull(argv[2], nullptr, 10) * 0x2545F4914F6CDD1Dull;
  std::vector<std::vector<uint8_t>> out;
  // The meter's error codes in slot 0, every other slot zero; and 10 kW with
  // another slot set, which is a reading, not a code.
  for (float code : {LORA_ERR_NO_ANSWER, LORA_ERR_BAD_CRC}) {
    LoRa_sensor sen = record();
    std::memset(sen.send_val, 0, sizeof sen.send_val);
    sen.send_val[0] = code;
    frames(sen, out);
    sen.send_val[1] = 230.0f;
    frames(sen, out);
  }
  for (long n = 0; n < count; n++) frames(record(), out);
  for (const auto &f : out) print(f.data(), f.size());

  std::vector<uint8_t> f = out.back();
  f[17] ^= 0x01;  // a value bit flipped on the air
  print(f.data(), f.size());
  print(out[0].data(), 41);
  print(out[0].data(), 1);
  f = out[0];
  f.push_back(0);
  print(f.data(), f.size());
  f = out[0];
  f[15] = 0x07;  // a format of no known kind
  reseal(f.data());
  print(f.data(), SIZE_BUFF_SEND);
  f = out[0];
  f[20] = 0x99;  // a tag of no known kind
  reseal(f.data());
  print(f.data(), SIZE_BUFF_SEND);
  return 0;
}
