// What a debugger does to the emulated core: breakpoints, watchpoints on
// RAM, single steps. Nothing here costs anything until it is asked for: a
// breakpoint hooks its own address only, a watchpoint its own bytes, and
// only stepping or a watchpoint traces every instruction (the stop must come
// right after the instruction that made the access).
//
// A hit stops the core at the next instruction boundary: the run returns
// StopReason::requested and hit() says why. The engine calls no code hook
// for the instructions an IT block makes conditional, so a stop never splits
// one (resuming inside it would lose its state). Hooks change only between
// runs (resume()).
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "cortex_m.h"

namespace emu {

enum class WatchKind { write, read, access };

// Interrupts while the debugger steps or runs the core. auto: interrupts
// that are pending when a step begins are served first (their handlers run
// unseen), then the instruction is stepped with interrupts masked, so a step
// never lands in a handler and time-driven interrupts are not lost; on:
// masked while stepping and running; off: never masked; steponly: masked
// while stepping only.
enum class MaskIsr { auto_, on, off, steponly };
const char *mask_isr_name(MaskIsr m);
bool parse_mask_isr(const std::string &s, MaskIsr *m);

// The chip's debug units: comparators for hardware breakpoints (code region
// only) and watchpoints. Software breakpoints (in RAM) are not counted.
struct DebugLimits {
  unsigned breakpoints = 6, watchpoints = 4;
};

// Why a breakpoint or watchpoint is refused.
enum class PointError { none, no_comparator, unsupported };

struct DebugHit {
  enum Kind { none, breakpoint, step, watch } kind = none;
  uint32_t addr = 0;  // watch: the watched address that was accessed
  WatchKind how = WatchKind::write;
};

class CoreDebug {
 public:
  explicit CoreDebug(CortexM &core);
  ~CoreDebug();
  CoreDebug(const CoreDebug &) = delete;
  CoreDebug &operator=(const CoreDebug &) = delete;

  // hardware: one of the chip's comparators (an address of the code region,
  // below 0x20000000); else a software breakpoint, which needs writable
  // memory (RAM).
  PointError add_breakpoint(uint32_t addr, bool hardware);
  bool remove_breakpoint(uint32_t addr, bool hardware);
  // Any address of the memory map (RAM and peripheral registers alike), as
  // the chip's comparators match the data address of every access: a length
  // of a power of two up to 32 KB, aligned to it.
  PointError add_watchpoint(uint32_t addr, uint32_t len, WatchKind kind);
  bool remove_watchpoint(uint32_t addr, uint32_t len, WatchKind kind);
  // Breakpoints and watchpoints go, the interrupt mask and the limits are
  // the chip's again.
  void clear();

  void set_mask_isr(MaskIsr m) { mask_isr_ = m; }
  MaskIsr mask_isr() const { return mask_isr_; }
  // unlimited: as many comparators as asked for.
  void set_unlimited(bool unlimited) { unlimited_ = unlimited; }
  bool unlimited() const { return unlimited_; }
  static const DebugLimits &limits();

  // Once, before the instruction at addr runs, without stopping (the node
  // uses it to set the tick when the core first reaches main).
  void call_once_at(uint32_t addr, std::function<void()> fn);

  // Installs the hooks asked for and arms the next run: one instruction
  // when stepping (an IT block with the instructions it makes conditional
  // is one), and no stop at a breakpoint at the current pc before it has run.
  // A range step (range_end > range_begin) goes on while the core stops in
  // [range_begin, range_end).
  void resume(bool step, uint32_t range_begin = 0, uint32_t range_end = 0);

  const DebugHit &hit() const { return hit_; }
  void clear_hit() { hit_ = DebugHit{}; }

  // Engine callbacks.
  void on_code(uint32_t addr);
  void on_access(uint32_t addr, unsigned size, bool write);

 private:
  struct Watch {
    uint32_t addr, len;
    WatchKind kind;
    bool operator<(const Watch &o) const { return std::tie(addr, len, kind) < std::tie(o.addr, o.len, o.kind); }
  };
  void stop_here(DebugHit::Kind kind);
  void update_breakpoints();
  void drop_hooks();

  CortexM &core_;
  std::set<uint32_t> breakpoints_;  // hardware and software
  std::set<uint32_t> hw_breakpoints_, sw_breakpoints_;
  MaskIsr mask_isr_ = MaskIsr::auto_;
  bool unlimited_ = false;
  std::set<Watch> watches_;
  uint32_t once_addr_ = 0;
  std::function<void()> once_fn_;
  bool dirty_ = true;
  std::vector<size_t> hooks_;  // engine hook handles
  bool tracing_ = false;       // a hook on every instruction is installed

  // The run being made.
  bool stepping_ = false;
  uint32_t step_from_ = 0;
  uint32_t range_begin_ = 0, range_end_ = 0;
  size_t step_depth_ = 0;  // exceptions active when the step began
  bool step_started_ = false;
  uint32_t skip_bp_ = 0;
  bool skip_armed_ = false;
  bool watch_pending_ = false;
  DebugHit pending_;
  DebugHit hit_;
};

}  // namespace emu
