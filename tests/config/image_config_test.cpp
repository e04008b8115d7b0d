// The reader of an image's recorded configuration: the note's text, and the
// note found in ELF files of both classes (the ARM image, the host runner's
// firmware object), with damaged files refused rather than misread.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vantorel/image_config.h"

namespace {

using vantorel::ImageConfig;

TEST(ImageConfig, ReadsEverySettingTheToolsFollow) {
  ImageConfig c;
  std::string err;
  ASSERT_TRUE(vantorel::parse_image_note(
      "variant=1p-notcxo profile=single_phase board=no_tcxo\n"
      "CONFIG_PROFILE_SINGLE_PHASE=y\nCONFIG_RF_FREQUENCY=903000000\nCONFIG_TX_OUTPUT_POWER=-3\n"
      "CONFIG_LORA_SPREADING_FACTOR=9\nCONFIG_LORA_BW_500=y\nCONFIG_LORA_BANDWIDTH=500000\n"
      "CONFIG_LORA_CODINGRATE=7\nCONFIG_LORA_PREAMBLE_LENGTH=12\nCONFIG_SENSOR_SLAVE_ADDRESS=247\n"
      "CONFIG_SENSOR_BAUD_RATE=19200\nCONFIG_SENSOR_TIMEOUT=400\nCONFIG_REST_MS=17000\nCONFIG_BOARD_TCXO=n\n"
      "CONFIG_BOARD_DCDC=n\n",
      c, err))
      << err;
  EXPECT_EQ(c.variant, "1p-notcxo");
  EXPECT_FALSE(c.three_phase());
  EXPECT_EQ(c.freq_hz, 903000000u);
  EXPECT_EQ(c.tx_power_dbm, -3);
  EXPECT_EQ(c.sf, 9);
  EXPECT_EQ(c.bw_hz, 500000u);
  EXPECT_EQ(c.bw_code, 0x06);
  EXPECT_EQ(c.cr_code, 3);  // 4/7
  EXPECT_EQ(c.preamble, 12);
  EXPECT_EQ(c.slave_address, 247);
  EXPECT_EQ(c.baud, 19200u);
  EXPECT_EQ(c.sensor_timeout_ms, 400u);
  EXPECT_EQ(c.rest_ms, 17000u);
  EXPECT_FALSE(c.tcxo);
  EXPECT_FALSE(c.dcdc);
  EXPECT_EQ(c.setting("CONFIG_LORA_BW_500"), "y");
}

// An image built before the settings were recorded says only its variant:
// the rest is the node as it has always shipped.
TEST(ImageConfig, AVariantLineAloneMeansTheShippedSettings) {
  ImageConfig c;
  std::string err;
  ASSERT_TRUE(vantorel::parse_image_note("variant=3p-notcxo profile=three_phase board=no_tcxo", c, err)) << err;
  EXPECT_EQ(c.variant, "3p-notcxo");
  EXPECT_FALSE(c.tcxo);
  EXPECT_EQ(c.freq_hz, 920600000u);
  EXPECT_EQ(c.sf, 7);
  EXPECT_EQ(c.bw_code, 0x04);
  EXPECT_EQ(c.slave_address, 1);
  EXPECT_EQ(c.baud, 9600u);
}

TEST(ImageConfig, RefusesANoteItCannotTrust) {
  const struct {
    const char *text, *says;
  } cases[] = {
      {"", "empty"},
      {"profile=three_phase\n", "names no variant"},
      {"variant=3p-tcxo\nRF_FREQUENCY=1\n", "no setting"},
      {"variant=3p-tcxo\nCONFIG_RF_FREQUENCY=92O600000\n", "CONFIG_RF_FREQUENCY=92O600000"},
      {"variant=3p-tcxo\nCONFIG_RF_FREQUENCY=99999999999\n", "CONFIG_RF_FREQUENCY"},
      {"variant=3p-tcxo\nCONFIG_LORA_BANDWIDTH=100000\n", "no LoRa bandwidth"},
      {"variant=3p-tcxo\nCONFIG_SENSOR_SLAVE_ADDRESS=0\n", "CONFIG_SENSOR_SLAVE_ADDRESS=0"},
      {"variant=3p-tcxo\nCONFIG_TX_OUTPUT_POWER=+5\n", "CONFIG_TX_OUTPUT_POWER"},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.text);
    ImageConfig c;
    c.freq_hz = 1;
    std::string err;
    EXPECT_FALSE(vantorel::parse_image_note(k.text, c, err));
    EXPECT_NE(err.find(k.says), std::string::npos) << err;
    EXPECT_EQ(c.freq_hz, 1u) << "a refused note leaves the result as it was";
  }
}

