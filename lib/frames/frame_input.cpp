#include "vantorel/frame_input.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iterator>
#include <nlohmann/json.hpp>

#include "vantorel/frames.h"

namespace vantorel {

const char kExpectedForms[] =
    "expected frames of 42 bytes as hex (one per line, any separators), base64, an xxd, hexdump -C or xxd -p "
    "dump, a C array, \\x escapes, the packet forwarder's rxpk JSON or the runner's JSON events";

namespace {

using nlohmann::json;

int hex_value(char c) {
  return c >= '0' && c <= '9'   ? c - '0'
         : c >= 'a' && c <= 'f' ? c - 'a' + 10
         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                : -1;
}

std::string trim(const std::string &s) {
  const size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  const size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

std::string hex_string_of(const std::vector<uint8_t> &b) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < b.size(); i++) {
    if (i) out += ' ';
    out += digits[b[i] >> 4];
    out += digits[b[i] & 0xF];
  }
  return out;
}

bool is_b64(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/'; }

// --------------------------------------------------------------- JSON -----

std::string datr_of(uint64_t sf, uint64_t bw_hz) {
  return "SF" + std::to_string(sf) + "BW" + std::to_string(bw_hz / 1000);
}

void rxpk_radio(const json &o, RadioInfo &r) {
  auto num = [&](const char *key, double &to, bool &has) {
    auto it = o.find(key);
    if (it != o.end() && it->is_number()) {
      to = it->get<double>();
      has = true;
    }
  };
  num("freq", r.freq_mhz, r.has_freq);
  num("rssi", r.rssi_dbm, r.has_rssi);
  num("lsnr", r.snr_db, r.has_snr);
  auto str = [&](const char *key, std::string &to) {
    auto it = o.find(key);
    if (it != o.end() && it->is_string()) to = it->get<std::string>();
  };
  str("datr", r.datr);
  str("codr", r.codr);
  str("time", r.time);
  auto it = o.find("datr");
  if (it != o.end() && it->is_number_unsigned()) r.datr = std::to_string(it->get<uint64_t>());  // FSK: bit/s
  it = o.find("tmst");
  if (it != o.end() && it->is_number_unsigned() && it->get<uint64_t>() <= 0xFFFFFFFFu) {
    r.tmst = static_cast<uint32_t>(it->get<uint64_t>());
    r.has_tmst = true;
  }
  it = o.find("stat");
  if (it != o.end() && it->is_number_integer()) {
    r.stat = it->get<int>();
    r.has_stat = true;
  }
}

Rxpk rxpk_of(const json &o) {
  Rxpk p;
  if (!o.is_object()) {
    p.reason = "no_data";
    p.message = "an rxpk entry that is not an object";
    return p;
  }
  rxpk_radio(o, p.radio);
  auto it = o.find("data");
  if (it == o.end() || !it->is_string()) {
    p.reason = "no_data";
    p.message = "an rxpk without a \"data\" string (the payload in base64)";
  } else if (!base64_decode(it->get<std::string>(), p.payload)) {
    p.reason = "bad_base64";
    p.message = "rxpk \"data\" is not base64";
  }
  return p;
}

enum class Found { Frames, NotAFrame, Error };

InputFrame bad(const std::string &source, const std::string &form, const std::string &error) {
  InputFrame f;
  f.source = source;
  f.form = form;
  f.error = error;
  return f;
}

Found from_json(const json &v, const std::string &source, std::vector<InputFrame> &out) {
  if (v.is_array()) {
    if (!v.empty() && std::all_of(v.begin(), v.end(),
                                  [](const json &b) { return b.is_number_unsigned() && b.get<uint64_t>() <= 255; })) {
      InputFrame f;
      f.source = source;
      f.form = "bytes";
      for (const json &b : v) f.bytes.push_back(static_cast<uint8_t>(b.get<uint64_t>()));
      out.push_back(std::move(f));
      return Found::Frames;
    }
    Found any = Found::NotAFrame;
    for (size_t n = 0; n < v.size(); n++) {
      const Found got = from_json(v[n], source + " item " + std::to_string(n + 1), out);
      if (got != Found::NotAFrame) any = got == Found::Error || any == Found::Error ? Found::Error : Found::Frames;
    }
    return any;
  }
  if (!v.is_object()) {
    out.push_back(bad(source, "json", "a JSON value that is no object: " + std::string(kExpectedForms)));
    return Found::Error;
  }
  auto rxpk = v.find("rxpk");
  if (rxpk != v.end() && rxpk->is_array()) {
    for (size_t n = 0; n < rxpk->size(); n++) {
      Rxpk p = rxpk_of((*rxpk)[n]);
      InputFrame f;
      f.source = rxpk->size() == 1 ? source : source + " rxpk " + std::to_string(n + 1);
      f.form = "rxpk";
      f.radio = p.radio;
      f.bytes = std::move(p.payload);
      f.error = p.message;
      out.push_back(std::move(f));
    }
    return rxpk->empty() ? Found::NotAFrame : Found::Frames;
  }
  auto kind = v.find("kind");
  if (kind != v.end() && kind->is_string()) {
    if (*kind != "radio_tx") return Found::NotAFrame;
    auto hex = v.find("hex");
    if (hex == v.end() || !hex->is_string()) {
      out.push_back(bad(source, "radio_tx", "radio_tx event without a \"hex\" string"));
      return Found::Error;
    }
    InputFrame f;
    f.source = source;
    f.form = "radio_tx";
    std::string error;
    if (!parse_hex(hex->get<std::string>(), f.bytes, error)) f.error = error;
    auto freq = v.find("freq_hz");
    if (freq != v.end() && freq->is_number()) {
      f.radio.freq_mhz = freq->get<double>() / 1e6;
      f.radio.has_freq = true;
    }
    auto sf = v.find("sf"), bw = v.find("bw_hz"), cr = v.find("cr");
    if (sf != v.end() && bw != v.end() && sf->is_number_unsigned() && bw->is_number_unsigned())
      f.radio.datr = datr_of(sf->get<uint64_t>(), bw->get<uint64_t>());
    if (cr != v.end() && cr->is_string()) f.radio.codr = cr->get<std::string>();
    out.push_back(std::move(f));
    return Found::Frames;
  }
  auto data = v.find("data");
  if (data != v.end() && data->is_string()) {
    Rxpk p = rxpk_of(v);
    InputFrame f;
    f.source = source;
    f.form = "rxpk";
    f.radio = p.radio;
    f.bytes = std::move(p.payload);
    f.error = p.message;
    out.push_back(std::move(f));
    return Found::Frames;
  }
  auto stat = v.find("stat");
  if (stat != v.end() && stat->is_object()) return Found::NotAFrame;  // a gateway's status report
  auto bytes = v.find("bytes");
  if (bytes != v.end() && bytes->is_array()) return from_json(*bytes, source, out);
  out.push_back(bad(source, "json",
                    "a JSON object with none of \"rxpk\" (a PUSH_DATA body), \"data\" (an rxpk's base64 payload), "
                    "\"bytes\" or \"kind\" (the runner's events)"));
  return Found::Error;
}

// ------------------------------------------------------------- lines -----

enum class Form { Blank, Json, Xxd, Hexdump, HexdumpRepeat, Hex, Base64, Escapes, CArrayStart, NearHex, Other };

struct Line {
  Form form = Form::Other;
  std::vector<uint8_t> bytes;
  uint64_t offset = 0;      // xxd and hexdump: where the line's bytes sit
  bool end_offset = false;  // hexdump -C's closing line: only the length
  std::string error;
};

std::string hex_offset(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

bool parse_offset(const std::string &s, size_t from, size_t to, uint64_t &value) {
  if (to <= from || to - from > 16) return false;
  value = 0;
  for (size_t i = from; i < to; i++) {
    const int d = hex_value(s[i]);
    if (d < 0) return false;
    value = value << 4 | static_cast<unsigned>(d);
  }
  return true;
}

// "00000000: 0080 e126 4b1b 0000 0000 0000 0201 0004  ...&K..........."
bool xxd_line(const std::string &s, Line &l) {
  const size_t colon = s.find(':');
  if (colon == std::string::npos || colon < 4 || !parse_offset(s, 0, colon, l.offset)) return false;
  if (colon + 1 >= s.size() || s[colon + 1] != ' ') return false;
  size_t end = s.find("  ", colon + 2);
  if (end == std::string::npos) end = s.size();
  std::vector<uint8_t> out;
  std::string error;
  const std::string hex = s.substr(colon + 2, end - colon - 2);
  if (std::any_of(hex.begin(), hex.end(), [](char c) { return c != ' ' && hex_value(c) < 0; })) return false;
  if (!parse_hex(hex, out, error)) return false;
  l.bytes = std::move(out);
  l.form = Form::Xxd;
  return true;
}

// "00000000  00 80 e1 26 4b 1b 00 00  00 00 00 00 02 01 00 04  |...&K...........|"
bool hexdump_line(const std::string &s, Line &l) {
  if (s.size() < 8 || !parse_offset(s, 0, 8, l.offset)) return false;
  if (s.size() == 8) {
    l.form = Form::Hexdump;
    l.end_offset = true;
    return true;
  }
  if (s.compare(8, 2, "  ") != 0) return false;
  size_t end = s.find('|', 10);
  const std::string hex = s.substr(10, end == std::string::npos ? std::string::npos : end - 10);
  size_t pos = 0;
  while (pos < hex.size()) {
    while (pos < hex.size() && hex[pos] == ' ') pos++;
    if (pos >= hex.size()) break;
    if (pos + 1 >= hex.size() || hex_value(hex[pos]) < 0 || hex_value(hex[pos + 1]) < 0 ||
        (pos + 2 < hex.size() && hex[pos + 2] != ' '))
      return false;
    l.bytes.push_back(static_cast<uint8_t>(hex_value(hex[pos]) << 4 | hex_value(hex[pos + 1])));
    pos += 2;
  }
  if (l.bytes.empty() || l.bytes.size() > 16) return false;
  l.form = Form::Hexdump;
  return true;
}

// "\x00\x80\xe1&K", b'\x00\x80', "\x00" "\x80": the bytes of the quoted
// parts, or of the whole line when nothing is quoted.
bool escapes_line(const std::string &s, Line &l) {
  const size_t at = s.find("\\x");
  if (at == std::string::npos || at + 3 >= s.size() || hex_value(s[at + 2]) < 0 || hex_value(s[at + 3]) < 0)
    return false;
  l.form = Form::Escapes;
  const bool quoted = s.find_first_of("\"'") != std::string::npos;
  char quote = 0;
  for (size_t i = 0; i < s.size(); i++) {
    const char c = s[i];
    if (quoted && !quote) {
      if (c == '"' || c == '\'') quote = c;
      continue;
    }
    if (quoted && c == quote) {
      quote = 0;
      continue;
    }
    if (c != '\\') {
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) {
        l.error = "\\x escapes: a byte that is no printable character at column " + std::to_string(i + 1);
        return true;
      }
      if (!quoted && c == ' ') continue;
      l.bytes.push_back(static_cast<uint8_t>(c));
      continue;
    }
    if (i + 1 >= s.size()) {
      l.error = "\\x escapes: a lone '\\' at the end";
      return true;
    }
    const char e = s[++i];
    switch (e) {
      case 'x': {
        const int hi = i + 2 < s.size() ? hex_value(s[i + 1]) : -1;
        const int lo = i + 2 < s.size() ? hex_value(s[i + 2]) : -1;
        if (hi < 0 || lo < 0) {
          l.error = "\\x escapes: '\\x' without two hex digits at column " + std::to_string(i);
          return true;
        }
        l.bytes.push_back(static_cast<uint8_t>(static_cast<unsigned>(hi) << 4 | static_cast<unsigned>(lo)));
        i += 2;
        break;
      }
      case 'n': l.bytes.push_back('\n'); break;
      case 'r': l.bytes.push_back('\r'); break;
      case 't': l.bytes.push_back('\t'); break;
      case '0': l.bytes.push_back(0); break;
      case '\\':
      case '\'':
      case '"': l.bytes.push_back(static_cast<uint8_t>(e)); break;
      default:
        l.error = std::string("\\x escapes: unknown escape '\\") + e + "' at column " + std::to_string(i);
        return true;
    }
  }
  if (quote) l.error = "\\x escapes: a quote that is not closed";
  return true;
}

// Mostly hex digits and long enough to be meant as a frame: a typo in a
// frame is reported, not skipped as a line of the log around it.
bool near_hex(const std::string &s) {
  size_t digits = 0, others = 0;
  for (size_t i = 0; i < s.size(); i++) {
    const char c = s[i];
    if (c == '0' && i + 1 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
      i++;
      continue;
    }
    if (hex_value(c) >= 0) digits++;
    else if (c != ' ' && c != '\t' && c != ',' && c != ':' && c != '\r') others++;
  }
  return digits >= 40 && others * 10 <= digits;
}

Line classify(const std::string &raw) {
  Line l;
  const std::string s = trim(raw);
  if (s.empty() || s[0] == '#' || s.rfind("//", 0) == 0) {
    l.form = Form::Blank;
    return l;
  }
  if (s[0] == '{' || s[0] == '[') {
    l.form = Form::Json;
    return l;
  }
  if (s == "*") {
    l.form = Form::HexdumpRepeat;
    return l;
  }
  {
    Line x;
    if (hexdump_line(s, x)) return x;
    x = Line();
    if (xxd_line(s, x)) return x;
  }
  const size_t brace = s.find('{');
  if (brace != std::string::npos && s.find('=') < brace) {
    l.form = Form::CArrayStart;
    return l;
  }
  if (escapes_line(s, l)) return l;
  std::string error;
  std::vector<uint8_t> hex;
  const bool hex_ok = parse_hex(s, hex, error);
  std::vector<uint8_t> b64;
  // Words of a log ("VANTOREL") are base64 too: only a frame's length, or
  // near it, is taken for one.
  const bool b64_ok = s.size() >= 40 && base64_decode(s, b64);
  // 56 hex digits are 28 bytes of hex or 42 of base64: the frame wins.
  if (b64_ok && (!hex_ok || (hex.size() != kFrameSize && b64.size() == kFrameSize))) {
    l.form = Form::Base64;
    l.bytes = std::move(b64);
    return l;
  }
  if (hex_ok) {
    l.form = Form::Hex;
    l.bytes = std::move(hex);
    return l;
  }
  if (near_hex(s)) {
    l.form = Form::NearHex;
    l.error = error;
    return l;
  }
  return l;
}

// The bytes of a C array's body: "0x00, 0x80, 12, ..." up to the closing brace.
bool c_array_bytes(const std::string &body, std::vector<uint8_t> &out, std::string &error) {
  size_t pos = 0;
  size_t n = 0;
  while (pos < body.size()) {
    size_t comma = body.find(',', pos);
    if (comma == std::string::npos) comma = body.size();
    const std::string tok = trim(body.substr(pos, comma - pos));
    pos = comma + 1;
    n++;
    if (tok.empty()) {
      if (pos >= body.size()) break;  // a trailing comma
      error = "C array: an empty element (number " + std::to_string(n) + ")";
      return false;
    }
    unsigned long v = 0;
    size_t used = 0;
    try {
      v = std::stoul(tok, &used, 0);
    } catch (const std::exception &) {
      used = 0;
    }
    size_t rest = used;
    while (rest < tok.size() && (tok[rest] == 'u' || tok[rest] == 'U')) rest++;
    if (used == 0 || rest != tok.size() || v > 255) {
      error = "C array: element " + std::to_string(n) + " '" + tok + "' is not a byte (0x00-0xFF or 0-255)";
      return false;
    }
    out.push_back(static_cast<uint8_t>(v));
  }
  return true;
}

constexpr uint64_t kMaxRepeat = 1 << 16;
// Dump tools wrap at 8 to 32 bytes a line (xxd -p: 30, hexdump: 16, xxd -i:
// 12); a wider line short of a frame is a truncated frame, never joined.
constexpr size_t kMaxWrap = 32;

class Scanner {
 public:
  Scanner(const std::string &where, InputScan &out) : where_(where), out_(out) {}

  void run(const std::string &text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos <= text.size()) {
      size_t nl = text.find('\n', pos);
      if (nl == std::string::npos) nl = text.size();
      lines.push_back(text.substr(pos, nl - pos));
      pos = nl + 1;
    }
    while (!lines.empty() && trim(lines.back()).empty()) lines.pop_back();
    single_ = lines.size() == 1;

    // A pretty-printed JSON document (an rxpk as a tool shows it) is one value.
    const std::string t = trim(text);
    if (!t.empty() && (t[0] == '{' || t[0] == '[') && lines.size() > 1) {
      json v = json::parse(t, nullptr, false);
      if (!v.is_discarded()) {
        if (from_json(v, span(1, lines.size()), out_.frames) == Found::NotAFrame) skip(1, t);
        return;
      }
    }

    for (size_t n = 0; n < lines.size(); n++) {
      Line l = classify(lines[n]);
      const size_t number = n + 1;
      switch (l.form) {
        case Form::Blank: flush(); break;
        case Form::Json: {
          flush();
          json v;
          try {
            v = json::parse(trim(lines[n]));
          } catch (const json::exception &e) {
            std::string what = e.what();
            const size_t cut = what.find("] ");
            if (cut != std::string::npos) what.erase(0, cut + 2);
            out_.frames.push_back(bad(span(number, number), "json", "bad JSON: " + what));
            break;
          }
          if (from_json(v, span(number, number), out_.frames) == Found::NotAFrame) skip(number, lines[n]);
          break;
        }
        case Form::CArrayStart: {
          flush();
          n = c_array(lines, n);
          break;
        }
        case Form::NearHex:
          flush();
          out_.frames.push_back(bad(span(number, number), "hex", l.error + "; " + kExpectedForms));
          break;
        case Form::Other:
          flush();
          skip(number, lines[n]);
          break;
        case Form::HexdumpRepeat:
          if (block_form_ != Form::Hexdump) {
            flush();
            skip(number, lines[n]);
          } else {
            repeat_ = true;
            block_last_ = number;
          }
          break;
        default: add(l, number); break;
      }
    }
    flush();
  }

 private:
  std::string span(size_t a, size_t b) const {
    if (single_ && !where_.empty()) return where_;
    const std::string lines =
        a == b ? "line " + std::to_string(a) : "lines " + std::to_string(a) + "-" + std::to_string(b);
    return where_.empty() ? lines : where_ + " " + lines;
  }

  void skip(size_t number, const std::string &text) {
    if (out_.skipped++ == 0) {
      out_.first_skipped = span(number, number);
      out_.first_skipped_text = trim(text).substr(0, 60);
    }
  }

  // The lines of a dump carry on one byte stream; one-line forms continue
  // only while each line is as wide as the first (a wrapped frame).
  void add(Line &l, size_t number) {
    // Eight hex digits alone close a hexdump -C dump, or are four bytes of hex.
    if (l.end_offset && block_form_ != Form::Hexdump) {
      l.form = Form::Hex;
      l.end_offset = false;
      for (int shift = 24; shift >= 0; shift -= 8) l.bytes.push_back(static_cast<uint8_t>(l.offset >> shift));
    }
    const bool offsets = l.form == Form::Xxd || l.form == Form::Hexdump;
    bool continues = block_form_ == l.form && !block_.empty();
    if (continues && offsets) {
      // '*' repeats the row before up to the next offset; a frame dump never
      // stands for more than a few rows, whatever offset a text claims.
      if (repeat_ && l.offset > next_offset_ && l.offset - next_offset_ > kMaxRepeat && error_.empty())
        error_ = "hexdump -C dump whose '*' stands for more than " + std::to_string(kMaxRepeat) + " bytes";
      if (repeat_ && l.offset > next_offset_ && l.offset - next_offset_ <= kMaxRepeat && !last_row_.empty() &&
          (l.offset - next_offset_) % last_row_.size() == 0) {
        for (uint64_t k = (l.offset - next_offset_) / last_row_.size(); k > 0; k--)
          block_bytes_.insert(block_bytes_.end(), last_row_.begin(), last_row_.end());
        next_offset_ = l.offset;
      }
      if (l.offset != next_offset_ && l.offset != 0 && error_.empty()) {
        error_ = std::string(l.form == Form::Xxd ? "xxd" : "hexdump -C") + " dump with rows missing: offset " +
                 hex_offset(l.offset) + " after " + hex_offset(next_offset_);
      }
      continues = l.offset != 0;
    } else if (continues) {
      continues = width_ <= kMaxWrap && last_width_ == width_ && l.bytes.size() <= width_ && error_.empty();
    }
    if (!continues) {
      flush();
      if (offsets && l.offset != 0) {
        error_ = (l.form == Form::Xxd ? "xxd" : "hexdump -C") + std::string(" dump that does not start at offset 0");
      }
      block_form_ = l.form;
      block_first_ = number;
      width_ = l.bytes.size();
    }
    repeat_ = false;
    block_.push_back(number);
    block_last_ = number;
    last_width_ = l.bytes.size();
    if (!l.error.empty() && error_.empty()) error_ = l.error;
    if (l.end_offset) {
      if (l.offset != next_offset_ && error_.empty())
        error_ = "hexdump -C dump whose length line does not match its bytes";
      flush();
      return;
    }
    if (!l.bytes.empty()) last_row_ = l.bytes;
    rows_.push_back({number, l.bytes});
    block_bytes_.insert(block_bytes_.end(), l.bytes.begin(), l.bytes.end());
    next_offset_ = l.offset + l.bytes.size();
  }

  void flush() {
    if (block_.empty()) return;
    const std::string source = span(block_first_, block_last_);
    const char *form = block_form_ == Form::Xxd       ? "xxd"
                       : block_form_ == Form::Hexdump ? "hexdump"
                       : block_form_ == Form::Base64  ? "base64"
                       : block_form_ == Form::Escapes ? "escapes"
                                                      : "hex";
    const bool offsets = block_form_ == Form::Xxd || block_form_ == Form::Hexdump;
    if (!offsets && rows_.size() > 1 && block_bytes_.size() % kFrameSize != 0) {
      // Lines that do not add up to whole frames were not one wrapped dump:
      // each is what it is (a truncated frame keeps its own line).
      for (const auto &row : rows_) emit(span(row.first, row.first), form, row.second, "");
    } else {
      emit(source, form, block_bytes_, error_);
    }
    rows_.clear();
    block_.clear();
    block_bytes_.clear();
    last_row_.clear();
    error_.clear();
    repeat_ = false;
    block_form_ = Form::Other;
  }

  // Bytes of one frame, or of several back to back; any other length goes to
  // the frame reader whole, which says what is wrong with it.
  void emit(const std::string &source, const char *form, const std::vector<uint8_t> &bytes, const std::string &error) {
    if (!error.empty()) {
      out_.frames.push_back(bad(source, form, error));
      return;
    }
    const size_t n = bytes.size() > kFrameSize && bytes.size() % kFrameSize == 0 ? bytes.size() / kFrameSize : 1;
    for (size_t k = 0; k < n; k++) {
      InputFrame f;
      f.source = n == 1 ? source : source + " frame " + std::to_string(k + 1);
      f.form = form;
      if (n == 1) f.bytes = bytes;
      else
        f.bytes.assign(bytes.begin() + static_cast<long>(k * kFrameSize),
                       bytes.begin() + static_cast<long>((k + 1) * kFrameSize));
      out_.frames.push_back(std::move(f));
    }
  }

  // From the line that opens a C array to the one that closes it; returns
  // the index of the closing line.
  size_t c_array(const std::vector<std::string> &lines, size_t first) {
    std::string body = lines[first].substr(lines[first].find('{') + 1);
    size_t last = first;
    while (body.find('}') == std::string::npos && last + 1 < lines.size()) body += "\n" + lines[++last];
    const std::string source = span(first + 1, last + 1);
    const size_t close = body.find('}');
    if (close == std::string::npos) {
      out_.frames.push_back(bad(source, "c_array", "C array without its closing '}'"));
      return last;
    }
    body.resize(close);
    // Comments inside the array are the writer's notes, not bytes.
    for (size_t c; (c = body.find("//")) != std::string::npos;) body.erase(c, body.find('\n', c) - c);
    for (size_t c; (c = body.find("/*")) != std::string::npos;) {
      const size_t e = body.find("*/", c);
      body.erase(c, e == std::string::npos ? std::string::npos : e + 2 - c);
    }
    std::replace_if(
        body.begin(), body.end(), [](char c) { return c == '\n' || c == '\r' || c == '\t'; }, ' ');
    std::vector<uint8_t> bytes;
    std::string error;
    if (!c_array_bytes(body, bytes, error)) {
      out_.frames.push_back(bad(source, "c_array", error));
      return last;
    }
    emit(source, "c_array", bytes, "");
    return last;
  }

  const std::string where_;
  InputScan &out_;
  bool single_ = false;
  std::vector<size_t> block_;
  std::vector<std::pair<size_t, std::vector<uint8_t>>> rows_;
  std::vector<uint8_t> block_bytes_, last_row_;
  Form block_form_ = Form::Other;
  size_t block_first_ = 0, block_last_ = 0, width_ = 0, last_width_ = 0;
  uint64_t next_offset_ = 0;
  bool repeat_ = false;
  std::string error_;
};

}  // namespace

