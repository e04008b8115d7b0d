// The firmware images as the chip sees them: the vector table word by word,
// the memory layout, the RAM budget, the absence of FPU instructions and the
// size report's accounting.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char *const kVariants[] = {"3p-tcxo", "3p-notcxo", "1p-tcxo", "1p-notcxo"};

std::string elf_of(const std::string &variant) {
  return std::string(VANTOREL_TARGET_DIR) + "/" + variant + "/firmware/vantorel.elf";
}

bool exists(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

// Output of a command; exit status in *status.
std::string run(const std::string &cmd, int *status = nullptr) {
  std::string out;
  FILE *f = popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int st = pclose(f);
  if (status) *status = st;
  return out;
}

bool have_binutils() {
  int st = -1;
  run("arm-none-eabi-nm --version", &st);
  return st == 0;
}

std::map<std::string, uint32_t> symbols(const std::string &elf) {
  std::map<std::string, uint32_t> m;
  std::istringstream in(run("arm-none-eabi-nm " + elf));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string addr, type, name;
    if (l >> addr >> type >> name) m[name] = static_cast<uint32_t>(std::stoul(addr, nullptr, 16));
  }
  return m;
}

// The words of a section, from objdump's hex dump (bytes in address order).
std::vector<uint32_t> section_words(const std::string &elf, const std::string &section) {
  std::vector<uint8_t> bytes;
  std::istringstream in(run("arm-none-eabi-objdump -s -j " + section + " " + elf));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string addr;
    if (!(l >> addr) || addr.find_first_not_of("0123456789abcdef") != std::string::npos) continue;
    std::string group;
    for (int g = 0; g < 4 && (l >> group); ++g) {
      if (group.size() % 2 || group.find_first_not_of("0123456789abcdef") != std::string::npos) break;
      for (size_t i = 0; i < group.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(group.substr(i, 2), nullptr, 16)));
    }
  }
  std::vector<uint32_t> words;
  for (size_t i = 0; i + 3 < bytes.size(); i += 4)
    words.push_back(bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 | static_cast<uint32_t>(bytes[i + 3]) << 24);
  return words;
}

struct Section {
  std::string name;
  uint32_t addr, size;
};

// Allocated sections in file order (readelf -S -W).
std::vector<Section> alloc_sections(const std::string &elf) {
  std::vector<Section> v;
  std::istringstream in(run("arm-none-eabi-readelf -S -W " + elf));
  std::string line;
  while (std::getline(in, line)) {
    size_t rb = line.find(']');
    if (line.find('[') == std::string::npos || rb == std::string::npos) continue;
    std::istringstream l(line.substr(rb + 1));
    std::string name, type, addr, off, size, es, flg;
    if (!(l >> name >> type >> addr >> off >> size >> es >> flg)) continue;
    if (flg.find('A') == std::string::npos) continue;
    v.push_back({name, static_cast<uint32_t>(std::stoul(addr, nullptr, 16)),
                 static_cast<uint32_t>(std::stoul(size, nullptr, 16))});
  }
  return v;
}

class Image : public ::testing::TestWithParam<const char *> {
 protected:
  void SetUp() override {
    elf_ = elf_of(GetParam());
    if (!have_binutils()) GTEST_SKIP() << "arm-none-eabi binutils not installed";
    if (!exists(elf_)) GTEST_SKIP() << "image not built yet: " << elf_ << " (./vantorel build --all)";
  }
  std::string elf_;
};

// Interrupt lines that have no vector (reserved) and the ones the board handles.
constexpr int kReservedWords[] = {7, 8, 9, 10, 13, 16 + 20, 16 + 45, 16 + 46};

