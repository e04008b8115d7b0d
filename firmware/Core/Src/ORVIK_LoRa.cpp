#include "ORVIK_LoRa.h"

#include <math.h>

#include "stm32wlxx.h"

namespace {

// Tag bytes that follow each value block; they name the quantity.
const uint8_t TAG_VOLTAGE[2] = {0x2A, 0x08};
const uint8_t TAG_CURRENT[2] = {0x25, 0x09};
#if VANTOREL_SINGLE_PHASE
const uint8_t TAG_POWER[2] = {0x2B, 0x0A};
const uint8_t TAG_COS_PHI[2] = {0x2C, 0x0B};
#endif

// Float-to-integer conversions of the encoding: truncate toward zero, clamp
// to the signed 32-bit range, NaN to 0. A plain cast is undefined outside
// the range, and the chip and the host would disagree.
int32_t to_i32(double x) {
  if (x != x) {
    return 0;
  }
  if (x >= 2147483648.0) {
    return INT32_MAX;
  }
  if (x <= -2147483648.0) {
    return INT32_MIN;
  }
  return static_cast<int32_t>(x);
}

int write_head(const LoRa_sensor &sen, uint8_t *framed_data, uint8_t format) {
  int idx = 0;
  for (int n = 0; n < LORA_UID_SIZE; n++) {
    framed_data[idx++] = sen.UID[n];
  }
  framed_data[idx++] = static_cast<uint8_t>(sen.sequence & 0xFFu);
  framed_data[idx++] = static_cast<uint8_t>(sen.sequence >> 8);
  framed_data[idx++] = LORA_FORMAT_HI;
  framed_data[idx++] = format;
  return idx;
}

int write_block(float value, const uint8_t tag[2], uint8_t *framed_data, int idx) {
  uint8_t b_sen_val[4];
  float2byte(value, b_sen_val);
  for (int n = 0; n < 4; n++) {
    framed_data[idx++] = b_sen_val[n];
  }
  framed_data[idx++] = tag[0];
  framed_data[idx++] = tag[1];
  return idx;
}

void write_checksum(uint8_t *framed_data, int covered) {
  const uint16_t crc = calcCRC(framed_data, covered);
  framed_data[LORA_FRAME_CRC_OFFSET] = static_cast<uint8_t>(crc & 0xFFu);
  framed_data[LORA_FRAME_CRC_OFFSET + 1] = static_cast<uint8_t>(crc >> 8);
}

}  // namespace

LoRa_sensor LoRa_sensor_init(void) {
  LoRa_sensor sen;
  // Byte reads in ascending address order: the order of the bytes is part
  // of the node's identity, whatever the host's word order.
  const volatile uint8_t *uid = reinterpret_cast<const volatile uint8_t *>(UID64_BASE);
  for (int n = 0; n < LORA_UID_SIZE; n++) {
    sen.UID[n] = uid[n];
  }
  sen.sequence = 0;
  for (int n = 0; n < NUM_PARAMETER; n++) {
    sen.send_val[n] = 0.0f;
  }
  return sen;
}

#if VANTOREL_SINGLE_PHASE
void LoRa_data_framing(LoRa_sensor sen, uint8_t *framed_data) {
  int idx = write_head(sen, framed_data, LORA_FORMAT_1P);
  idx = write_block(sen.send_val[0], TAG_POWER, framed_data, idx);
  idx = write_block(sen.send_val[1], TAG_VOLTAGE, framed_data, idx);
  idx = write_block(sen.send_val[2], TAG_CURRENT, framed_data, idx);
  idx = write_block(sen.send_val[3], TAG_COS_PHI, framed_data, idx);
  write_checksum(framed_data, idx);
}
#else
int LoRa_data_framing(int sendPayloadOption, LoRa_sensor sen, uint8_t *framed_data) {
  int idx = write_head(sen, framed_data, LORA_FORMAT_3P);
  if (sendPayloadOption == SEND_VOLTAGE_PAYLOAD) {
    for (int slot = 0; slot < 3; slot++) {
      idx = write_block(sen.send_val[slot], TAG_VOLTAGE, framed_data, idx);
    }
  } else if (sendPayloadOption == SEND_CURRENT_PAYLOAD) {
    for (int slot = 3; slot < 6; slot++) {
      idx = write_block(sen.send_val[slot], TAG_CURRENT, framed_data, idx);
    }
  }
  // Receivers check 19 words, bytes 0-37; bytes 38 and 39 stay outside.
  write_checksum(framed_data, 39);
  return SIZE_BUFF_SEND - 1;
}
#endif

uint16_t calcCRC(const uint8_t *p, int offset) {
  uint16_t crc = 0;
  const int words = offset / 2;
  for (int k = 0; k < words; k++) {
    crc ^= static_cast<uint16_t>(p[2 * k] | (p[2 * k + 1] << 8));
  }
  return crc;
}

uint8_t dig(int32_t num) {
  uint8_t count = 0;
  while (num != 0) {
    num /= 10;
    count++;
  }
  return count;
}

void float2int(float in, int32_t *out_int, int32_t *out_dec, int32_t dec_prec) {
  const int32_t i = to_i32(in);
  // Single precision on purpose: it fixes the last digit of the mantissa.
  float fraction;
  if (in >= 0) {
    fraction = in - static_cast<float>(i);
  } else {
    fraction = static_cast<float>(i) - in;
  }
  *out_int = i;
  *out_dec = to_i32(trunc(static_cast<double>(fraction) * pow(10.0, static_cast<double>(dec_prec))));
}

void float2byte(float f_val, uint8_t *b_val) {
  int32_t i_val_01;
  int8_t i_exp;

  if (fabsf(f_val) >= 2147483648.0f) {
    // Beyond the integer part's range (infinities included) the steps
    // below would overflow the 24-bit mantissa into garbage; send the
    // largest magnitude the format carries instead, with the sign.
    i_exp = -3;
    i_val_01 = f_val < 0 ? -8388607 : 8388607;
  } else {
    int32_t i_val;
    int32_t d_val;
    float2int(f_val, &i_val, &d_val, 2);
    i_exp = static_cast<int8_t>(7 - dig(i_val));
    float2int(f_val, &i_val, &d_val, i_exp);

    double m = static_cast<double>(i_val) * pow(10.0, static_cast<double>(i_exp));
    if (f_val >= 0) {
      m += d_val;
    } else {
      m -= d_val;
    }
    i_val_01 = to_i32(trunc(m));

    // One digit too many for 24 bits: drop it.
    const uint32_t bits = static_cast<uint32_t>(i_val_01);
    const int8_t msb32 = static_cast<int8_t>(bits >> 24);
    const int8_t msb24 = static_cast<int8_t>((bits >> 16) & 0xFFu);
    if ((msb32 >= 0 && msb24 < 0) || (msb32 < 0 && msb24 >= 0)) {
      i_val_01 /= 10;
      i_exp = static_cast<int8_t>(i_exp - 1);
    }
  }

  const uint32_t m_bits = static_cast<uint32_t>(i_val_01);
  b_val[0] = static_cast<uint8_t>(i_exp);
  b_val[1] = static_cast<uint8_t>(m_bits & 0xFFu);
  b_val[2] = static_cast<uint8_t>((m_bits >> 8) & 0xFFu);
  b_val[3] = static_cast<uint8_t>((m_bits >> 16) & 0xFFu);
}
