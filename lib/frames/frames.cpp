/*
 * Turns 42-byte meter frames, given as raw bytes or as hex text, into typed readings and prints
 * them as a text line or a JSON object. Hex text is parsed to bytes first, then the frame is
 * checked for length, format bytes, checksum and block tags, in that order, before any value is
 * decoded. A refusal travels in the same result type as a decoded frame, so both formatters test
 * for it before they touch the frame. A separate small JSON reader pulls the hex text out of a
 * radio event line, ready for the hex decoder. The functions share only constants.
 */
#include "vantorel/frames.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <cstdio>

namespace vantorel {
namespace {

// The head and four 6-byte blocks fill bytes 0-39 (16 + 4 * 6 = 40), so the checksum takes the
// last two bytes, 40 and 41.
constexpr size_t kChecksumOffset = 40;
constexpr size_t kHeadSize = 16;
// A block is four value bytes followed by two tag bytes.
constexpr size_t kBlockSize = 6;
constexpr uint8_t kFormatHi = 0x00;
constexpr uint8_t kFormat3p = 0x04;
constexpr uint8_t kFormat1p = 0x05;

// The two bytes that close a block. Voltage and current frames share one format code, so only
// these tags tell them apart.
struct Tag {
  uint8_t a, b;
};
constexpr Tag kTagVoltage{0x2A, 0x08};
constexpr Tag kTagCurrent{0x25, 0x09};
constexpr Tag kTagPower{0x2B, 0x0A};
constexpr Tag kTagCosPhi{0x2C, 0x0B};

int hex_digit(char c) {
  return c >= '0' && c <= '9'   ? c - '0'
         : c >= 'a' && c <= 'f' ? c - 'a' + 10
         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                : -1;
}

// The separator goes between bytes only: 2A 08 with a space gives "2A 08", and zero length gives
// an empty string.
std::string hex_string(const uint8_t *data, size_t len, const char *sep) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < len; ++i) {
    if (i) out += sep;
    out += digits[data[i] >> 4];
    out += digits[data[i] & 0xF];
  }
  return out;
}

std::string hex16(uint16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04X", v);
  return buf;
}

// Reads without a bounds check, so the frame length must be verified first. Block 3 is the
// furthest: 16 + 3 * 6 + 4 = 38, touching bytes 38 and 39.
bool tag_at(const uint8_t *frame, size_t block, Tag tag) {
  const size_t at = kHeadSize + block * kBlockSize + 4;
  return frame[at] == tag.a && frame[at + 1] == tag.b;
}

// The frame in a refused result keeps its defaults, so callers must test the error before using
// it.
DecodeResult refuse(FrameError error, std::string message) {
  DecodeResult r;
  r.error = error;
  r.message = std::move(message);
  return r;
}

