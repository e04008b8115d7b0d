#include "vantorel/image_config.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vantorel {

namespace {

constexpr char kSection[] = ".note.vantorel";
constexpr char kOwner[] = "Vantorel";

uint64_t le(const std::vector<uint8_t> &f, size_t at, unsigned bytes) {
  uint64_t v = 0;
  for (unsigned i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(f[at + i]) << (8 * i);
  return v;
}

bool fail(std::string &error, const std::string &why) {
  error = why;
  return false;
}

// The descriptor of the first note of 'owner' in the section bytes [off, off + size).
bool find_note(const std::vector<uint8_t> &f, uint64_t off, uint64_t size, std::string &text) {
  uint64_t at = off;
  const uint64_t end = off + size;
  while (at + 12 <= end) {
    const uint64_t namesz = le(f, at, 4), descsz = le(f, at + 4, 4);
    const uint64_t name_at = at + 12, desc_at = name_at + ((namesz + 3) & ~uint64_t{3});
    const uint64_t next = desc_at + ((descsz + 3) & ~uint64_t{3});
    if (namesz > size || descsz > size || next > end) return false;
    const std::string name(reinterpret_cast<const char *>(&f[name_at]), namesz);
    if (name == std::string(kOwner, sizeof kOwner)) {
      text.assign(reinterpret_cast<const char *>(&f[desc_at]), descsz);
      while (!text.empty() && text.back() == '\0') text.pop_back();
      return true;
    }
    at = next;
  }
  return false;
}

bool number(const std::string &s, uint64_t lo, uint64_t hi, uint64_t &out) {
  if (s.empty() || s.size() > 12) return false;
  if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  out = std::strtoull(s.c_str(), nullptr, 10);
  return out >= lo && out <= hi;
}

bool signed_number(const std::string &s, int lo, int hi, int &out) {
  uint64_t v;
  if (!s.empty() && s[0] == '-') {
    if (!number(s.substr(1), 0, 1000, v)) return false;
    out = -static_cast<int>(v);
  } else {
    if (!number(s, 0, 1000, v)) return false;
    out = static_cast<int>(v);
  }
  return out >= lo && out <= hi;
}

}  // namespace

std::string ImageConfig::setting(const std::string &name, const std::string &fallback) const {
  auto it = settings.find(name);
  return it == settings.end() ? fallback : it->second;
}

uint8_t lora_bw_code_of(uint32_t hz) {
  switch (hz) {
    case 7810: return 0x00;
    case 15630: return 0x01;
    case 31250: return 0x02;
    case 62500: return 0x03;
    case 125000: return 0x04;
    case 250000: return 0x05;
    case 500000: return 0x06;
    case 10420: return 0x08;
    case 20830: return 0x09;
    case 41670: return 0x0A;
    default: return 0xFF;
  }
}

bool parse_image_note(const std::string &text, ImageConfig &out, std::string &error) {
  ImageConfig c;
  size_t pos = 0;
  int line_no = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    ++line_no;
    if (line.empty()) continue;
    if (line_no == 1) {
      // "variant=V profile=P board=B"
      size_t p = 0;
      while (p < line.size()) {
        size_t sp = line.find(' ', p);
        if (sp == std::string::npos) sp = line.size();
        const std::string word = line.substr(p, sp - p);
        p = sp + 1;
        const size_t eq = word.find('=');
        if (eq == std::string::npos) continue;
        const std::string k = word.substr(0, eq), v = word.substr(eq + 1);
        if (k == "variant") c.variant = v;
        if (k == "profile") c.profile = v;
        if (k == "board") c.board = v;
      }
      if (c.variant.empty()) return fail(error, "the note's first line names no variant: " + line);
      continue;
    }
    const size_t eq = line.find('=');
    if (line.compare(0, 7, "CONFIG_") != 0 || eq == std::string::npos)
      return fail(error, "line " + std::to_string(line_no) + " of the note is no setting: " + line);
    c.settings[line.substr(0, eq)] = line.substr(eq + 1);
  }
  if (c.variant.empty()) return fail(error, "the note is empty");
  c.tcxo = c.board != "no_tcxo";

