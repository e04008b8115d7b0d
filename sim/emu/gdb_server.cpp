/*
 * Turns a debugger's byte stream into operations on a stopped core, and the core's stops into
 * packets for the debugger. halted() is the hub: it reports the stop, then loops over
 * read_packet(), handle() and send() until a packet resumes, detaches or kills, or the peer goes.
 * While the core runs, interrupted() polls the same channel for a Ctrl-C byte. A failed read or
 * write sets lost_, which ends the serving loop and silences exited(). The socket half listens on
 * loopback, and accept() gives out one connection as the channel the session reads and writes.
 */
#include "gdb_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "cortex_m.h"

namespace emu {

namespace {

// The packet size offered to gdb, the most memory one reply carries, and the
// longest packet taken (a margin over what gdb is told).
constexpr size_t kMaxPacket = 0x1000;
// Memory goes out as two hex digits a byte: 4096 / 2 - 16 = 2032 bytes become 4064 digits, which
// leaves room for the '$' and the checksum within the packet size told to gdb.
constexpr size_t kMaxRead = kMaxPacket / 2 - 16;
// Only a bound on what read_packet() stores; a longer packet is still read to its end, then
// refused.
constexpr size_t kMaxTaken = 2 * kMaxPacket;

// The index is the register number on the wire, so the order must match the kGdbReg constants, the
// target description and the layout of 'g' and 'G' packets.
const char *const kRegNames[kGdbRegCount] = {"r0",   "r1",  "r2",  "r3",      "r4",      "r5",        "r6",     "r7",
                                             "r8",   "r9",  "r10", "r11",     "r12",     "sp",        "lr",     "pc",
                                             "xpsr", "msp", "psp", "primask", "basepri", "faultmask", "control"};

// High digit first, bytes in memory order, so 0x1F gives "1f".
std::string hex_bytes(const uint8_t *p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// Registers travel in the target's byte order, lowest byte first: 0x08000100 becomes "00010008".
std::string hex_u32le(uint32_t v) {
  uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  return hex_bytes(b, 4);
}

// Gives -1 for anything that is not a hex digit; callers test for that before they use the value.
int hexval(char c) {
  return c >= '0' && c <= '9'   ? c - '0'
         : c >= 'a' && c <= 'f' ? c - 'a' + 10
         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                : -1;
}

// An odd number of digits is refused before out is touched; a bad digit further on leaves out
// partly filled, so it is of use only when this returns true.
bool parse_hex_bytes(const std::string &s, std::vector<uint8_t> &out) {
  if (s.size() % 2) return false;
  out.clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    int h = hexval(s[i]), l = hexval(s[i + 1]);
    if (h < 0 || l < 0) return false;
    out.push_back(static_cast<uint8_t>(h * 16 + l));
  }
  return true;
}

// A whole field of hex digits, at most 32 bits.
bool parse_hex(const std::string &s, uint32_t &v) {
  // Eight digits at most, so the multiplication below cannot overflow 32 bits.
  if (s.empty() || s.size() > 8) return false;
  v = 0;
  for (char c : s) {
    int d = hexval(c);
    if (d < 0) return false;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return true;
}

// "ADDR,LEN" followed by 'end' (or the end of s); rest gets what follows.
bool parse_addr_len(const std::string &s, uint32_t &addr, uint32_t &len, char end = 0, std::string *rest = nullptr) {
  size_t comma = s.find(',');
  if (comma == std::string::npos) return false;
  // With no 'end' the length field runs to the end of s, and any trailing text then fails as a bad
  // hex digit. With an 'end', its absence is an error.
  size_t stop = end ? s.find(end, comma + 1) : s.size();
  if (stop == std::string::npos) return false;
  if (!parse_hex(s.substr(0, comma), addr) || !parse_hex(s.substr(comma + 1, stop - comma - 1), len)) return false;
  if (rest) *rest = stop < s.size() ? s.substr(stop + 1) : "";
  // Summed in 64 bits, so a range may reach the top of the address space but not wrap: fffffff0,10
  // passes and fffffff0,11 does not.
  return static_cast<uint64_t>(addr) + len <= 0x100000000ull;
}

// Undoes the escaping of binary payloads: '}' is dropped and the byte after it is XORed with 0x20,
// so '}' 0x03 stands for '#'. A lone '}' at the very end is kept as it is.
std::string unescape_binary(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '}' && i + 1 < s.size()) out += static_cast<char>(s[++i] ^ 0x20);
    else out += s[i];
  }
  return out;
}

// A qXfer read: "OFFSET,LENGTH" of a document.
std::string xfer(const std::string &doc, const std::string &range) {
  // The reply starts with 'm' when more follows and 'l' for the last part. For a document of 3000
  // bytes, "0,fff" gets 'm' and 2032 bytes, and gdb's next request, "7f0,fff", gets 'l' and the
  // other 968. An offset at or past the end gets a bare 'l'.
  uint32_t off = 0, len = 0;
  if (!parse_addr_len(range, off, len)) return "E01";
  if (off >= doc.size()) return "l";
  std::string part = doc.substr(off, std::min<size_t>(len, kMaxRead));
  return (off + part.size() >= doc.size() ? "l" : "m") + part;
}

}  // namespace

