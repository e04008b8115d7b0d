// What receivers hand over, read back into frames: every form a user pastes,
// the dumps joined back together, logs around them skipped and counted, and
// each refusal saying what was expected. The dumps are real tool output of
// one frame (xxd, hexdump -C, xxd -p, xxd -i, Python's repr).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

#include "vantorel/frame_input.h"

namespace {

// The forms below carry these same 42 bytes, so a single check fits them all; a change here must
// be carried into each of them, checksum bytes included. The refusal cases also count on two
// digits and one space per byte when they cut or overwrite by character position.
const char kHex[] =
    "00 80 E1 26 4B 1B 00 00 00 00 00 00 02 01 00 04 04 E8 2B 23 2A 08 04 C7 5A 23 2A 08 04 77 14 23 2A 08 00 00 00 "
    "00 00 00 E3 CB";
// 42 bytes divide evenly by three, so this is 56 symbols with no '=' padding; padding is exercised
// only in Base64BothWays.
const char kBase64[] = "AIDhJksbAAAAAAAAAgEABAToKyMqCATHWiMqCAR3FCMqCAAAAAAAAOPL";

// Rows of 16, 16 and 10 bytes. The text column repeats the bytes as characters and must not be
// read as more data.
const char kXxd[] =
    "00000000: 0080 e126 4b1b 0000 0000 0000 0201 0004  ...&K...........\n"
    "00000010: 04e8 2b23 2a08 04c7 5a23 2a08 0477 1423  ..+#*...Z#*..w.#\n"
    "00000020: 2a08 0000 0000 0000 e3cb                 *.........\n";
const char kHexdump[] =
    "00000000  00 80 e1 26 4b 1b 00 00  00 00 00 00 02 01 00 04  |...&K...........|\n"
    "00000010  04 e8 2b 23 2a 08 04 c7  5a 23 2a 08 04 77 14 23  |..+#*...Z#*..w.#|\n"
    "00000020  2a 08 00 00 00 00 00 00  e3 cb                    |*.........|\n"
    "0000002a\n";
// No offsets here, so only the lengths tell which lines belong together: 30 bytes and then 12 make
// one frame of 42.
const char kXxdP[] =
    "0080e1264b1b0000000000000201000404e82b232a0804c75a232a080477\n"
    "14232a08000000000000e3cb\n";
// The array spans six lines. The seventh holds a number too, but it is outside the braces and has
// to be counted as skipped.
const char kCArray[] =
    "unsigned char frame_bin[] = {\n"
    "  0x00, 0x80, 0xe1, 0x26, 0x4b, 0x1b, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,\n"
    "  0x02, 0x01, 0x00, 0x04, 0x04, 0xe8, 0x2b, 0x23, 0x2a, 0x08, 0x04, 0xc7,\n"
    "  0x5a, 0x23, 0x2a, 0x08, 0x04, 0x77, 0x14, 0x23, 0x2a, 0x08, 0x00, 0x00,\n"
    "  0x00, 0x00, 0x00, 0x00, 0xe3, 0xcb\n"
    "};\n"
    "unsigned int frame_bin_len = 42;\n";
// Python prints printable bytes as themselves, so escapes and plain characters mix: 0x26 0x4b
// appears as &K and 0x77 as w. The doubled backslashes are C++ quoting; the reader sees single
// ones.
const char kPythonRepr[] =
    "b'\\x00\\x80\\xe1&K\\x1b\\x00\\x00\\x00\\x00\\x00\\x00\\x02\\x01\\x00\\x04\\x04\\xe8+#*\\x08\\x04\\xc7Z#*"
    "\\x08\\x04w\\x14#*\\x08\\x00\\x00\\x00\\x00\\x00\\x00\\xe3\\xcb'\n";

// Works for line-based dumps only because each constant ends in a newline; without it the last row
// of one copy would run into the first row of the next.
std::string twice(const std::string &s) { return s + s; }

// Gives one bare object, without the surrounding "rxpk" array or a newline; callers add those. The
// data goes in unescaped and unchecked, which lets a test pass broken base64, while "size" stays
// 42 whatever is passed.
std::string rxpk(const char *data) {
  return std::string(
             "{\"time\":\"2013-03-31T16:21:17.528002Z\",\"tmst\":3512348611,\"chan\":2,\"rfch\":0,"
             "\"freq\":920.6,\"stat\":1,\"modu\":\"LORA\",\"datr\":\"SF7BW125\",\"codr\":\"4/5\",\"rssi\":-35,"
             "\"lsnr\":5.1,\"size\":42,\"data\":\"") +
         data + "\"}";
}

// Goes through the full decoder instead of comparing bytes, so a frame cut at the wrong place
// fails as well. A refused input gives false here, not an error of its own.
bool is_the_frame(const vantorel::InputFrame &f) {
  const vantorel::DecodeResult r = vantorel::decode_input(f);
  return r.ok() && r.frame.uid == "0080E1264B1B000000000000" && r.frame.sequence == 258;
}

TEST(InputForms, EveryFormGivesTheFrameBack) {
  const struct {
    const char *name;
    std::string text;
    size_t frames;
    const char *first_source;
    // Counts lines, not blocks: the console log has four lines before its frame and one after,
    // which gives 5.
    unsigned skipped;
  } cases[] = {
      {"hex", std::string(kHex) + "\n", 1, "line 1", 0},
      {"hex with 0x and commas",
       "0x00,0x80,0xE1,0x26,0x4B,0x1B,0x00,0x00,0x00,0x00,0x00,0x00,0x02,0x01,0x00,0x04,0x04,"
       "0xE8,0x2B,0x23,0x2A,0x08,0x04,0xC7,0x5A,0x23,0x2A,0x08,0x04,0x77,0x14,0x23,0x2A,0x08,"
       "0x00,0x00,0x00,0x00,0x00,0x00,0xE3,0xCB",
       1, "line 1", 0},
      {"base64", std::string(kBase64) + "\n", 1, "line 1", 0},
      {"xxd", kXxd, 1, "lines 1-3", 0},
      {"two xxd dumps", twice(kXxd), 2, "lines 1-3", 0},
      {"hexdump -C", kHexdump, 1, "lines 1-4", 0},
      {"xxd -p wrapped at 30 bytes", kXxdP, 1, "lines 1-2", 0},
      {"xxd -p of two frames back to back (30, 30, 24 bytes a line)",
       "0080e1264b1b0000000000000201000404e82b232a0804c75a232a080477\n"
       "14232a08000000000000e3cb0080e1264b1b0000000000000201000404e8\n"
       "2b232a0804c75a232a08047714232a08000000000000e3cb\n",
       2, "lines 1-3 frame 1", 0},
      {"two wrapped frames one after the other", twice(kXxdP), 2, "lines 1-2", 0},
      {"C array of xxd -i; its length line is no frame", kCArray, 1, "lines 1-6", 1},
      {"C array on one line",
       "const uint8_t f[42] = {0x00, 0x80, 0xe1, 0x26, 0x4b, 0x1b, 0, 0, 0, 0, 0, 0, 2, 1, 0, 4, "
       "4, 0xe8, 0x2b, 0x23, 0x2a, 8, 4, 0xc7, 0x5a, 0x23, 0x2a, 8, 4, 0x77, 0x14, 0x23, 0x2a, "
       "8, 0, 0, 0, 0, 0, 0, 0xe3, 0xcb}; // a frame",
       1, "line 1", 0},
      {"Python's repr", kPythonRepr, 1, "line 1", 0},
      {"\\x escapes, unquoted",
       "\\x00\\x80\\xe1\\x26\\x4b\\x1b\\x00\\x00\\x00\\x00\\x00\\x00\\x02\\x01\\x00\\x04\\x04\\xe8\\x2b\\x23\\x2a\\x08"
       "\\x04\\xc7\\x5a\\x23\\x2a\\x08\\x04\\x77\\x14\\x23\\x2a\\x08\\x00\\x00\\x00\\x00\\x00\\x00\\xe3\\xcb",
       1, "line 1", 0},
      {"a PUSH_DATA body", "{\"rxpk\":[" + rxpk(kBase64) + "]}", 1, "line 1", 0},
      {"a PUSH_DATA body of two rxpk", "{\"rxpk\":[" + rxpk(kBase64) + "," + rxpk(kBase64) + "]}", 2, "line 1 rxpk 1",
       0},
      {"one rxpk object, pretty-printed", "{\n  \"data\": \"" + std::string(kBase64) + "\",\n  \"freq\": 920.6\n}\n", 1,
       "lines 1-4", 0},
      {"a file of rxpk, one per line, and a status report",
       "{\"stat\":{\"rxnb\":2}}\n" + rxpk(kBase64) + "\n" + rxpk(kBase64) + "\n", 2, "line 2", 1},
      {"the runner's events",
       "{\"t_ns\":1,\"kind\":\"console\",\"text\":\"x\"}\n{\"t_ns\":2,\"kind\":\"radio_tx\",\"hex\":\"" +
           std::string(kHex) + "\",\"freq_hz\":920600000,\"sf\":7,\"bw_hz\":125000}\n",
       1, "line 2", 1},
      {"a console log around a frame",
       "    0.047945  console  VANTOREL\n    0.252953  console  UUID: 2B3C4D5E15E1800011223344\n"
       "    0.261287  meter    <- 01 04 00 00 00 4A 71 FD\n=======\n" +
           std::string(kHex) + "\n    0.463080  console  Lenght of buffer voltage framed: 41\n",
       1, "line 5", 5},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const vantorel::InputScan scan = vantorel::scan_input(c.text);
    // An assertion, because the next line reads frames[0] and would run past the end of an empty
    // list.
    ASSERT_EQ(scan.frames.size(), c.frames);
    EXPECT_EQ(scan.frames[0].source, c.first_source);
    for (const auto &f : scan.frames) EXPECT_TRUE(is_the_frame(f)) << f.source << ": " << f.error;
    EXPECT_EQ(scan.skipped, c.skipped);
  }
}

TEST(InputForms, RadioMetadataComesWithTheFrame) {
  const vantorel::InputScan scan = vantorel::scan_input("{\"rxpk\":[" + rxpk(kBase64) + "]}");
  ASSERT_EQ(scan.frames.size(), 1u);
  const vantorel::InputFrame &f = scan.frames[0];
  // The expected text ends in two closing braces, which pins "radio" as the last member of the
  // output and "tmst" as the last inside it. The input's freq, rssi and lsnr come out under names
  // that carry their units.
  const std::string json = vantorel::format_json(vantorel::decode_input(f), f);
  EXPECT_NE(json.find("\"radio\":{\"codr\":\"4/5\",\"datr\":\"SF7BW125\",\"freq_mhz\":920.6,\"rssi_dbm\":-35.0,"
                      "\"snr_db\":5.1,\"time\":\"2013-03-31T16:21:17.528002Z\",\"tmst\":3512348611}}"),
            std::string::npos)
      << json;
  EXPECT_NE(vantorel::format_text(vantorel::decode_input(f), f).find("  [920.6 MHz SF7BW125 RSSI -35 dBm SNR 5.1 dB]"),
            std::string::npos);

  // The runner's events name the radio settings differently: sf 7 and bw_hz 125000 have to be
  // joined into SF7BW125, and the frequency turned from Hz into MHz.
  const vantorel::InputScan event = vantorel::scan_input(std::string("{\"kind\":\"radio_tx\",\"hex\":\"") + kHex +
                                                         "\",\"freq_hz\":920599999,\"sf\":7,\"bw_hz\":125000}");
  ASSERT_EQ(event.frames.size(), 1u);
  EXPECT_EQ(event.frames[0].radio.datr, "SF7BW125");
  // 920599999 Hz is 920.599999 MHz, which a double cannot hold exactly, hence a tolerance far
  // below one hertz instead of equality.
  EXPECT_NEAR(event.frames[0].radio.freq_mhz, 920.599999, 1e-9);
}

// A text meant as a frame that cannot be one is a refusal that says why;
// the bytes of a broken dump are not cut into frames that were never sent.
TEST(InputForms, RefusalsSayWhatWasExpected) {
  const struct {
    const char *name;
    std::string text;
    // A part of the message, enough to tell the reasons apart. Some numbers follow from the input:
    // a '*' dump with two bytes at 0x30 counts as 48 + 2 = 50. In the last two cases the pieces
    // add up to 42 (30 + 4 + 8, and 41 + 1), yet joining them would invent a frame.
    const char *says;
  } cases[] = {
      {"a typo in a hex frame", std::string(kHex).replace(3, 1, "G"),
       "bad hex: 'G' at column 4; expected frames of 42"},
      {"an xxd dump with its first row missing", std::string(kXxd).substr(std::string(kXxd).find('\n') + 1),
       "xxd dump that does not start at offset 0"},
      {"hexdump -C's '*' (rows repeated) counted in",
       "00000000  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n*\n00000030  00 00\n00000032\n",
       "too long: 50 bytes"},
      {"a hexdump -C whose rows skip", "00000000  00 01\n00000010  00 01\n", "rows missing: offset 0x10 after 0x2"},
      {"rxpk with a payload that is no base64", "{\"rxpk\":[" + rxpk("AIDh*ksb") + "]}", "rxpk \"data\" is not base64"},
      {"an rxpk without data", "{\"rxpk\":[{\"freq\":920.6}]}", "without a \"data\" string"},
      {"a JSON line cut short", "{\"rxpk\":[", "bad JSON: parse error"},
      {"JSON of something else", "{\"temperature\":21}", "none of \"rxpk\""},
      {"a C array with a word in it", "uint8_t f[] = {0x00, 0x80, banana};", "element 3 'banana' is not a byte"},
      {"a C array never closed", "uint8_t f[] = {0x00, 0x80,\n0x01,\n", "without its closing '}'"},
      {"\\x escapes with a broken escape", "\"\\x00\\x8\"", "'\\x' without two hex digits"},
      {"xxd -p with a line too short in the middle: each line is its own",
       "0080e1264b1b0000000000000201000404e82b232a0804c75a232a080477\n14232a08\n000000000000e3cb\n", "too short: 30"},
      {"a frame cut short, then a lone byte: not one wrapped frame", std::string(kHex).substr(0, 41 * 3 - 1) + "\n7F\n",
       "too short: 41"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const vantorel::InputScan scan = vantorel::scan_input(c.text);
    // A refusal is itself an entry in the frame list, not a skipped line; its reason comes out
    // when the entry is decoded. Only the first entry is looked at.
    ASSERT_FALSE(scan.frames.empty());
    const vantorel::DecodeResult r = vantorel::decode_input(scan.frames[0]);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.message.find(c.says), std::string::npos) << r.message;
  }
}

TEST(InputForms, Base64BothWays) {
  std::vector<uint8_t> bytes;
  for (unsigned n = 0; n < 200; n++) {
    // The buffer grows by one byte a round, so lengths 1 to 200 cover the three padding cases: two
    // '=', one '=' and none. Since 37 is odd, the 200 byte values are all different.
    bytes.push_back(static_cast<uint8_t>(n * 37 + 11));
    const std::string text = vantorel::base64_encode(bytes.data(), bytes.size());
    std::vector<uint8_t> back;
    ASSERT_TRUE(vantorel::base64_decode(text, back)) << text;
    EXPECT_EQ(back, bytes);
  }
  std::vector<uint8_t> out;
  // In turn: a character outside the alphabet; a fifth symbol, whose 6 bits cannot fill a byte; a
  // last symbol whose unused bits are not zero (k is 100100, and its low four bits belong to no
  // byte); one '=' too many; a space inside.
  for (const char *bad : {"AIDh*ksb", "AIDhJ", "AIDhJk==", "AIDhJg===", "AI Dh"})
    EXPECT_FALSE(vantorel::base64_decode(bad, out)) << bad;
}

struct Cli {
  // The exit code, or -1 when the program did not exit normally.
  int status;
  std::string out, err;
};

// Must be called from inside a running test, whose name keeps the files of different tests apart;
// a second call in the same test overwrites them. The paths are quoted for the shell but args is
// not, so an empty string means no argument at all, and args must hold no characters special to
// the shell.
Cli decode(const std::string &args, const std::string &input) {
  const std::string stem =
      testing::TempDir() + "/vantorel_forms_" + testing::UnitTest::GetInstance()->current_test_info()->name();
  // The temporary stream is closed at the end of this statement, so the input is complete on disk
  // before the command starts.
  std::ofstream(stem + "_in") << input;
  const std::string cmd = std::string("'") + VANTOREL_DECODE_CLI + "' " + args + " <'" + stem + "_in' >'" + stem +
                          "_out' 2>'" + stem + "_err'";
  const int raw = std::system(cmd.c_str());
  std::stringstream out, err;
  // An empty file sets the fail bit on the receiving stream, but str() still returns an empty
  // string, which is what a silent run should give.
  out << std::ifstream(stem + "_out").rdbuf();
  err << std::ifstream(stem + "_err").rdbuf();
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, out.str(), err.str()};
}

