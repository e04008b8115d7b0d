#include "core_debug.h"

#include <unicorn/unicorn.h>

namespace emu {

namespace {

void cb_code(uc_engine *, uint64_t addr, uint32_t, void *user) {
  static_cast<CoreDebug *>(user)->on_code(static_cast<uint32_t>(addr));
}
void cb_mem(uc_engine *, uc_mem_type type, uint64_t addr, int size, int64_t, void *user) {
  static_cast<CoreDebug *>(user)->on_access(static_cast<uint32_t>(addr), static_cast<unsigned>(size),
                                            type == UC_MEM_WRITE);
}

bool is_ram(uint32_t addr, uint32_t len) {
  for (const MemRegion &r : memory_map())
    if (r.kind == MemRegion::ram && addr >= r.base && len <= r.size && addr - r.base <= r.size - len) return true;
  return false;
}

}  // namespace

CoreDebug::CoreDebug(CortexM &core) : core_(core) {}

CoreDebug::~CoreDebug() { drop_hooks(); }

bool CoreDebug::add_breakpoint(uint32_t addr) {
  addr &= ~1u;
  dirty_ |= breakpoints_.insert(addr).second;
  return true;
}

bool CoreDebug::remove_breakpoint(uint32_t addr) {
  dirty_ |= breakpoints_.erase(addr & ~1u) > 0;
  return true;
}

bool CoreDebug::add_watchpoint(uint32_t addr, uint32_t len, WatchKind kind) {
  if (len == 0 || !is_ram(addr, len)) return false;
  dirty_ |= watches_.insert(Watch{addr, len, kind}).second;
  return true;
}

bool CoreDebug::remove_watchpoint(uint32_t addr, uint32_t len, WatchKind kind) {
  dirty_ |= watches_.erase(Watch{addr, len, kind}) > 0;
  return true;
}

void CoreDebug::clear() {
  breakpoints_.clear();
  watches_.clear();
  stepping_ = false;
  dirty_ = true;
  drop_hooks();
}

void CoreDebug::call_once_at(uint32_t addr, std::function<void()> fn) {
  once_addr_ = addr & ~1u;
  once_fn_ = std::move(fn);
  dirty_ = true;
}

void CoreDebug::drop_hooks() {
  uc_engine *uc = core_.engine();
  if (!uc) return;
  for (size_t h : hooks_) uc_hook_del(uc, static_cast<uc_hook>(h));
  hooks_.clear();
  tracing_ = false;
}

void CoreDebug::resume(bool step) {
  uc_engine *uc = core_.engine();
  const uint32_t pc = core_.pc() & ~1u;
  clear_hit();
  watch_pending_ = false;
  stepping_ = step;
  step_started_ = false;
  step_from_ = pc;
  skip_armed_ = breakpoints_.count(pc) > 0;
  skip_bp_ = pc;

  const bool trace = stepping_ || !watches_.empty();
  if (!dirty_ && trace == tracing_) return;
  drop_hooks();
  uc_hook h = 0;
  if (trace) {
    if (uc_hook_add(uc, &h, UC_HOOK_CODE, reinterpret_cast<void *>(cb_code), this, 1, 0) == UC_ERR_OK)
      hooks_.push_back(h);
    tracing_ = true;
  } else {
    std::set<uint32_t> at = breakpoints_;
    if (once_addr_) at.insert(once_addr_);
    for (uint32_t a : at)
      if (uc_hook_add(uc, &h, UC_HOOK_CODE, reinterpret_cast<void *>(cb_code), this, a, a) == UC_ERR_OK)
        hooks_.push_back(h);
  }
  for (const Watch &w : watches_) {
    // An access that starts below the watched bytes may still cover them.
    const uint32_t from = w.addr >= 3 ? w.addr - 3 : 0, to = w.addr + w.len - 1;
    const bool reads = w.kind != WatchKind::write, writes = w.kind != WatchKind::read;
    if (reads && uc_hook_add(uc, &h, UC_HOOK_MEM_READ, reinterpret_cast<void *>(cb_mem), this, from, to) == UC_ERR_OK)
      hooks_.push_back(h);
    if (writes && uc_hook_add(uc, &h, UC_HOOK_MEM_WRITE, reinterpret_cast<void *>(cb_mem), this, from, to) == UC_ERR_OK)
      hooks_.push_back(h);
  }
  // Code translated before carries the old hooks (or none).
  for (const MemRegion &r : memory_map())
    if (r.kind != MemRegion::io) uc_ctl_remove_cache(uc, r.base, static_cast<uint64_t>(r.base) + r.size);
  dirty_ = false;
}

void CoreDebug::stop_here(DebugHit::Kind kind) {
  if (kind != DebugHit::watch) {
    hit_ = DebugHit{};
    hit_.kind = kind;
  }
  core_.stop();
  uc_emu_stop(core_.engine());
}

void CoreDebug::on_code(uint32_t addr) {
  if (once_addr_ && addr == once_addr_) {
    once_addr_ = 0;
    std::function<void()> fn = std::move(once_fn_);
    once_fn_ = nullptr;
    if (fn) fn();
  }
  // A watched access completed with the instruction before this one.
  if (watch_pending_) {
    watch_pending_ = false;
    hit_ = pending_;
    stop_here(DebugHit::watch);
    return;
  }
  const bool skip = skip_armed_ && addr == skip_bp_;
  skip_armed_ = false;
  if (stepping_) {
    if (!step_started_ && addr == step_from_) {
      step_started_ = true;
      return;
    }
    stop_here(DebugHit::step);
    return;
  }
  if (!skip && breakpoints_.count(addr)) stop_here(DebugHit::breakpoint);
}

void CoreDebug::on_access(uint32_t addr, unsigned size, bool write) {
  if (watch_pending_) return;
  for (const Watch &w : watches_) {
    if (addr + size <= w.addr || addr >= w.addr + w.len) continue;
    if ((w.kind == WatchKind::write && !write) || (w.kind == WatchKind::read && write)) continue;
    pending_ = DebugHit{};
    pending_.kind = DebugHit::watch;
    pending_.addr = w.addr;
    pending_.how = w.kind;
    watch_pending_ = true;
    return;
  }
}

}  // namespace emu
