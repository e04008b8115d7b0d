// The node's run loop, shared by the host runner and the emulator.
#include "sim/node.h"

namespace sim {

const char *stop_reason_name(StopReason r) {
  switch (r) {
    case StopReason::time_limit: return "time_limit";
    case StopReason::cycles_done: return "cycles_done";
    case StopReason::terminal_halt: return "terminal_halt";
    case StopReason::load_error: return "load_error";
    case StopReason::emulation_error: return "emulation_error";
    case StopReason::debugger_killed: return "debugger_killed";
    case StopReason::debugger_lost: return "debugger_lost";
    case StopReason::requested: return "requested";
    case StopReason::returned: return "returned";
  }
  return "?";
}

void emit_halt(Machine &m, const char *where, uint32_t primask) {
  m.emit(Event(m.clock().now(), kind::kHalt).str("where", where && *where ? where : "?").num("primask", primask));
}

void emit_heap_violation(Machine &m, const HeapViolation &v) {
  Event e(m.clock().now(), kind::kHeapViolation);
  e.str("what", "write into a freed block");
  if (v.block) e.unum("block", v.block);
  if (!v.addr.empty()) e.str("addr", v.addr);
  e.unum("size", v.size).unum("offset", v.offset).unum("bytes", v.bytes).str("writer", v.writer).str("found", v.found);
  m.emit(e);
}

FirmwareNode::FirmwareNode(const MachineConfig &config, EventSink &events, std::unique_ptr<RadioModel> radio)
    : machine_(config, events, std::move(radio)) {}

FirmwareNode::~FirmwareNode() = default;

void FirmwareNode::boot(bool power_on) {
  reset_core(power_on);
  const MachineConfig &cfg = machine_.config();
  load_system_memory(chip::kUidAddr, cfg.uid.data(), cfg.uid.size());
  const uint8_t flash_kb[2] = {chip::kFlashSizeKb & 0xFF, chip::kFlashSizeKb >> 8};
  load_system_memory(chip::kFlashSizeAddr, flash_kb, sizeof flash_kb);
  first_refresh_ = false;
  started_ = true;
  if (power_on) preset_tick(cfg.tick_start);
}

void FirmwareNode::power_on() {
  if (!started_ && ok()) boot(true);
}

void FirmwareNode::reboot(ResetCause cause) {
  machine_.reset(cause);
  boot(false);
  terminal_ = false;
}

RunResult FirmwareNode::run(const RunLimits &limits) {
  RunResult r;
  if (!ok()) {
    r.reason = StopReason::load_error;
    r.error = error_;
    return r;
  }
  if (terminal_) {
    r.reason = terminal_reason_;
    r.where = terminal_where_;
    r.error = terminal_error_;
    r.t_ns = machine_.clock().now();
    return r;
  }
  cycles_ = 0;
  cycle_target_ = limits.cycles;
  cycles_reached_ = false;
  machine_.on_watchdog_refresh = [this] {
    refreshed();
    if (!first_refresh_) {
      first_refresh_ = true;
      return;
    }
    ++cycles_;
    if (cycle_target_ && cycles_ >= cycle_target_) {
      cycles_reached_ = true;
      stop_soon();
    }
  };
  power_on();
  const ns_t until = limits.max_time ? limits.max_time : Machine::kNever;
  if (!ok() || !begin_run(until)) {
    r.reason = StopReason::load_error;
    r.error = error_;
  }
  while (r.reason != StopReason::load_error) {
    const Stop s = execute(until, r);
    if (s.reason == StopReason::requested || s.reason == StopReason::time_limit) {
      if (machine_.reset_request() != ResetCause::none) {
        ++r.resets;
        reboot(machine_.reset_request());
        if (!ok()) {
          r.reason = StopReason::load_error;
          r.error = error_;
        }
        continue;
      }
      if (cycles_reached_) {
        r.reason = StopReason::cycles_done;
        break;
      }
      if (s.reason == StopReason::time_limit) {
        r.reason = StopReason::time_limit;
        break;
      }
      continue;
    }
    r.reason = s.reason;
    if (r.reason == StopReason::debugger_killed || r.reason == StopReason::debugger_lost) break;
    // terminal_halt or emulation_error: for good.
    terminal_ = true;
    terminal_reason_ = s.reason;
    terminal_where_ = s.where.empty() && s.reason == StopReason::terminal_halt ? "?" : s.where;
    terminal_error_ = s.error;
    r.where = terminal_where_;
    r.error = terminal_error_;
    break;
  }
  cycles_reached_ = false;
  machine_.on_watchdog_refresh = nullptr;
  r.t_ns = machine_.clock().now();
  r.cycles = cycles_;
  end_run(r);
  return r;
}

}  // namespace sim