std::vector<char> bytes_of(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>((std::istreambuf_iterator<char>(in)), {});
}

std::string write_file(const std::string &name, const std::vector<char> &b) {
  const std::string path = ::testing::TempDir() + name;
  std::ofstream(path, std::ios::binary).write(b.data(), static_cast<std::streamsize>(b.size()));
  return path;
}

// Both ELF classes: the note of the ARM image and of the host object of the
// same variant say the same.
TEST(ImageConfig, ReadsTheNoteOfTheImageAndOfTheHostObject) {
  const std::string files[] = {std::string(VANTOREL_TARGET_DIR) + "/1p-notcxo/firmware/vantorel.elf",
                               VANTOREL_HOST_FW_1P_NOTCXO};
  int read = 0;
  for (const std::string &f : files) {
    if (!std::ifstream(f).good()) continue;
    SCOPED_TRACE(f);
    ImageConfig c;
    std::string err;
    ASSERT_TRUE(vantorel::read_image_config(f, c, err)) << err;
    EXPECT_EQ(c.variant, "1p-notcxo");
    EXPECT_FALSE(c.tcxo);
    EXPECT_EQ(c.freq_hz, 920600000u);
    EXPECT_EQ(c.setting("CONFIG_PROFILE_SINGLE_PHASE"), "y");
    ++read;
  }
  EXPECT_GE(read, 1) << "the host object is always built";
}

TEST(ImageConfig, DamagedFilesAreErrorsAndAFileWithoutTheNoteIsNot) {
  ImageConfig c;
  std::string err;
  EXPECT_FALSE(vantorel::read_image_config(::testing::TempDir() + "no-such-file", c, err));
  EXPECT_NE(err.find("cannot open"), std::string::npos) << err;
  EXPECT_FALSE(vantorel::read_image_config(write_file("text.elf", {'h', 'e', 'l', 'l', 'o'}), c, err));
  EXPECT_NE(err.find("no ELF file"), std::string::npos) << err;

  const std::vector<char> so = bytes_of(VANTOREL_HOST_FW_1P_NOTCXO);
  ASSERT_GT(so.size(), 4096u);
  // Cut inside the section table: refused, never read past the end.
  std::vector<char> cut(so.begin(), so.end() - 64);
  EXPECT_FALSE(vantorel::read_image_config(write_file("cut.so", cut), c, err));
  EXPECT_NE(err.find("past the file"), std::string::npos) << err;
  // Every byte of the note's descriptor size set high: its notes run past
  // the section, so there is no note of ours in it.
  std::vector<char> bad = so;
  const std::string needle = "Vantorel";
  auto at = std::search(bad.begin(), bad.end(), needle.begin(), needle.end());
  ASSERT_NE(at, bad.end());
  for (int i = 0; i < 4; ++i) *(at - 8 + i) = '\x7f';
  EXPECT_FALSE(vantorel::read_image_config(write_file("bad-note.so", bad), c, err));
  EXPECT_NE(err.find("holds no Vantorel note"), std::string::npos) << err;

  // This test program is an ELF file without the note.
  ASSERT_TRUE(vantorel::read_image_config("/proc/self/exe", c, err)) << err;
  EXPECT_EQ(c.variant, "");
  EXPECT_EQ(c.freq_hz, 920600000u);
}

}  // namespace