std::string json_string(const std::string &s) {
  std::string out = "\"";
  // Iterating as unsigned char keeps bytes from 0x80 up out of the control-character branch, so
  // UTF-8 text passes through unchanged.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

const char *error_id(FrameError e) {
  switch (e) {
    case FrameError::None: return "none";
    case FrameError::BadHex: return "bad_hex";
    case FrameError::TooShort: return "too_short";
    case FrameError::TooLong: return "too_long";
    case FrameError::BadChecksum: return "bad_checksum";
    case FrameError::UnknownKind: return "unknown_kind";
    case FrameError::BadInput: return "bad_input";
  }
  return "unknown";
}

// Slots follow the order of value_names; the power factor in slot 3 has no unit.
const char *unit_of(FrameKind kind, size_t slot) {
  switch (kind) {
    case FrameKind::Voltage: return "V";
    case FrameKind::Current: return "A";
    case FrameKind::SinglePhase: {
      static const char *const units[] = {"W", "V", "A", ""};
      return slot < 4 ? units[slot] : "";
    }
    case FrameKind::Unknown: break;
  }
  return "";
}

// A small reader for the runner's flat event objects: string values are
// unescaped, every other value is skipped with its nesting.
class JsonLine {
 public:
  // Only a reference to the line is kept, so the string must outlive the reader. The position is
  // never rewound, which makes a reader good for one pass.
  explicit JsonLine(const std::string &s) : s_(s) {}

  // Appends string members in the order they appear, duplicates included. Pairs read before an
  // error stay in the vector, so its content counts only when this returns true.
  bool object(std::vector<std::pair<std::string, std::string>> &strings, std::string &error) {
    ws();
    if (!eat('{')) return fail(error, "not a JSON object");
    ws();
    if (eat('}')) return end(error);
    for (;;) {
      std::string key;
      ws();
      if (!string(key)) return fail(error, "expected a string key");
      ws();
      if (!eat(':')) return fail(error, "expected ':' after a key");
      ws();
      if (peek() == '"') {
        std::string value;
        if (!string(value)) return fail(error, "bad string value");
        strings.emplace_back(key, value);
      } else if (!skip_value(0)) {
        return fail(error, "bad value");
      }
      ws();
      // A comma must be followed by another key, so a trailing comma before the brace is refused.
      if (eat(',')) continue;
      if (eat('}')) return end(error);
      return fail(error, "expected ',' or '}'");
    }
  }

 private:
  // The NUL returned at the end of input matches none of the characters passed to eat, so callers
  // need no separate end test.
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  bool eat(char c) {
    if (peek() != c) return false;
    pos_++;
    return true;
  }
  void ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n')) pos_++;
  }
  bool fail(std::string &error, const char *what) {
    error = std::string("bad JSON event line: ") + what + " at column " + std::to_string(pos_ + 1);
    return false;
  }
  bool end(std::string &error) {
    ws();
    if (pos_ != s_.size()) return fail(error, "text after the object");
    return true;
  }
  bool string(std::string &out) {
    if (!eat('"')) return false;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '"') return true;
      // The cast matters where char is signed: bytes from 0x80 up would be negative there and be
      // refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= s_.size()) return false;
      c = s_[pos_++];
      switch (c) {
        case '"':
        case '\\':
        case '/': out += c; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          if (pos_ + 4 > s_.size()) return false;
          unsigned v = 0;
          for (int n = 0; n < 4; n++) {
            const char h = s_[pos_++];
            v <<= 4;
            if (h >= '0' && h <= '9') v |= static_cast<unsigned>(h - '0');
            else if (h >= 'a' && h <= 'f') v |= static_cast<unsigned>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') v |= static_cast<unsigned>(h - 'A' + 10);
            else return false;
          }
          out += v < 0x80 ? static_cast<char>(v) : '?';
          break;
        }
        default: return false;
      }
    }
    return false;
  }
  bool skip_value(int depth) {
    // Bounds the recursion, so a deeply nested line ends in an error instead of exhausting the
    // stack.
    if (depth > 64) return false;
    ws();
    const char c = peek();
    if (c == '"') {
      std::string ignored;
      return string(ignored);
    }
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      pos_++;
      ws();
      if (eat(close)) return true;
      for (;;) {
        // Object members need a key and a colon before the value; array elements go straight to
        // the value.
        if (c == '{') {
          std::string ignored;
          ws();
          if (!string(ignored)) return false;
          ws();
          if (!eat(':')) return false;
        }
        if (!skip_value(depth + 1)) return false;
        ws();
        if (eat(',')) continue;
        return eat(close);
      }
    }
    const size_t start = pos_;
    while (pos_ < s_.size()) {
      const char d = s_[pos_];
      // Takes a run of characters such as -1.5e3, true or null without checking its grammar, since
      // the value is thrown away. An empty run counts as failure.
      const bool scalar =
          (d >= '0' && d <= '9') || (d >= 'a' && d <= 'z') || d == '-' || d == '+' || d == '.' || d == 'E';
      if (!scalar) break;
      pos_++;
    }
    return pos_ > start;
  }

  const std::string &s_;
  size_t pos_ = 0;
};

}  // namespace

// The exponent counts decimal places, so mantissa 2305 with exponent 1 is 230.5. Dividing by a
// positive power avoids factors like 0.1 that a double cannot hold exactly, which the comparison
// with the status codes in decode_frame relies on.
double EncodedValue::value() const {
  if (exponent >= 0) return mantissa / std::pow(10.0, exponent);
  return mantissa * std::pow(10.0, -exponent);
}