TEST(InputForms, TheDecoderOnLogsAndArguments) {
  // The readable view's own log holds no frame: one clear message, not a
  // complaint per line.
  const Cli log = decode("",
                         "vantorel-sim: variant 3p-tcxo, host runner, meter model\n"
                         "    0.551662  radio    frame: voltage uid 2B3C seq 1: U1=228.7765V\n");
  // With no frame at all, the complaint goes to the error stream and the output stays empty; a
  // refused argument, further down, is reported on the output. Both exit with 1.
  EXPECT_EQ(log.status, 1);
  EXPECT_EQ(log.out, "");
  EXPECT_NE(log.err.find("no frames found in the input (2 lines skipped, the first line 1: 'vantorel-sim"),
            std::string::npos)
      << log.err;

  const Cli b64 = decode(kBase64, "");
  EXPECT_EQ(b64.status, 0) << b64.err;
  EXPECT_EQ(b64.out, "arg 1: voltage uid 0080E1264B1B000000000000 seq 258: U1=230.5V U2=231.6999V U3=229.8999V\n");

  // Eight base64 symbols make only six bytes, so the word is refused although its characters are
  // valid base64.
  const Cli word = decode("EBESExQV", "");
  EXPECT_EQ(word.status, 1);
  EXPECT_NE(word.out.find("arg 1: error: not a frame: expected frames of 42 bytes as hex"), std::string::npos)
      << word.out;

  // A log with a frame in it: the frame decodes, the rest is counted.
  const Cli mixed = decode("-", std::string("boot\n") + kXxd + "done\n");
  EXPECT_EQ(mixed.status, 0) << mixed.err;
  EXPECT_EQ(mixed.out.rfind("lines 2-4: voltage", 0), 0u) << mixed.out;
  EXPECT_NE(mixed.err.find("2 lines that were not frames skipped"), std::string::npos) << mixed.err;
}

}  // namespace
