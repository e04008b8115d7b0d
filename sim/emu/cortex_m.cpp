#include "cortex_m.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "sim/chip_map.h"

namespace emu {

namespace {

namespace chip = sim::chip;
constexpr uint32_t kFlashBase = chip::kFlash.base, kFlashSize = chip::kFlash.size;
constexpr uint32_t kFlashAlias = chip::kFlashAlias.base;
constexpr uint32_t kRamBase = chip::kSram.base, kRamSize = chip::kSram.size;
constexpr uint32_t kSysMemBase = chip::kSystemMemory.base, kSysMemSize = chip::kSystemMemory.size;
constexpr uint32_t kPeriphBase = chip::kPeripheralSpace.base, kPeriphSize = chip::kPeripheralSpace.size;
constexpr uint32_t kScsBase = chip::kPrivatePeripheralBus.base, kScsSize = chip::kPrivatePeripheralBus.size;
static_assert(chip::kFlashAlias.size == kFlashSize, "the boot alias shows the whole flash");
// Where run() tells the engine to stop: nothing is mapped there.
constexpr uint32_t kNoStop = 0xF0000000;
// Where call() returns to: the top of system memory, never executed.
constexpr uint32_t kCallReturn = kSysMemBase + kSysMemSize - 0x100;

// Engine interrupt numbers (QEMU's EXCP_*).
constexpr uint32_t kIntUdef = 1, kIntSwi = 2, kIntPrefetchAbort = 3, kIntDataAbort = 4, kIntBkpt = 7,
                   kIntExceptionExit = 8, kIntNocp = 17, kIntInvState = 18;

std::string hex32(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08" PRIX32, v);
  return b;
}

// " (LPUART1)": what the map calls the place, if it names it.
std::string block_named(uint32_t addr) {
  const chip::Window *w = chip::register_window_at(addr);
  return w ? std::string(" (") + w->name + ")" : std::string();
}

bool is_32bit(uint16_t hw) { return (hw >> 11) >= 0x1D; }

// Floating-point and other coprocessor instructions: the chip has no FPU.
bool is_coprocessor(uint16_t hw1) { return (hw1 & 0xEC00) == 0xEC00; }

// Instructions that neither read nor write memory: a loop built only of them
// can never see anything change.
bool is_pure16(uint16_t hw) {
  if (hw < 0x4800) return true;              // shifts, add/sub/mov/cmp, ALU, hi-register ops, BX/BLX
  if ((hw & 0xF500) == 0xB100) return true;  // CBZ/CBNZ
  if ((hw & 0xFF00) == 0xB000 || (hw & 0xFF00) == 0xB200 || (hw & 0xFF00) == 0xBA00) return true;
  if ((hw & 0xFFE8) == 0xB660) return true;      // CPSIE/CPSID
  if ((hw & 0xFF00) == 0xBF00) return true;      // IT and hints
  if (hw >= 0xD000 && hw < 0xDE00) return true;  // conditional branch
  if ((hw & 0xF800) == 0xE000) return true;      // branch
  return false;
}
// Instructions whose path depends on data: conditional branches, IT, CBZ/CBNZ, TBB/TBH.
bool is_branchy16(uint16_t hw) {
  if (hw >= 0xD000 && hw < 0xDE00) return true;
  if ((hw & 0xF500) == 0xB100) return true;
  return (hw & 0xFF00) == 0xBF00 && (hw & 0x000F) != 0;
}
bool is_branchy32(uint16_t hw1, uint16_t hw2) {
  if ((hw1 & 0xF800) == 0xF000 && (hw2 & 0xD000) == 0x8000 && ((hw1 >> 6) & 0xF) < 0xE) return true;
  return (hw1 & 0xFFF0) == 0xE8D0 && (hw2 & 0xFFE0) == 0xF000;
}

// Instructions after which the engine ends a block wherever they are:
// branches of every kind, writes of PC, SVC, UDF, WFI/WFE, CPS, and the
// 32-bit branch and miscellaneous control group (MSR, barriers).
bool ends_flow16(uint16_t hw) {
  if ((hw & 0xF000) == 0xD000 || (hw & 0xF800) == 0xE000) return true;       // B, Bcc, SVC, UDF
  if ((hw & 0xF500) == 0xB100 || (hw & 0xFF00) == 0x4700) return true;       // CBZ/CBNZ, BX/BLX
  if ((hw & 0xFF00) == 0xBD00 || (hw & 0xFFE8) == 0xB660) return true;       // POP {..., pc}, CPS
  if (hw == 0xBF20 || hw == 0xBF30 || (hw & 0xFF00) == 0xBE00) return true;  // WFE, WFI, BKPT
  return (hw & 0xFC87) == 0x4487;                                            // ADD/MOV pc, Rm
}
bool ends_flow32(uint16_t hw1, uint16_t hw2) {
  if ((hw1 & 0xF800) == 0xF000 && (hw2 & 0x8000)) return true;  // B.W, Bcc.W, BL, BLX, MSR, barriers
  if ((hw1 & 0xFE50) == 0xE810 && (hw2 & 0x8000)) return true;  // LDM with pc
  return ((hw1 & 0xFF70) == 0xF850 || (hw1 & 0xFFF0) == 0xF8D0) && (hw2 & 0xF000) == 0xF000;  // LDR pc
}

bool is_pure32(uint16_t hw1) {
  if ((hw1 & 0xF800) == 0xF000) return true;  // branches, misc control, data processing with immediate
  if ((hw1 & 0xFE00) == 0xEA00) return true;  // data processing, shifted register
  if ((hw1 & 0xFE00) == 0xFA00) return true;  // data processing, register; multiplies, divides
  return false;
}

}  // namespace

struct CortexM::Block {
  uint32_t size = 0;  // bytes; 0 = not decoded yet
  uint32_t insns = 0;
  uint64_t visit_epoch = 0;
  uint32_t fpu_at = 0;  // address of a coprocessor instruction, 0 for none
  bool pure = false;
  bool straight = false;   // no instruction whose path depends on data (conditional branch, IT, table branch)
  bool ends_flow = false;  // its last instruction ends a block wherever it is (a branch, SVC, WFI...)
};

const std::vector<MemRegion> &memory_map() {
  static const std::vector<MemRegion> map = {
      {MemRegion::rom, kFlashAlias, kFlashSize},  // the flash alias the vector table is fetched from
      {MemRegion::flash, kFlashBase, kFlashSize}, {MemRegion::rom, kSysMemBase, kSysMemSize},
      {MemRegion::ram, kRamBase, kRamSize},       {MemRegion::io, kPeriphBase, kPeriphSize},
      {MemRegion::io, kScsBase, kScsSize},
  };
  return map;
}

struct CortexM::Impl {
  uc_engine *uc = nullptr;
  uc_hook h_block = 0, h_intr = 0, h_write = 0, h_unmapped = 0;
  std::vector<uint8_t> flash = std::vector<uint8_t>(kFlashSize, 0xFF);
  std::vector<uint8_t> flash_programmed;  // what a reset reloads: the image, and what a debugger wrote
  // RAM is host memory the engine is given: exception frames are stacked and
  // unstacked here directly, not through the engine's memory calls (which
  // look up the region and invalidate translated code on every write).
  std::vector<uint8_t> ram = std::vector<uint8_t>(kRamSize, 0);
  std::vector<Block> flash_blocks = std::vector<Block>(kFlashSize / 2);
  std::unordered_map<uint32_t, Block> other_blocks;
  std::unordered_map<uint32_t, uint32_t> last_read;  // peripheral address -> value last read
  // The last access nothing answered.
  uint32_t bad_addr = 0, bad_size = 0;
  int bad_type = 0;

