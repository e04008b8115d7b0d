// The frame decoder: values, malformed input, a round trip over the
// encoder, and the command line tool.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ORVIK_LoRa.h"
#include "vantorel/frames.h"
#include "sim/util/hex.h"

namespace {

using vantorel::FrameError;

// Bytes 0-11 hold the uid, 12-13 the sequence with its low byte first (02 01 reads as 258), and
// 14-15 the format that cases below edit. The three values start at bytes 16, 22 and 28, each with
// two tag bytes behind it, and 40-41 hold the checksum. A byte takes three characters, so byte n
// starts at character 3n; the tests cut the string by that rule, so its spacing must stay regular.
const char kVoltage[] =
    "10 11 12 13 14 15 16 17 18 19 1A 1B 02 01 00 04 04 E8 2B 23 2A 08 04 C7 5A 23 2A 08 04 77 14 23 2A 08 "
    "00 00 00 00 00 00 4B 74";

// A frame with its checksum made right again after an edit.
std::string resealed(std::string hex, size_t at, uint8_t value, size_t covered) {
  // The input must decode to at least 42 bytes, and 'at' must lie outside 40 and 41, which are
  // overwritten below.
  std::vector<uint8_t> f = sim::hex_bytes(hex);
  f[at] = value;
  // The number of bytes summed is the caller's choice: the cases below pass 38 for edits of the
  // three-phase frame and 40 where the format byte becomes 0x05.
  const uint16_t crc = vantorel::xor_checksum(f.data(), covered);
  // Low byte first, the order in which the frame carries its checksum.
  f[40] = crc & 0xFF;
  f[41] = crc >> 8;
  return sim::hex_string(f);
}

// The first byte is a signed decimal exponent, the other three a signed 24-bit mantissa, low byte
// first. 04 E8 2B 23 gives 0x232BE8 = 2305000, divided by 10^4 is 230.5. FE is -2, so 1234567 is
// multiplied by 100 instead.
TEST(DecodeValue, ExactDecimalReading) {
  const struct {
    const char *bytes;
    const char *text;
    double value;
  } cases[] = {
      {"04 E8 2B 23", "230.5", 230.5},
      {"04 C7 5A 23", "231.6999", 231.6999},
      {"07 E7 03 00", "0.0000999", 0.0000999},
      {"07 40 4B 4C", "0.5", 0.5},
      {"07 C0 B4 B3", "-0.5", -0.5},
      {"07 00 00 80", "-0.8388608", -0.8388608},
      {"07 00 00 00", "0", 0.0},
      {"FE 87 D6 12", "123456700", 123456700.0},
      {"FD FF FF 7F", "8388607000", 8388607000.0},
      {"00 2A 00 00", "42", 42.0},
      {"0A 01 00 00", "0.0000000001", 1e-10},
  };
  for (const auto &c : cases) {
    const std::vector<uint8_t> b = sim::hex_bytes(c.bytes);
    const vantorel::EncodedValue v = vantorel::decode_value(b.data());
    // The text is compared as well as the number because it has to be the exact decimal, without
    // trailing zeros or an exponent, which a comparison of doubles would not show.
    EXPECT_EQ(v.text(), c.text) << c.bytes;
    EXPECT_DOUBLE_EQ(v.value(), c.value) << c.bytes;
  }
}

TEST(DecodeFrame, MalformedInput) {
  const std::string good = kVoltage;
  // The checksum is made right again so that the frame gets as far as the check of format against
  // tags; otherwise BadChecksum would hide the UnknownKind expected for it.
  const std::string single = resealed(good, 15, 0x05, 40);
  // The expected errors also pin the order of the checks. A stray digit after a full frame is
  // BadHex and not TooLong, and input with no digits is BadHex and not TooShort. The edits of
  // format and tags are resealed, so only the kind is left to complain about.
  const struct {
    const char *what;
    std::string hex;
    FrameError error;
  } cases[] = {
      {"empty", "", FrameError::BadHex},
      {"blanks only", "   \t ", FrameError::BadHex},
      {"not hex", "zz", FrameError::BadHex},
      {"odd digit count", good + " 0", FrameError::BadHex},
      {"0x inside a byte run", "100x11" + good.substr(5), FrameError::BadHex},
      {"other separator", good.substr(0, 5) + ";" + good.substr(6), FrameError::BadHex},
      {"non-ASCII byte", good + "\xC3\xA9", FrameError::BadHex},
      {"one byte", "10", FrameError::TooShort},
      {"41 bytes", good.substr(0, good.size() - 3), FrameError::TooShort},
      {"43 bytes", good + " 00", FrameError::TooLong},
      {"two frames", good + good, FrameError::TooLong},
      {"flipped value bit", resealed(good, 0, 0x10, 38).substr(0, 60) + "00" + good.substr(62),
       FrameError::BadChecksum},
      {"checksum swapped", good.substr(0, good.size() - 5) + "74 4B", FrameError::BadChecksum},
      {"unknown format", resealed(good, 15, 0x06, 38), FrameError::UnknownKind},
      {"format high byte set", resealed(good, 14, 0x01, 38), FrameError::UnknownKind},
      {"mixed tags", resealed(good, 26, 0x25, 38), FrameError::UnknownKind},
      {"single-phase format, three-phase tags", single, FrameError::UnknownKind},
  };
  for (const auto &c : cases) {
    // Every case must fail with its own error, carry a message, and still print as a line that
    // contains "error".
    const vantorel::DecodeResult r = vantorel::decode_hex(c.hex);
    EXPECT_EQ(r.error, c.error) << c.what << ": " << r.message;
    EXPECT_FALSE(r.message.empty()) << c.what;
    EXPECT_NE(vantorel::format_text(r, "x").find("error"), std::string::npos) << c.what;
  }
}

TEST(DecodeFrame, HexSpellings) {
  std::string packed;
  for (char c : std::string(kVoltage))
    if (c != ' ') packed += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The forms people paste: hexdump, a debugger's memory view, a C array.
  auto spelled = [](const std::string &sep, const std::string &prefix) {
    std::string out;
    // Steps of three characters pick the two digits of each byte and skip the blank; the separator
    // goes between bytes only, with none before the first.
    for (size_t i = 0; i < std::string(kVoltage).size(); i += 3) {
      if (i) out += sep;
      out += prefix + std::string(kVoltage).substr(i, 2);
    }
    return out;
  };
  // The last spelling has a single 0x before the whole run of digits, unlike the forms that prefix
  // each byte.
  for (const std::string &spelling : {std::string(kVoltage), packed, "  " + packed + "\r\n", spelled(":", ""),
                                      spelled(",", ""), spelled(", ", "0x"), spelled(" ", "0X"), "0x" + packed}) {
    SCOPED_TRACE(spelling);
    const vantorel::DecodeResult r = vantorel::decode_hex(spelling);
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(r.frame.sequence, 0x0102);
    EXPECT_EQ(r.frame.kind, vantorel::FrameKind::Voltage);
  }
}

// Independent reading of what the encoding keeps: the value cut (not
// rounded) to seven digits, six where the seventh would overflow 24 bits.
void check_round_trip(float f) {
  // Four bytes, as the encoder writes them: the exponent and then the mantissa.
  uint8_t b[4];
  float2byte(f, b);
  const vantorel::EncodedValue v = vantorel::decode_value(b);
  // Every float is exact as a double, so the expected digits are worked out from the very value
  // that was encoded.
  const double x = f;
  const double mag = std::fabs(x);

  // Counts the digits before the decimal point, none for values below 1. So 230.5 has 3 and starts
  // at exponent 4, while 0.5 and 0 start at 7. The magnitude must fit in 64 bits for the
  // conversion.
  int digits = 0;
  for (int64_t i = static_cast<int64_t>(mag); i != 0; i /= 10) digits++;
  int e = 7 - digits;
  auto cut = [&](int exp) -> int64_t {
    if (exp >= 0) return static_cast<int64_t>(std::trunc(mag * std::pow(10.0, exp)));  // exact: < 2^53
    // A negative exponent drops whole digits by integer division, which cuts as the other branch
    // does: 1e9 has 10 digits, so exponent -3 divides by 1000 and leaves 1000000.
    int64_t scale = 1;
    for (int n = 0; n < -exp; n++) scale *= 10;
    return static_cast<int64_t>(mag) / scale;
  };
  int64_t m = cut(e);
  // A signed 24-bit mantissa reaches 8388607 upwards but -8388608 downwards, hence the exception
  // for negative values. For 0.9 the first cut is 9000000, too large, so the exponent falls to 6
  // and the mantissa to 900000.
  if (m > 8388607 && !(x < 0 && m == 8388608)) {
    e--;
    m = cut(e);
  }
  // The sign is applied after the cut, so both signs are cut towards zero.
  if (x < 0) m = -m;

  ASSERT_EQ(v.exponent, e) << std::setprecision(10) << f;
  if (e >= 0) {
    ASSERT_EQ(v.mantissa, m) << std::setprecision(10) << f;
  } else {
    // 10^-n is inexact in double; the last digit may come out one lower.
    ASSERT_TRUE(v.mantissa == m || v.mantissa == m - (x < 0 ? -1 : 1)) << std::setprecision(10) << f;
  }
  // Never rounded away from zero.
  ASSERT_LE(std::fabs(v.value()), mag * (1 + 1e-15)) << f;
}

TEST(DecodeValue, RoundTripThroughTheEncoder) {
  // A xorshift generator with a fixed start, so each run tries the same values and a failure can
  // be repeated. The state must not be zero, or it would stay zero.
  uint64_t state = 0x2545F4914F6CDD1Dull;
  auto next = [&]() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  // Random magnitudes from 1e-8 to 2e9, both signs, plus every float bit
  // pattern near the 24-bit and decade boundaries.
  for (int n = 0; n < 200000; n++) {
    // The fraction lies in [0, 1), so the power of ten runs from -8 up to just under 9.3.
    const double exp10 = -8.0 + 17.3 * static_cast<double>(next() % 1000000) / 1e6;
    float f = static_cast<float>(std::pow(10.0, exp10));
    if (next() & 1) f = -f;
    check_round_trip(f);
  }
  for (float edge : {0.8388608f, 8.388608f, 8388608.0f, 83886080.0f, 1.0f, 10.0f, 1e6f, 1e7f, 1e9f}) {
    float f = edge;
    // Backs off 50 representable floats, so that the 100 steps upwards cover both sides of the
    // boundary, from 50 below to 49 above it.
    for (int n = 0; n < 50; n++) f = std::nextafter(f, 0.0f);
    for (int n = 0; n < 100; n++) {
      check_round_trip(f);
      check_round_trip(-f);
      f = std::nextafter(f, 1e30f);
    }
  }
}

// --- the command line tool ---

struct CliRun {
  // The exit status, or -1 if the shell did not exit normally.
  int status;
  std::string out;
};

// The arguments go to the shell as they are, so the caller quotes whatever must stay one argument.
// Standard input is always a file, even when empty, so the tool cannot wait on a terminal.
CliRun run_cli(const std::string &args, const std::string &input) {
  // Per test and per process, so that tests run in parallel, and two runs of
  // the suite at once, do not share the files.
  const std::string stem = testing::TempDir() + "/vantorel_decode_" + std::to_string(getpid()) + "_" +
                           testing::UnitTest::GetInstance()->current_test_info()->name();
  const std::string in_path = stem + "_in.txt";
  const std::string out_path = stem + "_out.txt";
  // The unnamed stream is closed at the end of this statement, so the input is on disk before the
  // command starts.
  std::ofstream(in_path) << input;
  const std::string cmd =
      std::string("'") + VANTOREL_DECODE_CLI + "' " + args + " < '" + in_path + "' > '" + out_path + "' 2>/dev/null";
  const int raw = std::system(cmd.c_str());
  std::stringstream ss;
  ss << std::ifstream(out_path).rdbuf();
  std::remove(in_path.c_str());
  std::remove(out_path.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ss.str()};
}

int count_lines(const std::string &s) {
  int n = 0;
  // Counts newlines, so a last line without one would not be counted.
  for (char c : s) n += c == '\n';
  return n;
}

TEST(DecodeCli, ArgumentsAndExitStatus) {
  const CliRun good = run_cli(std::string("'") + kVoltage + "'", "");
  EXPECT_EQ(good.status, 0);
  // U2 shows that digits are kept and not rounded: C7 5A 23 is 2316999, which at exponent 4 reads
  // 231.6999.
  EXPECT_EQ(good.out, "arg 1: voltage uid 101112131415161718191A1B seq 258: U1=230.5V U2=231.6999V U3=229.8999V\n");

  // A bad frame among good ones: all are reported, the status says bad.
  const CliRun mixed = run_cli(std::string("'") + kVoltage + "' 1234 '" + kVoltage + "'", "");
  EXPECT_EQ(mixed.status, 1);
  EXPECT_EQ(count_lines(mixed.out), 3);
  EXPECT_NE(mixed.out.find("arg 2: error: too short"), std::string::npos) << mixed.out;

  // A usage error has status 2, apart from the 1 that bad or absent frames give.
  EXPECT_EQ(run_cli("--bogus", "").status, 2);
  EXPECT_EQ(run_cli("", "").status, 1) << "no frame at all is not a success";
}

// Without quotes the shell splits the frame into 42 arguments of one byte each. The tool has to
// join them into one frame and name the whole range as its source.
TEST(DecodeCli, BytesPastedUnquoted) {
  std::string bytes, prefixed;
  for (size_t i = 0; i < std::string(kVoltage).size(); i += 3) {
    bytes += std::string(kVoltage).substr(i, 2) + " ";
    prefixed += "0x" + std::string(kVoltage).substr(i, 2) + ", ";
  }
  const std::string decoded = "voltage uid 101112131415161718191A1B seq 258: U1=230.5V U2=231.6999V U3=229.8999V\n";
  EXPECT_EQ(run_cli(bytes, "").out, "args 1-42: " + decoded);
  const CliRun c_array = run_cli(prefixed, "");
  EXPECT_EQ(c_array.status, 0);
  EXPECT_EQ(c_array.out, "args 1-42: " + decoded);
  // A whole frame after the bytes is a frame of its own; a lone byte is one too.
  const CliRun mixed = run_cli("--json " + bytes + "'" + kVoltage + "' 7F", "");
  EXPECT_EQ(mixed.status, 1);
  EXPECT_EQ(count_lines(mixed.out), 3) << mixed.out;
  // The joined bytes use up arguments 1 to 42, and --json is not counted, so the quoted frame is
  // 43 and the lone byte 44.
  EXPECT_NE(mixed.out.find("\"source\":\"arg 43\",\"ok\":true"), std::string::npos) << mixed.out;
  EXPECT_NE(mixed.out.find("\"source\":\"arg 44\",\"ok\":false"), std::string::npos) << mixed.out;
}

// What happened to the output and the input decides the status as well:
// frames that were never written, or an input that was never read, are no success.
TEST(DecodeCli, InputAndOutputFailuresAreFailures) {
  const struct {
    const char *redirect;
    int status;
    const char *says;
  } cases[] = {
      {"> /dev/full", 1, "cannot write the output"},
      {">&-", 1, "cannot write the output"},
      {"- < /", 1, "cannot read the input"},
      {"< /", 1, "cannot read the input"},
      {"> /dev/null", 0, ""},
  };
  struct stat full;
  // The write failures rely on a device that refuses data; an ordinary file of that name would
  // take the output and make the first case fail misleadingly.
  ASSERT_TRUE(stat("/dev/full", &full) == 0 && S_ISCHR(full.st_mode))
      << "this machine's /dev/full is not the full device";
  const std::string stem = testing::TempDir() + "/vantorel_decode_io_" + std::to_string(getpid());
  for (const auto &c : cases) {
    SCOPED_TRACE(c.redirect);
    // Cases that redirect standard input get no frame argument, so that the tool has to turn to
    // the input; the others pass a good frame, and only the output can go wrong.
    const bool reads_stdin = c.redirect[0] == '<' || c.redirect[0] == '-';
    const std::string args = reads_stdin ? "" : std::string(" '") + kVoltage + "'";
    // The status is written to a file by the shell, so the command line as a whole ends with the
    // status of echo, and the assertion below checks only that the shell itself worked.
    const std::string cmd = std::string("'") + VANTOREL_DECODE_CLI + "'" + args + " " + c.redirect + " 2>'" + stem +
                            "_err'; echo $? >'" + stem + "_rc'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::stringstream err, rc;
    err << std::ifstream(stem + "_err").rdbuf();
    rc << std::ifstream(stem + "_rc").rdbuf();
    EXPECT_EQ(std::stoi(rc.str()), c.status) << err.str();
    // An empty text is found in any string, so the /dev/null case is decided by its status alone.
    EXPECT_NE(err.str().find(c.says), std::string::npos) << err.str();
  }
  std::remove((stem + "_err").c_str());
  std::remove((stem + "_rc").c_str());
}

TEST(DecodeCli, RunnerEventsOnStdin) {
  // Seven lines of input: a console event whose text merely looks like a hex field, a good frame,
  // a blank, a comment, a one-byte frame behind nested braces, an event that is never closed, and
  // a frame as plain hex.
  const std::string events =
      std::string("{\"t_ns\":1,\"kind\":\"console\",\"text\":\"hello {\\\"hex\\\"}\"}\n") +
      "{\"t_ns\":2,\"kind\":\"radio_tx\",\"len\":42,\"hex\":\"" + kVoltage + "\"}\n" + "\n# a comment\n" +
      "{\"t_ns\":3,\"kind\":\"radio_tx\",\"meta\":{\"a\":[1,2,{\"b\":\"}\"}]},\"hex\":\"00\"}\n" +
      "{\"t_ns\":4,\"kind\":\"radio_tx\"\n" + kVoltage + "\n";
  const CliRun r = run_cli("--json -", events);
  EXPECT_EQ(r.status, 1);
  std::istringstream lines(r.out);
  std::string line;
  std::vector<std::string> got;
  while (std::getline(lines, line)) got.push_back(line);
  ASSERT_EQ(got.size(), 4u) << r.out;
  EXPECT_EQ(got[0].rfind("{\"source\":\"line 2\",\"ok\":true,\"kind\":\"voltage\"", 0), 0u) << got[0];
  EXPECT_NE(got[0].find("\"values\":[230.5,231.6999,229.8999]"), std::string::npos) << got[0];
  EXPECT_NE(got[1].find("\"error\":\"too_short\""), std::string::npos) << got[1];
  // The unclosed event is reported as an error rather than skipped, and the line after it is still
  // decoded.
  EXPECT_NE(got[2].find("\"source\":\"line 6\",\"ok\":false"), std::string::npos) << got[2];
  EXPECT_NE(got[3].find("\"source\":\"line 7\",\"ok\":true"), std::string::npos) << got[3];
}

}  // namespace
