#include "elf_image.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace emu {

namespace {

constexpr uint16_t kEtExec = 2;
constexpr uint16_t kEmArm = 40;
constexpr uint32_t kPtLoad = 1;
constexpr uint32_t kShtSymtab = 2;
constexpr uint32_t kShtNote = 7;

uint16_t u16(const std::vector<uint8_t> &f, size_t off) { return static_cast<uint16_t>(f[off] | (f[off + 1] << 8)); }
uint32_t u32(const std::vector<uint8_t> &f, size_t off) {
  return static_cast<uint32_t>(f[off]) | (static_cast<uint32_t>(f[off + 1]) << 8) |
         (static_cast<uint32_t>(f[off + 2]) << 16) | (static_cast<uint32_t>(f[off + 3]) << 24);
}

// [off, off + len) lies inside the file, without overflow.
bool inside(const std::vector<uint8_t> &f, uint64_t off, uint64_t len) {
  return off <= f.size() && len <= f.size() - off;
}

bool fail(std::string *error, const std::string &why) {
  if (error) *error = why;
  return false;
}

}  // namespace

// Each note: name size, descriptor size, type, then the name and the
// descriptor, each padded to 4 bytes. A note that runs past its section ends
// the reading; notes are information, never a reason to refuse an image.
void ElfImage::read_notes(const std::vector<uint8_t> &f, uint32_t off, uint32_t size) {
  if (!inside(f, off, size)) return;
  auto text = [&](uint64_t at, uint32_t len) {
    const char *p = reinterpret_cast<const char *>(f.data() + at);
    return std::string(p, strnlen(p, len));
  };
  uint64_t at = off;
  const uint64_t end = uint64_t(off) + size;
  while (at + 12 <= end) {
    const uint32_t namesz = u32(f, at), descsz = u32(f, at + 4);
    const uint64_t name_at = at + 12, desc_at = name_at + ((uint64_t(namesz) + 3) & ~3ull);
    const uint64_t next = desc_at + ((uint64_t(descsz) + 3) & ~3ull);
    if (next > end) return;
    notes_.emplace_back(text(name_at, namesz), text(desc_at, descsz));
    at = next;
  }
}

std::string ElfImage::note(const std::string &owner) const {
  for (const auto &n : notes_)
    if (n.first == owner) return n.second;
  return "";
}

bool ElfImage::load(const std::string &path, std::string *error) {
  FILE *fp = std::fopen(path.c_str(), "rb");
  if (!fp) return fail(error, "cannot open image " + path + ": " + std::strerror(errno));
  std::vector<uint8_t> file;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) file.insert(file.end(), buf, buf + n);
  bool read_error = std::ferror(fp) != 0;
  std::fclose(fp);
  if (read_error) return fail(error, "cannot read image " + path);
  std::string why;
  if (!parse(file, &why)) return fail(error, path + ": " + why);
  return true;
}