// The checksum is the sum modulo 256 of the bytes as sent, so it counts the '}' and the changed
// character, not the original one. For example "OK" is 0x4F + 0x4B = 0x9A, framed as "$OK#9a". '*'
// is escaped too because in a reply it would mean a run length.
std::string gdb_packet(const std::string &payload) {
  std::string body;
  uint8_t sum = 0;
  for (char c : payload) {
    if (c == '#' || c == '$' || c == '}' || c == '*') {
      body += '}';
      sum = static_cast<uint8_t>(sum + '}');
      c = static_cast<char>(c ^ 0x20);
    }
    body += c;
    sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
  }
  char tail[4];
  std::snprintf(tail, sizeof tail, "#%02x", sum);
  return "$" + body + tail;
}

std::string gdb_target_xml() {
  std::string x =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n<target version=\"1.0\">\n"
      "<architecture>arm</architecture>\n<feature name=\"org.gnu.gdb.arm.m-profile\">\n";
  for (unsigned n = 0; n < kGdbRegCount; ++n) {
    // The system registers belong to a feature of their own, so the first one is closed just
    // before msp; this relies on them being last in the numbering.
    if (n == kGdbRegMsp) x += "</feature>\n<feature name=\"org.gnu.gdb.arm.m-system\">\n";
    const char *type = n == 13 || n == 17 || n == 18 ? "data_ptr" : n == 14 || n == 15 ? "code_ptr" : "uint32";
    x += "<reg name=\"" + std::string(kRegNames[n]) + "\" bitsize=\"32\" regnum=\"" + std::to_string(n) + "\" type=\"" +
         type + "\"" + (n >= kGdbRegMsp ? " group=\"system\"" : "") + "/>\n";
  }
  return x + "</feature>\n</target>\n";
}

std::string gdb_memory_map_xml() {
  std::string x =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
      "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n<memory-map>\n";
  char b[160];
  // Built from the emulator's own memory map, so gdb is told of the regions the core has. Telling
  // it which are flash makes load use the vFlash packets instead of plain writes.
  for (const MemRegion &r : memory_map()) {
    const char *type = r.kind == MemRegion::flash ? "flash" : r.kind == MemRegion::rom ? "rom" : "ram";
    std::snprintf(b, sizeof b, "<memory type=\"%s\" start=\"0x%08" PRIx32 "\" length=\"0x%" PRIx32 "\"", type, r.base,
                  r.size);
    x += b;
    // Flash pages of 2 KB.
    x += r.kind == MemRegion::flash ? "><property name=\"blocksize\">0x800</property></memory>\n" : "/>\n";
  }
  return x + "</memory-map>\n";
}

// --- the session -------------------------------------------------------------

void GdbSession::send(const std::string &payload) {
  // Kept as framed, because a '-' from gdb asks for exactly these bytes again.
  last_sent_ = gdb_packet(payload);
  if (!ch_.write(last_sent_)) lost_ = true;
}

