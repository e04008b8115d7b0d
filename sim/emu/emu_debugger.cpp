#include "emu_debugger.h"

#include <unicorn/unicorn.h>

#include "emu_node_impl.h"

namespace sim {

namespace {

const int kCoreRegs[emu::kGdbRegCount] = {
    UC_ARM_REG_R0,  UC_ARM_REG_R1,      UC_ARM_REG_R2,      UC_ARM_REG_R3,        UC_ARM_REG_R4,     UC_ARM_REG_R5,
    UC_ARM_REG_R6,  UC_ARM_REG_R7,      UC_ARM_REG_R8,      UC_ARM_REG_R9,        UC_ARM_REG_R10,    UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP,      UC_ARM_REG_LR,      UC_ARM_REG_PC,        UC_ARM_REG_XPSR,   UC_ARM_REG_MSP,
    UC_ARM_REG_PSP, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL};

// The region holding all of [addr, addr + len), or null.
const emu::MemRegion *region_of(uint32_t addr, size_t len) {
  for (const emu::MemRegion &r : emu::memory_map())
    if (addr >= r.base && len <= r.size && addr - r.base <= r.size - len) return &r;
  return nullptr;
}

// Peripheral space in the widest aligned accesses that fit, as the core
// would make them.
template <typename F>
bool each_access(uint32_t addr, size_t len, F f) {
  size_t off = 0;
  while (off < len) {
    const uint32_t a = addr + static_cast<uint32_t>(off);
    unsigned size = (a % 4 == 0 && len - off >= 4) ? 4 : (a % 2 == 0 && len - off >= 2) ? 2 : 1;
    if (!f(a, size, off)) return false;
    off += size;
  }
  return true;
}

}  // namespace

EmuDebugger::EmuDebugger(EmuNode &node) : node_(node), debug_(*node.core_) {}

EmuDebugger::~EmuDebugger() {
  if (node_.core_) node_.core_->on_block = nullptr;
}

bool EmuDebugger::listen(int port, std::string *error) { return listener_.listen(port, error); }

bool EmuDebugger::attach(std::string *error) {
  emu::GdbChannel *ch = listener_.accept(error);
  if (!ch) return false;
  session_.reset(new emu::GdbSession(*ch, *this));
  // Ctrl-C is looked for between blocks, not at every one.
  node_.core_->on_block = [this] {
    if ((++poll_count_ & 255) == 0 && session_ && session_->interrupted()) {
      interrupt_ = true;
      node_.core_->stop();
    }
  };
  node_.machine().emit(Event(node_.machine().clock().now(), kind::kGdb).str("state", "attached"));
  return true;
}

void EmuDebugger::detach() {
  // Breakpoints and watchpoints go; the tick set at main stays armed.
  debug_.clear();
  debug_.resume(false);
  node_.core_->on_block = nullptr;
  session_.reset();
  listener_.hang_up();
  node_.machine().emit(Event(node_.machine().clock().now(), kind::kGdb).str("state", "detached"));
}

emu::GdbResume EmuDebugger::serve(const emu::GdbStop &why) {
  const emu::GdbResume a = session_->halted(why);
  if (a == emu::GdbResume::cont || a == emu::GdbResume::step)
    debug_.resume(a == emu::GdbResume::step, session_->range_begin(), session_->range_end());
  if (a == emu::GdbResume::detach) detach();
  return a;
}

bool EmuDebugger::stopped(emu::GdbStop *why) {
  if (!session_) return false;
  *why = emu::GdbStop{};
  if (session_->lost()) return true;
  const emu::DebugHit &h = debug_.hit();
  if (h.kind != emu::DebugHit::none) {
    if (h.kind == emu::DebugHit::watch) {
      why->kind = h.how == emu::WatchKind::write  ? emu::GdbStop::watch
                  : h.how == emu::WatchKind::read ? emu::GdbStop::rwatch
                                                  : emu::GdbStop::awatch;
      why->addr = h.addr;
    }
    debug_.clear_hit();
    interrupt_ = false;
    return true;
  }
  if (interrupt_) {
    interrupt_ = false;
    why->signo = 2;
    return true;
  }
  return false;
}

int EmuDebugger::take_resets() {
  const int n = resets_;
  resets_ = 0;
  return n;
}

uint32_t EmuDebugger::read_register(unsigned n) {
  if (n >= emu::kGdbRegCount) return 0;
  const uint32_t v = node_.core_->reg(kCoreRegs[n]);
  return n == emu::kGdbRegPc ? v & ~1u : v;
}

bool EmuDebugger::write_register(unsigned n, uint32_t v) {
  if (n >= emu::kGdbRegCount) return false;
  emu::CortexM &c = *node_.core_;
  if (n == emu::kGdbRegPc) {
    c.set_reg(UC_ARM_REG_PC, v | 1u);
  } else if (n == emu::kGdbRegXpsr) {
    // The flags only: the exception number and the execution state are the core's.
    c.set_reg(UC_ARM_REG_APSR_NZCV, v & 0xF8000000u);
  } else {
    c.set_reg(kCoreRegs[n], v);
  }
  return true;
}

bool EmuDebugger::read_memory(uint32_t addr, size_t len, uint8_t *out) {
  const emu::MemRegion *r = region_of(addr, len);
  if (!r) return false;
  if (r->kind != emu::MemRegion::io) return node_.core_->read_mem(addr, out, len);
  // Through the bus, with the models' side effects, as the core would read.
  return each_access(addr, len, [&](uint32_t a, unsigned size, size_t off) {
    uint32_t v = 0;
    if (!node_.read(a, size, &v)) return false;
    for (unsigned i = 0; i < size; ++i) out[off + i] = static_cast<uint8_t>(v >> (8 * i));
    return true;
  });
}

bool EmuDebugger::write_memory(uint32_t addr, const uint8_t *data, size_t len) {
  const emu::MemRegion *r = region_of(addr, len);
  if (!r) return false;
  switch (r->kind) {
    case emu::MemRegion::ram: return node_.core_->write_mem(addr, data, len);
    case emu::MemRegion::flash: return node_.core_->write_flash(addr, data, len);
    case emu::MemRegion::rom: return false;
    case emu::MemRegion::io: break;
  }
  return each_access(addr, len, [&](uint32_t a, unsigned size, size_t off) {
    uint32_t v = 0;
    for (unsigned i = 0; i < size; ++i) v |= static_cast<uint32_t>(data[off + i]) << (8 * i);
    return node_.write(a, v, size);
  });
}

emu::GdbTarget::Point EmuDebugger::insert_point(char type, uint32_t addr, uint32_t len) {
  emu::PointError e = emu::PointError::unsupported;
  switch (type) {
    case '0':
    case '1': e = debug_.add_breakpoint(addr, type == '1'); break;
    case '2': e = debug_.add_watchpoint(addr, len, emu::WatchKind::write); break;
    case '3': e = debug_.add_watchpoint(addr, len, emu::WatchKind::read); break;
    case '4': e = debug_.add_watchpoint(addr, len, emu::WatchKind::access); break;
    default: break;
  }
  return e == emu::PointError::none            ? point_set
         : e == emu::PointError::no_comparator ? point_no_comparator
                                               : point_refused;
}

bool EmuDebugger::remove_point(char type, uint32_t addr, uint32_t len) {
  switch (type) {
    case '0':
    case '1': return debug_.remove_breakpoint(addr, type == '1');
    case '2': return debug_.remove_watchpoint(addr, len, emu::WatchKind::write);
    case '3': return debug_.remove_watchpoint(addr, len, emu::WatchKind::read);
    case '4': return debug_.remove_watchpoint(addr, len, emu::WatchKind::access);
    default: return false;
  }
}

std::string EmuDebugger::monitor_help() {
  return "  maskisr [auto|on|off|steponly]\n"
         "                     interrupts while stepping: auto (default) serves pending ones before the\n"
         "                     step and masks them during it; on: always masked; off: never; steponly:\n"
         "                     masked while stepping\n"
         "  limits [chip|off]  the chip's 6 hardware breakpoints and 4 watchpoints (chip, default), or\n"
         "                     as many as asked for (off)\n";
}

bool EmuDebugger::monitor(const std::string &cmd, std::string *out) {
  const size_t sp = cmd.find(' ');
  const std::string name = cmd.substr(0, sp), arg = sp == std::string::npos ? "" : cmd.substr(sp + 1);
  if (name == "maskisr") {
    emu::MaskIsr m;
    if (!arg.empty() && !emu::parse_mask_isr(arg, &m)) {
      *out = "maskisr: '" + arg + "' is none of auto, on, off, steponly\n";
      return true;
    }
    if (!arg.empty()) debug_.set_mask_isr(m);
    *out = std::string("maskisr ") + emu::mask_isr_name(debug_.mask_isr()) + "\n";
    return true;
  }
  if (name == "limits") {
    if (arg == "off" || arg == "chip") debug_.set_unlimited(arg == "off");
    else if (!arg.empty()) {
      *out = "limits: '" + arg + "' is neither chip nor off\n";
      return true;
    }
    const emu::DebugLimits &l = emu::CoreDebug::limits();
    *out = debug_.unlimited() ? "limits off: as many hardware breakpoints and watchpoints as asked for\n"
                              : "limits chip: " + std::to_string(l.breakpoints) + " hardware breakpoints, " +
                                    std::to_string(l.watchpoints) + " watchpoints\n";
    return true;
  }
  return false;
}

void EmuDebugger::reset() {
  // The node's own reset path, as SYSRESETREQ takes it.
  node_.reboot(ResetCause::software);
  debug_.clear_hit();
  interrupt_ = false;
  ++resets_;
}

// --- the node's side ----------------------------------------------------------

bool EmuNode::debug_halt(const emu::GdbStop &why, RunResult &r, Stop *end) {
  const emu::GdbResume a = dbg_->serve(why);
  r.resets += dbg_->take_resets();
  if (a == emu::GdbResume::kill || a == emu::GdbResume::lost) {
    const bool lost = a == emu::GdbResume::lost;
    *end = {lost ? StopReason::debugger_lost : StopReason::debugger_killed, "", ""};
    machine().emit(Event(machine().clock().now(), kind::kGdb).str("state", lost ? "lost" : "killed"));
    return false;
  }
  if (a == emu::GdbResume::detach && run_until_ == Machine::kNever) {
    // The run lasted as long as the session; from here on it has a limit.
    detach_until_ = machine().clock().now() + kRunAfterDetach;
  }
  return true;
}

}  // namespace sim
