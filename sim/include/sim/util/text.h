// Text from a device or a log made safe to print on one line: what the
// readable views, the monitor and its findings show of a console line.
#pragma once

#include <cstdio>
#include <string>

namespace sim {

// Printable ASCII as it is, every other byte as \xHH.
inline std::string printable(const std::string &text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out;
}

// The same, the line's own ending dropped.
inline std::string printable_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return printable(text);
}

}  // namespace sim
