// A 32-bit little-endian ARM ELF executable, read without any ELF library:
// the program headers say what goes where in memory, the symbol table names
// the addresses the emulator needs (the tick, the heap bounds, the vectors)
// and the function that holds a given PC.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace emu {

struct ElfSegment {
  uint32_t paddr = 0;  // load address (flash for .data's initial values)
  uint32_t vaddr = 0;
  uint32_t memsz = 0;
  uint32_t flags = 0;          // PF_X 1, PF_W 2, PF_R 4
  std::vector<uint8_t> bytes;  // the file image (filesz bytes)
};

struct ElfSymbol {
  std::string name;
  uint32_t value = 0;  // Thumb functions carry bit 0
  uint32_t size = 0;
  uint8_t type = 0;  // STT_NOTYPE 0, STT_OBJECT 1, STT_FUNC 2
  bool global = false;
  bool weak = false;  // a weak definition (global too): a default another name replaces
};

class ElfImage {
 public:
  // False with a reason on anything that is not an ARM executable we can run.
  bool load(const std::string &path, std::string *error);
  bool parse(const std::vector<uint8_t> &file, std::string *error);

  uint32_t entry() const { return entry_; }
  const std::vector<ElfSegment> &segments() const { return segments_; }
  const std::vector<ElfSymbol> &symbols() const { return symbols_; }
  // The descriptor of the first note of that owner (up to its first NUL),
  // "" when the image has none.
  std::string note(const std::string &owner) const;

  // The symbol of that name (globals preferred over locals), or null.
  const ElfSymbol *find(const std::string &name) const;
  // Value of a symbol, with the Thumb bit cleared for functions. A C++
  // file-static object is found by its plain name too.
  bool address(const std::string &name, uint32_t *addr) const;
  // The function whose [start, start + size) holds addr, "" when none does.
  // Zero-sized functions (assembler labels) cover up to the next symbol.
  std::string function_at(uint32_t addr) const;

 private:
  void read_notes(const std::vector<uint8_t> &file, uint32_t off, uint32_t size);

  uint32_t entry_ = 0;
  std::vector<ElfSegment> segments_;
  std::vector<ElfSymbol> symbols_;
  std::vector<std::pair<std::string, std::string>> notes_;  // owner, descriptor
  std::vector<size_t> funcs_by_addr_;                       // indices of STT_FUNC symbols, sorted by start
};

}  // namespace emu
