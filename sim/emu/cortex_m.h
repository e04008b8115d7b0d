// An emulated Cortex-M4 (no FPU) running an unchanged ARM image on the
// Unicorn engine. Unicorn executes instructions; everything around them that
// a Cortex-M core does is here: the memory map, exception entry and return
// (8-word frame, EXC_RETURN, pre-emption by priority, PRIMASK/BASEPRI),
// faults, time, and skipping of pure waiting.
//
// Time: one instruction counts as one core cycle at the current HCLK, plus a
// few cycles for each peripheral access and for exception entry and return.
// Simulated time therefore depends only on the instruction stream and the
// inputs, never on the host: the same inputs give the same run.
//
// Waiting: a block reached again with identical registers and no store, no
// peripheral write and no peripheral read that returned a new value in
// between is a pure polling loop (the core waits on the tick or on a status
// flag): nothing can change until the next scheduled event, so time jumps
// there. A polling loop that reads nothing at all can never leave by itself:
// that is a halt (Error_Handler, a fault handler, Default_Handler, _exit).
// When the next event is a tick whose handler has been seen to do nothing
// but count, the ticks up to the end of the wait or the next other event are
// credited at once, with every figure as if each had run (cortex_m.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "elf_image.h"
#include "sim/clock.h"
#include "sim/stop_reason.h"

struct uc_struct;

namespace emu {

// Exception numbers of the core.
enum : int {
  kExcReset = 1,
  kExcNmi = 2,
  kExcHardFault = 3,
  kExcSvc = 11,
  kExcPendSv = 14,
  kExcSysTick = 15,
  kExcIrq0 = 16,
};
// The execution priority of thread mode with nothing masked.
constexpr int kThreadPriority = 256;
// No time limit.
constexpr sim::ns_t kForever = ~static_cast<sim::ns_t>(0);

// What the core sees of the chip: the peripheral and system control spaces,
// the clock, and the interrupt controller's state.
class CoreBus {
 public:
  virtual ~CoreBus() = default;
  // One access to 0x40000000-0x5FFFFFFF or 0xE0000000-0xE00FFFFF. False when
  // nothing answers at addr (the run stops with a report).
  virtual bool read(uint32_t addr, unsigned size, uint32_t *value) = 0;
  virtual bool write(uint32_t addr, uint32_t value, unsigned size) = 0;

  // Time: run every event due up to t and stand there (stopping early when a
  // reset is requested).
  virtual sim::ns_t now() = 0;
  virtual void advance_to(sim::ns_t t) = 0;
  // advance_to(now() + dt), then reset_requested(): one call per block,
  // which tells the time it leaves the clock at too.
  virtual bool advance_by(sim::ns_t dt, sim::ns_t *after) {
    advance_to(now() + dt);
    *after = now();
    return reset_requested();
  }
  // Jump over idle time to the next event, not beyond limit. False when
  // nothing is pending before the limit.
  virtual bool skip_to_next_event(sim::ns_t limit) = 0;
  virtual uint32_t hclk_hz() = 0;
  // How much faster than hclk_hz() the clock really runs (an off-nominal MSI).
  virtual double clock_scale() { return 1.0; }
  // A reset has been requested (watchdog, SYSRESETREQ): the core stops so
  // its owner can carry it out.
  virtual bool reset_requested() = 0;

  // The configurable exception (SysTick, PendSV, SVCall, IRQs: 16 + n) that
  // is pending, enabled and whose group priority is below exec_priority
  // (kThreadPriority for none), the best first; 0 for none.
  virtual int pending_exception(int exec_priority) = 0;
  // Group priority of a configurable exception.
  virtual int exception_priority(int exc) = 0;
  // Entry marks it active and not pending; return marks it inactive (an
  // interrupt whose line is still high pends again).
  virtual void exception_entered(int exc) = 0;
  virtual void exception_returned(int exc) = 0;
  // Whether an enabled source could ever pre-empt exec_priority.
  virtual bool could_preempt(int exec_priority) = 0;
  // Whether a reset will come by itself (the watchdog runs).
  virtual bool reset_can_come() = 0;
  // The vector table base (VTOR).
  virtual uint32_t vector_table() = 0;