  // The fields, each from its setting where the image records it.
  struct Num {
    const char *name;
    uint64_t lo, hi;
    uint64_t *into;
  };
  uint64_t freq = c.freq_hz, sf = c.sf, bw = c.bw_hz, cr = 5, pre = c.preamble, timeout = c.sensor_timeout_ms,
           rest = c.rest_ms, gap = c.frame_gap_ms, addr = c.slave_address, baud = c.baud;
  const Num nums[] = {
      {"CONFIG_RF_FREQUENCY", 150000000, 960000000, &freq},
      {"CONFIG_LORA_SPREADING_FACTOR", 5, 12, &sf},
      {"CONFIG_LORA_BANDWIDTH", 7000, 500000, &bw},
      {"CONFIG_LORA_CODINGRATE", 5, 8, &cr},
      {"CONFIG_LORA_PREAMBLE_LENGTH", 1, 65535, &pre},
      {"CONFIG_SENSOR_TIMEOUT", 1, 1000000, &timeout},
      {"CONFIG_REST_MS", 1, 1000000, &rest},
      {"CONFIG_FRAME_GAP_MS", 1, 1000000, &gap},
      {"CONFIG_SENSOR_SLAVE_ADDRESS", 1, 247, &addr},
      {"CONFIG_SENSOR_BAUD_RATE", 300, 10000000, &baud},
  };
  for (const Num &n : nums) {
    auto it = c.settings.find(n.name);
    if (it == c.settings.end()) continue;
    if (!number(it->second, n.lo, n.hi, *n.into))
      return fail(error, std::string("the note's ") + n.name + "=" + it->second + " is not a value the node can have");
  }
  auto power = c.settings.find("CONFIG_TX_OUTPUT_POWER");
  if (power != c.settings.end() && !signed_number(power->second, -17, 22, c.tx_power_dbm))
    return fail(error, "the note's CONFIG_TX_OUTPUT_POWER=" + power->second + " is not a value the node can have");
  c.bw_code = lora_bw_code_of(static_cast<uint32_t>(bw));
  if (c.bw_code == 0xFF)
    return fail(error, "the note's CONFIG_LORA_BANDWIDTH=" + std::to_string(bw) + " is no LoRa bandwidth");
  c.freq_hz = freq;
  c.sf = static_cast<uint8_t>(sf);
  c.bw_hz = static_cast<uint32_t>(bw);
  c.cr_code = static_cast<uint8_t>(cr - 4);
  c.preamble = static_cast<uint16_t>(pre);
  c.sensor_timeout_ms = static_cast<uint32_t>(timeout);
  c.rest_ms = static_cast<uint32_t>(rest);
  c.frame_gap_ms = static_cast<uint32_t>(gap);
  c.slave_address = static_cast<uint8_t>(addr);
  c.baud = static_cast<uint32_t>(baud);
  if (c.settings.count("CONFIG_BOARD_TCXO")) c.tcxo = c.setting("CONFIG_BOARD_TCXO") == "y";
  if (c.settings.count("CONFIG_BOARD_DCDC")) c.dcdc = c.setting("CONFIG_BOARD_DCDC") == "y";
  out = c;
  return true;
}

bool read_image_config(const std::string &path, ImageConfig &out, std::string &error) {
  FILE *fp = std::fopen(path.c_str(), "rb");
  if (!fp) return fail(error, "cannot open " + path + ": " + std::strerror(errno));
  std::vector<uint8_t> f;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) f.insert(f.end(), buf, buf + n);
  const bool bad = std::ferror(fp) != 0;
  std::fclose(fp);
  if (bad) return fail(error, "cannot read " + path);
  if (f.size() < 52 || std::memcmp(f.data(),
                                   "\x7f"
                                   "ELF",
                                   4) != 0)
    return fail(error, path + " is no ELF file");
  if (f[5] != 1) return fail(error, path + ": not a little-endian ELF file");
  const bool wide = f[4] == 2;
  if (!wide && f[4] != 1) return fail(error, path + ": unknown ELF class");
  if (wide && f.size() < 64) return fail(error, path + " is no ELF file");
  const uint64_t shoff = wide ? le(f, 0x28, 8) : le(f, 0x20, 4);
  const uint64_t shentsize = le(f, wide ? 0x3A : 0x2E, 2), shnum = le(f, wide ? 0x3C : 0x30, 2),
                 shstrndx = le(f, wide ? 0x3E : 0x32, 2);
  const uint64_t need = wide ? 64 : 40;
  out = ImageConfig();
  if (shnum == 0) return true;
  if (shentsize < need || shoff > f.size() || shnum > (f.size() - shoff) / shentsize || shstrndx >= shnum)
    return fail(error, path + ": its section table runs past the file");
  auto field = [&](uint64_t sec, unsigned off32, unsigned off64, unsigned size32) {
    const uint64_t at = shoff + sec * shentsize;
    return wide ? le(f, at + off64, size32 == 4 ? 8 : 4) : le(f, at + off32, 4);
  };
  // sh_name (4), sh_type (4), sh_offset, sh_size.
  const uint64_t str_off = field(shstrndx, 16, 24, 4), str_size = field(shstrndx, 20, 32, 4);
  if (str_off > f.size() || str_size > f.size() - str_off)
    return fail(error, path + ": its section names run past the file");
  for (uint64_t s = 0; s < shnum; ++s) {
    const uint64_t name = le(f, shoff + s * shentsize, 4);
    if (name >= str_size) continue;
    const char *nm = reinterpret_cast<const char *>(&f[str_off + name]);
    const size_t room = static_cast<size_t>(str_size - name);
    if (strnlen(nm, room) != sizeof kSection - 1 || std::memcmp(nm, kSection, sizeof kSection - 1) != 0) continue;
    const uint64_t off = field(s, 16, 24, 4), size = field(s, 20, 32, 4);
    if (off > f.size() || size > f.size() - off) return fail(error, path + ": its " + kSection + " runs past the file");
    std::string text;
    if (!find_note(f, off, size, text))
      return fail(error, path + ": its " + std::string(kSection) + " holds no Vantorel note");
    std::string why;
    if (!parse_image_note(text, out, why)) {
      error = path;
      error += ": ";
      error += why;
      return false;
    }
    return true;
  }
  return true;
}

}  // namespace vantorel