// Hunts for '$', collects up to '#', then checks the two checksum digits. Damaged or oversized
// packets are dealt with here and the loop goes on, so the caller sees only whole payloads whose
// checksum matched.
bool GdbSession::read_packet(std::string &payload) {
  for (;;) {
    int c = ch_.read_byte(-1);
    if (c == GdbChannel::kClosed) {
      lost_ = true;
      return false;
    }
    if (c == '-' && !last_sent_.empty()) {  // the last reply arrived damaged
      if (!ch_.write(last_sent_)) lost_ = true;
      continue;
    }
    if (c != '$') continue;  // acks, a stray Ctrl-C, line noise
    std::string body;
    bool too_long = false;
    uint8_t sum = 0;
    for (;;) {
      c = ch_.read_byte(-1);
      if (c == GdbChannel::kClosed) {
        lost_ = true;
        return false;
      }
      // A '$' inside a payload would have been escaped, so a bare one can only be the start of
      // another packet.
      if (c == '$') {  // the packet was cut off and a new one begins
        body.clear();
        too_long = false;
        sum = 0;
        continue;
      }
      if (c == '#') break;
      // Summed even when the byte is no longer stored, so that a packet that is too long can still
      // be told from a damaged one.
      sum = static_cast<uint8_t>(sum + c);
      if (body.size() < kMaxTaken) body += static_cast<char>(c);
      else too_long = true;
    }
    // A sender that stops before the checksum is given a second for each digit; if the first does
    // not come, the second is not waited for. A timeout is then treated like a wrong checksum.
    int h = ch_.read_byte(1000), l = h >= 0 ? ch_.read_byte(1000) : h;
    if (h == GdbChannel::kClosed || l == GdbChannel::kClosed) {
      lost_ = true;
      return false;
    }
    if (h < 0 || l < 0 || hexval(static_cast<char>(h)) < 0 || hexval(static_cast<char>(l)) < 0 ||
        hexval(static_cast<char>(h)) * 16 + hexval(static_cast<char>(l)) != sum) {
      if (!ch_.write("-")) lost_ = true;  // damaged on the way: gdb sends it again
      continue;
    }
    if (too_long) {
      // Sending it again would not help: refuse it.
      if (!ch_.write("+")) lost_ = true;
      send("E01");
      continue;
    }
    if (!ch_.write("+")) lost_ = true;
    payload = body;
    // An acknowledgement that could not be written also counts as a lost peer, and the packet is
    // not acted on.
    return !lost_;
  }
}

// A watchpoint hit names the address, as in "T05watch:20000010;"; every other stop carries just
// its signal, "S05" for a trap or "S02" for an interrupt.
std::string GdbSession::stop_reply() const {
  char b[48];
  switch (last_stop_.kind) {
    case GdbStop::watch: std::snprintf(b, sizeof b, "T05watch:%" PRIx32 ";", last_stop_.addr); break;
    case GdbStop::rwatch: std::snprintf(b, sizeof b, "T05rwatch:%" PRIx32 ";", last_stop_.addr); break;
    case GdbStop::awatch: std::snprintf(b, sizeof b, "T05awatch:%" PRIx32 ";", last_stop_.addr); break;
    default: std::snprintf(b, sizeof b, "S%02x", last_stop_.signo & 0xFF); break;
  }
  return b;
}

// The reset forms and help are answered here; other commands go to the target, and only one it
// does not know either gets the closing text.
std::string GdbSession::monitor(const std::string &cmd, bool *ok) {
  *ok = true;
  std::string out;
  if (cmd == "reset" || cmd == "reset halt" || cmd == "reset init") {
    t_.reset();
    return cmd + ": the core waits at the reset vector\n";
  }
  if (cmd == "reset run") {
    // gdb holds the core it was told is stopped: it runs at the next continue.
    t_.reset();
    return "reset run: the chip is reset; the core runs from the reset vector once gdb continues\n";
  }
  if (cmd == "help" || cmd.empty())
    return "monitor commands:\n"
           "  reset [halt|init]  reset the chip (as SYSRESETREQ does); the core waits at the reset vector\n"
           "  reset run          the same; the core runs from there at the next continue\n" +
           t_.monitor_help() + "  help               this text\n";
  if (t_.monitor(cmd, &out)) return out;
  // Text and OK: an error reply would tell gdb the command failed to reach
  // the target ("Protocol error with Rcmd").
  return "unknown monitor command '" + cmd + "' (monitor help lists them)\n";
}