  // For crediting the ticks of a wait at once (a bus that cannot answer
  // these keeps every tick run): a count that moves with every event run,
  // bus write and exception entry or return; whether an exception is
  // pending; whether nothing is scheduled at or before t; and whether
  // anything watches the bus access by access (then every tick runs).
  virtual uint64_t activity() { return 0; }
  virtual bool is_pending(int) { return false; }
  virtual bool quiet_until(sim::ns_t) { return false; }
  virtual bool ticks_may_be_credited() { return false; }
};

struct CoreOptions {
  bool idle_skip = true;
  uint32_t mmio_cycles = 2;        // extra cycles per peripheral access
  uint32_t exception_cycles = 12;  // entry, and again for return
  uint32_t stack_paint = 0xDEADC0DE;
  // Hold the block of each call of the image's free() out of the allocator
  // until the next call, and report a write into it (on_heap_violation).
  bool hold_freed_blocks = false;
  // Credit the ticks of a wait whose tick handler only counts, without
  // running them (every figure as if they had run).
  bool credit_ticks = true;
};

struct CoreStats {
  uint64_t instructions = 0;  // executed (counted per translated block)
  uint64_t cycles = 0;        // spent executing, peripheral accesses and exceptions included
  uint64_t skipped_ns = 0;    // simulated time jumped over while waiting
  uint64_t skips = 0;
  uint64_t exceptions = 0;
  uint64_t boots = 0;
  uint64_t credited_ticks = 0;  // ticks of waits accounted for without running them
};

// How run() ends, in the run loop's words: time_limit ('until' reached),
// requested (stop() from a callback: the node's cycle limit, a reset to
// handle), returned (call() or run_to() got there), terminal_halt (for good:
// nothing can ever change again), emulation_error (the image did what the
// models do not cover; see error()).
using sim::StopReason;

// The address space as the core maps it (what a debugger may touch).
struct MemRegion {
  enum Kind { flash, rom, ram, io } kind;
  uint32_t base, size;
};
const std::vector<MemRegion> &memory_map();

// Registers compared around a tick handler: r0-r12, SP, LR, xPSR, PRIMASK,
// BASEPRI, CONTROL.
constexpr int kWaitRegs = 19;

class CortexM {
 public:
  CortexM(CoreBus &bus, const ElfImage &image, CoreOptions options = {});
  ~CortexM();
  CortexM(const CortexM &) = delete;
  CortexM &operator=(const CortexM &) = delete;

  // Opens the engine and maps memory. False with a reason (error()).
  bool init();

  // Flash reloaded from the image, the stack area painted, core registers
  // from the vector table: the state right after a reset. RAM below the
  // heap start is left as it was (the reset code initialises it).
  void reset();

  // Runs until simulated time reaches 'until' or something stops the core.
  StopReason run(sim::ns_t until);
  // Asks a running core to stop at the next block boundary (callbacks).
  void stop() { stop_requested_ = true; }
  // A debugger's step: no idle skipping and time charged per instruction
  // (charge_step), so that a step costs what it runs; with mask_interrupts
  // no interrupt is taken (a debugger's interrupt mask).
  void set_stepping(bool stepping, bool mask_interrupts) {
    stepping_ = stepping;
    mask_interrupts_ = mask_interrupts;
  }
  // A debugger's breakpoints, watchpoints or instruction hooks are set: every
  // tick runs, so that each hits what it would hit.
  void set_watched(bool watched) { watched_ = watched; }
  void charge_step() {
    ++stats_.instructions;
    advance_cycles(1);
  }
  // Exceptions being handled (nested ones count each).
  size_t exception_depth() const { return active_.size(); }

