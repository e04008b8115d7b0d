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

const MemRegion *region_of(uint32_t addr, uint32_t len) {
  for (const MemRegion &r : memory_map())
    if (addr >= r.base && len <= r.size && addr - r.base <= r.size - len) return &r;
  return nullptr;
}

// FPB comparators match instruction addresses of the code region only.
constexpr uint32_t kCodeRegionEnd = 0x20000000;

}  // namespace

const char *mask_isr_name(MaskIsr m) {
  switch (m) {
    case MaskIsr::auto_: return "auto";
    case MaskIsr::on: return "on";
    case MaskIsr::off: return "off";
    case MaskIsr::steponly: return "steponly";
  }
  return "?";
}

bool parse_mask_isr(const std::string &s, MaskIsr *m) {
  for (MaskIsr k : {MaskIsr::auto_, MaskIsr::on, MaskIsr::off, MaskIsr::steponly})
    if (s == mask_isr_name(k)) {
      *m = k;
      return true;
    }
  return false;
}

const DebugLimits &CoreDebug::limits() {
  static const DebugLimits l;
  return l;
}

CoreDebug::CoreDebug(CortexM &core) : core_(core) {}

CoreDebug::~CoreDebug() { drop_hooks(); }

void CoreDebug::update_breakpoints() {
  std::set<uint32_t> all = hw_breakpoints_;
  all.insert(sw_breakpoints_.begin(), sw_breakpoints_.end());
  if (all != breakpoints_) {
    breakpoints_.swap(all);
    dirty_ = true;
  }
}

PointError CoreDebug::add_breakpoint(uint32_t addr, bool hardware) {
  addr &= ~1u;
  const MemRegion *r = region_of(addr, 2);
  if (!r || r->kind == MemRegion::io) return PointError::unsupported;
  if (hardware) {
    if (addr >= kCodeRegionEnd) return PointError::unsupported;
    if (!hw_breakpoints_.count(addr) && !unlimited_ && hw_breakpoints_.size() >= limits().breakpoints)
      return PointError::no_comparator;
    hw_breakpoints_.insert(addr);
  } else {
    // A breakpoint instruction written into memory: RAM only. gdb places
    // those in flash as hardware ones (the memory map says it is flash).
    if (r->kind != MemRegion::ram) return PointError::unsupported;
    sw_breakpoints_.insert(addr);
  }
  update_breakpoints();
  return PointError::none;
}

bool CoreDebug::remove_breakpoint(uint32_t addr, bool hardware) {
  (hardware ? hw_breakpoints_ : sw_breakpoints_).erase(addr & ~1u);
  update_breakpoints();
  return true;
}

PointError CoreDebug::add_watchpoint(uint32_t addr, uint32_t len, WatchKind kind) {
  if (len == 0 || len > 0x8000 || (len & (len - 1)) != 0 || addr % len != 0 || !region_of(addr, len))
    return PointError::unsupported;
  const Watch w{addr, len, kind};
  if (!watches_.count(w) && !unlimited_ && watches_.size() >= limits().watchpoints) return PointError::no_comparator;
  dirty_ |= watches_.insert(w).second;
  return PointError::none;
}

bool CoreDebug::remove_watchpoint(uint32_t addr, uint32_t len, WatchKind kind) {
  dirty_ |= watches_.erase(Watch{addr, len, kind}) > 0;
  return true;
}

void CoreDebug::clear() {
  breakpoints_.clear();
  hw_breakpoints_.clear();
  sw_breakpoints_.clear();
  watches_.clear();
  mask_isr_ = MaskIsr::auto_;
  unlimited_ = false;
  stepping_ = false;
  dirty_ = true;
  drop_hooks();
  core_.set_watched(once_addr_ != 0);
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

void CoreDebug::resume(bool step, uint32_t range_begin, uint32_t range_end) {
  uc_engine *uc = core_.engine();
  const uint32_t pc = core_.pc() & ~1u;
  clear_hit();
  watch_pending_ = false;
  stepping_ = step;
  step_started_ = false;
  step_from_ = pc;
  range_begin_ = step ? range_begin & ~1u : 0;
  range_end_ = step && range_end > range_begin ? range_end & ~1u : 0;
  step_depth_ = core_.exception_depth();
  // auto lets pending interrupts in before the step and masks them once the
  // stepped instruction runs (on_code); a range step lets them in between its
  // instructions, their handlers running unseen.
  core_.set_stepping(step,
                     step ? (mask_isr_ == MaskIsr::on || mask_isr_ == MaskIsr::steponly) : mask_isr_ == MaskIsr::on);
  skip_armed_ = breakpoints_.count(pc) > 0;
  skip_bp_ = pc;

  const bool trace = stepping_ || !watches_.empty();
  core_.set_watched(trace || !breakpoints_.empty() || once_addr_ != 0);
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
    const size_t depth = core_.exception_depth();
    // A handler of an interrupt served in the step (auto): runs unseen.
    const bool served = mask_isr_ == MaskIsr::auto_ && depth > step_depth_ && (!step_started_ || range_end_);
    if (!served) {
      if (!step_started_ && addr == step_from_ && depth == step_depth_) {
        step_started_ = true;
        if (mask_isr_ == MaskIsr::auto_ && !range_end_) core_.set_stepping(true, true);
      } else if (!step_started_ || !range_end_ || depth != step_depth_ || addr < range_begin_ || addr >= range_end_) {
        stop_here(DebugHit::step);
        return;
      } else if (breakpoints_.count(addr)) {
        stop_here(DebugHit::breakpoint);
        return;
      }
    }
    core_.charge_step();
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