// *resume starts as cont for every packet, so cont alone does not mean the core should run;
// halted() also looks at the reply and the packet's letter. A packet that is not recognised falls
// through to the empty reply.
std::string GdbSession::handle(const std::string &p, GdbResume *resume) {
  *resume = GdbResume::cont;
  if (p.empty()) return "";
  const char op = p[0];
  const std::string arg = p.substr(1);
  uint32_t addr = 0, len = 0;
  switch (op) {
    case '?': return stop_reply();
    case 'g': {
      std::string s;
      // 23 registers of 8 digits each: 184 digits, in number order.
      for (unsigned n = 0; n < kGdbRegCount; ++n) s += hex_u32le(t_.read_register(n));
      return s;
    }
    case 'G': {
      std::vector<uint8_t> b;
      // Checked in full before the first write, so a malformed packet changes no register: 23
      // registers take exactly 92 bytes.
      if (!parse_hex_bytes(arg, b) || b.size() != 4 * kGdbRegCount) return "E01";
      for (unsigned n = 0; n < kGdbRegCount; ++n)
        t_.write_register(n, b[4 * n] | b[4 * n + 1] << 8 | b[4 * n + 2] << 16 | uint32_t(b[4 * n + 3]) << 24);
      return "OK";
    }
    case 'p': {
      if (!parse_hex(arg, addr) || addr >= kGdbRegCount) return "E01";
      return hex_u32le(t_.read_register(addr));
    }
    case 'P': {
      size_t eq = arg.find('=');
      std::vector<uint8_t> b;
      if (eq == std::string::npos || !parse_hex(arg.substr(0, eq), addr) || addr >= kGdbRegCount ||
          !parse_hex_bytes(arg.substr(eq + 1), b) || b.size() != 4)
        return "E01";
      // The top byte is widened to unsigned first; as an int, a value of 0x80 or more would be
      // shifted into the sign bit.
      return t_.write_register(addr, b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24) ? "OK" : "E01";
    }
    case 'm': {
      // Refused rather than cut short, so the reply stays within the packet size.
      if (!parse_addr_len(arg, addr, len) || len > kMaxRead) return "E01";
      std::vector<uint8_t> b(len);
      if (len && !t_.read_memory(addr, len, b.data())) return "E01";
      return hex_bytes(b.data(), len);
    }
    case 'M': {
      std::string data;
      std::vector<uint8_t> b;
      if (!parse_addr_len(arg, addr, len, ':', &data) || !parse_hex_bytes(data, b) || b.size() != len) return "E01";
      return !len || t_.write_memory(addr, b.data(), len) ? "OK" : "E01";
    }
    case 'X': {
      std::string data;
      if (!parse_addr_len(arg, addr, len, ':', &data)) return "E01";
      data = unescape_binary(data);
      if (data.size() != len) return "E01";
      // The length counts bytes after unescaping. A write of length zero is how gdb asks whether
      // binary writes are supported, so it gets OK without reaching the target.
      return !len || t_.write_memory(addr, reinterpret_cast<const uint8_t *>(data.data()), len) ? "OK" : "E01";
    }
    case 'c':
    case 's':
    case 'C':
    case 'S': {
      // An address to resume at may follow ('C'/'S': after the signal, which is dropped).
      std::string at = arg;
      // For "C05;8000100" the resume address is what follows the semicolon; "C05" has none and the
      // core goes on from its present pc.
      if (op == 'C' || op == 'S') {
        size_t semi = arg.find(';');
        at = semi == std::string::npos ? "" : arg.substr(semi + 1);
      }
      if (!at.empty()) {
        // The error text keeps halted() from resuming, although *resume already says cont.
        if (!parse_hex(at, addr)) return "E01";
        t_.write_register(kGdbRegPc, addr);
      }
      // Drops the range of an earlier range step; otherwise a plain step would be taken for
      // another one.
      range_begin_ = range_end_ = 0;
      *resume = op == 'c' || op == 'C' ? GdbResume::cont : GdbResume::step;
      return "";
    }
    case 'Z':
    case 'z': {
      // "type,addr,kind"
      if (arg.size() < 2 || arg[1] != ',' || arg[0] < '0' || arg[0] > '4') return arg.empty() ? "E01" : "";
      std::string rest;
      // gdb may append conditions after a semicolon. That form is tried first, then the bare
      // "addr,kind"; what follows the semicolon is not used.
      if (!parse_addr_len(arg.substr(2), addr, len, ';', &rest) && !parse_addr_len(arg.substr(2), addr, len))
        return "E01";
      if (op == 'z') return t_.remove_point(arg[0], addr, len) ? "OK" : "E01";
      switch (t_.insert_point(arg[0], addr, len)) {
        case GdbTarget::point_set: return "OK";
        case GdbTarget::point_no_comparator: return "E0E";
        case GdbTarget::point_refused: break;
      }
      return "E01";
    }
    case 'H': return "OK";  // one thread
    case 'T': return "OK";
    // The OK has to reach gdb before the session ends, so halted() sends it and only then returns
    // detach.
    case 'D': *resume = GdbResume::detach; return "OK";
    case 'k': *resume = GdbResume::kill; return "";
    default: break;
  }
  if (p.rfind("qSupported", 0) == 0) {
    char b[96];  // the size in hex
    std::snprintf(b, sizeof b, "PacketSize=%zx;qXfer:features:read+;qXfer:memory-map:read+;vContSupported+",
                  kMaxPacket);
    return b;
  }
  if (p.rfind("qXfer:features:read:", 0) == 0) {
    const std::string rest = p.substr(20);
    size_t colon = rest.find(':');
    if (colon == std::string::npos) return "E01";
    if (rest.substr(0, colon) != "target.xml") return "E00";
    return xfer(gdb_target_xml(), rest.substr(colon + 1));
  }
  // The memory map has no document name, hence the two colons in a row.
  if (p.rfind("qXfer:memory-map:read::", 0) == 0) return xfer(gdb_memory_map_xml(), p.substr(23));
  if (p == "qAttached" || p.rfind("qAttached:", 0) == 0) return "0";  // quitting gdb ends the run
  if (p == "qC") return "QC1";
  // The thread list is a single thread numbered 1; the follow-up query gets 'l', the end of the
  // list.
  if (p == "qfThreadInfo") return "m1";
  if (p == "qsThreadInfo") return "l";
  if (p.rfind("qSymbol", 0) == 0) return "OK";
  if (p.rfind("qRcmd,", 0) == 0) {
    std::vector<uint8_t> b;
    if (!parse_hex_bytes(p.substr(6), b)) return "E01";
    bool ok = false;
    const std::string out = monitor(std::string(b.begin(), b.end()), &ok);
    // Console text goes out first as an 'O' packet in hex; the OK that halted() sends afterwards
    // is what completes the command for gdb.
    if (!out.empty()) send("O" + hex_bytes(reinterpret_cast<const uint8_t *>(out.data()), out.size()));
    return "OK";
  }
  if (p.rfind("vKill", 0) == 0) {
    *resume = GdbResume::kill;
    return "OK";
  }
  if (p.rfind("vFlashErase:", 0) == 0) {
    // The length comes from the packet and sizes the buffer below, so it is limited to 256 KB.
    if (!parse_addr_len(p.substr(12), addr, len) || len > 0x40000) return "E01";
    // Erased flash reads as 0xFF, so an erase is done as a plain write of that value.
    std::vector<uint8_t> ff(len, 0xFF);
    return !len || t_.write_memory(addr, ff.data(), len) ? "OK" : "E01";
  }
  if (p.rfind("vFlashWrite:", 0) == 0) {
    size_t colon = p.find(':', 12);
    if (colon == std::string::npos || !parse_hex(p.substr(12, colon - 12), addr)) return "E01";
    const std::string data = unescape_binary(p.substr(colon + 1));
    // This packet carries no length field, so the end of the range is known only after unescaping
    // and the wrap check is made here instead of in parse_addr_len().
    if (static_cast<uint64_t>(addr) + data.size() > 0x100000000ull) return "E01";
    return data.empty() || t_.write_memory(addr, reinterpret_cast<const uint8_t *>(data.data()), data.size()) ? "OK"
                                                                                                              : "E01";
  }
  // Erases and writes were carried out as they came, so nothing is left to commit.
  if (p == "vFlashDone") return "OK";
  // With these gdb steps on the core instead of planting breakpoints at the
  // instructions it guesses come next (an exception return defeats a guess).
  if (p == "vCont?") return "vCont;c;C;s;S;r";
  if (p.rfind("vCont;", 0) == 0) {
    // One thread: the first action is the one.
    const char a = p.size() > 6 ? p[6] : 0;
    // Cleared before the action is looked at, so only a well-formed 'r' leaves a range behind.
    range_begin_ = range_end_ = 0;
    if (a == 'r') {
      // "rSTART,END" and perhaps ":thread"
      std::string range = p.substr(7);
      // Cuts off a thread or a further action: "8000100,8000108:1" leaves "8000100,8000108", which
      // steps while the pc is from 0x8000100 up to but not including 0x8000108.
      range = range.substr(0, range.find_first_of(":;"));
      const size_t comma = range.find(',');
      uint32_t begin = 0, end = 0;
      if (comma == std::string::npos || !parse_hex(range.substr(0, comma), begin) ||
          !parse_hex(range.substr(comma + 1), end))
        return "E01";
      range_begin_ = begin;
      range_end_ = end;
      *resume = GdbResume::step;
      return "";
    }
    if (a != 'c' && a != 'C' && a != 's' && a != 'S') return "E01";
    *resume = a == 'c' || a == 'C' ? GdbResume::cont : GdbResume::step;
    return "";
  }
  return "";  // not supported
}