  // One tick of a wait, from the detection of the wait to the next: what it
  // cost and changed.
  struct Period {
    uint32_t addr = 0;
    uint64_t insns = 0, cycles = 0, handler_cycles = 0;
    uint32_t counter_addr = 0, counter_step = 0;
    uint32_t regs_step[17] = {};
    uint32_t snap_age = 0;
    std::vector<uint32_t> blocks;       // entered in it, in order (the last kRing of them)
    std::vector<uint32_t> loop_blocks;  // entered after the handler's return
    bool diffed = false;                // RAM compared around the handler: the counter is known
    // Alike (what the handler wrote too, where both say it).
    bool same_as(const Period &o) const {
      return addr == o.addr && insns == o.insns && cycles == o.cycles && handler_cycles == o.handler_cycles &&
             (!diffed || !o.diffed || (counter_addr == o.counter_addr && counter_step == o.counter_step)) &&
             std::memcmp(regs_step, o.regs_step, sizeof regs_step) == 0 && snap_age == o.snap_age &&
             blocks == o.blocks && loop_blocks == o.loop_blocks;
    }
  };
  // The wait being watched: its state at the detection that began the tick
  // under way, and the handler's entry.
  struct Wait {
    uint32_t addr = 0;
    uint32_t regs[17] = {};
    uint64_t insns = 0, cycles = 0, exceptions = 0, mmio = 0, activity = 0;
    uint32_t ring_pos = 0, return_ring_pos = 0;
    bool was_pending = false;
    sim::ns_t tick_t = 0, prev_tick_t = 0;
    uint32_t entry_regs[kWaitRegs] = {};
    uint32_t frame_at = 0, entry_ring_pos = 0;
    uint64_t entry_cycles = 0, handler_cycles = 0;
    uint32_t counter_addr = 0, counter_step = 0;
    std::vector<uint8_t> ram;  // at the handler's entry (diffed)
    bool diffed = false;
    Period last;
    bool have_last = false;
    sim::ns_t tick_ns = 0;           // between the last two ticks watched
    std::vector<uint32_t> polls_io;  // waits seen touching peripherals: never credited
  } wait;
  uc_context *probe_ctx = nullptr;
};

namespace {

void cb_block(uc_engine *, uint64_t addr, uint32_t size, void *user) {
  static_cast<CortexM *>(user)->block_hook(addr, size);
}
void cb_intr(uc_engine *, uint32_t intno, void *user) { static_cast<CortexM *>(user)->intr_hook(intno); }
void cb_write(uc_engine *, uc_mem_type, uint64_t addr, int size, int64_t, void *user) {
  static_cast<CortexM *>(user)->ram_write_hook(static_cast<uint32_t>(addr), static_cast<unsigned>(size));
}
uint64_t cb_mmio_read_periph(uc_engine *, uint64_t off, unsigned size, void *user) {
  return static_cast<CortexM *>(user)->mmio_read(kPeriphBase + static_cast<uint32_t>(off), size);
}
void cb_mmio_write_periph(uc_engine *, uint64_t off, unsigned size, uint64_t value, void *user) {
  static_cast<CortexM *>(user)->mmio_write(kPeriphBase + static_cast<uint32_t>(off), size,
                                           static_cast<uint32_t>(value));
}
uint64_t cb_mmio_read_scs(uc_engine *, uint64_t off, unsigned size, void *user) {
  return static_cast<CortexM *>(user)->mmio_read(kScsBase + static_cast<uint32_t>(off), size);
}
void cb_mmio_write_scs(uc_engine *, uint64_t off, unsigned size, uint64_t value, void *user) {
  static_cast<CortexM *>(user)->mmio_write(kScsBase + static_cast<uint32_t>(off), size, static_cast<uint32_t>(value));
}

}  // namespace

// Recorded by the unmapped-access hook for the report.
static bool cb_unmapped(uc_engine *, uc_mem_type type, uint64_t addr, int size, int64_t, void *user);

CortexM::CortexM(CoreBus &bus, const ElfImage &image, CoreOptions options)
    : bus_(bus), image_(image), opt_(options), impl_(new Impl) {}

CortexM::~CortexM() {
  if (impl_->probe_ctx) uc_context_free(impl_->probe_ctx);
  if (impl_->uc) uc_close(impl_->uc);
}

bool CortexM::fail(const std::string &why) {
  error_ = why;
  return false;
}

bool CortexM::init() {
  // Segments go where their load address says; only flash and RAM exist.
  for (const auto &s : image_.segments()) {
    if (s.bytes.empty()) continue;
    if (s.paddr >= kFlashBase && s.paddr - kFlashBase <= kFlashSize &&
        s.bytes.size() <= kFlashSize - (s.paddr - kFlashBase))
      continue;
    return fail("image segment at " + hex32(s.paddr) + " (" + std::to_string(s.bytes.size()) +
                " bytes) does not fit the " + std::to_string(kFlashSize / 1024) + " KB flash at " + hex32(kFlashBase));
  }
  impl_->flash_programmed.assign(kFlashSize, 0xFF);
  for (const auto &s : image_.segments())
    if (!s.bytes.empty()) std::memcpy(&impl_->flash_programmed[s.paddr - kFlashBase], s.bytes.data(), s.bytes.size());
  if (!image_.address("_estack", &estack_)) estack_ = kRamBase + kRamSize;
  if (!image_.address("_end", &heap_start_)) heap_start_ = 0;
  if (!image_.address("__sbrk_heap_end", &heap_end_var_)) heap_end_var_ = 0;
  if (!opt_.hold_freed_blocks || !image_.address("free", &free_fn_)) free_fn_ = 0;
  if (!free_fn_ || !image_.address("malloc", &malloc_fn_)) malloc_fn_ = 0;
  if (estack_ <= kRamBase || estack_ > kRamBase + kRamSize)
    return fail("_estack " + hex32(estack_) + " is outside RAM");

  uc_engine *uc = nullptr;
  // Thumb only: adding the M-class mode flag builds a v8-M core whatever the model.
  uc_err e = uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc);
  if (e != UC_ERR_OK) return fail(std::string("cannot open the emulation engine: ") + uc_strerror(e));
  impl_->uc = uc;
  if ((e = uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M4)) != UC_ERR_OK)
    return fail(std::string("cannot select a Cortex-M4: ") + uc_strerror(e));

  // Flash at its address and aliased at 0 (the vector table is fetched there
  // until VTOR moves). Both views share one buffer.
  auto map = [&](uint64_t addr, size_t size, uint32_t prot, void *ptr) {
    uc_err r = ptr ? uc_mem_map_ptr(uc, addr, size, prot, ptr) : uc_mem_map(uc, addr, size, prot);
    return r == UC_ERR_OK || fail("cannot map " + hex32(static_cast<uint32_t>(addr)) + ": " + uc_strerror(r));
  };
  if (!map(kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, impl_->flash.data())) return false;
  if (!map(kFlashAlias, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, impl_->flash.data())) return false;
  if (!map(kRamBase, kRamSize, UC_PROT_ALL, impl_->ram.data())) return false;
  if (!map(kSysMemBase, kSysMemSize, UC_PROT_READ | UC_PROT_EXEC, nullptr)) return false;
  if ((e = uc_mmio_map(uc, kPeriphBase, kPeriphSize, cb_mmio_read_periph, this, cb_mmio_write_periph, this)) !=
          UC_ERR_OK ||
      (e = uc_mmio_map(uc, kScsBase, kScsSize, cb_mmio_read_scs, this, cb_mmio_write_scs, this)) != UC_ERR_OK)
    return fail(std::string("cannot map the peripheral space: ") + uc_strerror(e));

  if (uc_hook_add(uc, &impl_->h_block, UC_HOOK_BLOCK, reinterpret_cast<void *>(cb_block), this, 1, 0) != UC_ERR_OK ||
      uc_hook_add(uc, &impl_->h_intr, UC_HOOK_INTR, reinterpret_cast<void *>(cb_intr), this, 1, 0) != UC_ERR_OK ||
      uc_hook_add(uc, &impl_->h_write, UC_HOOK_MEM_WRITE, reinterpret_cast<void *>(cb_write), this, kRamBase,
                  kRamBase + kRamSize - 1) != UC_ERR_OK ||
      uc_hook_add(uc, &impl_->h_unmapped, UC_HOOK_MEM_INVALID, reinterpret_cast<void *>(cb_unmapped), this, 1, 0) !=
          UC_ERR_OK)
    return fail("cannot install the engine hooks");
  reset();
  return error_.empty();
}

static bool cb_unmapped(uc_engine *, uc_mem_type type, uint64_t addr, int size, int64_t, void *user) {
  auto *core = static_cast<CortexM *>(user);
  core->note_bad_access(static_cast<uint32_t>(addr), static_cast<unsigned>(size), static_cast<int>(type));
  return false;
}

void CortexM::note_bad_access(uint32_t addr, unsigned size, int type) {
  impl_->bad_addr = addr;
  impl_->bad_size = size;
  impl_->bad_type = type;
}

void CortexM::load_system_memory(uint32_t addr, const uint8_t *data, size_t len) {
  if (addr < kSysMemBase || addr - kSysMemBase > kSysMemSize || len > kSysMemSize - (addr - kSysMemBase)) return;
  uc_mem_write(impl_->uc, addr, data, len);
}

void CortexM::reset() {
  uc_engine *uc = impl_->uc;
  impl_->flash = impl_->flash_programmed;

  // Paint the free RAM between the heap start and the top of the stack, so
  // the deepest stack use can be read back later.
  const uint32_t paint_from = heap_start_ >= kRamBase && heap_start_ < estack_ ? (heap_start_ + 3) & ~3u : estack_;
  std::vector<uint32_t> paint((estack_ - paint_from) / 4, opt_.stack_paint);
  if (!paint.empty()) uc_mem_write(uc, paint_from, paint.data(), paint.size() * 4);

  held_ = Held{};
  allocs_ = alloc_nth_ = 0;
  alloc_return_ = 0;
  alloc_of_.clear();
  active_.clear();
  ++exc_changes_;
  ns_per_cycle_q32_ = 0;
  // A reset restarts a core that had halted for good or met an error.
  terminal_ = false;
  error_stop_ = false;
  error_.clear();
  halted_ = false;
  halt_where_.clear();
  ++epoch_;
  snap_epoch_ = 0;
  impl_->last_read.clear();
  wait_stage_ = 0;
  impl_->wait.have_last = false;
  impl_->wait.polls_io.clear();
  resume_hooked_ = false;
  credit_pending_ = false;
  ++stats_.boots;

  uint32_t zero = 0, ones = 0xFFFFFFFF, xpsr = 0x01000000;
  for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) uc_reg_write(uc, r, &zero);
  uc_reg_write(uc, UC_ARM_REG_XPSR_NZCVQG, &xpsr);
  uc_reg_write(uc, UC_ARM_REG_CONTROL, &zero);
  uc_reg_write(uc, UC_ARM_REG_PRIMASK, &zero);
  uc_reg_write(uc, UC_ARM_REG_BASEPRI, &zero);
  uc_reg_write(uc, UC_ARM_REG_FAULTMASK, &zero);
  uc_reg_write(uc, UC_ARM_REG_LR, &ones);
  // At reset the table is read at address 0, the flash alias.
  uint32_t sp = read_u32(0), entry = read_u32(4);
  uc_reg_write(uc, UC_ARM_REG_MSP, &sp);
  uc_reg_write(uc, UC_ARM_REG_SP, &sp);
  uc_reg_write(uc, UC_ARM_REG_PC, &entry);
}

