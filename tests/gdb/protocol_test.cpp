// The GDB server's packet layer against a byte string and a small target:
// framing, acknowledgement, and the replies to good and bad packets.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "gdb_server.h"

namespace {

using emu::GdbChannel;
using emu::GdbResume;
using emu::GdbSession;
using emu::GdbStop;

// Bytes from the debugger, and what was sent back. Once the input is used
// up the peer either waits (timeouts) or has hung up.
class FakeChannel : public GdbChannel {
 public:
  explicit FakeChannel(std::string in, bool hang_up_at_end = true) : in_(std::move(in)), hang_up_(hang_up_at_end) {}
  int read_byte(int) override {
    if (pos_ < in_.size()) return static_cast<unsigned char>(in_[pos_++]);
    return hang_up_ ? kClosed : kTimeout;
  }
  bool write(const std::string &b) override {
    out += b;
    return true;
  }
  std::string out;

 private:
  std::string in_;
  size_t pos_ = 0;
  bool hang_up_;
};

// 256 bytes of RAM at 0x20000000 holding 0, 1, 2, ...; nothing else.
class FakeTarget : public emu::GdbTarget {
 public:
  FakeTarget() {
    for (size_t i = 0; i < ram.size(); ++i) ram[i] = static_cast<uint8_t>(i);
    for (unsigned n = 0; n < emu::kGdbRegCount; ++n) regs[n] = 0x1000 + n;
  }
  uint32_t read_register(unsigned n) override { return regs[n]; }
  bool write_register(unsigned n, uint32_t v) override {
    regs[n] = v;
    return true;
  }
  bool read_memory(uint32_t addr, size_t len, uint8_t *out) override {
    if (!inside(addr, len)) return false;
    std::memcpy(out, &ram[addr - kBase], len);
    return true;
  }
  bool write_memory(uint32_t addr, const uint8_t *data, size_t len) override {
    if (!inside(addr, len)) return false;
    std::memcpy(&ram[addr - kBase], data, len);
    return true;
  }
  // Address 0xe stands for a point beyond the comparators, 0xbad for one
  // the target cannot set.
  Point insert_point(char type, uint32_t addr, uint32_t len) override {
    if (addr == 0xe) return point_no_comparator;
    if (addr == 0xbad) return point_refused;
    points.push_back(std::string(1, type) + ":" + std::to_string(addr) + ":" + std::to_string(len));
    return point_set;
  }
  bool monitor(const std::string &cmd, std::string *out) override {
    if (cmd != "own") return false;
    *out = "own\n";
    return true;
  }
  bool remove_point(char, uint32_t, uint32_t) override { return true; }
  void reset() override { ++resets; }

  static constexpr uint32_t kBase = 0x20000000;
  std::vector<uint8_t> ram = std::vector<uint8_t>(256);
  uint32_t regs[emu::kGdbRegCount];
  std::vector<std::string> points;
  int resets = 0;

