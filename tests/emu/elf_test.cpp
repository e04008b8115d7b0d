// The ELF reader on broken files: a clear error, never a crash.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "elf_image.h"

namespace {

std::vector<uint8_t> fixture() {
  std::ifstream f(EMU_FIXTURE, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

void put32(std::vector<uint8_t> &f, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) f[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

TEST(EmuElf, ReadsSegmentsAndSymbols) {
  emu::ElfImage img;
  std::string err;
  ASSERT_TRUE(img.parse(fixture(), &err)) << err;
  uint32_t main_addr = 0, ticks = 0, estack = 0;
  ASSERT_TRUE(img.address("main", &main_addr));
  ASSERT_TRUE(img.address("ticks", &ticks));
  ASSERT_TRUE(img.address("_estack", &estack));
  EXPECT_EQ(main_addr & 1, 0u);
  EXPECT_EQ(estack, 0x20010000u);
  EXPECT_EQ(ticks & 0xFFFF0000u, 0x20000000u);
  EXPECT_EQ(img.function_at(main_addr), "main");
  EXPECT_EQ(img.function_at(main_addr + 2), "main");
  EXPECT_EQ(img.function_at(0x08000000), "");  // the vector table is data
  EXPECT_EQ(img.function_at(0x20000000), "");
  // .data's initial values are loaded at their flash address.
  bool data_in_flash = false;
  for (const auto &s : img.segments())
    if (s.vaddr >= 0x20000000 && s.paddr >= 0x08000000 && s.paddr < 0x08040000 && !s.bytes.empty())
      data_in_flash = true;
  EXPECT_TRUE(data_in_flash);
}

TEST(EmuElf, BrokenFilesAreRefusedWithAReason) {
  const std::vector<uint8_t> good = fixture();
  ASSERT_GT(good.size(), 52u);
  struct Case {
    const char *what;
    std::vector<uint8_t> file;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  cases.push_back({"text", std::vector<uint8_t>(100, 'x')});
  cases.push_back({"truncated header", std::vector<uint8_t>(good.begin(), good.begin() + 40)});
  cases.push_back({"truncated body", std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 3)});
  auto bad_ph = good;
  put32(bad_ph, 28, 0xFFFFFF00u);  // program headers far outside
  cases.push_back({"program headers outside", bad_ph});
  auto bad_seg = good;
  const uint32_t phoff = good[28] | good[29] << 8 | good[30] << 16 | uint32_t(good[31]) << 24;
  put32(bad_seg, phoff + 4, 0x7FFFFFF0u);  // first segment's data outside
  cases.push_back({"segment outside", bad_seg});
  auto bad_sh = good;
  put32(bad_sh, 32, 0xFFFFFFF0u);
  cases.push_back({"section headers outside", bad_sh});
  auto x86 = good;
  x86[18] = 3;
  cases.push_back({"other machine", x86});
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    emu::ElfImage img;
    std::string err;
    EXPECT_FALSE(img.parse(c.file, &err));
    EXPECT_FALSE(err.empty());
  }
  emu::ElfImage img;
  std::string err;
  EXPECT_FALSE(img.load("/nonexistent/vantorel.elf", &err));
  EXPECT_NE(err.find("/nonexistent/vantorel.elf"), std::string::npos);
}

}  // namespace