// Flash (at its address or the alias at 0) and RAM are host buffers: read
// them directly. Anything else goes through the engine.
const uint8_t *CortexM::direct(uint32_t addr, size_t len) const {
  if (addr >= kRamBase && addr - kRamBase <= kRamSize && len <= kRamSize - (addr - kRamBase))
    return impl_->ram.data() + (addr - kRamBase);
  if (addr >= kFlashBase && addr - kFlashBase <= kFlashSize && len <= kFlashSize - (addr - kFlashBase))
    return impl_->flash.data() + (addr - kFlashBase);
  if (addr - kFlashAlias <= kFlashSize && len <= kFlashSize - (addr - kFlashAlias))
    return impl_->flash.data() + (addr - kFlashAlias);
  return nullptr;
}

bool CortexM::read_mem(uint32_t addr, void *out, size_t len) const {
  if (const uint8_t *p = direct(addr, len)) {
    std::memcpy(out, p, len);
    return true;
  }
  return uc_mem_read(impl_->uc, addr, out, len) == UC_ERR_OK;
}
bool CortexM::write_mem(uint32_t addr, const void *data, size_t len) {
  ++epoch_;
  wait_stage_ = 0;
  return uc_mem_write(impl_->uc, addr, data, len) == UC_ERR_OK;
}
bool CortexM::write_flash(uint32_t addr, const void *data, size_t len) {
  if (addr < kFlashBase || addr - kFlashBase > kFlashSize || len > kFlashSize - (addr - kFlashBase)) return false;
  const uint32_t off = addr - kFlashBase;
  std::memcpy(&impl_->flash[off], data, len);
  std::memcpy(&impl_->flash_programmed[off], data, len);
  // Both views of flash share the bytes; drop what was translated or
  // decoded from the old ones.
  uc_ctl_remove_cache(impl_->uc, addr, addr + len);
  uc_ctl_remove_cache(impl_->uc, off, off + len);
  std::fill(impl_->flash_blocks.begin(), impl_->flash_blocks.end(), Block{});
  ++epoch_;
  return true;
}

uc_struct *CortexM::engine() const { return impl_->uc; }

uint32_t CortexM::read_u32(uint32_t addr) const {
  uint32_t v = 0;
  if (!read_mem(addr, &v, 4)) return 0;
  return v;
}
uint32_t CortexM::reg(int r) const {
  uint32_t v = 0;
  uc_reg_read(impl_->uc, r, &v);
  return v;
}
void CortexM::set_reg(int r, uint32_t v) { uc_reg_write(impl_->uc, r, &v); }
uint32_t CortexM::pc() const { return reg(UC_ARM_REG_PC); }

std::string CortexM::where(uint32_t addr) const {
  std::string f = image_.function_at(addr);
  return hex32(addr) + (f.empty() ? "" : " (" + f + ")");
}

std::string CortexM::describe_insn(uint32_t addr) const {
  uint16_t hw[2] = {0, 0};
  if (!read_mem(addr & ~1u, hw, 4) && !read_mem(addr & ~1u, hw, 2))
    return "instruction at " + where(addr) + " (unreadable)";
  char b[32];
  if (is_32bit(hw[0])) std::snprintf(b, sizeof b, "%04X %04X", hw[0], hw[1]);
  else std::snprintf(b, sizeof b, "%04X", hw[0]);
  return "instruction " + std::string(b) + " at " + where(addr);
}

CortexM::Block &CortexM::block_at(uint32_t addr, uint32_t size) {
  Block *b;
  if (addr >= kFlashBase && addr - kFlashBase < kFlashSize) b = &impl_->flash_blocks[(addr - kFlashBase) >> 1];
  else b = &impl_->other_blocks[addr];
  if (b->size == size && size != 0) return *b;
  b->size = size;
  b->insns = 0;
  b->fpu_at = 0;
  b->pure = true;
  b->straight = true;
  std::vector<uint16_t> code((size + 3) / 2 + 1, 0);
  read_mem(addr, code.data(), size);
  for (uint32_t i = 0; i * 2 < size;) {
    const uint16_t hw = code[i];
    ++b->insns;
    if (is_32bit(hw)) {
      b->ends_flow = ends_flow32(hw, code[i + 1]);
      if (is_coprocessor(hw) && !b->fpu_at) b->fpu_at = addr + i * 2;
      if (!is_pure32(hw)) b->pure = false;
      if (is_branchy32(hw, code[i + 1])) b->straight = false;
      i += 2;
    } else {
      b->ends_flow = ends_flow16(hw);
      if (!is_pure16(hw)) b->pure = false;
      if (is_branchy16(hw)) b->straight = false;
      i += 1;
    }
  }
  if (size == 0) b->insns = 1;
  return *b;
}

CortexM::Block *CortexM::known_block(uint32_t addr) const {
  if (addr >= kFlashBase && addr - kFlashBase < kFlashSize) return &impl_->flash_blocks[(addr - kFlashBase) >> 1];
  auto it = impl_->other_blocks.find(addr);
  return it == impl_->other_blocks.end() ? nullptr : &it->second;
}

// Nanoseconds per cycle in 32.32 fixed point: one multiplication per block.
// The rate is re-read after every peripheral write (only a write to the
// clock registers changes it).
uint64_t CortexM::ns_per_cycle_q32() {
  if (ns_per_cycle_q32_ == 0) {
    const uint32_t hz = bus_.hclk_hz() ? bus_.hclk_hz() : 1;
    const double scale = bus_.clock_scale();
    ns_per_cycle_q32_ =
        scale == 1.0 ? (1000000000ull << 32) / hz : static_cast<uint64_t>(std::llround(4294967296e9 / (hz * scale)));
  }
  return ns_per_cycle_q32_;
}

// The instructions of the program's block that go on past the end of the
// translation page an engine's block stopped at, as the engine cuts the
// next one (up to the first instruction that ends a block, or the next page
// end); the block there is marked paid. 0 when no page end is at 'end'.
uint32_t CortexM::continuation_insns(uint32_t end) {
  uint16_t first = 0;
  if (((end & 0x3FF) != 0 && (end & 0x3FF) != 0x3FE) || !read_mem(end, &first, 2)) return 0;
  if ((end & 0x3FF) == 0x3FE && !is_32bit(first)) return 0;
  uint32_t n = 0;
  for (uint32_t a = end; n < 512;) {
    uint16_t w[2] = {0, 0};
    if (!read_mem(a, w, 4)) break;
    ++n;
    const bool wide = is_32bit(w[0]);
    if (wide ? ends_flow32(w[0], w[1]) : ends_flow16(w[0])) break;
    a += wide ? 4 : 2;
    uint16_t next = 0;
    if ((a & 0x3FF) == 0 || ((a & 0x3FF) == 0x3FE && read_mem(a, &next, 2) && is_32bit(next))) break;
  }
  if (n) prepaid_at_ = end;
  return n;
}

// Before an idle jump from the block at addr: the rest of the program's
// block past a page end is paid, as it is when no page end splits it.
uint32_t CortexM::pay_block_rest(uint32_t addr) {
  const Block *b = known_block(addr);
  if (!b || b->ends_flow || b->size == 0) return 0;
  const uint32_t more = continuation_insns(addr + b->size);
  if (more) {
    stats_.instructions += more;
    advance_cycles(more);
  }
  return more;
}

void CortexM::advance_cycles(uint64_t cycles) {
  stats_.cycles += cycles;
  frac_q32_ += cycles * ns_per_cycle_q32();
  const uint64_t dt = frac_q32_ >> 32;
  frac_q32_ &= 0xFFFFFFFFull;
  if (bus_.advance_by(dt, &now_)) {
    stop_requested_ = true;
    uc_emu_stop(impl_->uc);
  }
}