  // Calls a function of the image with up to four arguments and returns r0.
  // Exceptions keep being taken meanwhile. False on anything but a return.
  bool call(uint32_t fn, const std::vector<uint32_t> &args, uint32_t *result, sim::ns_t until);

  // Runs until the core is about to execute addr (e.g. main).
  StopReason run_to(uint32_t addr, sim::ns_t until);

  // Memory and registers (for the node and tests).
  bool read_mem(uint32_t addr, void *out, size_t len) const;
  bool write_mem(uint32_t addr, const void *data, size_t len);
  uint32_t read_u32(uint32_t addr) const;
  uint32_t reg(int uc_reg) const;
  void set_reg(int uc_reg, uint32_t v);
  uint32_t pc() const;
  // Flash as a programmer writes it (a debugger's load): kept over resets,
  // with the code translated from the old bytes dropped. False outside flash.
  bool write_flash(uint32_t addr, const void *data, size_t len);
  // The engine, for the debugger's hooks (core_debug.h).
  uc_struct *engine() const;
  // System memory (0x1FFF0000-0x1FFFFFFF): the identifier bytes.
  void load_system_memory(uint32_t addr, const uint8_t *data, size_t len);

  // Called (from inside run) whenever the core settles in a halt loop, once
  // per boot: the function holding the loop and PRIMASK.
  std::function<void(const std::string &where, uint32_t primask)> on_halt;
  // Called once per block: after time has advanced, before exceptions are
  // taken. The node uses it for its limits.
  std::function<void()> on_block;
  // A write into a block held after free(): which allocation of the boot
  // made it (from 1; 0 if not seen), its address and size, where in it and
  // how many bytes, and the function that wrote (once per block).
  std::function<void(uint64_t nth, uint32_t block, uint32_t size, uint32_t offset, unsigned bytes,
                     const std::string &writer)>
      on_heap_violation;

  const std::string &error() const { return error_; }
  const CoreStats &stats() const { return stats_; }
  const std::string &halt_where() const { return halt_where_; }
  bool halted() const { return halted_; }
  // Lowest address below the top of RAM that the stack has written since
  // the last reset (the painted area scanned from the heap end upwards).
  uint32_t stack_low_water() const;

  // Engine callbacks (public so the C trampolines can reach them).
  void block_hook(uint64_t addr, uint32_t size);
  void intr_hook(uint32_t intno);
  void ram_write_hook(uint32_t addr, unsigned size);
  uint64_t mmio_read(uint32_t addr, unsigned size);
  void mmio_write(uint32_t addr, unsigned size, uint32_t value);
  void note_bad_access(uint32_t addr, unsigned size, int type);

 private:
  struct Block;
  struct Impl;

  bool fail(const std::string &why);
  const uint8_t *direct(uint32_t addr, size_t len) const;
  std::string where(uint32_t addr) const;
  std::string describe_insn(uint32_t addr) const;
  Block &block_at(uint32_t addr, uint32_t size);
  Block *known_block(uint32_t addr) const;
  void advance_cycles(uint64_t cycles);
  int execution_priority(bool with_masks);
  bool take_exception(uint32_t return_addr);
  bool enter_exception(int exc, uint32_t return_addr);
  bool exception_return(uint32_t exc_return);
  bool raise_fault(uint32_t return_addr, const std::string &why);
  bool handle_engine_stop(int uc_err);
  bool wait_for_event();
  void skip_idle(uint32_t addr, uint32_t primask);
  void check_idle(uint32_t addr, const Block &b);
  bool loop_reads_nothing(uint32_t addr) const;
  StopReason run_until_stop(sim::ns_t until, uint32_t stop_addr);
  bool hold_freed_block();
  void note_allocation(uint32_t addr);
  uint64_t ns_per_cycle_q32();
  uint32_t continuation_insns(uint32_t end);
  uint32_t pay_block_rest(uint32_t addr);
  // Crediting the ticks of a wait (cortex_m.cpp, "Ticks that do nothing").
  bool wait_detected(uint32_t addr, const uint32_t regs[17]);
  void wait_skip_done();
  void watch_tick(uint32_t addr, const uint32_t regs[17]);
  void wait_entry(int exc, uint32_t frame_at, const uint32_t regs[kWaitRegs]);
  void wait_return();
  void wait_forget() { wait_stage_ = 0; }
  void credit_wait();
  bool probe(const uint32_t regs[17], uint32_t counter, uint32_t out[17]);
  void probe_block(uint32_t addr);
  void set_loop_regs(const uint32_t regs[17]);

