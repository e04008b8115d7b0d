// The meter model at device level: what it answers, when, and how each
// misbehaviour looks on the wire.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fake_line.h"
#include "sim/meter.h"
#include "sim/util/args.h"

using namespace sim;
using runner_test::FakeLine;
using runner_test::node_request;
using runner_test::send_from_node;

namespace {

// Verdict on the last two bytes of a frame. None stands for a frame too short to judge, and fills
// the CRC field in the tables where no answer is expected.
enum class Crc { None, Good, Swapped, Bad };

Crc crc_kind(const std::vector<uint8_t> &f) {
  // Address, function code and two CRC bytes make 4 the shortest frame worth judging. The test
  // also keeps f.size() - 2 below from wrapping round on an empty vector.
  if (f.size() < 4) return Crc::None;
  uint16_t c = modbus_crc16(f.data(), f.size() - 2);
  uint8_t lo = f[f.size() - 2], hi = f[f.size() - 1];
  // Modbus RTU sends the CRC low byte first: a CRC of 0xFD71 ending the frame as 0x71 0xFD is
  // Good, as 0xFD 0x71 Swapped. If both CRC bytes are equal the two orders look the same and Good
  // wins, being tested first.
  if (lo == (c & 0xFF) && hi == (c >> 8)) return Crc::Good;
  if (hi == (c & 0xFF) && lo == (c >> 8)) return Crc::Swapped;
  return Crc::Bad;
}

// Reads the float that starts at register 'reg' of a whole answer, skipping address, function code
// and byte count. Nothing is bounds-checked, so callers assert the length first. Register 72 gives
// p = 147 and uses bytes 147 to 150, the last four before the CRC of a 153-byte answer.
float float_at(const std::vector<uint8_t> &answer, int reg) {
  // High register first, each register high byte first.
  size_t p = 3 + 2 * static_cast<size_t>(reg);
  // The bytes are widened before shifting: a uint8_t promotes to signed int, and a top byte of
  // 0x80 or more shifted by 24 would not fit in it.
  uint32_t bits = static_cast<uint32_t>(answer[p]) << 24 | static_cast<uint32_t>(answer[p + 1]) << 16 |
                  static_cast<uint32_t>(answer[p + 2]) << 8 | answer[p + 3];
  float f;
  // Copying the bits avoids the undefined behaviour of reading an integer through a float pointer.
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// What came back in the time slot of one request. If nothing did, bytes stays empty and
// first_byte_start stays 0, so check answered before using either.
struct Reply {
  bool answered = false;
  std::vector<uint8_t> bytes;
  ns_t first_byte_start = 0;  // when the first byte started on the line, after the request's end
};

// Sends 'requests' frames 2 s apart and splits what came back per request.
std::vector<Reply> do_exchange(MeterConfig cfg, const std::vector<std::vector<uint8_t>> &requests) {
  // Each call builds its own clock, line and meter, so counters and script positions start afresh.
  // Clock and line are declared ahead of the meter they are handed to and are therefore destroyed
  // after it.
  Clock clock;
  FakeLine line(clock);
  Meter meter(clock, line, cfg);
  // ends[k] is the time request k was fully sent, the zero point for its reaction time.
  std::vector<ns_t> ends;
  for (size_t i = 0; i < requests.size(); ++i)
    ends.push_back(send_from_node(clock, meter, requests[i], static_cast<ns_t>(i) * 2 * kS));
  // Runs 5 s beyond the last slot, so that answer bytes coming too late are still recorded and can
  // be reported below. Three requests run until 11 s.
  clock.advance_to(requests.size() * 2 * kS + 5 * kS);
  std::vector<Reply> out(requests.size());
  for (const auto &a : line.arrivals) {
    // A byte belongs to the 2 s slot it arrives in, not to the request that caused it: one at 2.01
    // s counts for request 1 even if request 0 set it off. Answers must therefore finish inside
    // their slot, as "late:1500" does with roughly 0.16 s of data after its delay.
    size_t k = a.t / (2 * kS);
    if (k >= out.size()) {
      ADD_FAILURE() << "answer byte at " << a.t << " after the last request";
      continue;
    }
    Reply &r = out[k];
    // An arrival is stamped at the end of the byte, so one character time is taken off to get its
    // start. Testing answered before it is set below limits this to the first byte of a slot.
    if (!r.answered) r.first_byte_start = a.t - char_time_ns(9600) - ends[k];
    r.answered = true;
    r.bytes.push_back(a.byte);
  }
  return out;
}

// Sends the node's request n times to one meter in the given mode. State such as the flaky count
// thus runs on through the n replies, but not from one call to the next.
std::vector<Reply> xchg_mode(const std::string &mode, int n, uint64_t seed = 1) {
  MeterConfig cfg;
  cfg.seed = seed;
  std::string err;
  // A fatal ASSERT cannot be used in a function that returns a value, hence EXPECT: after a parse
  // error the exchange still runs.
  EXPECT_TRUE(parse_meter_mode(mode, cfg, err)) << err;
  return do_exchange(cfg, std::vector<std::vector<uint8_t>>(n, node_request()));
}

}  // namespace

// crc_kind and the frames built by hand below rely on modbus_crc16 themselves, so it is pinned
// here to fixed results. 0x4B37 is the usual check value of this CRC over the digits "123456789".
TEST(Meter, CrcOfTheNodeRequestAndCheckValue) {
  auto req = node_request();
  EXPECT_EQ(modbus_crc16(req.data(), 6), 0xFD71);
  const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(modbus_crc16(digits, 9), 0x4B37);
}

// Each behaviour, per request: answered or not, length, CRC, reaction time.
TEST(Meter, BehavioursOnTheWire) {
  struct Expect {
    bool answered;
    size_t len;
    Crc crc;
    ns_t delay;
  };
  // 153 bytes are 3 of header, 74 registers of 2 bytes each, and 2 of CRC. The 20 ms is the
  // reaction time of a config that sets none.
  const Expect good{true, 153, Crc::Good, 20 * kMs};
  const Expect none{false, 0, Crc::None, 0};
  // The number of replies in a row is also the number of requests sent. "flaky:2" gets five, to
  // show that the 2nd and 4th are dropped and the ones between answered, while "flaky:1" drops
  // every one.
  struct Case {
    const char *mode;
    std::vector<Expect> replies;
  } cases[] = {
      {"good", {good, good, good}},
      {"silent", {none, none}},
      {"bad-crc", {{true, 153, Crc::Bad, 20 * kMs}, {true, 153, Crc::Bad, 20 * kMs}}},
      {"swapped-crc", {{true, 153, Crc::Swapped, 20 * kMs}}},
      {"exception", {{true, 5, Crc::Good, 20 * kMs}}},
      {"late:1500", {{true, 153, Crc::Good, 1500 * kMs}}},
      {"flaky:2", {good, none, good, none, good}},
      {"flaky:1", {none, none}},
      {"glitch:2", {good, {true, 154, Crc::Good, 20 * kMs}, good, {true, 154, Crc::Good, 20 * kMs}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode);
    auto replies = xchg_mode(c.mode, static_cast<int>(c.replies.size()));
    for (size_t i = 0; i < replies.size(); ++i) {
      SCOPED_TRACE("request " + std::to_string(i + 1));
      const Expect &e = c.replies[i];
      const Reply &r = replies[i];
      // Fatal, because the checks below index into the frame, which is empty when no answer came.
      ASSERT_EQ(r.answered, e.answered);
      if (!e.answered) continue;
      EXPECT_EQ(r.bytes.size(), e.len);
      // A glitch byte stands in front of an otherwise sound answer.
      std::vector<uint8_t> frame = r.bytes;
      // With the extra byte left in, frame[0] would not be the address and the CRC would run over
      // the wrong bytes.
      if (e.len == 154) frame.erase(frame.begin());
      EXPECT_EQ(crc_kind(frame), e.crc);
      EXPECT_EQ(r.first_byte_start, e.delay);
      EXPECT_EQ(frame[0], 0x01);
      // An exception answer has 5 bytes: address, function code with its top bit set (0x04 becomes
      // 0x84), exception code, and CRC. Mode "exception" without a value sends code 4.
      if (e.len == 5) {
        EXPECT_EQ(frame[1], 0x84);
        EXPECT_EQ(frame[2], 0x04);
      } else {
        // In a normal answer the third byte counts the data bytes: 74 registers times 2 is 148.
        EXPECT_EQ(frame[1], 0x04);
        EXPECT_EQ(frame[2], 148);
      }
    }
  }
}

TEST(Meter, ReactionTimeAndExceptionCodeAreSettable) {
  MeterConfig cfg;
  cfg.reaction_ms = 250;
  auto r = do_exchange(cfg, {node_request()});
  EXPECT_EQ(r[0].first_byte_start, 250 * kMs);
  std::string err;
  // Parses into the config already used above, so only the mode changes between the two exchanges.
  ASSERT_TRUE(parse_meter_mode("exception:6", cfg, err));
  r = do_exchange(cfg, {node_request()});
  ASSERT_EQ(r[0].bytes.size(), 5u);
  EXPECT_EQ(r[0].bytes[2], 6);
}

// Noise is random but reproducible from the seed.
TEST(Meter, NoiseFollowsTheSeed) {
  // Runs a and b share seed 7 and must match byte for byte; c has seed 8.
  auto a = xchg_mode("noise", 4, 7), b = xchg_mode("noise", 4, 7), c = xchg_mode("noise", 4, 8);
  bool differs = false;
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_TRUE(a[i].answered);
    EXPECT_GE(a[i].bytes.size(), 1u);
    EXPECT_LE(a[i].bytes.size(), 200u);
    EXPECT_EQ(a[i].bytes, b[i].bytes);
    // One differing reply out of four is enough, since short bursts from two seeds may agree by
    // chance.
    differs |= a[i].bytes != c[i].bytes;
  }
  EXPECT_TRUE(differs);
}

// What a real slave does with requests that are not for it or not sound.
TEST(Meter, RequestHandling) {
  // Takes the body by value and appends its CRC, low byte first. The CRC has to be worked out
  // before the first push_back, or it would cover part of itself.
  auto frame = [](std::vector<uint8_t> body) {
    uint16_t c = modbus_crc16(body.data(), body.size());
    body.push_back(static_cast<uint8_t>(c & 0xFF));
    body.push_back(static_cast<uint8_t>(c >> 8));
    return body;
  };
  auto bad_crc = node_request();
  // Byte 7 is the high byte of the CRC; one flipped bit must be enough for the request to be
  // ignored.
  bad_crc[7] ^= 0x01;
  auto swapped = node_request();
  std::swap(swapped[6], swapped[7]);
  // The exception codes are the standard ones: 1 for a function not supported, 2 for an address
  // out of range, 3 for a bad count. The request "past register 73" starts at 0x46 = 70 and asks
  // for 5, so it would end at 74. Normal answers take 3 + 2n + 2 bytes: 7 for one register, 9 for
  // two.
  struct Case {
    const char *name;
    std::vector<uint8_t> request;
    bool answered;
    std::vector<uint8_t> head;  // first bytes of the answer
    size_t len;
  } cases[] = {
      {"bad crc", bad_crc, false, {}, 0},
      {"crc high byte first", swapped, false, {}, 0},
      {"other address", frame({0x02, 0x04, 0x00, 0x00, 0x00, 0x4A}), false, {}, 0},
      {"broadcast", frame({0x00, 0x04, 0x00, 0x00, 0x00, 0x4A}), false, {}, 0},
      {"truncated", {0x01, 0x04, 0x00}, false, {}, 0},
      {"holding registers", frame({0x01, 0x03, 0x00, 0x00, 0x00, 0x4A}), true, {0x01, 0x83, 0x01}, 5},
      {"past register 73", frame({0x01, 0x04, 0x00, 0x46, 0x00, 0x05}), true, {0x01, 0x84, 0x02}, 5},
      {"zero registers", frame({0x01, 0x04, 0x00, 0x00, 0x00, 0x00}), true, {0x01, 0x84, 0x03}, 5},
      {"register 73 alone", frame({0x01, 0x04, 0x00, 0x49, 0x00, 0x01}), true, {0x01, 0x04, 0x02}, 7},
      {"registers 30-31", frame({0x01, 0x04, 0x00, 0x1E, 0x00, 0x02}), true, {0x01, 0x04, 0x04}, 9},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto r = do_exchange(MeterConfig(), {c.request});
    ASSERT_EQ(r[0].answered, c.answered);
    if (!c.answered) continue;
    // std::equal below reads as many answer bytes as head has without checking, so the length must
    // be settled first.
    ASSERT_EQ(r[0].bytes.size(), c.len);
    EXPECT_TRUE(std::equal(c.head.begin(), c.head.end(), r[0].bytes.begin()));
    EXPECT_EQ(crc_kind(r[0].bytes), Crc::Good);
  }
}

// Two requests back to back without the 3.5-character pause are one
// (invalid) frame to a slave: no answer.
TEST(Meter, FramesEndOnlyAfterSilence) {
  Clock clock;
  FakeLine line(clock);
  Meter meter(clock, line, MeterConfig());
  auto two = node_request();
  auto req = node_request();
  two.insert(two.end(), req.begin(), req.end());
  send_from_node(clock, meter, two, 0);
  clock.advance_to(2 * kS);
  EXPECT_TRUE(line.arrivals.empty());
  // ... while a request after a pause of 4 characters is answered.
  ns_t end = send_from_node(clock, meter, req, 2 * kS);
  // Four characters at 9600 baud are about 4.2 ms, just over the 3.5 that end a frame. This
  // request is also complete before the 20 ms reaction time of the first is up, so the meter has
  // two answers outstanding at once.
  send_from_node(clock, meter, req, end + 4 * char_time_ns(9600));
  clock.advance_to(4 * kS);
  EXPECT_EQ(line.arrivals.size(), 2u * 153);
}

// The register map the node reads: fixed values land where the node looks,
// the default values are plausible, consistent and vary slowly.
TEST(Meter, RegisterMap) {
  MeterConfig cfg;
  std::string err;
  // The six values fill the floats at registers 0, 2, 4, 6, 8 and 10, two registers each.
  ASSERT_TRUE(parse_meter_values("230.5,231.7,229.9,5.123,0.5,0", cfg, err)) << err;
  ASSERT_TRUE(parse_meter_reg("72=1234.5", cfg, err)) << err;
  ASSERT_TRUE(parse_meter_reg("30=0.875", cfg, err)) << err;
  auto r = do_exchange(cfg, {node_request()});
  ASSERT_EQ(r[0].bytes.size(), 153u);
  const float expect[6] = {230.5f, 231.7f, 229.9f, 5.123f, 0.5f, 0.0f};
  // Compared exactly on purpose: even 5.123, which has no exact binary form, must come back as the
  // same float bits.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(float_at(r[0].bytes, 2 * i), expect[i]) << "value " << i;
  // 230.5 is 0x43668000: high register first, high byte first.
  EXPECT_EQ(r[0].bytes[3], 0x43);
  EXPECT_EQ(r[0].bytes[4], 0x66);
  EXPECT_EQ(r[0].bytes[5], 0x80);
  EXPECT_EQ(r[0].bytes[6], 0x00);
  EXPECT_EQ(float_at(r[0].bytes, 72), 1234.5f);
  EXPECT_EQ(float_at(r[0].bytes, 30), 0.875f);

  Clock clock;
  FakeLine line(clock);
  Meter meter(clock, line, MeterConfig());
  auto regs = meter.registers_at(0);
  // Three dummy bytes stand in for the answer header, so that float_at finds register 0 at its
  // usual offset.
  std::vector<uint8_t> as_answer(3);
  for (uint16_t v : regs) {
    as_answer.push_back(static_cast<uint8_t>(v >> 8));
    as_answer.push_back(static_cast<uint8_t>(v & 0xFF));
  }
  double total = 0;
  // For each k the float at 12 + 2k must be the product of those at 2k, 6 + 2k and 30 + 2k. For k
  // = 1 that is register 14 from registers 2, 8 and 32. The float at 72 must be the sum of the
  // three products.
  for (int k = 0; k < 3; ++k) {
    float v = float_at(as_answer, 2 * k), a = float_at(as_answer, 6 + 2 * k), pf = float_at(as_answer, 30 + 2 * k);
    EXPECT_GT(v, 220.f);
    EXPECT_LT(v, 240.f);
    EXPECT_GT(a, 0.f);
    EXPECT_LT(a, 10.f);
    EXPECT_GT(pf, 0.8f);
    EXPECT_LE(pf, 1.f);
    EXPECT_NEAR(float_at(as_answer, 12 + 2 * k), v * a * pf, 0.01);
    total += v * a * pf;
  }
  EXPECT_NEAR(float_at(as_answer, 72), total, 0.1);

  auto later = meter.registers_at(6 * kS), much_later = meter.registers_at(300 * kS);
  // Decodes registers 0 and 1 straight from the register array, where the values are already 16
  // bits wide and need no byte offset.
  auto v1 = [](const std::array<uint16_t, kMeterRegisters> &g) {
    uint32_t bits = static_cast<uint32_t>(g[0]) << 16 | g[1];
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
  };
  // Bounds the drift from both sides: within 6 s the value must move, but by no more than 0.5, and
  // after 300 s it must be more than 0.1 away from the start.
  EXPECT_NE(v1(regs), v1(later));
  EXPECT_NEAR(v1(regs), v1(later), 0.5);
  EXPECT_GT(std::fabs(v1(regs) - v1(much_later)), 0.1);
}

TEST(Meter, OptionErrors) {
  // Some rows sit right at a limit. A float takes two registers, so 72 is the last start and
  // "73=1" would need register 74. 1e40 is beyond the float range, which ends near 3.4e38.
  // "glitch" needs a value as a mode, though a script step takes it bare.
  struct Case {
    const char *kind;
    const char *text;
  } cases[] = {
      {"mode", "loud"},
      {"mode", "late"},
      {"mode", "late:"},
      {"mode", "late:-5"},
      {"mode", "flaky:0"},
      {"mode", "flaky:x"},
      {"mode", "good:1"},
      {"mode", "exception:256"},
      {"mode", "glitch"},
      {"values", "1,2,3,4,5"},
      {"values", "1,2,3,4,5,6,7"},
      {"values", "1,2,x,4,5,6"},
      {"values", ""},
      {"values", "1,,3,4,5,6"},
      {"reg", "74=1"},
      {"reg", "73=1"},
      {"reg", "5"},
      {"reg", "=3"},
      {"reg", "5=abc"},
      {"reg", "-1=2"},
      {"reg", "5=1e40"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " '" + c.text + "'");
    MeterConfig cfg;
    std::string err;
    // Any kind other than "mode" and "values" goes to the register parser, so a misspelt kind in
    // the table would test the wrong function.
    bool ok = std::string(c.kind) == "mode"     ? parse_meter_mode(c.text, cfg, err)
              : std::string(c.kind) == "values" ? parse_meter_values(c.text, cfg, err)
                                                : parse_meter_reg(c.text, cfg, err);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(err.empty());
  }
}

namespace {

std::string write_script(const std::string &name, const std::string &text) {
  std::string path = ::testing::TempDir() + "meter_script_" + name + ".txt";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before a parser opens it. A name used twice overwrites the earlier script.
  std::ofstream(path) << text;
  return path;
}

}  // namespace

// A script gives each request the next step, round and round; comments and
// blank lines do not count.
TEST(Meter, ScriptStepsOnTheWire) {
  const std::string path = write_script("steps",
                                        "# every step once\n"
                                        "good\nsilent\n\nlate:1500\nbad-crc\nexception:2\nglitch\n"
                                        "partial:100\ngarbage:20\ndouble\nsplit:300   # a pause inside\n");
  MeterConfig cfg;
  std::string err;
  ASSERT_TRUE(parse_meter_mode("script:" + path, cfg, err)) << err;
  // The steps are held in the config once parsing is done, so the file can go before the first
  // request is sent.
  std::remove(path.c_str());
  // Ten steps and eleven requests: the last one shows the script starting over.
  auto replies = do_exchange(cfg, std::vector<std::vector<uint8_t>>(11, node_request()));
  struct Expect {
    bool answered;
    size_t len;
    Crc crc;
    ns_t delay;
  };
  // The CRC is judged here over all bytes of a slot, so the glitch (1 + 153) and the double (2 x
  // 153 = 306) count as Bad although they contain sound answers. The split answer is Good because
  // a pause changes no byte, and its delay is that of the first byte only.
  const Expect want[] = {
      {true, 153, Crc::Good, 20 * kMs}, {false, 0, Crc::None, 0},         {true, 153, Crc::Good, 1500 * kMs},
      {true, 153, Crc::Bad, 20 * kMs},  {true, 5, Crc::Good, 20 * kMs},   {true, 154, Crc::Bad, 20 * kMs},
      {true, 100, Crc::Bad, 20 * kMs},  {true, 20, Crc::Bad, 20 * kMs},   {true, 306, Crc::Bad, 20 * kMs},
      {true, 153, Crc::Good, 20 * kMs}, {true, 153, Crc::Good, 20 * kMs},  // round again: good
  };
  for (size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE("request " + std::to_string(i + 1));
    const Reply &r = replies[i];
    ASSERT_EQ(r.answered, want[i].answered);
    if (!r.answered) continue;
    EXPECT_EQ(r.bytes.size(), want[i].len);
    EXPECT_EQ(crc_kind(r.bytes), want[i].crc);
    EXPECT_EQ(r.first_byte_start, want[i].delay);
  }
  // The exception answer carries the code; the glitch byte stands ahead of a
  // sound answer; the double is the same answer twice.
  EXPECT_EQ(replies[4].bytes[1], 0x84);
  EXPECT_EQ(replies[4].bytes[2], 2);
  EXPECT_EQ(crc_kind(std::vector<uint8_t>(replies[5].bytes.begin() + 1, replies[5].bytes.end())), Crc::Good);
  EXPECT_EQ(std::vector<uint8_t>(replies[8].bytes.begin(), replies[8].bytes.begin() + 153),
            std::vector<uint8_t>(replies[8].bytes.begin() + 153, replies[8].bytes.end()));
  EXPECT_EQ(crc_kind(std::vector<uint8_t>(replies[8].bytes.begin(), replies[8].bytes.begin() + 153)), Crc::Good);
}

TEST(Meter, SplitAnswerPausesInTheMiddle) {
  const std::string path = write_script("split", "split:300\n");
  MeterConfig cfg;
  std::string err;
  ASSERT_TRUE(parse_meter_mode("script:" + path, cfg, err)) << err;
  std::remove(path.c_str());
  Clock clock;
  FakeLine line(clock);
  Meter meter(clock, line, cfg);
  send_from_node(clock, meter, node_request(), 0);
  clock.advance_to(2 * kS);
  ASSERT_EQ(line.arrivals.size(), 153u);
  // 153 / 2 rounds down to 76, so bytes 0 to 75 come before the pause and byte 76 is the first
  // after it. Arrivals are stamped at byte ends, which adds one character time to the 300 ms.
  EXPECT_EQ(line.arrivals[76].t - line.arrivals[75].t, 300 * kMs + char_time_ns(9600));
  EXPECT_EQ(crc_kind(line.bytes()), Crc::Good);
}

// Babble keeps the line busy for the time asked, back to back, from the
// reaction time on (a mode and a step alike).
TEST(Meter, BabbleFillsTheLineForItsTime) {
  MeterConfig cfg;
  std::string err;
  ASSERT_TRUE(parse_meter_mode("babble:100", cfg, err)) << err;
  Clock clock;
  FakeLine line(clock);
  Meter meter(clock, line, cfg);
  send_from_node(clock, meter, node_request(), 0);
  clock.advance_to(2 * kS);
  const ns_t ch = char_time_ns(9600);
  // Rounded up, so the last character may run past the time asked. A time of 10 with characters of
  // 3 would give (10 + 2) / 3 = 4.
  ASSERT_EQ(line.arrivals.size(), static_cast<size_t>((100 * kMs + ch - 1) / ch));
  // N bytes back to back have N - 1 steps between them; a pause anywhere would make the span
  // longer.
  EXPECT_EQ(line.arrivals.back().t - line.arrivals.front().t, ch * static_cast<ns_t>(line.arrivals.size() - 1));
}

// A bad script is refused before the run, naming the file and the line.
TEST(Meter, ScriptErrors) {
  // Blank and comment lines are no steps but still count for the line number: "loud" after an
  // empty line is reported at 3. The messages are matched as substrings, so some rows give just
  // the beginning.
  struct Case {
    const char *name;
    const char *text;
    const char *message;
  } cases[] = {
      {"unknown", "good\n\nloud\n", ":3: unknown step 'loud'"},
      {"late_no_value", "late\n", ":1: step 'late' needs late:MS"},
      {"late_not_a_number", "late:soon\n", ":1: step 'late' needs"},
      {"partial_zero", "partial:0\n", ":1: step 'partial' needs partial:N"},
      {"garbage_too_long", "# x\ngarbage:256\n", ":2: step 'garbage' needs"},
      {"exception_zero", "exception:0\n", ":1: step 'exception' needs exception:CODE (1 to 255)"},
      {"value_not_taken", "good:1\n", ":1: step 'good' takes no value"},
      {"split_negative", "split:-5\n", ":1: step 'split' needs"},
      {"empty", "# nothing\n\n", "no steps"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = write_script(c.name, c.text);
    MeterConfig cfg;
    std::string err;
    EXPECT_FALSE(parse_meter_mode("script:" + path, cfg, err));
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_NE(err.find(path), std::string::npos) << err;
    std::remove(path.c_str());
  }
  // A file that cannot be read is a missing input, not a bad argument: the
  // option reader makes it a failed run.
  MeterConfig cfg;
  std::string err;
  const std::string none = ::testing::TempDir() + "meter_script_none.txt";
  // The inner catch checks the message and rethrows, because EXPECT_THROW has to see the exception
  // itself to check its type.
  EXPECT_THROW(
      {
        try {
          parse_meter_mode("script:" + none, cfg, err);
        } catch (const UnreadableInput &e) {
          EXPECT_NE(std::string(e.what()).find(none + ": cannot be read"), std::string::npos) << e.what();
          throw;
        }
      },
      UnreadableInput);
  // Leaving out the file name altogether is a bad argument and gives false with a message, unlike
  // the unreadable file above.
  EXPECT_FALSE(parse_meter_mode("script", cfg, err));
  EXPECT_NE(err.find("script:FILE"), std::string::npos) << err;
}

// The table of behaviours is what the modes and the steps accept, what their
// messages list and what --meter's help shows: each entry is taken where it
// is offered, with its range, and nowhere else.
TEST(Meter, TheTableIsWhatModesAndStepsTake) {
  const std::string help = meter_mode_help(66);
  std::string unwrapped = help;
  // An entry may follow a line break in the wrapped help; with spaces instead, the search below
  // does not depend on where lines end.
  std::replace(unwrapped.begin(), unwrapped.end(), '\n', ' ');
  for (const MeterBehaviour &b : meter_behaviours()) {
    SCOPED_TRACE(b.name);
    EXPECT_TRUE(b.mode.use != MeterValue::NotThere || b.step.use != MeterValue::NotThere) << "offered nowhere";
    for (const MeterPlace place : {MeterPlace::Mode, MeterPlace::Step}) {
      const bool as_mode = place == MeterPlace::Mode;
      const MeterValue &v = as_mode ? b.mode : b.step;
      SCOPED_TRACE(as_mode ? "as a mode" : "as a step");
      // As the place takes it: the script (a file) is tried with one good step.
      auto takes = [&](const std::string &text, std::string &err) {
        MeterConfig cfg;
        if (as_mode) {
          // An entry without act takes a file, not a number. Text ending in ":" gets the path of a
          // one-step script added; the bare name is passed on as it is and must be refused.
          if (!b.act) return parse_meter_mode(text + (text == b.name ? "" : write_script("table", "good\n")), cfg, err);
          if (!parse_meter_mode(text, cfg, err)) return false;
          EXPECT_EQ(cfg.mode, b.name);
          return true;
        }
        const std::string path = write_script("table", text + "\n");
        const bool ok = parse_meter_mode("script:" + path, cfg, err);
        std::remove(path.c_str());
        // Compared by address: the parsed step has to point at the table's own entry, not at a
        // copy.
        if (ok) EXPECT_EQ(cfg.script.at(0).behaviour, &b);
        return ok;
      };
      std::string err;
      const std::string name = b.name;
      // Listed by name in the place's list (the one its errors give) and, for
      // a mode, in the help.
      const std::string list = ", " + meter_behaviour_list(place) + ",";
      size_t at = std::string::npos;
      // The separators added around the list let the first and last names match like the others,
      // and keep a name from matching inside a longer one. A name may be followed by a comma, a
      // value or an optional value in brackets. npos is the largest size_t, so min keeps any hit.
      for (const char *after : {",", ":", "["}) at = std::min(at, list.find(", " + name + after));
      const bool listed = at != std::string::npos;
      if (as_mode && listed) {
        const std::string shown = list.substr(at + 2, list.find(',', at + 2) - at - 2);  // "late:MS"
        EXPECT_NE(unwrapped.find(shown), std::string::npos) << shown << " in " << help;
      }
      EXPECT_EQ(listed, v.use != MeterValue::NotThere);
      switch (v.use) {
        case MeterValue::NotThere:
          EXPECT_FALSE(takes(name, err));
          EXPECT_NE(err.find(as_mode ? "unknown meter mode" : "unknown step"), std::string::npos) << err;
          break;
        case MeterValue::None:
          EXPECT_TRUE(takes(name, err)) << err;
          EXPECT_FALSE(takes(name + ":1", err));
          EXPECT_NE(err.find("takes no value"), std::string::npos) << err;
          break;
        // The bare name is accepted here, then the fall-through tests the same entry with values.
        case MeterValue::Optional: EXPECT_TRUE(takes(name, err)) << err; [[fallthrough]];
        case MeterValue::Required:
        case MeterValue::Every:
          if (!b.act) {  // a file, not a number
            EXPECT_TRUE(takes(name + ":", err)) << err;
            EXPECT_FALSE(takes(name, err));
            break;
          }
          if (v.use != MeterValue::Optional) EXPECT_FALSE(takes(name, err));
          EXPECT_TRUE(takes(name + ":" + std::to_string(v.lo), err)) << err;
          EXPECT_TRUE(takes(name + ":" + std::to_string(v.hi), err)) << err;
          // Both ends of the range are accepted and their neighbours refused: for 1 to 255 that
          // means 0 and 256. The guard keeps lo - 1 from wrapping at 0, and 1ull makes the sum 64
          // bits wide.
          if (v.lo > 0) EXPECT_FALSE(takes(name + ":" + std::to_string(v.lo - 1), err));
          if (v.hi < UINT32_MAX) EXPECT_FALSE(takes(name + ":" + std::to_string(v.hi + 1ull), err));
          EXPECT_NE(err.find(name + ":" + b.value), std::string::npos) << err;
          break;
      }
    }
  }
  // The help is wrapped, and names the default first.
  for (size_t p = 0, nl; p < help.size(); p = nl + 1) {
    nl = help.find('\n', p);
    // The last line may have no newline; its end is then the end of the text, and the next p lies
    // beyond it and stops the loop.
    if (nl == std::string::npos) nl = help.size();
    EXPECT_LE(nl - p, 66u) << help;
  }
  // rfind with position 0 can match at the very start only, which makes this a "begins with" test.
  EXPECT_EQ(help.rfind(std::string(meter_behaviours().front().name) + " (default)", 0), 0u) << help;
}