int CortexM::execution_priority(bool with_masks) {
  int p = kThreadPriority;
  for (const auto &a : active_)
    if (a.second < p) p = a.second;
  if (with_masks) {
    static const int regs[3] = {UC_ARM_REG_BASEPRI, UC_ARM_REG_PRIMASK, UC_ARM_REG_FAULTMASK};
    uint32_t v[3] = {};
    void *ptrs[3] = {&v[0], &v[1], &v[2]};
    uc_reg_read_batch(impl_->uc, const_cast<int *>(regs), ptrs, 3);
    const uint32_t basepri = v[0] & 0xFF;
    if (basepri && static_cast<int>(basepri) < p) p = static_cast<int>(basepri);
    if ((v[1] & 1) && p > 0) p = 0;
    if ((v[2] & 1) && p > -1) p = -1;
  }
  return p;
}

bool CortexM::take_exception(uint32_t return_addr) {
  // Nothing could pre-empt, with no mask set, and nothing has changed since
  // (no event, bus access, entry or return): still nothing.
  const uint64_t activity = bus_.activity();
  if (none_pending_ && activity == none_activity_ && mmio_accesses_ == none_mmio_ && exc_changes_ == none_exc_)
    return false;
  // Cheap test first: anything that could pre-empt with no mask set.
  int exc = bus_.pending_exception(execution_priority(false));
  none_pending_ = exc == 0 && activity != 0;
  none_activity_ = activity;
  none_mmio_ = mmio_accesses_;
  none_exc_ = exc_changes_;
  if (exc == 0) return false;
  exc = bus_.pending_exception(execution_priority(true));
  if (exc == 0) return false;
  return enter_exception(exc, return_addr);
}

bool CortexM::enter_exception(int exc, uint32_t return_addr) {
  uc_engine *uc = impl_->uc;
  int prio;
  if (exc == kExcNmi) prio = -2;
  else if (exc == kExcHardFault) prio = -1;
  else prio = bus_.exception_priority(exc);

  // One round trip for everything the entry reads.
  enum { kXpsr, kControl, kPsp, kMsp, kR0, kR1, kR2, kR3, kR12, kLr, kNumIn };
  static const int in_regs[kNumIn] = {UC_ARM_REG_XPSR, UC_ARM_REG_CONTROL, UC_ARM_REG_PSP, UC_ARM_REG_MSP,
                                      UC_ARM_REG_R0,   UC_ARM_REG_R1,      UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                      UC_ARM_REG_R12,  UC_ARM_REG_LR};
  uint32_t in[kNumIn] = {};
  void *in_ptrs[kNumIn];
  for (int i = 0; i < kNumIn; ++i) in_ptrs[i] = &in[i];
  uc_reg_read_batch(uc, const_cast<int *>(in_regs), in_ptrs, kNumIn);
  const uint32_t xpsr = in[kXpsr];
  const bool from_thread = (xpsr & 0x1FF) == 0;
  const bool on_psp = from_thread && (in[kControl] & 2);
  const uint32_t sp = on_psp ? in[kPsp] : in[kMsp];
  const bool pad = (sp & 4) != 0;
  const uint32_t frame_at = (sp - 32) & ~7u;
  if (frame_at < kRamBase || frame_at + 32 > kRamBase + kRamSize) {
    error_ = "exception " + std::to_string(exc) + " cannot be stacked: stack pointer " + hex32(sp) +
             " outside RAM, at " + where(return_addr);
    error_stop_ = true;
    uc_emu_stop(uc);
    return false;
  }
  if (wait_stage_) {
    if (wait_stage_ == 2 && exc == kExcSysTick) {
      uint32_t regs[kWaitRegs];
      static const int all[kWaitRegs] = {UC_ARM_REG_R0,      UC_ARM_REG_R1,      UC_ARM_REG_R2,     UC_ARM_REG_R3,
                                         UC_ARM_REG_R4,      UC_ARM_REG_R5,      UC_ARM_REG_R6,     UC_ARM_REG_R7,
                                         UC_ARM_REG_R8,      UC_ARM_REG_R9,      UC_ARM_REG_R10,    UC_ARM_REG_R11,
                                         UC_ARM_REG_R12,     UC_ARM_REG_SP,      UC_ARM_REG_LR,     UC_ARM_REG_XPSR,
                                         UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_CONTROL};
      void *ptrs[kWaitRegs];
      for (int i = 0; i < kWaitRegs; ++i) ptrs[i] = &regs[i];
      uc_reg_read_batch(uc, const_cast<int *>(all), ptrs, kWaitRegs);
      wait_entry(exc, frame_at, regs);
    } else {
      wait_stage_ = 0;
    }
  }
  uint32_t frame[8];
  frame[0] = in[kR0];
  frame[1] = in[kR1];
  frame[2] = in[kR2];
  frame[3] = in[kR3];
  frame[4] = in[kR12];
  frame[5] = in[kLr];
  frame[6] = return_addr & ~1u;
  frame[7] = (xpsr & ~0x200u) | (pad ? 0x200u : 0) | 0x01000000u;
  std::memcpy(impl_->ram.data() + (frame_at - kRamBase), frame, sizeof frame);

  const uint32_t vtor = bus_.vector_table();
  const uint32_t vector = read_u32(vtor + 4 * static_cast<uint32_t>(exc));
  if ((vector & 1) == 0 || vector < 2) {
    error_ = "exception " + std::to_string(exc) + " has no handler (vector " + hex32(vector) + " at " +
             hex32(vtor + 4 * exc) + "), taken at " + where(return_addr);
    error_stop_ = true;
    uc_emu_stop(uc);
    return false;
  }

  // IPSR first: writing it switches the banked stack pointer, so the stack
  // pointers are written after it. Writing the flags back makes the engine
  // recompute its cached mode, so a later bx to EXC_RETURN is seen as an
  // exception return. The batch writes in this order.
  uint32_t new_xpsr = (xpsr & 0xF80F0000u) | 0x01000000u | static_cast<uint32_t>(exc);
  uint32_t exc_return = from_thread ? (on_psp ? 0xFFFFFFFDu : 0xFFFFFFF9u) : 0xFFFFFFF1u;
  uint32_t flags = new_xpsr & 0xF8000000u;
  uint32_t frame_sp = frame_at;
  // On the process stack the handler still runs on the main one, whose value
  // the engine holds: SP is read back after PSP is set.
  uint32_t handler_sp = on_psp ? in[kMsp] : frame_at;
  uint32_t handler_pc = vector;
  int out_regs[6] = {UC_ARM_REG_XPSR_NZCVQG, on_psp ? UC_ARM_REG_PSP : UC_ARM_REG_MSP,
                     UC_ARM_REG_SP,          UC_ARM_REG_LR,
                     UC_ARM_REG_APSR_NZCV,   UC_ARM_REG_PC};
  void *const out_vals[6] = {&new_xpsr, &frame_sp, &handler_sp, &exc_return, &flags, &handler_pc};
  uc_reg_write_batch(uc, out_regs, out_vals, 6);

  active_.emplace_back(exc, prio);
  ++exc_changes_;
  if (wait_stage_ == 3) impl_->wait.entry_cycles = stats_.cycles;
  if (exc != kExcNmi && exc != kExcHardFault) bus_.exception_entered(exc);
  ++stats_.exceptions;
  ++epoch_;
  advance_cycles(opt_.exception_cycles);
  return true;
}

bool CortexM::exception_return(uint32_t exc_return) {
  uc_engine *uc = impl_->uc;
  if (active_.empty() || (exc_return != 0xFFFFFFF1u && exc_return != 0xFFFFFFF9u && exc_return != 0xFFFFFFFDu)) {
    error_ = "exception return " + hex32(exc_return) + (active_.empty() ? " outside any handler" : " is not valid");
    error_stop_ = true;
    uc_emu_stop(uc);
    return false;
  }
  const int exc = active_.back().first;
  active_.pop_back();
  ++exc_changes_;
  const bool to_psp = (exc_return & 4) != 0;
  static const int in_regs[3] = {UC_ARM_REG_PSP, UC_ARM_REG_MSP, UC_ARM_REG_CONTROL};
  uint32_t in[3] = {};
  void *in_ptrs[3] = {&in[0], &in[1], &in[2]};
  uc_reg_read_batch(uc, const_cast<int *>(in_regs), in_ptrs, 3);
  const uint32_t sp = to_psp ? in[0] : in[1];
  uint32_t frame[8];
  if (sp < kRamBase || sp + 32 > kRamBase + kRamSize) {
    error_ = "exception return with the stack pointer " + hex32(sp) + " outside RAM";
    error_stop_ = true;
    uc_emu_stop(uc);
    return false;
  }
  std::memcpy(frame, impl_->ram.data() + (sp - kRamBase), sizeof frame);
  uint32_t new_sp = sp + 32 + ((frame[7] & 0x200) ? 4 : 0);
  uint32_t xpsr = frame[7] & ~0x200u;
  uint32_t control = (exc_return & 8) && to_psp ? (in[2] | 2) : (in[2] & ~2u);
  uint32_t flags = xpsr & 0xF8000000u;
  uint32_t pc = frame[6] | 1u;
  // In this order: CONTROL and IPSR first, so SP is then the stack popped from.
  int out_regs[12] = {UC_ARM_REG_XPSR_NZCVQG, UC_ARM_REG_CONTROL,   to_psp ? UC_ARM_REG_PSP : UC_ARM_REG_MSP,
                      UC_ARM_REG_SP,          UC_ARM_REG_R0,        UC_ARM_REG_R1,
                      UC_ARM_REG_R2,          UC_ARM_REG_R3,        UC_ARM_REG_R12,
                      UC_ARM_REG_LR,          UC_ARM_REG_APSR_NZCV, UC_ARM_REG_PC};
  void *const out_vals[12] = {&xpsr,     &control,  &new_sp,   &new_sp,   &frame[0], &frame[1],
                              &frame[2], &frame[3], &frame[4], &frame[5], &flags,    &pc};
  uc_reg_write_batch(uc, out_regs, out_vals, 12);
  if (wait_stage_ == 3) {
    impl_->wait.handler_cycles = stats_.cycles - impl_->wait.entry_cycles;
    wait_return();
  } else {
    wait_stage_ = 0;
  }
  if (exc != kExcNmi && exc != kExcHardFault) bus_.exception_returned(exc);
  ++epoch_;
  advance_cycles(opt_.exception_cycles);
  return true;
}

