#include "sim/events.h"

#include <cmath>

namespace sim {

std::string json_escape(const std::string &s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

Event &Event::real(const std::string &key, double v) {
  if (std::isnan(v)) return str(key, "nan");
  if (std::isinf(v)) return str(key, v > 0 ? "inf" : "-inf");
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return raw(key, buf);
}

std::string Event::to_json() const {
  std::string out = "{\"t_ns\":" + std::to_string(t) + ",\"kind\":\"" + json_escape(kind) + "\"";
  for (const auto &f : fields) out += ",\"" + json_escape(f.first) + "\":" + f.second;
  out += "}";
  return out;
}

}  // namespace sim