 private:
  bool inside(uint32_t addr, size_t len) const { return addr >= kBase && addr - kBase + len <= ram.size(); }
};

std::string framed(const std::string &payload) { return emu::gdb_packet(payload); }

std::string reply_to(FakeTarget &t, const std::string &packet) {
  FakeChannel ch("");
  GdbSession s(ch, t);
  GdbResume r;
  return s.handle(packet, &r);
}

// Each reply in full, or its start where a document follows ("m<?xml").
TEST(GdbPackets, RepliesToGoodAndBadPackets) {
  struct Case {
    const char *packet, *reply;
  } cases[] = {
      {"m20000004,4", "04050607"},
      {"m200000fe,2", "feff"},
      {"m200000fe,4", "E01"},  // runs past the end of the map
      {"m10000000,4", "E01"},  // outside the map
      {"m20000000", "E01"},    // no length
      {"mzz,4", "E01"},
      {"m20000000,ffff", "E01"},  // more than one reply can carry
      {"m123456789,4", "E01"},    // an address over 32 bits
      {"M20000000,2:aab", "E01"},
      {"M20000000,3:aabb", "E01"},  // fewer bytes than announced
      {"M30000000,1:aa", "E01"},
      {"p10", "10100000"},  // xpsr, little-endian
      {"p17", "E01"},       // past the last register
      {"P0=1234", "E01"},
      {"Z2,zz,4", "E01"},
      {"Z9,0,0", ""},  // a kind of point there is none of
      {"G00", "E01"},
      {"qXfer:features:read:other.xml:0,100", "E00"},
      {"qXfer:features:read:target.xml:0,6", "m<?xml*"},
      {"qXfer:features:read:target.xml:ffff,10", "l"},
      {"qXfer:memory-map:read::0,7", "m<?xml *"},
      {"qXfer:memory-map:read::zz", "E01"},
      {"qRcmd,zz", "E01"},
      {"qSomethingNew", ""},  // unknown: the empty reply
      {"vMustReplyEmpty", ""},
      {"qSupported:multiprocess+;swbreak+", "PacketSize=1000;*"},  // the size in hex, as gdb reads it
      {"vCont?", "vCont;c;C;s;S;r"},
      {"vCont;t", "E01"},
      {"vCont;r8000100", "E01"},  // a range without its end
      {"vCont;rzz,8000100", "E01"},
      {"Z1,e,2", "E0E"},    // no comparator left: as a probe answers
      {"Z1,bad,2", "E01"},  // refused for another reason
      {"Z1,8000100,2", "OK"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.packet);
    FakeTarget t;
    std::string want = c.reply, got = reply_to(t, c.packet);
    if (!want.empty() && want.back() == '*') {
      want.pop_back();
      got = got.substr(0, want.size());
    }
    EXPECT_EQ(got, want);
  }
}

TEST(GdbPackets, WritesReachTheTarget) {
  FakeTarget t;
  EXPECT_EQ(reply_to(t, "M20000010,2:aabb"), "OK");
  // Binary: '#', '}' and 'A', the first two escaped.
  EXPECT_EQ(reply_to(t, std::string("X20000020,3:}\x03}\x5d"
                                    "A")),
            "OK");
  EXPECT_EQ(t.ram[0x10], 0xAA);
  EXPECT_EQ(t.ram[0x11], 0xBB);
  EXPECT_EQ(t.ram[0x20], '#');
  EXPECT_EQ(t.ram[0x21], '}');
  EXPECT_EQ(t.ram[0x22], 'A');
  EXPECT_EQ(reply_to(t, "P1=78563412"), "OK");
  EXPECT_EQ(t.regs[1], 0x12345678u);
  EXPECT_EQ(reply_to(t, "Z1,8000100,2"), "OK");
  EXPECT_EQ(reply_to(t, "Z4,20000008,4"), "OK");
  EXPECT_EQ(t.points, (std::vector<std::string>{"1:134217984:2", "4:536870920:4"}));
}

// A reply whose payload holds the protocol's own characters escapes them and
// sums what it sends.
TEST(GdbPackets, FramingEscapesAndSums) {
  const std::string p = emu::gdb_packet("a#b");
  unsigned sum = 'a' + '}' + ('#' ^ 0x20) + 'b';
  char tail[4];
  std::snprintf(tail, sizeof tail, "%02x", sum & 0xFF);
  EXPECT_EQ(p, std::string("$a}\x03"
                           "b#") +
                   tail);
}

// Through a session: a damaged packet gets '-' and is not acted on, the
// good one after it is acknowledged and answered, a '-' from gdb resends
// the last reply, and 'c' resumes without a reply.
TEST(GdbSession, AcknowledgesAndResends) {
  FakeTarget t;
  const std::string bad = "$m20000004,4#00";
  FakeChannel ch(bad + framed("m20000004,4") + "-" + framed("c"));
  GdbSession s(ch, t);
  EXPECT_EQ(s.halted(GdbStop{}), GdbResume::cont);
  const std::string answer = framed("04050607");
  EXPECT_EQ(ch.out, "-+" + answer + answer + "+");
  EXPECT_FALSE(s.lost());
}

// A packet cut off by a new one is dropped for it; one longer than any gdb
// is told to send is acknowledged and refused (sending it again would not
// help), and the session goes on.
TEST(GdbSession, CutOffAndOversizedPackets) {
  FakeTarget t;
  const std::string huge = framed("X20000000,0:" + std::string(20000, 'a'));
  FakeChannel ch("$m2000" + framed("m20000004,4") + huge + framed("m20000008,1") + framed("c"));
  GdbSession s(ch, t);
  EXPECT_EQ(s.halted(GdbStop{}), GdbResume::cont);
  EXPECT_EQ(ch.out, "+" + framed("04050607") + "+" + framed("E01") + "+" + framed("08") + "+");
}

TEST(GdbSession, StopReplies) {
  FakeTarget t;
  FakeChannel ch(framed("?") + framed("vCont;s:1;c") + framed("?") + framed("c"));
  GdbSession s(ch, t);
  // The first stop waits for gdb to ask; later ones are the answer to the resume.
  EXPECT_EQ(s.halted(GdbStop{}), GdbResume::step);
  GdbStop w;
  w.kind = GdbStop::watch;
  w.addr = 0x20000004;
  EXPECT_EQ(s.halted(w), GdbResume::cont);
  EXPECT_EQ(ch.out,
            "+" + framed("S05") + "+" + framed("T05watch:20000004;") + "+" + framed("T05watch:20000004;") + "+");
}

TEST(GdbSession, EndsOnKillDetachAndHangUp) {
  struct Case {
    std::string in;
    GdbResume how;
  } cases[] = {
      {framed("k"), GdbResume::kill},      {framed("vKill;1"), GdbResume::kill},
      {framed("D"), GdbResume::detach},    {"", GdbResume::lost},
      {"$m2000", GdbResume::lost},          // hung up inside a packet
      {"$m20000000,4#0", GdbResume::lost},  // and inside its checksum
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in);
    FakeTarget t;
    FakeChannel ch(c.in);
    GdbSession s(ch, t);
    EXPECT_EQ(s.halted(GdbStop{}), c.how);
    EXPECT_EQ(s.lost(), c.how == GdbResume::lost);
  }
}

