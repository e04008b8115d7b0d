// Address space of the simulated chip inside the host process.
//
// The firmware's register map uses the chip's own addresses, so the host
// reserves those address ranges: system memory (where the factory identifier
// lives) is real readable memory; peripheral and core register windows are
// reserved but inaccessible, so a register touched without going through
// sim_hw::Reg faults at once instead of reading garbage.
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/chip_map.h"

namespace {

// A register window lying in no other one (a bus, or a block outside any bus).
bool outermost_registers(const sim::chip::Window &w) {
  using sim::chip::Kind;
  if (w.kind != Kind::bus && w.kind != Kind::regs) return false;
  for (const sim::chip::Window &o : sim::chip::kMap)
    if (&o != &w && (o.kind == Kind::bus || o.kind == Kind::regs) && o.size > w.size && o.contains(w.base))
      return false;
  return true;
}

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

// True when [base, base+size) already lies inside one mapping that nobody can
// read or write. AddressSanitizer keeps such a gap between its shadow regions
// (on x86-64 it covers the system control space): a register window there
// already faults on any direct access, which is all its reservation is for.
bool already_inaccessible(uintptr_t base, size_t size) {
  FILE *maps = std::fopen("/proc/self/maps", "r");
  if (!maps) return false;
  bool found = false;
  unsigned long lo, hi;
  char perms[5];
  char line[512];
  while (!found && std::fgets(line, sizeof line, maps)) {
    if (std::sscanf(line, "%lx-%lx %4s", &lo, &hi, perms) == 3)
      found = lo <= base && base + size <= hi && std::strncmp(perms, "---", 3) == 0;
  }
  std::fclose(maps);
  return found;
}

bool reserve(uintptr_t base, size_t size, int prot, const char *what) {
  void *want = reinterpret_cast<void *>(base);
  void *got = mmap(want, size, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
  int err = errno;
  if (got == MAP_FAILED && err == EEXIST && prot == PROT_NONE && already_inaccessible(base, size)) return true;
  if (got == want) return true;
  std::fprintf(stderr, "vantorel sim: cannot reserve %s at 0x%08lx: %s\n", what, static_cast<unsigned long>(base),
               got == MAP_FAILED ? std::strerror(err) : "address taken");
  return false;
}

__attribute__((constructor(101))) void reserve_chip_address_space() {
  const sim::chip::Window &sys = sim::chip::kSystemMemory;
  if (!reserve(sys.base, sys.size, PROT_READ | PROT_WRITE, sys.name)) std::abort();
  for (const sim::chip::Window &w : sim::chip::kMap)
    if (outermost_registers(w) && !reserve(w.base, w.size, PROT_NONE, w.name)) std::abort();
}

}  // namespace

extern "C" void sim_hw_load_system_memory(uint32_t addr, const uint8_t *data, size_t len) {
  const sim::chip::Window &sys = sim::chip::kSystemMemory;
  if (addr < sys.base || len > sys.size || addr - sys.base > sys.size - len) {
    std::fprintf(stderr, "vantorel sim: system memory write outside 0x%08X-0x%08X\n", sys.base,
                 sys.base + sys.size - 1);
    std::abort();
  }
  std::memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(addr)), data, len);
}