// Once the peer is lost this returns at once, so a run whose debugger has gone is not held at
// later stops.
GdbResume GdbSession::halted(const GdbStop &why) {
  last_stop_ = why;
  if (lost_) return GdbResume::lost;
  // The first stop is the one gdb finds on connecting; it asks with '?'.
  if (!first_stop_) send(stop_reply());
  first_stop_ = false;
  std::string p;
  while (!lost_ && read_packet(p)) {
    GdbResume r = GdbResume::cont;
    const std::string reply = handle(p, &r);
    // An empty reply is also what an unknown packet gets, with cont still set, so the packet's
    // letter must be checked too. An error reply to a resume packet, such as "E01" for a bad
    // address, is sent and the core stays stopped.
    const bool resumes = (r == GdbResume::cont || r == GdbResume::step) && reply.empty() &&
                         (p[0] == 'c' || p[0] == 's' || p[0] == 'C' || p[0] == 'S' || p.rfind("vCont;", 0) == 0);
    if (r == GdbResume::kill) {
      // 'k' expects no answer, while vKill waits for its OK.
      if (p[0] != 'k') send(reply);
      return GdbResume::kill;
    }
    if (resumes) return r;
    send(reply);
    if (r == GdbResume::detach) return GdbResume::detach;
  }
  return GdbResume::lost;
}

