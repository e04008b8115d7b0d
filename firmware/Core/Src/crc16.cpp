#include "crc16.h"

uint16_t CRC_calc(const uint8_t *buf, uint8_t len) {
  uint16_t crc = 0xFFFF;
  for (uint8_t n = 0; n < len; n++) {
    crc ^= buf[n];
    for (int bit = 0; bit < 8; bit++) {
      if (crc & 0x0001u) {
        crc = static_cast<uint16_t>((crc >> 1) ^ 0xA001u);
      } else {
        crc = static_cast<uint16_t>(crc >> 1);
      }
    }
  }
  return crc;
}

bool CRC_check(const uint8_t *buf, uint8_t len) {
  // Without two bytes there is no CRC to compare; reading buf[len - 2]
  // would reach before the buffer.
  if (len < 2) {
    return false;
  }
  const uint8_t first = buf[len - 2];
  const uint8_t second = buf[len - 1];
  const uint16_t computed = CRC_calc(buf, static_cast<uint8_t>(len - 2));
  const uint16_t low_first = static_cast<uint16_t>(first | (second << 8));
  const uint16_t high_first = static_cast<uint16_t>((first << 8) | second);
  return computed == low_first || computed == high_first;
}
