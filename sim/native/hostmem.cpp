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

namespace {

struct Window {
  uintptr_t base;
  size_t size;
  int prot;
  const char *what;
};

constexpr Window kWindows[] = {
    {0x1FFF0000u, 0x10000u, PROT_READ | PROT_WRITE, "system memory"},
    {0x40000000u, 0x20000u, PROT_NONE, "APB1/APB2 peripherals"},
    {0x48000000u, 0x2000u, PROT_NONE, "GPIO ports"},
    {0x58000000u, 0x20000u, PROT_NONE, "AHB3/APB3 peripherals"},
    {0xE000E000u, 0x1000u, PROT_NONE, "system control space"},
};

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

__attribute__((constructor(101))) void reserve_chip_address_space() {
  for (const Window &w : kWindows) {
    void *want = reinterpret_cast<void *>(w.base);
    void *got = mmap(want, w.size, w.prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
    int err = errno;
    if (got == MAP_FAILED && err == EEXIST && w.prot == PROT_NONE && already_inaccessible(w.base, w.size)) continue;
    if (got != want) {
      std::fprintf(stderr, "vantorel sim: cannot reserve %s at 0x%08lx: %s\n", w.what,
                   static_cast<unsigned long>(w.base), got == MAP_FAILED ? std::strerror(err) : "address taken");
      std::abort();
    }
  }
}

}  // namespace

extern "C" void sim_hw_load_system_memory(uint32_t addr, const uint8_t *data, size_t len) {
  if (addr < 0x1FFF0000u || addr + len > 0x20000000u) {
    std::fprintf(stderr, "vantorel sim: system memory write outside 0x1FFF0000-0x1FFFFFFF\n");
    std::abort();
  }
  std::memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(addr)), data, len);
}