// Does not wait: it drains what has already arrived, skipping acks and other bytes, until Ctrl-C
// (0x03) or nothing is left. A hang-up also returns true, so the caller must look at lost() to
// tell the two apart.
bool GdbSession::interrupted() {
  for (;;) {
    int c = ch_.read_byte(0);
    if (c == GdbChannel::kTimeout) return false;
    if (c == GdbChannel::kClosed) {
      lost_ = true;
      return true;
    }
    if (c == 0x03) return true;
  }
}

void GdbSession::exited(int code, bool by_signal) {
  if (lost_) return;
  char b[8];
  // Only the low eight bits of the code fit the packet: exit code 0 is "W00", and an end by signal
  // 11 is "X0b".
  std::snprintf(b, sizeof b, "%c%02x", by_signal ? 'X' : 'W', code & 0xFF);
  send(b);
}

// --- the socket ----------------------------------------------------------------

namespace {

// Owns the connected socket and closes it when destroyed. Reads are buffered, so most calls of
// read_byte() need no system call; any failure in either direction latches closed_.
class SocketChannel : public GdbChannel {
 public:
  explicit SocketChannel(int fd) : fd_(fd) {}
  ~SocketChannel() override { ::close(fd_); }
  int read_byte(int timeout_ms) override {
    // The cast keeps a byte of 0xFF at 255; as a signed char it would come out as -1, which is
    // kTimeout. Buffered bytes are handed out before a closed connection is reported.
    if (pos_ < len_) return static_cast<uint8_t>(buf_[pos_++]);
    if (closed_) return kClosed;
    pollfd p{fd_, POLLIN, 0};
    int n;
    // A signal restarts the wait with the full timeout, so an interrupted wait can last longer
    // than asked.
    do n = ::poll(&p, 1, timeout_ms);
    while (n < 0 && errno == EINTR);
    if (n == 0) return kTimeout;
    ssize_t got;
    do got = ::recv(fd_, buf_, sizeof buf_, 0);
    while (got < 0 && errno == EINTR);
    // Zero is an orderly end by the peer, negative an error; both end the channel for good.
    if (got <= 0) {
      closed_ = true;
      return kClosed;
    }
    len_ = static_cast<size_t>(got);
    // The first byte is returned right here, so the next call starts at the second.
    pos_ = 1;
    return static_cast<uint8_t>(buf_[0]);
  }
  bool write(const std::string &bytes) override {
    size_t off = 0;
    // send() may take only part of the bytes, so the rest is offered again until all are out or
    // the connection fails.
    while (off < bytes.size() && !closed_) {
      // No SIGPIPE: a debugger that went away ends the session, not the run.
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) closed_ = true;
      else off += static_cast<size_t>(n);
    }
    return !closed_;
  }