// Works on the decimal digits alone, so the printed value carries no floating-point rounding.
std::string EncodedValue::text() const {
  // Without this, zero with exponent -3 would print as "0000".
  if (mantissa == 0) return "0";
  const bool negative = mantissa < 0;
  // Widening to 64 bits keeps the negation from overflowing for the lowest 32-bit mantissa.
  std::string digits = std::to_string(negative ? -static_cast<int64_t>(mantissa) : static_cast<int64_t>(mantissa));
  if (exponent <= 0) {
    digits.append(static_cast<size_t>(-exponent), '0');
  } else {
    const size_t e = static_cast<size_t>(exponent);
    // Pads so that one digit remains before the point: mantissa 5 with exponent 2 becomes "005",
    // then "0.05".
    if (digits.size() < e + 1) digits.insert(0, e + 1 - digits.size(), '0');
    std::string frac = digits.substr(digits.size() - e);
    digits.resize(digits.size() - e);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    // Trailing zeros are gone by now, so 2350 with exponent 2 prints "23.5" and 2300 prints "23"
    // with no point.
    if (!frac.empty()) digits += "." + frac;
  }
  return negative ? "-" + digits : digits;
}

// Byte 0 is a signed exponent and bytes 1-3 a little-endian signed mantissa. 02 39 30 00 gives
// 0x003039 = 12345 with exponent 2, that is 123.45.
EncodedValue decode_value(const uint8_t bytes[4]) {
  EncodedValue v;
  v.exponent = static_cast<int8_t>(bytes[0]);
  uint32_t m = static_cast<uint32_t>(bytes[1]) | (static_cast<uint32_t>(bytes[2]) << 8) |
               (static_cast<uint32_t>(bytes[3]) << 16);
  // Extends the sign of the 24-bit number to 32 bits, so FF FF FF becomes -1 and not 16777215.
  if (m & 0x800000u) m |= 0xFF000000u;
  v.mantissa = static_cast<int32_t>(m);
  return v;
}

// XORs little-endian 16-bit words: 01 02 03 04 gives 0x0201 ^ 0x0403 = 0x0602. An odd last byte is
// left out; both lengths used by decode_frame are even.
uint16_t xor_checksum(const uint8_t *data, size_t nbytes) {
  uint16_t crc = 0;
  for (size_t k = 0; k < nbytes / 2; k++) {
    crc ^= static_cast<uint16_t>(data[2 * k] | (data[2 * k + 1] << 8));
  }
  return crc;
}

// The length is tested before any byte is read, so empty input is refused without touching the
// pointer.
DecodeResult decode_frame(const uint8_t *data, size_t len) {
  if (len < kFrameSize) {
    return refuse(FrameError::TooShort, "too short: " + std::to_string(len) + " bytes, a frame has 42");
  }
  if (len > kFrameSize) {
    return refuse(FrameError::TooLong, "too long: " + std::to_string(len) + " bytes, a frame has 42");
  }

  // The format decides both how many bytes the checksum spans and how many blocks hold values.
  // Three values end at byte 33, yet their checksum runs to byte 37; four values end at byte 39,
  // where their checksum also stops.
  size_t covered;
  size_t nvalues;
  if (data[14] == kFormatHi && data[15] == kFormat3p) {
    covered = 38;
    nvalues = 3;
  } else if (data[14] == kFormatHi && data[15] == kFormat1p) {
    covered = 40;
    nvalues = 4;
  } else {
    return refuse(FrameError::UnknownKind, "unknown kind: format bytes " + hex_string(data + 14, 2, " "));
  }

  const uint16_t stored = static_cast<uint16_t>(data[kChecksumOffset] | (data[kChecksumOffset + 1] << 8));
  const uint16_t computed = xor_checksum(data, covered);
  if (stored != computed) {
    return refuse(FrameError::BadChecksum, "bad checksum: frame carries " + hex16(stored) + ", bytes 0-" +
                                               std::to_string(covered - 1) + " give " + hex16(computed));
  }

  DecodeResult r;
  Frame &f = r.frame;
  // Tags are examined only after the checksum matched, so damage the checksum detects is reported
  // as such and not as an unknown kind.
  if (nvalues == 4) {
    if (!(tag_at(data, 0, kTagPower) && tag_at(data, 1, kTagVoltage) && tag_at(data, 2, kTagCurrent) &&
          tag_at(data, 3, kTagCosPhi))) {
      return refuse(FrameError::UnknownKind, "unknown kind: single-phase format with unexpected tag bytes");
    }
    f.kind = FrameKind::SinglePhase;
  } else if (tag_at(data, 0, kTagVoltage) && tag_at(data, 1, kTagVoltage) && tag_at(data, 2, kTagVoltage)) {
    f.kind = FrameKind::Voltage;
  } else if (tag_at(data, 0, kTagCurrent) && tag_at(data, 1, kTagCurrent) && tag_at(data, 2, kTagCurrent)) {
    f.kind = FrameKind::Current;
  } else {
    return refuse(FrameError::UnknownKind, "unknown kind: tag bytes " + hex_string(data + 20, 2, " ") +
                                               " of neither a voltage nor a current frame");
  }

  // The head holds 12 uid bytes, a little-endian sequence number in bytes 12-13 and the format in
  // 14-15.
  f.uid = hex_string(data, 12, "");
  f.sequence = static_cast<uint16_t>(data[12] | (data[13] << 8));
  f.checksum = stored;
  for (size_t n = 0; n < nvalues; n++) {
    f.values.push_back(decode_value(data + kHeadSize + n * kBlockSize));
  }

  // Slot 0 lives in the voltage and the single-phase frames. A failed
  // cycle zeroes every other slot, which tells the code from a reading of
  // 10 kW on a single-phase node.
  if (f.kind != FrameKind::Current) {
    bool rest_zero = true;
    for (size_t n = 1; n < nvalues; n++) rest_zero = rest_zero && f.values[n].mantissa == 0;
    const double v0 = f.values[0].value();
    // Exact comparison works because mantissa 10000 with exponent 0 and 1000000 with exponent 2
    // both yield exactly 10000.0. A meter failure is still a decoded frame: only the meter status
    // changes, not the error.
    if (rest_zero && v0 == 10000.0) f.meter = MeterStatus::NoAnswer;
    if (rest_zero && v0 == 10001.0) f.meter = MeterStatus::CrcFailed;
  }
  return r;
}