// A fault of the program (undefined instruction, a jump to ARM state) is
// escalated to HardFault, as on the chip where the configurable fault
// handlers stay disabled. A fault inside HardFault is a lockup.
bool CortexM::raise_fault(uint32_t return_addr, const std::string &why) {
  for (const auto &a : active_) {
    if (a.first == kExcHardFault || a.first == kExcNmi) {
      error_ = "lockup: " + why + " inside the fault handler, " + describe_insn(return_addr);
      error_stop_ = true;
      uc_emu_stop(impl_->uc);
      return false;
    }
  }
  return enter_exception(kExcHardFault, return_addr);
}

void CortexM::ram_write_hook(uint32_t addr, unsigned size) {
  if (probing_) {
    probe_bad_ = true;
    uc_emu_stop(impl_->uc);
    return;
  }
  ++epoch_;
  Held &h = held_;
  if (h.size == 0 || h.reported || addr >= h.addr + h.size || addr + size <= h.addr) return;
  h.reported = true;
  const uint32_t offset = addr > h.addr ? addr - h.addr : 0;
  if (on_heap_violation) on_heap_violation(h.nth, h.addr, h.size, offset, size, image_.function_at(pc()));
}

// At the entry of malloc the call is counted; where it returns, the block
// it gave (r0) is known as that allocation.
void CortexM::note_allocation(uint32_t addr) {
  if (alloc_return_ && addr == alloc_return_) {
    const uint32_t p = reg(UC_ARM_REG_R0);
    if (p) alloc_of_[p] = alloc_nth_;
    alloc_return_ = 0;
  }
  if (addr == malloc_fn_) {
    alloc_nth_ = ++allocs_;
    alloc_return_ = reg(UC_ARM_REG_LR) & ~1u;
  }
}

// At the entry of free(p): p is kept out of the allocator and watched, and
// the call frees the block held before it instead (or returns at once).
// newlib-nano keeps a chunk's size in the word below the block, or there a
// negative distance to it past alignment padding.
bool CortexM::hold_freed_block() {
  const uint32_t p = reg(UC_ARM_REG_R0);
  if (p < kRamBase + 8 || p >= kRamBase + kRamSize) return false;  // free(NULL) and strays: the allocator's
  uint32_t chunk = p - 4;
  const int32_t word = static_cast<int32_t>(read_u32(chunk));
  if (word < 0) chunk += static_cast<uint32_t>(word);
  const uint32_t total = read_u32(chunk);
  if (chunk < kRamBase || total <= p - chunk || total > kRamSize) return false;
  const uint32_t previous = held_.addr;
  uint64_t nth = 0;
  auto made = alloc_of_.find(p);
  if (made != alloc_of_.end()) {
    nth = made->second;
    alloc_of_.erase(made);
  }
  held_ = Held{p, total - (p - chunk), false, nth};
  if (previous) {
    uc_reg_write(impl_->uc, UC_ARM_REG_R0, &previous);
    return false;
  }
  const uint32_t lr = reg(UC_ARM_REG_LR);
  uc_reg_write(impl_->uc, UC_ARM_REG_PC, &lr);
  return true;
}

uint64_t CortexM::mmio_read(uint32_t addr, unsigned size) {
  if (probing_) {
    probe_bad_ = true;
    uc_emu_stop(impl_->uc);
    return 0;
  }
  ++mmio_accesses_;
  advance_cycles(opt_.mmio_cycles);
  uint32_t v = 0;
  if (!bus_.read(addr, size, &v)) {
    if (!error_stop_) {
      // The engine keeps the PC at the start of the block while it runs the
      // block's straight-line code: name the block, not a guessed instruction.
      error_ = "read of " + std::to_string(size) + " bytes at " + hex32(addr) + block_named(addr) +
               ", where no peripheral answers, by the block of code at " + where(pc());
      error_stop_ = true;
    }
    uc_emu_stop(impl_->uc);
    return 0;
  }
  auto it = impl_->last_read.find(addr);
  if (it == impl_->last_read.end()) {
    impl_->last_read.emplace(addr, v);
    ++epoch_;
  } else if (it->second != v) {
    it->second = v;
    ++epoch_;
  }
  return v;
}

void CortexM::mmio_write(uint32_t addr, unsigned size, uint32_t value) {
  if (probing_) {
    probe_bad_ = true;
    uc_emu_stop(impl_->uc);
    return;
  }
  ++mmio_accesses_;
  advance_cycles(opt_.mmio_cycles);
  ++epoch_;
  ns_per_cycle_q32_ = 0;  // the clock tree may have changed
  if (!bus_.write(addr, value, size)) {
    if (!error_stop_) {
      error_ = "write of " + std::to_string(size) + " bytes (" + hex32(value) + ") at " + hex32(addr) +
               block_named(addr) + ", where no peripheral answers, by the block of code at " + where(pc());
      error_stop_ = true;
    }
    uc_emu_stop(impl_->uc);
  }
}

void CortexM::block_hook(uint64_t addr64, uint32_t size) {
  uc_engine *uc = impl_->uc;
  const uint32_t addr = static_cast<uint32_t>(addr64);
  if (probing_) {
    probe_block(addr);
    return;
  }
  if (resume_hooked_) {
    // The engine stopped in this block's hook to credit a wait's ticks; the
    // hook's work is done, the block runs now.
    resume_hooked_ = false;
    if (addr == resume_addr_) return;
  }
  if (stop_requested_ || error_stop_ || time_up_) {
    uc_emu_stop(uc);
    return;
  }
  if (now_ >= until_) {
    time_up_ = true;
    uc_emu_stop(uc);
    return;
  }
  if (malloc_fn_) note_allocation(addr);
  // A block the engine began only because the one before reached the end of
  // its 1 KB translation page is no block of the program: where a wait is
  // seen and where the interrupt it waited for comes in do not depend on
  // where the pages happen to split the code.
  bool continued = false;
  if ((addr & 0x3FF) == 0 || (addr & 0x3FF) == 0x3FE) {
    const uint32_t prev = ring_addr_[(ring_pos_ - 1) % kRing];
    const Block *pb = known_block(prev);
    continued = pb && pb->size && prev + pb->size == addr && !pb->ends_flow;
  }
  bool defer = false;
  if (after_skip_) {
    if (continued) defer = true;
    else after_skip_ = false;
  }
  // Pending exceptions are taken before the block runs; its first
  // instruction is the return address.
  if (!mask_interrupts_ && !defer && take_exception(addr)) return;
  if (error_stop_) return;
  if (addr == free_fn_ && free_fn_ && hold_freed_block()) return;

  Block &b = block_at(addr, size);
  if (b.fpu_at) {
    error_ = "floating-point " + describe_insn(b.fpu_at) + ": the chip has no FPU";
    error_stop_ = true;
    uc_emu_stop(uc);
    return;
  }
  ring_addr_[ring_pos_++ % kRing] = addr;
  const bool prepaid = addr == prepaid_at_;
  prepaid_at_ = 0;
  if (!stepping_ && !prepaid) {
    stats_.instructions += b.insns;
    advance_cycles(b.insns);
  }
  if (on_block) on_block();
  if (stop_requested_ || error_stop_) {
    uc_emu_stop(uc);
    return;
  }
  // Halts are found with skipping off too (a halt loop is built of pure
  // blocks only); only the jump is left out.
  if (!stepping_ && !continued && (opt_.idle_skip || b.pure)) check_idle(addr, b);
}