bool ElfImage::parse(const std::vector<uint8_t> &f, std::string *error) {
  entry_ = 0;
  segments_.clear();
  symbols_.clear();
  notes_.clear();
  funcs_by_addr_.clear();

  if (f.size() < 52 || std::memcmp(f.data(),
                                   "\x7f"
                                   "ELF",
                                   4) != 0)
    return fail(error, "not an ELF file");
  if (f[4] != 1 || f[5] != 1) return fail(error, "not a 32-bit little-endian ELF file");
  if (u16(f, 16) != kEtExec || u16(f, 18) != kEmArm) return fail(error, "not an ARM executable");
  entry_ = u32(f, 24);
  const uint32_t phoff = u32(f, 28), shoff = u32(f, 32);
  const uint16_t phentsize = u16(f, 42), phnum = u16(f, 44);
  const uint16_t shentsize = u16(f, 46), shnum = u16(f, 48);

  if (phnum == 0) return fail(error, "no program headers");
  if (phentsize < 32 || !inside(f, phoff, uint64_t(phentsize) * phnum))
    return fail(error, "program headers outside the file");
  for (unsigned i = 0; i < phnum; ++i) {
    const size_t ph = phoff + size_t(i) * phentsize;
    if (u32(f, ph) != kPtLoad) continue;
    const uint32_t off = u32(f, ph + 4), filesz = u32(f, ph + 16);
    ElfSegment s;
    s.vaddr = u32(f, ph + 8);
    s.paddr = u32(f, ph + 12);
    s.memsz = u32(f, ph + 20);
    s.flags = u32(f, ph + 24);
    if (!inside(f, off, filesz)) return fail(error, "segment data outside the file");
    if (filesz > s.memsz) return fail(error, "segment larger in the file than in memory");
    s.bytes.assign(f.begin() + off, f.begin() + off + filesz);
    segments_.push_back(std::move(s));
  }
  if (segments_.empty()) return fail(error, "nothing to load");

  // Symbols are optional for loading, but every useful report needs them.
  if (shnum != 0) {
    if (shentsize < 40 || !inside(f, shoff, uint64_t(shentsize) * shnum))
      return fail(error, "section headers outside the file");
    for (unsigned i = 0; i < shnum; ++i) {
      const size_t sh = shoff + size_t(i) * shentsize;
      if (u32(f, sh + 4) == kShtNote) {
        read_notes(f, u32(f, sh + 16), u32(f, sh + 20));
        continue;
      }
      if (u32(f, sh + 4) != kShtSymtab) continue;
      const uint32_t off = u32(f, sh + 16), size = u32(f, sh + 20), link = u32(f, sh + 24);
      const uint32_t entsize = u32(f, sh + 36) ? u32(f, sh + 36) : 16;
      if (entsize < 16 || !inside(f, off, size) || link >= shnum) return fail(error, "bad symbol table");
      const size_t strsh = shoff + size_t(link) * shentsize;
      const uint32_t stroff = u32(f, strsh + 16), strsize = u32(f, strsh + 20);
      if (!inside(f, stroff, strsize)) return fail(error, "bad string table");
      for (uint32_t e = 0; e + entsize <= size; e += entsize) {
        const size_t sym = off + e;
        const uint32_t name = u32(f, sym);
        const uint8_t info = f[sym + 12];
        const uint16_t shndx = u16(f, sym + 14);
        if (name == 0 || name >= strsize || shndx == 0) continue;  // unnamed or undefined
        const char *p = reinterpret_cast<const char *>(f.data() + stroff + name);
        const size_t len = strnlen(p, strsize - name);
        if (len == strsize - name) continue;  // unterminated name
        ElfSymbol s;
        s.name.assign(p, len);
        if (s.name[0] == '$') continue;  // mapping symbols ($t, $d) say nothing we need
        s.value = u32(f, sym + 4);
        s.size = u32(f, sym + 8);
        s.type = info & 0xf;
        s.global = (info >> 4) != 0;
        s.weak = (info >> 4) == 2;
        symbols_.push_back(std::move(s));
      }
    }
  }
  for (size_t i = 0; i < symbols_.size(); ++i)
    if (symbols_[i].type == 2) funcs_by_addr_.push_back(i);
  std::sort(funcs_by_addr_.begin(), funcs_by_addr_.end(), [this](size_t a, size_t b) {
    const uint32_t va = symbols_[a].value & ~1u, vb = symbols_[b].value & ~1u;
    if (va != vb) return va < vb;
    // The strong global name of an alias wins over weak ones (the default
    // handler over the interrupt names aliased to it), globals over locals.
    auto rank = [](const ElfSymbol &s) { return s.global ? (s.weak ? 1 : 0) : 2; };
    if (rank(symbols_[a]) != rank(symbols_[b])) return rank(symbols_[a]) < rank(symbols_[b]);
    return a < b;
  });
  return true;
}

const ElfSymbol *ElfImage::find(const std::string &name) const {
  const ElfSymbol *local = nullptr;
  for (const auto &s : symbols_) {
    if (s.name != name) continue;
    if (s.global) return &s;
    if (!local) local = &s;
  }
  return local;
}

bool ElfImage::address(const std::string &name, uint32_t *addr) const {
  const ElfSymbol *s = find(name);
  // A file-static C++ variable carries its internal-linkage name.
  if (!s) s = find("_ZL" + std::to_string(name.size()) + name);
  if (!s) return false;
  *addr = s->type == 2 ? (s->value & ~1u) : s->value;
  return true;
}

std::string ElfImage::function_at(uint32_t addr) const {
  // Functions starting at the highest address at or below addr; the first
  // (global) one of them that covers addr names it.
  auto it = std::upper_bound(funcs_by_addr_.begin(), funcs_by_addr_.end(), addr,
                             [this](uint32_t a, size_t i) { return a < (symbols_[i].value & ~1u); });
  if (it == funcs_by_addr_.begin()) return "";
  const uint32_t start = symbols_[*(it - 1)].value & ~1u;
  auto first = it - 1;
  while (first != funcs_by_addr_.begin() && (symbols_[*(first - 1)].value & ~1u) == start) --first;
  for (auto i = first; i != it; ++i) {
    const ElfSymbol &s = symbols_[*i];
    if (s.size == 0 || addr - start < s.size) return s.name;
  }
  return "";
}

}  // namespace emu