TEST(GdbSession, InterruptWhileRunning) {
  FakeTarget t;
  {
    FakeChannel ch("+", false);
    GdbSession s(ch, t);
    EXPECT_FALSE(s.interrupted());  // nothing but an ack
    EXPECT_FALSE(s.lost());
  }
  {
    FakeChannel ch("\x03", false);
    GdbSession s(ch, t);
    EXPECT_TRUE(s.interrupted());
    EXPECT_FALSE(s.lost());
  }
  {
    FakeChannel ch("");
    GdbSession s(ch, t);
    EXPECT_TRUE(s.interrupted());  // the core stops: nobody is left to serve
    EXPECT_TRUE(s.lost());
  }
}

TEST(GdbSession, MonitorCommands) {
  FakeTarget t;
  auto hex = [](const std::string &s) {
    std::string h;
    char b[3];
    for (unsigned char c : s) {
      std::snprintf(b, sizeof b, "%02x", c);
      h += b;
    }
    return h;
  };
  FakeChannel ch(framed("qRcmd," + hex("reset")) + framed("qRcmd," + hex("reset init")) +
                 framed("qRcmd," + hex("frobnicate")) + framed("qRcmd," + hex("own")) + framed("c"));
  GdbSession s(ch, t);
  EXPECT_EQ(s.halted(GdbStop{}), GdbResume::cont);
  EXPECT_EQ(t.resets, 2);
  // Output first ('O' and the text in hex), then the result; an unknown
  // command is answered with text and OK (an error reply would be gdb's
  // "Protocol error with Rcmd"); the target's own commands are its.
  for (const char *text :
       {"reset: the core waits at the reset vector\n", "reset init: the core waits at the reset vector\n",
        "unknown monitor command 'frobnicate' (monitor help lists them)\n", "own\n"})
    EXPECT_NE(ch.out.find(framed("O" + hex(text)) + framed("OK")), std::string::npos) << text << ch.out;
  EXPECT_EQ(ch.out.find(framed("E01")), std::string::npos);
}

TEST(GdbSession, RangeStep) {
  FakeTarget t;
  FakeChannel ch(framed("vCont;r8000100,8000120:1") + framed("s"));
  GdbSession s(ch, t);
  EXPECT_EQ(s.halted(GdbStop{}), GdbResume::step);
  EXPECT_EQ(s.range_begin(), 0x8000100u);
  EXPECT_EQ(s.range_end(), 0x8000120u);
  // A plain step after it has no range.
  EXPECT_EQ(s.halted(GdbStop{}), GdbResume::step);
  EXPECT_EQ(s.range_begin(), s.range_end());
}

}  // namespace