void CortexM::check_idle(uint32_t addr, const Block &b) {
  Block &blk = const_cast<Block &>(b);
  if (blk.visit_epoch != epoch_) {
    blk.visit_epoch = epoch_;
    return;
  }
  // Reached again with nothing observable changed since the last visit.
  if (snap_epoch_ == epoch_ && snap_addr_ != addr) {
    // Another block of this epoch holds the snapshot; give up on it when it
    // is not coming round again.
    if (++snap_age_ < 4 * kRing) return;
  }
  static const int regs[17] = {UC_ARM_REG_R0,   UC_ARM_REG_R1,     UC_ARM_REG_R2,  UC_ARM_REG_R3, UC_ARM_REG_R4,
                               UC_ARM_REG_R5,   UC_ARM_REG_R6,     UC_ARM_REG_R7,  UC_ARM_REG_R8, UC_ARM_REG_R9,
                               UC_ARM_REG_R10,  UC_ARM_REG_R11,    UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,
                               UC_ARM_REG_XPSR, UC_ARM_REG_PRIMASK};
  uint32_t now_regs[17];
  void *ptrs[17];
  for (int i = 0; i < 17; ++i) ptrs[i] = &now_regs[i];
  uc_reg_read_batch(impl_->uc, const_cast<int *>(regs), ptrs, 17);
  if (snap_epoch_ != epoch_ || snap_addr_ != addr || std::memcmp(now_regs, snap_regs_, sizeof now_regs) != 0) {
    snap_epoch_ = epoch_;
    snap_addr_ = addr;
    snap_age_ = 0;
    std::memcpy(snap_regs_, now_regs, sizeof now_regs);
    return;
  }

  // A pure polling loop. Does it read anything at all?
  if (loop_reads_nothing(addr)) {
    if (!halted_) {
      halted_ = true;
      halt_where_ = image_.function_at(addr);
      if (on_halt) on_halt(halt_where_, now_regs[16] & 1);
    }
    if (!bus_.could_preempt(execution_priority(true)) && !bus_.reset_can_come()) {
      terminal_ = true;
      uc_emu_stop(impl_->uc);
      return;
    }
  }
  if (!opt_.idle_skip) return;
  // Ticks that do nothing are credited outside the engine.
  if (wait_detected(addr, now_regs)) {
    credit_pending_ = true;
    resume_addr_ = addr;
    uc_emu_stop(impl_->uc);
    return;
  }
  // Nothing changes before the next event: go there.
  pay_block_rest(addr);
  skip_idle(addr, now_regs[16] & 1);
  wait_skip_done();
}

// Jumps to the next event. With none left before the limit the clock stands
// at the limit; with none at all, nothing can ever happen again.
void CortexM::skip_idle(uint32_t addr, uint32_t primask) {
  const sim::ns_t before = bus_.now();
  const bool any = bus_.skip_to_next_event(until_);
  const sim::ns_t after = now_ = bus_.now();
  after_skip_ = true;
  if (after > before) {
    stats_.skipped_ns += after - before;
    ++stats_.skips;
  }
  if (!any && until_ == kForever) {
    terminal_ = true;
    if (!halted_) {
      halted_ = true;
      halt_where_ = image_.function_at(addr);
      if (on_halt) on_halt(halt_where_, primask);
    }
    uc_emu_stop(impl_->uc);
    return;
  }
  if (bus_.reset_requested()) stop_requested_ = true;
  if (bus_.now() >= until_) time_up_ = true;
  if (stop_requested_ || time_up_) uc_emu_stop(impl_->uc);
}

// --- Ticks that do nothing ---------------------------------------------------
//
// A wait on the tick counter (HAL_Delay) sees a tick every millisecond: the
// handler runs, adds one to the counter, returns, the loop turns until it is
// found waiting again and time jumps to the next tick. When that is all a
// tick does, the ticks up to the end of the wait (or to the next other event)
// are credited at once: the models see each tick's event, entry and return
// at the time they would have, the counter in RAM advances, and cycles,
// instructions and exceptions are counted as if each had run.
//
// What a tick does is learnt by watching it run, twice alike: from one
// detection of the wait to the next, exactly one event (SysTick's), one
// SysTick exception and its return, no peripheral access, the registers
// after the return those before the entry, the handler's code straight (no
// instruction whose path depends on data), RAM outside the handler's stack
// changed only in one word, the counter, by the same step, and the loop's
// registers moving by the same step. Where the wait ends is found by running
// single turns of the loop with the counter set ahead (probes, outside time);
// a turn that stays in the loop with its registers where the step says keeps
// waiting, and a wait that ends at some count stays ended for every later
// one (the counter only grows). The last tick before the end, and any tick
// another event comes before, runs as it always did.

bool CortexM::wait_detected(uint32_t addr, const uint32_t regs[17]) {
  Impl::Wait &w = impl_->wait;
  if (!opt_.credit_ticks || watched_ || stepping_ || mask_interrupts_ || stop_addr_ || !bus_.ticks_may_be_credited()) {
    wait_stage_ = 0;
    w.have_last = false;
    return false;
  }
  for (uint32_t a : w.polls_io)
    if (a == addr) {
      wait_stage_ = 0;
      return false;
    }
  bool credit = false;
  if (wait_stage_ == 4 && w.addr == addr && mmio_accesses_ != w.mmio) {
    // The loop itself polls a peripheral: its ticks are never credited.
    if (w.polls_io.size() < 16) w.polls_io.push_back(addr);
    wait_stage_ = 0;
    return false;
  }
  if (wait_stage_ == 4 && w.addr == addr && stats_.exceptions == w.exceptions + 1 &&
      ring_pos_ - w.ring_pos >= ring_pos_ - w.return_ring_pos) {
    Impl::Period p;
    p.addr = addr;
    p.insns = stats_.instructions - w.insns;
    p.cycles = stats_.cycles - w.cycles;
    p.handler_cycles = w.handler_cycles;
    p.counter_addr = w.counter_addr;
    p.counter_step = w.counter_step;
    for (int i = 0; i < 17; ++i) p.regs_step[i] = regs[i] - w.regs[i];
    p.snap_age = snap_age_;
    const uint32_t n = ring_pos_ - w.ring_pos, loop_n = ring_pos_ - w.return_ring_pos;
    for (uint32_t i = n > kRing ? n - kRing : 0; i < n; ++i) p.blocks.push_back(ring_addr_[(w.ring_pos + i) % kRing]);
    for (uint32_t i = 0; i < loop_n && i < kRing; ++i)
      p.loop_blocks.push_back(ring_addr_[(w.return_ring_pos + i) % kRing]);
    // Only the stack pointer's, the link register's and the flags' steps
    // must be nothing: the loop stays where it is.
    const bool still = p.regs_step[13] == 0 && p.regs_step[14] == 0 && p.regs_step[15] == 0 && p.regs_step[16] == 0 &&
                       loop_n <= kRing && !p.loop_blocks.empty();
    p.diffed = w.diffed;
    w.tick_ns = w.tick_t - w.prev_tick_t;
    // Two ticks alike, the second with what its handler wrote.
    if (still && p.diffed && w.have_last && p.same_as(w.last) && w.tick_ns > 0) credit = true;
    w.last = std::move(p);
    w.have_last = still;
  }
  wait_stage_ = 0;
  if (credit) {
    std::memcpy(w.regs, regs, sizeof w.regs);
    return true;
  }
  watch_tick(addr, regs);
  return false;
}

// Watches the tick a detection of the wait at addr waits for.
void CortexM::watch_tick(uint32_t addr, const uint32_t regs[17]) {
  Impl::Wait &w = impl_->wait;
  std::memcpy(w.regs, regs, sizeof w.regs);
  w.addr = addr;
  w.insns = stats_.instructions;
  w.cycles = stats_.cycles;
  w.exceptions = stats_.exceptions;
  w.mmio = mmio_accesses_;
  w.ring_pos = ring_pos_;
  w.activity = bus_.activity();
  w.was_pending = bus_.is_pending(kExcSysTick);
  wait_stage_ = 1;
}

void CortexM::wait_skip_done() {
  if (wait_stage_ != 1) return;
  Impl::Wait &w = impl_->wait;
  // One event, SysTick's, and its exception is the one to be taken.
  if (stop_requested_ || time_up_ || terminal_ || w.was_pending || bus_.activity() != w.activity + 1 ||
      !bus_.is_pending(kExcSysTick) || bus_.pending_exception(execution_priority(true)) != kExcSysTick) {
    wait_stage_ = 0;
    return;
  }
  w.prev_tick_t = w.tick_t;
  w.tick_t = bus_.now();
  wait_stage_ = 2;
}

void CortexM::wait_entry(int exc, uint32_t frame_at, const uint32_t regs[kWaitRegs]) {
  Impl::Wait &w = impl_->wait;
  if (exc != kExcSysTick || mmio_accesses_ != w.mmio) {
    wait_stage_ = 0;
    return;
  }
  std::memcpy(w.entry_regs, regs, sizeof w.entry_regs);
  w.frame_at = frame_at;
  w.entry_ring_pos = ring_pos_;
  // What the handler writes is found by comparing RAM, which is not free:
  // only once a tick of this wait has been seen to be like one to credit.
  w.diffed = w.have_last && w.last.addr == w.addr;
  if (w.diffed) w.ram = impl_->ram;
  wait_stage_ = 3;
}