// Separators may fall anywhere, even inside a byte, so "1 2" yields 0x12. On failure the output is
// left empty and the error is set.
bool parse_hex(const std::string &text, std::vector<uint8_t> &out, std::string &error) {
  out.clear();
  int high = -1;
  size_t ndigits = 0;
  bool token_start = true;
  for (size_t pos = 0; pos < text.size(); pos++) {
    const char c = text[pos];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ':' || c == ',') {
      token_start = true;
      continue;
    }
    // "0x10" as copied from C sources or a debugger: the prefix is not a digit.
    if (token_start && c == '0' && pos + 1 < text.size() && (text[pos + 1] == 'x' || text[pos + 1] == 'X')) {
      pos++;
      // One prefix per token: in "0x0x10" the second x is reported as a bad digit.
      token_start = false;
      continue;
    }
    token_start = false;
    const int v = hex_digit(c);
    if (v < 0) {
      const unsigned char u = static_cast<unsigned char>(c);
      char shown[16];
      // Unprintable bytes are shown by number, which keeps control characters out of the message.
      if (u >= 0x21 && u < 0x7F) std::snprintf(shown, sizeof shown, "'%c'", c);
      else std::snprintf(shown, sizeof shown, "byte 0x%02X", u);
      error = std::string("bad hex: ") + shown + " at column " + std::to_string(pos + 1);
      out.clear();
      return false;
    }
    ndigits++;
    // A high of -1 means no half byte is pending; it is kept across separators.
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>((high << 4) | v));
      high = -1;
    }
  }
  if (ndigits == 0) {
    error = "bad hex: no hex digits";
    return false;
  }
  if (high >= 0) {
    error = "bad hex: odd number of hex digits (" + std::to_string(ndigits) + ")";
    out.clear();
    return false;
  }
  return true;
}

DecodeResult decode_hex(const std::string &text) {
  std::vector<uint8_t> bytes;
  std::string error;
  if (!parse_hex(text, bytes, error)) return refuse(FrameError::BadHex, error);
  return decode_frame(bytes.data(), bytes.size());
}

const char *kind_name(FrameKind kind) {
  switch (kind) {
    case FrameKind::Voltage: return "voltage";
    case FrameKind::Current: return "current";
    case FrameKind::SinglePhase: return "single_phase";
    case FrameKind::Unknown: break;
  }
  return "unknown";
}

