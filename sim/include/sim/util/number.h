// Whole numbers typed by a user or read from our own files: decimal digits
// only, so a sign, a blank or a base prefix is an error rather than a guess.
#pragma once

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace sim {

inline bool parse_decimal(const std::string &s, uint64_t &out) {
  if (s.empty() || std::any_of(s.begin(), s.end(), [](char c) { return c < '0' || c > '9'; })) return false;
  errno = 0;
  const unsigned long long v = std::strtoull(s.c_str(), nullptr, 10);
  if (errno) return false;
  out = v;
  return true;
}

inline bool parse_decimal(const std::string &s, uint32_t &out) {
  uint64_t v = 0;
  if (!parse_decimal(s, v) || v > UINT32_MAX) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

// Decimal, or hex after "0x" (a tick or a seed is often thought of in hex).
// A leading zero is not octal: 010 is ten.
inline bool parse_decimal_or_hex(const std::string &s, uint64_t &out) {
  if (s.size() < 3 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) return parse_decimal(s, out);
  if (!std::all_of(s.begin() + 2, s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
    return false;
  errno = 0;
  const unsigned long long v = std::strtoull(s.c_str() + 2, nullptr, 16);
  if (errno) return false;
  out = v;
  return true;
}

}  // namespace sim