void CortexM::wait_return() {
  Impl::Wait &w = impl_->wait;
  wait_stage_ = 0;
  if (mmio_accesses_ != w.mmio) return;
  // The handler's code: straight, so that it takes the same path every tick.
  for (uint32_t i = w.entry_ring_pos; i != ring_pos_; ++i) {
    const uint32_t a = ring_addr_[i % kRing];
    const Block *b = known_block(a);
    if (!b || !b->straight || ring_pos_ - w.entry_ring_pos > kRing) return;
  }
  // Every register as it was before the entry.
  static const int all[kWaitRegs] = {UC_ARM_REG_R0,      UC_ARM_REG_R1,      UC_ARM_REG_R2,     UC_ARM_REG_R3,
                                     UC_ARM_REG_R4,      UC_ARM_REG_R5,      UC_ARM_REG_R6,     UC_ARM_REG_R7,
                                     UC_ARM_REG_R8,      UC_ARM_REG_R9,      UC_ARM_REG_R10,    UC_ARM_REG_R11,
                                     UC_ARM_REG_R12,     UC_ARM_REG_SP,      UC_ARM_REG_LR,     UC_ARM_REG_XPSR,
                                     UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_CONTROL};
  uint32_t regs[kWaitRegs];
  void *ptrs[kWaitRegs];
  for (int i = 0; i < kWaitRegs; ++i) ptrs[i] = &regs[i];
  uc_reg_read_batch(impl_->uc, const_cast<int *>(all), ptrs, kWaitRegs);
  if (std::memcmp(regs, w.entry_regs, sizeof regs) != 0) return;
  w.return_ring_pos = ring_pos_;
  if (!w.diffed) {
    w.counter_addr = w.counter_step = 0;
    wait_stage_ = 4;
    return;
  }
  // RAM: the handler's stack, and one word, the counter.
  const uint32_t stack_from = w.frame_at > kRamBase + 256 ? w.frame_at - 256 : kRamBase, stack_to = w.frame_at + 32;
  uint32_t counter = 0, step = 0;
  const uint8_t *now = impl_->ram.data(), *was = w.ram.data();
  for (uint32_t off = 0; off < kRamSize;) {
    // Whole runs at a time; the words that differ one by one.
    uint32_t run = 4096 - off % 4096;
    if (std::memcmp(now + off, was + off, run) == 0) {
      off += run;
      continue;
    }
    for (uint32_t end = off + run; off < end; off += 4) {
      uint32_t a, b;
      std::memcpy(&a, now + off, 4);
      std::memcpy(&b, was + off, 4);
      if (a == b) continue;
      const uint32_t at = kRamBase + off;
      if (at >= stack_from && at < stack_to) continue;
      if (counter) return;
      counter = at;
      step = a - b;
    }
  }
  if (!counter || step == 0) return;
  w.counter_addr = counter;
  w.counter_step = step;
  wait_stage_ = 4;
}

void CortexM::set_loop_regs(const uint32_t regs[17]) {
  // r0-r12 only: the others do not move in a wait that is credited.
  static const int gp[13] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R4,
                             UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9,
                             UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12};
  void *vals[13];
  for (int i = 0; i < 13; ++i) vals[i] = const_cast<uint32_t *>(&regs[i]);
  uc_reg_write_batch(impl_->uc, const_cast<int *>(gp), vals, 13);
}

// One turn of the loop from its detected block with the counter at 'counter'
// and the registers 'regs': true when it comes round to the block again
// through the loop's own blocks only, with the registers it ends with in out.
// Nothing of it stays: registers and counter are put back.
bool CortexM::probe(const uint32_t regs[17], uint32_t counter, uint32_t out[17]) {
  uc_engine *uc = impl_->uc;
  Impl::Wait &w = impl_->wait;
  if (!impl_->probe_ctx && uc_context_alloc(uc, &impl_->probe_ctx) != UC_ERR_OK) return false;
  if (uc_context_save(uc, impl_->probe_ctx) != UC_ERR_OK) return false;
  uint8_t *cw = impl_->ram.data() + (w.last.counter_addr - kRamBase);
  uint32_t saved;
  std::memcpy(&saved, cw, 4);
  std::memcpy(cw, &counter, 4);
  set_loop_regs(regs);
  probing_ = true;
  probe_bad_ = false;
  probe_blocks_ = 0;
  probe_target_ = w.addr;
  const uc_err e = uc_emu_start(uc, w.addr | 1u, kNoStop, 0, 0);
  probing_ = false;
  bool ok = e == UC_ERR_OK && !probe_bad_ && probe_blocks_ > 0 && (pc() & ~1u) == w.addr;
  if (ok) {
    static const int regs17[17] = {UC_ARM_REG_R0,   UC_ARM_REG_R1,     UC_ARM_REG_R2,  UC_ARM_REG_R3, UC_ARM_REG_R4,
                                   UC_ARM_REG_R5,   UC_ARM_REG_R6,     UC_ARM_REG_R7,  UC_ARM_REG_R8, UC_ARM_REG_R9,
                                   UC_ARM_REG_R10,  UC_ARM_REG_R11,    UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,
                                   UC_ARM_REG_XPSR, UC_ARM_REG_PRIMASK};
    void *ptrs[17];
    for (int i = 0; i < 17; ++i) ptrs[i] = &out[i];
    uc_reg_read_batch(uc, const_cast<int *>(regs17), ptrs, 17);
  }
  std::memcpy(cw, &saved, 4);
  uc_context_restore(uc, impl_->probe_ctx);
  return ok;
}

void CortexM::probe_block(uint32_t addr) {
  if (probe_blocks_ > 0 && addr == probe_target_) {
    uc_emu_stop(impl_->uc);
    return;
  }
  const std::vector<uint32_t> &loop = impl_->wait.last.loop_blocks;
  if (++probe_blocks_ > kRing || std::find(loop.begin(), loop.end(), addr) == loop.end()) {
    probe_bad_ = true;
    uc_emu_stop(impl_->uc);
  }
}

void CortexM::credit_wait() {
  Impl::Wait &w = impl_->wait;
  const Impl::Period &p = w.last;
  const uint32_t addr = w.addr;
  uint32_t base[17];
  std::memcpy(base, w.regs, sizeof base);
  const uint32_t primask = base[16] & 1;
  uint32_t c0;
  std::memcpy(&c0, impl_->ram.data() + (p.counter_addr - kRamBase), 4);
  auto regs_after = [&](uint64_t ticks, uint32_t out[17]) {
    for (int i = 0; i < 17; ++i) out[i] = base[i] + static_cast<uint32_t>(ticks) * p.regs_step[i];
  };
  // Still waiting after 'ticks' ticks: the loop's turn at that count is
  // where the registers' step puts it.
  auto waits = [&](uint64_t ticks) {
    uint32_t r[17], out[17];
    regs_after(ticks, r);
    return probe(r, c0 + static_cast<uint32_t>(ticks) * p.counter_step, out) && std::memcmp(r, out, sizeof r) == 0;
  };
  // No further than the time limit lets the ticks come, and well within
  // the counter's range.
  uint64_t cap = uint64_t(1) << 22;
  if (until_ != kForever) {
    const sim::ns_t left = until_ > bus_.now() ? until_ - bus_.now() : 0;
    cap = std::min<uint64_t>(cap, left / (w.tick_ns > 1 ? w.tick_ns - 1 : 1) + 2);
  }
  uint64_t good = 0, bad = 0;
  for (uint64_t n = 1; n <= cap; n *= 2) {
    if (!waits(n)) {
      bad = n;
      break;
    }
    good = n;
  }
  if (!bad) {
    if (waits(cap)) good = cap;
    else bad = cap;
  }
  while (bad > good + 1) {
    const uint64_t mid = good + (bad - good) / 2;
    if (waits(mid)) good = mid;
    else bad = mid;
  }

  uint64_t done = 0;
  bool skipped = false;
  uint32_t r[17];
  while (done < good && !bus_.reset_requested()) {
    // The jump to the tick, as skip_idle makes it (watched, as any, in case
    // it is not credited); then the tick, unless anything but SysTick's
    // event came with it or comes before it is over.
    regs_after(done, r);
    watch_tick(addr, r);
    const uint32_t paid = pay_block_rest(addr);
    skip_idle(addr, primask);
    wait_skip_done();
    skipped = true;
    if (wait_stage_ != 2) break;
    const uint64_t rest = p.cycles - paid;
    const sim::ns_t end = bus_.now() + ((frac_q32_ + rest * ns_per_cycle_q32()) >> 32);
    if (end >= until_ || !bus_.quiet_until(end)) break;
    wait_stage_ = 0;
    bus_.exception_entered(kExcSysTick);
    advance_cycles(p.handler_cycles);
    uint8_t *cw = impl_->ram.data() + (p.counter_addr - kRamBase);
    uint32_t c;
    std::memcpy(&c, cw, 4);
    c += p.counter_step;
    std::memcpy(cw, &c, 4);
    bus_.exception_returned(kExcSysTick);
    advance_cycles(rest - p.handler_cycles);
    stats_.instructions += p.insns - paid;
    prepaid_at_ = 0;
    ++stats_.exceptions;
    ++stats_.credited_ticks;
    ++done;
    skipped = false;
  }
  if (done) {
    // The registers and the wait's bookkeeping as the last of those ticks
    // would have left them at the detection.
    uint32_t out[17];
    regs_after(done, r);
    uint32_t c;
    std::memcpy(&c, impl_->ram.data() + (p.counter_addr - kRamBase), 4);
    if (!probe(r, c, out) || std::memcmp(r, out, sizeof r) != 0) {
      error_ = "crediting the ticks of the wait at " + where(addr) + " left the loop where it would not be";
      error_stop_ = true;
      wait_stage_ = 0;
      return;
    }
    set_loop_regs(r);
    const uint64_t rounds = std::min<uint64_t>(done, kRing);
    for (uint64_t k = 0; k < rounds; ++k)
      for (uint32_t a : p.blocks) ring_addr_[ring_pos_++ % kRing] = a;
    ++epoch_;
    for (uint32_t a : p.loop_blocks)
      if (Block *b = known_block(a)) b->visit_epoch = epoch_;
    snap_epoch_ = epoch_;
    snap_addr_ = addr;
    snap_age_ = p.snap_age;
    std::memcpy(snap_regs_, r, sizeof snap_regs_);
  }
  if (!skipped) {
    regs_after(done, r);
    watch_tick(addr, r);
    pay_block_rest(addr);
    skip_idle(addr, primask);
    wait_skip_done();
  }
  // The block whose hook stopped the engine runs next, unless that skip
  // ended the run here (the hook then runs again, as after any stop).
  if (!stop_requested_ && !time_up_ && !terminal_ && !error_stop_) resume_hooked_ = true;
}