TEST_P(Image, VectorTableWordByWord) {
  auto sym = symbols(elf_);
  auto w = section_words(elf_, ".isr_vector");
  ASSERT_EQ(w.size(), 78u) << "16 core words + 62 interrupt lines";
  ASSERT_EQ(sym.at("g_pfnVectors"), 0x08000000u) << "the table is the first thing in flash";
  EXPECT_EQ(w[0], 0x20010000u) << "initial stack pointer: top of the 64 KB RAM";
  EXPECT_EQ(sym.at("_estack"), 0x20010000u);

  // Words that must hold a handler the board itself defines (not the default).
  const std::map<int, const char *> board = {
      {1, "Reset_Handler"},    {2, "NMI_Handler"},        {3, "HardFault_Handler"},  {4, "MemManage_Handler"},
      {5, "BusFault_Handler"}, {6, "UsageFault_Handler"}, {11, "SVC_Handler"},       {12, "DebugMon_Handler"},
      {14, "PendSV_Handler"},  {15, "SysTick_Handler"},   {52, "USART1_IRQHandler"}, {66, "SUBGHZ_Radio_IRQHandler"},
  };
  const uint32_t dflt = sym.at("Default_Handler");
  for (int i = 1; i < 78; ++i) {
    SCOPED_TRACE("word " + std::to_string(i));
    bool reserved = false;
    for (int r : kReservedWords) reserved |= (r == i);
    if (reserved) {
      EXPECT_EQ(w[i], 0u);
      continue;
    }
    EXPECT_EQ(w[i] & 1u, 1u) << "Thumb bit";
    auto b = board.find(i);
    if (b != board.end()) {
      EXPECT_EQ(w[i], sym.at(b->second) | 1u) << b->second;
      EXPECT_NE(w[i], dflt | 1u) << b->second << " must be the board's own, not the default";
    } else {
      EXPECT_EQ(w[i], dflt | 1u) << "every other interrupt line leads to Default_Handler";
    }
  }
}

TEST_P(Image, MemoryLayoutAndRamBudget) {
  auto secs = alloc_sections(elf_);
  std::vector<std::string> names;
  for (const auto &s : secs) names.push_back(s.name);
  const std::vector<std::string> flash_order = {".isr_vector", ".text", ".rodata"};
  ASSERT_GE(secs.size(), 6u);
  for (size_t i = 0; i < flash_order.size(); ++i) EXPECT_EQ(names[i], flash_order[i]);
  EXPECT_EQ(secs[0].addr, 0x08000000u);
  auto sym = symbols(elf_);
  uint32_t flash_end = 0, data = 0, bss = 0;
  bool seen_ram = false;
  for (const auto &s : secs) {
    bool in_flash = s.addr >= 0x08000000u && s.addr < 0x08040000u;
    if (in_flash) {
      EXPECT_FALSE(seen_ram) << s.name << ": flash sections come before the RAM ones";
      EXPECT_GE(s.addr, flash_end) << s.name << " overlaps the section before it";
      flash_end = s.addr + s.size;
    } else {
      seen_ram = true;
    }
    if (s.name == ".data") data = s.size;
    if (s.name == ".bss") bss = s.size;
  }
  EXPECT_EQ(names[names.size() - 3], ".data");
  EXPECT_EQ(names[names.size() - 2], ".bss");
  EXPECT_EQ(names.back(), "._user_heap_stack");
  EXPECT_EQ(sym.at("_sdata"), 0x20000000u);
  EXPECT_EQ(sym.at("_sbss"), sym.at("_edata"));
  EXPECT_EQ(sym.at("_end"), sym.at("_ebss")) << "the heap starts right after .bss";
  EXPECT_EQ(sym.at("_sidata"), flash_end) << "initial values of .data right after the read-only sections";
  EXPECT_LT(data + bss, 2048u) << ".data " << data << " + .bss " << bss;
}

INSTANTIATE_TEST_SUITE_P(EveryVariant, Image, ::testing::ValuesIn(kVariants),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                           std::string s = i.param;
                           for (char &c : s) c = c == '-' ? '_' : c;
                           return s;
                         });

// The size report splits the flash into parts that must add up: a file put
// in no part, or in two, shows as a sum that does not match. Every part of
// our code is present in every variant.
TEST_P(Image, SizeReportAccountsForEveryByte) {
  int st = -1;
  std::string out = run(std::string("bash ") + VANTOREL_SIZE_REPORT + " " + elf_, &st);
  ASSERT_EQ(st, 0) << out;
  std::map<std::string, long> b;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    size_t at = line.find(" B ");
    if (at == std::string::npos) continue;
    size_t num = line.find_last_not_of("-0123456789", at - 1) + 1;
    size_t name_end = line.find_last_not_of(' ', num - 1) + 1;
    size_t name_start = line.find_first_not_of(' ');
    b[line.substr(name_start, name_end - name_start)] = std::stol(line.substr(num, at - num));
  }
  for (const char *part : {"flash used", "our code", "HAL layer", "start-up", "board", "the rest", "libraries"}) {
    ASSERT_TRUE(b.count(part)) << "no line for " << part << " in\n" << out;
    EXPECT_GT(b[part], 0) << part;
  }
  EXPECT_EQ(b["HAL layer"] + b["start-up"] + b["board"] + b["the rest"], b["our code"]) << out;
  EXPECT_EQ(b["libc_nano"] + b["libm"] + b["libgcc"] + b["libstdc++"], b["libraries"]) << out;
  // Besides padding, only strings merged across objects are left over.
  long rest = b["flash used"] - b["our code"] - b["libraries"];
  EXPECT_EQ(rest, b.count("other/padding") ? b["other/padding"] : b["merged strings"]) << out;
  EXPECT_LT(rest < 0 ? -rest : rest, b["flash used"] / 100) << out;
}

