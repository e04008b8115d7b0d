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
#include <tuple>
#include <vector>

#include "cortex_m.h"

namespace emu {

enum class WatchKind { write, read, access };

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

  bool add_breakpoint(uint32_t addr);
  bool remove_breakpoint(uint32_t addr);
  // RAM only (false elsewhere).
  bool add_watchpoint(uint32_t addr, uint32_t len, WatchKind kind);
  bool remove_watchpoint(uint32_t addr, uint32_t len, WatchKind kind);
  void clear();

  // Once, before the instruction at addr runs, without stopping (the node
  // uses it to set the tick when the core first reaches main).
  void call_once_at(uint32_t addr, std::function<void()> fn);

  // Installs the hooks asked for and arms the next run: one instruction
  // when stepping (an IT block with the instructions it makes conditional
  // is one), and no stop at a breakpoint at the current pc before it has run.
  void resume(bool step);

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
  void drop_hooks();

  CortexM &core_;
  std::set<uint32_t> breakpoints_;
  std::set<Watch> watches_;
  uint32_t once_addr_ = 0;
  std::function<void()> once_fn_;
  bool dirty_ = true;
  std::vector<size_t> hooks_;  // engine hook handles
  bool tracing_ = false;       // a hook on every instruction is installed

  // The run being made.
  bool stepping_ = false;
  uint32_t step_from_ = 0;
  bool step_started_ = false;
  uint32_t skip_bp_ = 0;
  bool skip_armed_ = false;
  bool watch_pending_ = false;
  DebugHit pending_;
  DebugHit hit_;
};

}  // namespace emu
