// Hex text of bytes and bytes of hex text, the one way the project writes
// and reads them (events, views, the decoder, the tests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// The value of a hex digit, or -1 for any other character.
constexpr int hex_digit(char c) {
  return c >= '0' && c <= '9'   ? c - '0'
         : c >= 'a' && c <= 'f' ? c - 'a' + 10
         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                : -1;
}

// "01 04 00 00": upper case, 'sep' between bytes ("" for none).
inline std::string hex_string(const uint8_t *data, size_t len, const char *sep = " ") {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(len * 3);
  for (size_t i = 0; i < len; ++i) {
    if (i) out += sep;
    out += digits[data[i] >> 4];
    out += digits[data[i] & 0xF];
  }
  return out;
}
inline std::string hex_string(const std::vector<uint8_t> &bytes, const char *sep = " ") {
  return hex_string(bytes.data(), bytes.size(), sep);
}

// The bytes of the hex digits in 'text', pairing digits in order and
// skipping everything else (spaces, separators); a lone last digit is dropped.
inline std::vector<uint8_t> hex_bytes(const std::string &text) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : text) {
    const int d = hex_digit(c);
    if (d < 0) continue;
    if (hi < 0) {
      hi = d;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | d));
      hi = -1;
    }
  }
  return out;
}

}  // namespace sim