// Compares against kind_name, so the spelling lives in one place. A new kind must also be added to
// this array, or its name maps to Unknown.
FrameKind kind_from_name(const std::string &name) {
  static const FrameKind known[] = {FrameKind::Voltage, FrameKind::Current, FrameKind::SinglePhase};
  const FrameKind *k =
      std::find_if(std::begin(known), std::end(known), [&](FrameKind c) { return name == kind_name(c); });
  return k == std::end(known) ? FrameKind::Unknown : *k;
}

const char *meter_status_text(MeterStatus status) {
  switch (status) {
    case MeterStatus::Ok: return "ok";
    case MeterStatus::NoAnswer: return "no answer from meter";
    case MeterStatus::CrcFailed: return "meter answer failed CRC";
  }
  return "unknown";
}

// Names follow block order, and each known kind has as many as decode_frame stores values;
// format_text indexes them by value slot.
std::vector<std::string> value_names(FrameKind kind) {
  switch (kind) {
    case FrameKind::Voltage: return {"U1", "U2", "U3"};
    case FrameKind::Current: return {"I1", "I2", "I3"};
    case FrameKind::SinglePhase: return {"P", "U", "I", "cos_phi"};
    case FrameKind::Unknown: break;
  }
  return {};
}

std::string format_text(const DecodeResult &r, const std::string &source) {
  if (!r.ok()) return source + ": error: " + r.message;
  const Frame &f = r.frame;
  std::string line = source + ": " + kind_name(f.kind) + " uid " + f.uid + " seq " + std::to_string(f.sequence) + ":";
  // On a meter failure slot 0 holds the status code, so it is printed as a code and not as a
  // voltage or power.
  if (f.meter != MeterStatus::Ok) {
    return line + " " + meter_status_text(f.meter) + " (code " + f.values[0].text() + ")";
  }
  const std::vector<std::string> names = value_names(f.kind);
  for (size_t n = 0; n < f.values.size(); n++) {
    line += " " + names[n] + "=" + f.values[n].text() + unit_of(f.kind, n);
  }
  return line;
}

// The hex text appears only in error objects. Source and messages are escaped, while the uid and
// names consist of plain characters and are written as they are.
std::string format_json(const DecodeResult &r, const std::string &source, const std::string &hex) {
  std::string out = "{\"source\":" + json_string(source) + ",\"ok\":" + (r.ok() ? "true" : "false");
  if (!r.ok()) {
    return out + ",\"error\":\"" + error_id(r.error) + "\",\"message\":" + json_string(r.message) +
           ",\"hex\":" + json_string(hex) + "}";
  }
  const Frame &f = r.frame;
  out += std::string(",\"kind\":\"") + kind_name(f.kind) + "\",\"uid\":\"" + f.uid +
         "\",\"sequence\":" + std::to_string(f.sequence) + ",\"checksum\":\"" + hex16(f.checksum) +
         "\",\"meter\":" + json_string(meter_status_text(f.meter)) + ",\"names\":[";
  const std::vector<std::string> names = value_names(f.kind);
  for (size_t n = 0; n < names.size(); n++) out += (n ? ",\"" : "\"") + names[n] + "\"";
  out += "],\"values\":[";
  // Values go out as bare JSON numbers, which works because text() puts a digit before the point
  // and drops an empty fraction.
  for (size_t n = 0; n < f.values.size(); n++) out += (n ? "," : "") + f.values[n].text();
  return out + "]}";
}

// Returning false has two meanings: an empty error is a valid event of another kind to be skipped,
// a filled one is a line that could not be used. The hex output is written only on success.
bool radio_tx_hex(const std::string &json_line, std::string &hex, std::string &error) {
  error.clear();
  std::vector<std::pair<std::string, std::string>> strings;
  JsonLine reader(json_line);
  if (!reader.object(strings, error)) return false;
  const std::string *kind = nullptr;
  const std::string *h = nullptr;
  for (const auto &kv : strings) {
    // The pointers stay valid because the vector no longer changes. With duplicate keys the last
    // string wins.
    if (kv.first == "kind") kind = &kv.second;
    if (kv.first == "hex") h = &kv.second;
  }
  if (!kind) {
    error = "bad JSON event line: no \"kind\" string";
    return false;
  }
  if (*kind != "radio_tx") return false;
  if (!h) {
    error = "radio_tx event without a \"hex\" string";
    return false;
  }
  hex = *h;
  return true;
}

}  // namespace vantorel