bool base64_decode(const std::string &text, std::vector<uint8_t> &out) {
  out.clear();
  std::string s = text;
  size_t pad = 0;
  while (!s.empty() && s.back() == '=') {
    s.pop_back();
    pad++;
  }
  if (pad > 2 || s.size() % 4 == 1 || (pad && (s.size() + pad) % 4 != 0)) return false;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    if (!is_b64(c)) return false;
    const int v = c >= 'A' && c <= 'Z'   ? c - 'A'
                  : c >= 'a' && c <= 'z' ? c - 'a' + 26
                  : c >= '0' && c <= '9' ? c - '0' + 52
                  : c == '+'             ? 62
                                         : 63;
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Bits left over must be zero, or the text was not written by an encoder.
  return acc == 0;
}

std::string base64_encode(const uint8_t *data, size_t len) {
  static const char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < len; i += 3) {
    const uint32_t n =
        static_cast<uint32_t>(data[i]) << 16 | (i + 1 < len ? data[i + 1] << 8 : 0) | (i + 2 < len ? data[i + 2] : 0);
    out += abc[n >> 18 & 63];
    out += abc[n >> 12 & 63];
    out += i + 1 < len ? abc[n >> 6 & 63] : '=';
    out += i + 2 < len ? abc[n & 63] : '=';
  }
  return out;
}