bool CortexM::loop_reads_nothing(uint32_t addr) const {
  // The loop body: the blocks entered since the previous entry of addr.
  for (unsigned back = 1; back < kRing; ++back) {
    const uint32_t i = (ring_pos_ - 1 - back) % kRing;
    const uint32_t a = ring_addr_[i];
    const Block *b = known_block(a);
    if (!b) return false;
    if (!b->pure) return false;
    if (a == addr) return true;
  }
  return false;
}

void CortexM::intr_hook(uint32_t intno) {
  if (probing_) {
    probe_bad_ = true;
    uc_emu_stop(impl_->uc);
    return;
  }
  const uint32_t at = pc();
  switch (intno) {
    case kIntExceptionExit:
      exception_return(at | 1u);  // the engine reports it with bit 0 cleared
      return;
    case kIntSwi:
      // The return address is the instruction after the SVC.
      if (bus_.exception_priority(kExcSvc) < execution_priority(true)) enter_exception(kExcSvc, at);
      else raise_fault(at - 2, "SVC at a priority that cannot take it");
      return;
    case kIntUdef:
    case kIntNocp:
    case kIntInvState: raise_fault(at, "fault " + std::to_string(intno)); return;
    default: break;
  }
  if (!error_stop_) {
    error_ = (intno == kIntBkpt                                      ? "breakpoint"
              : intno == kIntPrefetchAbort || intno == kIntDataAbort ? "bus fault"
                                                                     : "core exception " + std::to_string(intno)) +
             std::string(" at the ") + describe_insn(at);
    error_stop_ = true;
  }
  uc_emu_stop(impl_->uc);
}

bool CortexM::wait_for_event() {
  // WFI: sleep until an exception could be taken (PRIMASK does not keep the
  // core asleep, it only keeps the handler from running).
  wait_forget();
  while (bus_.pending_exception(execution_priority(false)) == 0) {
    if (stop_requested_ || time_up_ || terminal_) return true;
    if (bus_.now() >= until_) {
      time_up_ = true;
      return true;
    }
    skip_idle(pc(), reg(UC_ARM_REG_PRIMASK) & 1);
  }
  return true;
}

bool CortexM::handle_engine_stop(int err) {
  const uc_err uc_err_v = static_cast<uc_err>(err);
  const uint32_t at = pc();
  if (uc_err_v == UC_ERR_OK) {
    uint16_t prev = 0;
    if (at >= 2 && read_mem(at - 2, &prev, 2) && prev == 0xBF30) return wait_for_event();
    return true;  // stopped from a hook; the caller looks at why
  }
  if (uc_err_v == UC_ERR_INSN_INVALID) {
    uint16_t hw[2] = {0, 0};
    read_mem(at, hw, 4);
    if ((hw[0] & 0xFF00) == 0xDE00 || (hw[0] == 0xF7F0 && (hw[1] & 0xF000) == 0xA000))
      return raise_fault(at, "undefined instruction");
    if (hw[0] == 0xBF20) {  // WFE: nothing signals events here; wait like WFI
      uint32_t next = at + 2 + 1;
      uc_reg_write(impl_->uc, UC_ARM_REG_PC, &next);
      return wait_for_event();
    }
    if (is_coprocessor(hw[0])) return fail("floating-point " + describe_insn(at) + ": the chip has no FPU");
    return fail("invalid " + describe_insn(at));
  }
  if (uc_err_v == UC_ERR_READ_UNMAPPED || uc_err_v == UC_ERR_WRITE_UNMAPPED || uc_err_v == UC_ERR_FETCH_UNMAPPED ||
      uc_err_v == UC_ERR_READ_PROT || uc_err_v == UC_ERR_WRITE_PROT || uc_err_v == UC_ERR_FETCH_PROT) {
    const char *what = uc_err_v == UC_ERR_READ_UNMAPPED    ? "read of unmapped memory"
                       : uc_err_v == UC_ERR_WRITE_UNMAPPED ? "write to unmapped memory"
                       : uc_err_v == UC_ERR_FETCH_UNMAPPED ? "instruction fetch from unmapped memory"
                       : uc_err_v == UC_ERR_WRITE_PROT     ? "write to read-only memory"
                                                           : "access to protected memory";
    std::string s =
        std::string(what) + " at " + hex32(impl_->bad_addr) + " (" + std::to_string(impl_->bad_size) + " bytes)";
    if (uc_err_v == UC_ERR_FETCH_UNMAPPED || uc_err_v == UC_ERR_FETCH_PROT)
      s += ", last block entered at " + where(ring_addr_[(ring_pos_ - 1) % kRing]);
    else s += " by the " + describe_insn(at);
    return fail(s);
  }
  return fail(std::string("emulation stopped: ") + uc_strerror(uc_err_v) + " at " + where(at));
}

StopReason CortexM::run_until_stop(sim::ns_t until, uint32_t stop_addr) {
  until_ = until;
  stop_addr_ = stop_addr;
  stop_requested_ = false;
  time_up_ = false;
  for (;;) {
    if (error_stop_) return StopReason::emulation_error;
    if (terminal_) return StopReason::terminal_halt;
    if (stop_requested_) {
      stop_requested_ = false;
      return StopReason::requested;
    }
    if (time_up_ || bus_.now() >= until_) {
      time_up_ = false;
      return StopReason::time_limit;
    }
    const uint32_t at = pc();
    if (stop_addr && (at & ~1u) == stop_addr) return StopReason::returned;
    now_ = bus_.now();
    const uc_err e = uc_emu_start(impl_->uc, at | 1u, stop_addr ? stop_addr : kNoStop, 0, 0);
    if (error_stop_) return StopReason::emulation_error;
    if (credit_pending_) {
      credit_pending_ = false;
      credit_wait();
      continue;
    }
    // Reaching the stop address is no WFI, whatever the halfword before it.
    if (e == UC_ERR_OK && stop_addr && (pc() & ~1u) == stop_addr) continue;
    if (!handle_engine_stop(e)) {
      error_stop_ = true;
      return StopReason::emulation_error;
    }
  }
}

StopReason CortexM::run(sim::ns_t until) { return run_until_stop(until, 0); }

StopReason CortexM::run_to(uint32_t addr, sim::ns_t until) { return run_until_stop(until, addr & ~1u); }

bool CortexM::call(uint32_t fn, const std::vector<uint32_t> &args, uint32_t *result, sim::ns_t until) {
  if (args.size() > 4) return fail("call: at most four arguments");
  static const int argregs[4] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3};
  for (size_t i = 0; i < args.size(); ++i) set_reg(argregs[i], args[i]);
  set_reg(UC_ARM_REG_LR, kCallReturn | 1u);
  set_reg(UC_ARM_REG_PC, fn | 1u);
  const StopReason r = run_until_stop(until, kCallReturn);
  if (r != StopReason::returned) return false;
  // The return address is never run as a block: a malloc called here
  // returns at this point.
  if (malloc_fn_) note_allocation(kCallReturn);
  if (result) *result = reg(UC_ARM_REG_R0);
  return true;
}

uint32_t CortexM::stack_low_water() const {
  uint32_t from = heap_start_;
  if (heap_end_var_) {
    const uint32_t end = read_u32(heap_end_var_);
    if (end > from && end < estack_) from = end;
  }
  from = (from + 3) & ~3u;
  if (from < kRamBase || from >= estack_) return estack_;
  std::vector<uint32_t> ram((estack_ - from) / 4);
  if (ram.empty() || !read_mem(from, ram.data(), ram.size() * 4)) return estack_;
  for (size_t i = 0; i < ram.size(); ++i)
    if (ram[i] != opt_.stack_paint) return from + static_cast<uint32_t>(i) * 4;
  return estack_;
}

}  // namespace emu
