// The meter answer's path through the firmware's pure modules: any bytes of
// any length into the CRC check, the register decoding and the framing, and
// the frames read back by the station's decoder.
//
// Every input is used twice: as the raw answer (the CRC check must hold
// against whatever arrived), and as the register bytes of an answer the
// harness closes with a valid CRC, so the decoding and framing see every
// register value without the fuzzer first having to solve the CRC.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "MODBUS_master.h"
#include "ORVIK_LoRa.h"
#include "crc16.h"
#include "vantorel/frames.h"

namespace {

// Read of input registers 0-73: address, function, byte count, 148 bytes, CRC.
constexpr size_t kAnswerLen = 153;

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "fuzz answer: %s\n", what);
  std::abort();
}

// The register float at byte offset p, as the firmware reads it.
float answer_float(const uint8_t *a, size_t p) {
  return MODBUS_4B_DataParse(a[p], a[p + 1], a[p + 2], a[p + 3], BE).float_val;
}

void check_parsers(const uint8_t *b) {
  const uint8_t A = b[0], B = b[1], C = b[2], D = b[3];
  const uint32_t be = MODBUS_4B_DataParse(A, B, C, D, BE).unsigned_val;
  if (be != (uint32_t(A) << 24 | uint32_t(B) << 16 | uint32_t(C) << 8 | D)) fail("BE is not high byte first");
  if (MODBUS_4B_DataParse(D, C, B, A, LE).unsigned_val != be) fail("LE is not BE reversed");
  if (MODBUS_4B_DataParse(B, A, D, C, BEBS).unsigned_val != be) fail("BEBS is not BE with bytes swapped");
  if (MODBUS_4B_DataParse(C, D, A, B, LEBS).unsigned_val != be) fail("LEBS is not BE with registers swapped");
  if (MODBUS_4B_DataParse(A, B, C, D, static_cast<data_sort>(b[4])).unsigned_val != 0 && b[4] > LEBS)
    fail("an unknown sort gave a value");
  const uint16_t be2 = MODBUS_2B_DataParse(A, B, BE).unsigned_val;
  if (be2 != (uint16_t(A) << 8 | B) || MODBUS_2B_DataParse(B, A, LE).unsigned_val != be2)
    fail("16-bit parse out of order");
}

// The encoded value stands for f to within the format's seven digits.
void check_encoding(float f, const uint8_t enc[4]) {
  const double got = vantorel::decode_value(enc).value();
  if (std::isnan(f)) {
    if (got != 0.0) fail("NaN is not sent as 0");
    return;
  }
  const double want = static_cast<double>(f);
  if (std::fabs(want) >= 2147483648.0) {
    if (std::fabs(got) < 8e6 || (got < 0) != (want < 0)) fail("an out-of-range value lost its sign or size");
    return;
  }
  if (std::fabs(got - want) > 2e-6 * std::fabs(want) + 2e-7) {
    std::fprintf(stderr, "fuzz answer: %.9g encoded as %.9g\n", want, got);
    fail("encoding off by more than its last digit");
  }
}

void check_frame(const uint8_t *frame, const LoRa_sensor &sen, vantorel::FrameKind kind, int first_slot) {
  const vantorel::DecodeResult r = vantorel::decode_frame(frame, SIZE_BUFF_SEND);
  if (!r.ok()) {
    std::fprintf(stderr, "fuzz answer: %s\n", r.message.c_str());
    fail("a frame the node built is refused by the decoder");
  }
  if (r.frame.kind != kind || r.frame.sequence != sen.sequence) fail("frame kind or sequence wrong");
  for (size_t n = 0; n < r.frame.values.size(); n++) {
    uint8_t enc[4];
    float2byte(sen.send_val[first_slot + n], enc);
    if (std::memcmp(enc, frame + LORA_FRAME_HEAD_SIZE + LORA_FRAME_BLOCK_SIZE * n, 4) != 0)
      fail("frame block differs from its value's encoding");
    check_encoding(sen.send_val[first_slot + n], enc);
  }
}

// Decode an answer that passed the CRC check and frame the record as the
// node does.
void decode_and_frame(const uint8_t *answer, uint16_t sequence) {
  LoRa_sensor sen;
  std::memset(&sen, 0, sizeof sen);
  for (int n = 0; n < LORA_UID_SIZE; n++) sen.UID[n] = answer[n];
  sen.sequence = sequence;
#if VANTOREL_SINGLE_PHASE
  const int regs[NUM_PARAMETER] = {72, 0, 6, 30};
#else
  const int regs[NUM_PARAMETER] = {0, 2, 4, 6, 8, 10};
#endif
  for (int n = 0; n < NUM_PARAMETER; n++) sen.send_val[n] = answer_float(answer, 3 + 2 * regs[n]);

  // A block of exactly the frame's size: a write past it is caught.
  std::vector<uint8_t> frame(SIZE_BUFF_SEND);
#if VANTOREL_SINGLE_PHASE
  LoRa_data_framing(sen, frame.data());
  check_frame(frame.data(), sen, vantorel::FrameKind::SinglePhase, 0);
#else
  if (LoRa_data_framing(SEND_VOLTAGE_PAYLOAD, sen, frame.data()) != SIZE_BUFF_SEND - 1) fail("voltage frame length");
  check_frame(frame.data(), sen, vantorel::FrameKind::Voltage, 0);
  if (LoRa_data_framing(SEND_CURRENT_PAYLOAD, sen, frame.data()) != SIZE_BUFF_SEND - 1) fail("current frame length");
  check_frame(frame.data(), sen, vantorel::FrameKind::Current, 3);
#endif
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The raw answer in a block of exactly its own size (the check takes at
  // most 255 bytes).
  const size_t len = size > 255 ? 255 : size;
  std::vector<uint8_t> raw(data, data + len);
  const bool crc_ok = CRC_check(raw.empty() ? nullptr : raw.data(), static_cast<uint8_t>(len));
  if (len >= 2) {
    const uint16_t crc = CRC_calc(raw.data(), static_cast<uint8_t>(len - 2));
    const uint16_t lo_first = static_cast<uint16_t>(raw[len - 2] | raw[len - 1] << 8);
    const uint16_t hi_first = static_cast<uint16_t>(raw[len - 2] << 8 | raw[len - 1]);
    if (crc_ok != (crc == lo_first || crc == hi_first)) fail("CRC check disagrees with the CRC");
  } else if (crc_ok) {
    fail("fewer than two bytes passed the CRC check");
  }
  if (size >= 5) check_parsers(data);
  const uint16_t sequence = size >= 2 ? static_cast<uint16_t>(data[0] | data[1] << 8) : 0;
  if (len == kAnswerLen && crc_ok) decode_and_frame(raw.data(), sequence);

  // The same bytes as registers of an answer with a valid CRC, either order.
  std::vector<uint8_t> sealed(kAnswerLen, 0);
  std::memcpy(sealed.data(), data, size < kAnswerLen - 2 ? size : kAnswerLen - 2);
  const uint16_t crc = CRC_calc(sealed.data(), kAnswerLen - 2);
  const bool high_first = size > kAnswerLen - 2 && (data[kAnswerLen - 2] & 1);
  sealed[kAnswerLen - 2] = static_cast<uint8_t>(high_first ? crc >> 8 : crc);
  sealed[kAnswerLen - 1] = static_cast<uint8_t>(high_first ? crc : crc >> 8);
  if (!CRC_check(sealed.data(), kAnswerLen)) fail("an answer with its CRC appended fails the check");
  decode_and_frame(sealed.data(), sequence);
  return 0;
}