// The runtime the node is specified with stays (formatting with floats, pow),
// while what only the runtime's unreachable paths pulled in stays out: the
// stream machinery behind the library's assertion message and the signal
// machinery behind abort(), the locale table behind the decimal point, and
// the 64-bit division.
TEST_P(Image, KeepsTheFormattingRuntimeWithoutItsDeadWeight) {
  auto sym = symbols(elf_);
  for (const char *kept : {"vsnprintf", "_printf_float", "_dtoa_r", "pow", "__assert_func", "_localeconv_r"})
    EXPECT_TRUE(sym.count(kept)) << kept << " is missing";
  for (const char *gone :
       {"fiprintf", "__sfvwrite_r", "__sflush_r", "__global_locale", "__udivmoddi4", "abort", "raise", "_raise_r"})
    EXPECT_FALSE(sym.count(gone)) << gone << " is linked again";
  // Ours, not the library's: the map's cross references name the defining object first.
  std::string map = elf_.substr(0, elf_.size() - 4) + ".map";
  for (const char *own : {"__assert_func", "_localeconv_r"}) {
    std::string line = run("grep -m1 -E '^" + std::string(own) + " +' " + map);
    EXPECT_NE(line.find("Core/Src/syscalls.cpp"), std::string::npos) << own << ": " << line;
  }
}

TEST_P(Image, NoFpuInstructions) {
  std::istringstream in(run("arm-none-eabi-objdump -d --no-show-raw-insn " + elf_));
  std::string line;
  int found = 0;
  std::string first;
  while (std::getline(in, line)) {
    // "  8000140:\tpush\t{r3, lr}": the mnemonic is the second tab field.
    size_t t1 = line.find('\t');
    if (line.find(':') == std::string::npos || t1 == std::string::npos) continue;
    std::string mnem = line.substr(t1 + 1, line.find('\t', t1 + 1) - t1 - 1);
    // Every floating-point instruction of the M4 is a 'v' mnemonic; no integer one is.
    if (!mnem.empty() && mnem[0] == 'v') {
      if (found++ == 0) first = line;
    }
  }
  EXPECT_EQ(found, 0) << "the core has no FPU; first: " << first;
}

// The layout's heap + stack reservation makes an overfull RAM a link error.
TEST(LinkerScript, OverfilledRamFailsToLink) {
  if (!have_binutils()) GTEST_SKIP() << "arm-none-eabi toolchain not installed";
  char dir[] = "/tmp/vantorel-ld-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string d = dir;
  struct Case {
    unsigned bss_bytes;
    bool links;
  };
  // 64 KB of RAM, 0x600 bytes reserved for heap and stack.
  const Case cases[] = {{65536 - 0x600 - 256, true}, {65536 - 0x600 + 4, false}, {70000, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.bss_bytes) + " bytes of zeroed data");
    {
      std::ofstream src(d + "/big.c");
      src << "unsigned char big[" << c.bss_bytes << "];\n"
          << "void Reset_Handler(void) { for (;;) big[0]++; }\n"
          << "__attribute__((section(\".isr_vector\"), used)) void (*const vectors[2])(void) = {0, Reset_Handler};\n";
    }
    int st = -1;
    std::string out = run("arm-none-eabi-gcc -mcpu=cortex-m4 -mthumb -Os -nostdlib -T " +
                              std::string(VANTOREL_LINKER_SCRIPT) + " " + d + "/big.c -o " + d + "/big.elf",
                          &st);
    EXPECT_EQ(st == 0, c.links) << out;
    if (!c.links) {
      EXPECT_NE(out.find("RAM"), std::string::npos) << "the error names the RAM region: " << out;
    }
  }
  std::remove((d + "/big.c").c_str());
  std::remove((d + "/big.elf").c_str());
  rmdir(dir);
}

}  // namespace