  CoreBus &bus_;
  const ElfImage &image_;
  CoreOptions opt_;
  std::unique_ptr<Impl> impl_;
  std::string error_;
  CoreStats stats_;

  uint32_t estack_ = 0x20010000, heap_start_ = 0, heap_end_var_ = 0;
  uint64_t ns_per_cycle_q32_ = 0;  // at the current HCLK; 0: to be read again
  uint64_t frac_q32_ = 0;          // a fraction of a nanosecond not yet passed on

  // Exceptions being handled, innermost last: number and group priority.
  std::vector<std::pair<int, int>> active_;

  sim::ns_t until_ = 0;
  bool stop_requested_ = false;
  bool stepping_ = false, mask_interrupts_ = false;
  bool error_stop_ = false;
  bool time_up_ = false;
  bool terminal_ = false;

  // Idle detection: an epoch ticks on every observable change.
  uint64_t epoch_ = 1;
  uint32_t snap_addr_ = 0;
  uint64_t snap_epoch_ = 0;
  uint32_t snap_age_ = 0;
  uint32_t snap_regs_[17] = {};
  // Recently entered blocks (a ring), to find a halt loop's body.
  static constexpr unsigned kRing = 32;
  uint32_t ring_addr_[kRing] = {};
  uint32_t ring_pos_ = 0;

  bool halted_ = false;
  std::string halt_where_;

  // Ticks that do nothing: where the tick of a wait being watched has got
  // to (0: none watched; 1: its tick is pending; 2: in its handler; 3: back
  // in the wait), and the engine's state around a credit.
  int wait_stage_ = 0;
  bool watched_ = false;
  bool credit_pending_ = false;  // the engine stopped to credit the wait's ticks
  bool resume_hooked_ = false;   // the block at resume_addr_ has had its hook
  uint32_t resume_addr_ = 0;
  bool probing_ = false, probe_bad_ = false;  // a turn of the loop run to see where it goes
  uint32_t probe_target_ = 0, probe_blocks_ = 0;
  uint64_t mmio_accesses_ = 0;
  uint32_t stop_addr_ = 0;  // run_to()'s or call()'s
  // An idle jump was made: its exception waits for a block of the program.
  bool after_skip_ = false;
  // The block at this address continues the one a wait was seen at past the
  // end of its translation page, and was paid for with it.
  uint32_t prepaid_at_ = 0;
  sim::ns_t now_ = 0;  // the bus's time, as the core last moved or read it in this run
  // The last look for an exception found none: what had happened by then.
  bool none_pending_ = false;
  uint64_t none_activity_ = 0, none_mmio_ = 0, none_exc_ = 0, exc_changes_ = 0;

  // The block held after the latest free() (hold_freed_blocks).
  uint32_t free_fn_ = 0;
  struct Held {
    uint32_t addr = 0, size = 0;
    bool reported = false;
    uint64_t nth = 0;
  } held_;
  // Allocations of this boot (hold_freed_blocks), counted at each entry of
  // malloc as the host build counts its calls: the call under way returns
  // to alloc_return_, and each block still out is known by its address.
  uint32_t malloc_fn_ = 0, alloc_return_ = 0;
  uint64_t allocs_ = 0, alloc_nth_ = 0;
  std::unordered_map<uint32_t, uint64_t> alloc_of_;
};

}  // namespace emu