InputScan scan_input(const std::string &text, const std::string &where) {
  InputScan scan;
  Scanner(where, scan).run(text);
  return scan;
}

std::string radio_json(const RadioInfo &r) {
  json o = json::object();
  if (r.has_freq) o["freq_mhz"] = r.freq_mhz;
  if (!r.datr.empty()) o["datr"] = r.datr;
  if (!r.codr.empty()) o["codr"] = r.codr;
  if (r.has_rssi) o["rssi_dbm"] = r.rssi_dbm;
  if (r.has_snr) o["snr_db"] = r.snr_db;
  if (!r.gateway.empty()) o["gateway"] = r.gateway;
  if (!r.time.empty()) o["time"] = r.time;
  if (r.has_tmst) o["tmst"] = r.tmst;
  return o.dump();
}

std::string radio_text(const RadioInfo &r) {
  std::string out;
  auto add = [&](const std::string &s) { out += (out.empty() ? "" : " ") + s; };
  char buf[64];
  if (r.has_freq) {
    std::snprintf(buf, sizeof buf, "%.6g MHz", r.freq_mhz);
    add(buf);
  }
  if (!r.datr.empty()) add(r.datr);
  if (r.has_rssi) {
    std::snprintf(buf, sizeof buf, "RSSI %g dBm", r.rssi_dbm);
    add(buf);
  }
  if (r.has_snr) {
    std::snprintf(buf, sizeof buf, "SNR %g dB", r.snr_db);
    add(buf);
  }
  if (!r.gateway.empty()) add("gateway " + r.gateway);
  return out;
}