 private:
  int fd_;
  char buf_[4096];
  // The unread bytes are buf_[pos_] up to buf_[len_ - 1]; equal values mean the buffer is empty.
  size_t pos_ = 0, len_ = 0;
  bool closed_ = false;
};

}  // namespace

GdbListener::~GdbListener() {
  conn_.reset();
  // Already -1 after a successful accept(), so the descriptor is not closed twice. After a failed
  // listen() this is where the socket is released.
  if (fd_ >= 0) ::close(fd_);
}

bool GdbListener::listen(int port, std::string *error) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    *error = std::string("cannot open a socket: ") + std::strerror(errno);
    return false;
  }
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  // The address is read back because port 0 lets the system choose; port_ then holds the real
  // number.
  if (::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd_, 1) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &alen) != 0) {
    *error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
    return false;
  }
  port_ = ntohs(a.sin_port);
  return true;
}

// Blocks until a debugger connects. The returned channel belongs to the listener and is gone after
// hang_up() or the listener's end, so a session must not use it beyond that.
GdbChannel *GdbListener::accept(std::string *error) {
  int c;
  do c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  while (c < 0 && errno == EINTR);
  if (c < 0) {
    *error = std::string("waiting for the debugger: ") + std::strerror(errno);
    return nullptr;
  }
  // The protocol is short packets answered in turn, which would suffer if small writes were held
  // back to be merged.
  int one = 1;
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // One debugger per run.
  ::close(fd_);
  // Marks the listening socket as gone: its number may be reused, and the destructor must not
  // close someone else's descriptor.
  fd_ = -1;
  conn_.reset(new SocketChannel(c));
  return conn_.get();
}

}  // namespace emu