std::string format_text(const DecodeResult &r, const InputFrame &in) {
  std::string line = format_text(r, in.source);
  const std::string radio = radio_text(in.radio);
  return radio.empty() ? line : line + "  [" + radio + "]";
}

std::string format_json(const DecodeResult &r, const InputFrame &in) {
  std::string line = format_json(r, in.source, in.error.empty() ? hex_string_of(in.bytes) : "");
  if (!in.radio.any() && !in.radio.has_tmst) return line;
  line.pop_back();
  return line + ",\"radio\":" + radio_json(in.radio) + "}";
}

DecodeResult decode_input(const InputFrame &in) {
  if (in.error.empty()) return decode_frame(in.bytes.data(), in.bytes.size());
  DecodeResult r;
  r.error = FrameError::BadInput;
  r.message = in.error;
  return r;
}

bool read_push_data_json(const std::string &body, std::vector<Rxpk> &out, std::string &error) {
  out.clear();
  const json v = json::parse(body, nullptr, false);
  if (v.is_discarded()) {
    error = "the JSON after the header does not parse";
    return false;
  }
  if (!v.is_object()) {
    error = "the JSON after the header is not an object";
    return false;
  }
  auto rxpk = v.find("rxpk");
  if (rxpk == v.end()) return true;
  if (!rxpk->is_array()) {
    error = "\"rxpk\" is not an array";
    return false;
  }
  std::transform(rxpk->begin(), rxpk->end(), std::back_inserter(out), rxpk_of);
  return true;
}

}  // namespace vantorel
