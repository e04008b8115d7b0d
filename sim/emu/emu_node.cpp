// The emulated node: the image on the core, every peripheral and system
// control space access going to the Machine's models, the Machine's
// interrupt controller deciding what the core takes.
#include <cxxabi.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "emu_node_impl.h"
#include "nvic.h"
#include "subghzspi.h"
#include "usart.h"

namespace sim {

namespace {

using chip::Block;
constexpr uint32_t kVtor = chip::base_of(Block::scs) + NvicModel::kVtor;
// For the answer-to-radio figure: the meter port's receive data register and
// the radio bus data register.
constexpr uint32_t kUsart1Rdr = chip::base_of(Block::usart1) + UsartModel::kRdr;
constexpr uint32_t kSubGhzSpiDr = chip::base_of(Block::subghzspi) + SubGhzSpiModel::kDr;

// The Machine answers an address no model covers with 0 and a "bus_error"
// event, and counts it; the emulator stops the run there with a report
// naming the block of code that made the access.
std::string hex32(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08" PRIX32, v);
  return b;
}

// "rx_byte(UART_HandleTypeDef*)" rather than its mangled name.
std::string demangled(const std::string &name) {
  if (name.empty()) return "?";
  int status = 0;
  char *d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  std::string out = status == 0 && d ? d : name;
  std::free(d);
  return out;
}

}  // namespace

EmuNode::EmuNode(Machine &machine, const std::string &elf_path, const EmuOptions &options) : m_(machine) {
  if (!image_.load(elf_path, &error_)) return;
  // The build writes "variant=<v> profile=... board=..." into its image.
  const std::string built = image_.note("Vantorel");
  const size_t at = built.find("variant=");
  const std::string recorded = at == std::string::npos ? "" : built.substr(at + 8, built.find(' ', at) - at - 8);
  if (!options.variant.empty() && !recorded.empty() && recorded != options.variant) {
    error_ = elf_path + " was built for variant " + recorded + ", not " + options.variant + ": run it with --variant " +
             recorded + " or give the " + options.variant + " image";
    return;
  }
  emu::CoreOptions o;
  o.idle_skip = options.idle_skip;
  o.hold_freed_blocks = options.heap_check;
  o.mmio_cycles = m_.config().access_cycles;
  core_.reset(new emu::CortexM(*this, image_, o));
  if (!core_->init()) {
    error_ = elf_path + ": " + core_->error();
    return;
  }
  image_.address("main", &main_);
  image_.address("uwTick", &uw_tick_);
  image_.address("_end", &heap_start_);
  image_.address("__sbrk_heap_end", &heap_end_var_);
  if (!image_.address("_estack", &estack_)) estack_ = 0x20010000u;
  core_->on_heap_violation = [this](uint32_t block, uint32_t size, uint32_t offset, unsigned bytes,
                                    const std::string &writer) {
    m_.emit(Event(m_.clock().now(), kind::kHeapViolation)
                .str("what", "write into a freed block")
                .str("addr", hex32(block))
                .unum("size", size)
                .unum("offset", offset)
                .unum("bytes", bytes)
                .str("writer", demangled(writer))
                .str("found", "write"));
  };
  core_->on_halt = [this](const std::string &where, uint32_t primask) {
    m_.emit(Event(m_.clock().now(), kind::kHalt).str("where", where.empty() ? "?" : where).num("primask", primask));
  };
  if (options.gdb_port >= 0) {
    dbg_.reset(new EmuDebugger(*this));
    if (!dbg_->listen(options.gdb_port, &error_)) return;
    m_.emit(Event(m_.clock().now(), kind::kGdb).str("state", "listening").num("port", dbg_->port()));
    if (options.on_gdb_listening) options.on_gdb_listening(dbg_->port());
  }
}

EmuNode::~EmuNode() = default;

// --- the bus --------------------------------------------------------------

bool EmuNode::read(uint32_t addr, unsigned size, uint32_t *value) {
  const uint64_t errors = m_.bus_errors();
  *value = m_.read(addr, size);
  if (m_.bus_errors() != errors) return false;
  if (addr == kUsart1Rdr) {
    last_rx_ = m_.clock().now();
    answer_seen_ = true;
  }
  return true;
}

bool EmuNode::write(uint32_t addr, uint32_t value, unsigned size) {
  if (addr == kSubGhzSpiDr && answer_seen_) {
    answer_seen_ = false;
    answer_to_radio_ = static_cast<int64_t>(m_.clock().now() - last_rx_);
    if (answer_to_radio_ > answer_to_radio_max_) answer_to_radio_max_ = answer_to_radio_;
  }
  const uint64_t errors = m_.bus_errors();
  m_.write(addr, value, size);
  return m_.bus_errors() == errors;
}

ns_t EmuNode::now() { return m_.clock().now(); }
void EmuNode::advance_to(ns_t t) { m_.advance_to(t); }
bool EmuNode::skip_to_next_event(ns_t limit) { return m_.skip_to_next_event(limit); }
uint32_t EmuNode::hclk_hz() { return m_.hclk_hz(); }
double EmuNode::clock_scale() { return m_.sysclk_scale(); }
bool EmuNode::reset_requested() { return m_.reset_request() != ResetCause::none || cycles_reached_; }
int EmuNode::pending_exception(int p) { return m_.pending_exception(p); }
int EmuNode::exception_priority(int exc) { return m_.group_priority(exc); }
void EmuNode::exception_entered(int exc) { m_.activate(exc); }
void EmuNode::exception_returned(int exc) { m_.deactivate(exc); }
bool EmuNode::could_preempt(int p) { return m_.could_preempt(p); }
bool EmuNode::reset_can_come() { return m_.watchdog_running(); }
uint32_t EmuNode::vector_table() { return m_.read(kVtor, 4) & ~0x7Fu; }

// --- running ----------------------------------------------------------------

void EmuNode::note_memory_marks() {
  const uint32_t low = core_->stack_low_water();
  if (estack_ - low > stack_max_) stack_max_ = estack_ - low;
  if (heap_end_var_ && heap_start_) {
    const uint32_t end = core_->read_u32(heap_end_var_);
    if (end > heap_start_ && end - heap_start_ > heap_max_) heap_max_ = end - heap_start_;
  }
}

void EmuNode::boot(bool power_on) {
  if (!power_on) note_memory_marks();
  core_->reset();
  const MachineConfig &cfg = m_.config();
  core_->load_system_memory(chip::kUidAddr, cfg.uid.data(), cfg.uid.size());
  const uint8_t flash_kb[2] = {chip::kFlashSizeKb & 0xFF, chip::kFlashSizeKb >> 8};
  core_->load_system_memory(chip::kFlashSizeAddr, flash_kb, sizeof flash_kb);
  first_refresh_ = false;
  started_ = true;
  if (power_on && uw_tick_ && main_ && dbg_) {
    // The core waits for the debugger at the reset vector: the tick is set
    // on the way through main instead.
    const uint32_t t = cfg.tick_start, at = uw_tick_;
    if (t) dbg_->core_debug().call_once_at(main_, [this, t, at] { core_->write_mem(at, &t, 4); });
  } else if (power_on && uw_tick_ && main_) {
    // The tick starts where the configuration says; the reset code zeroes
    // it first, so it is set once the core reaches main.
    const emu::StopReason r = core_->run_to(main_, emu::kForever);
    if (r == emu::StopReason::Returned) {
      const uint32_t t = cfg.tick_start;
      core_->write_mem(uw_tick_, &t, 4);
    } else if (r == emu::StopReason::Error) {
      error_ = core_->error();
    }
  }
}

void EmuNode::power_on() {
  if (!started_ && ok()) boot(true);
}

RunResult EmuNode::run(const RunLimits &limits) {
  RunResult r;
  if (!ok()) {
    r.reason = StopReason::load_error;
    r.error = error_;
    return r;
  }
  if (!emulation_error_.empty()) {
    r.reason = StopReason::emulation_error;
    r.error = emulation_error_;
    r.where = terminal_where_;
    r.t_ns = m_.clock().now();
    return r;
  }
  if (terminal_) {
    r.reason = StopReason::terminal_halt;
    r.where = terminal_where_;
    r.t_ns = m_.clock().now();
    return r;
  }
  cycles_ = 0;
  cycle_target_ = limits.cycles;
  cycles_reached_ = false;
  m_.on_watchdog_refresh = [this] {
    const uint64_t done = core_->stats().instructions;
    if (!refresh_seen_) {
      refresh_seen_ = true;
      refresh_instr_first_ = done;
    } else {
      refresh_instr_last_ = done;
      ++report_cycles_;
    }
    if (!first_refresh_) {
      first_refresh_ = true;
      return;
    }
    ++cycles_;
    if (cycle_target_ && cycles_ >= cycle_target_) {
      cycles_reached_ = true;
      core_->stop();
    }
  };
  power_on();
  // A debugger first finds the core at the reset vector.
  emu::GdbStop debug_stop;
  bool debug_stopped = false;
  if (dbg_ && !dbg_->attached() && ok() && !(debug_stopped = dbg_->attach(&error_))) {
    r.reason = StopReason::load_error;
    r.error = error_;
  }
  const ns_t until = limits.max_time ? limits.max_time : emu::kForever;
  while (r.reason != StopReason::load_error) {
    if (!ok()) {
      r.reason = StopReason::load_error;
      r.error = error_;
      break;
    }
    if (debug_stopped && !debug_halt(debug_stop, r)) break;
    const emu::StopReason s = core_->run(until);
    if ((debug_stopped = dbg_ && dbg_->stopped(&debug_stop))) continue;
    if (s == emu::StopReason::Requested || s == emu::StopReason::TimeLimit) {
      if (m_.reset_request() != ResetCause::none) {
        m_.reset(m_.reset_request());
        ++r.resets;
        boot(false);
        continue;
      }
      if (cycles_reached_) {
        r.reason = StopReason::cycles_done;
        break;
      }
      if (s == emu::StopReason::TimeLimit) {
        r.reason = StopReason::time_limit;
        break;
      }
      continue;
    }
    if (s == emu::StopReason::Halted && dbg_ && dbg_->attached()) {
      // Halted for good: the debugger may still look, or reset the chip.
      debug_stopped = true;
      debug_stop = emu::GdbStop{};
      continue;
    }
    if (s == emu::StopReason::Halted) {
      terminal_ = true;
      terminal_where_ = core_->halt_where().empty() ? "?" : core_->halt_where();
      r.reason = StopReason::terminal_halt;
      r.where = terminal_where_;
      break;
    }
    // The image did something the models do not cover: say what and where,
    // and stop for good.
    emulation_error_ = "emulation stopped: " + core_->error();
    terminal_where_ = image_.function_at(core_->pc());
    Event err(m_.clock().now(), kind::kEmuError);
    err.str("what", core_->error()).str("pc", hex32(core_->pc()));
    if (!terminal_where_.empty()) err.str("function", terminal_where_);
    m_.emit(err);
    if (dbg_ && dbg_->attached()) {
      // The debugger sees where; a reset from it runs on, anything else ends the run.
      emu::GdbStop segv;
      segv.signo = 11;
      const int resets = r.resets;
      if (!debug_halt(segv, r)) break;
      if (r.resets != resets) continue;
    }
    terminal_ = true;
    r.reason = StopReason::emulation_error;
    r.error = emulation_error_;
    r.where = terminal_where_;
    break;
  }
  if (dbg_ && dbg_->attached() && dbg_->session()) {
    if (r.reason == StopReason::time_limit || r.reason == StopReason::cycles_done) dbg_->session()->exited(0);
    if (r.reason == StopReason::emulation_error) dbg_->session()->exited(11, true);
  }
  cycles_reached_ = false;
  m_.on_watchdog_refresh = nullptr;
  r.t_ns = m_.clock().now();
  r.cycles = cycles_;
  m_.emit(emu_report_event(r.t_ns, report()));
  return r;
}

EmuReport EmuNode::report() const {
  EmuReport e;
  if (!core_) return e;
  const_cast<EmuNode *>(this)->note_memory_marks();
  const emu::CoreStats &s = core_->stats();
  e.instructions = s.instructions;
  e.cycles = s.cycles;
  e.ipc = s.cycles ? static_cast<double>(s.instructions) / static_cast<double>(s.cycles) : 0.0;
  e.skipped_ns = s.skipped_ns;
  e.exceptions = s.exceptions;
  e.stack_bytes = stack_max_;
  e.heap_bytes = heap_max_;
  e.answer_to_radio_ns = answer_to_radio_;
  e.answer_to_radio_max_ns = answer_to_radio_max_;
  e.boots = m_.boots();
  e.report_cycles = report_cycles_;
  e.instructions_per_report_cycle = report_cycles_ ? static_cast<double>(refresh_instr_last_ - refresh_instr_first_) /
                                                         static_cast<double>(report_cycles_)
                                                   : 0.0;
  return e;
}

std::unique_ptr<Node> make_emu_node(Machine &machine, const std::string &elf_path, const EmuOptions &options) {
  return std::unique_ptr<Node>(new EmuNode(machine, elf_path, options));
}

std::unique_ptr<Node> make_emu_node(Machine &machine, const std::string &elf_path) {
  return make_emu_node(machine, elf_path, EmuOptions{});
}

bool emu_report(Node &node, EmuReport *out) {
  auto *e = dynamic_cast<EmuNode *>(&node);
  if (!e) return false;
  *out = e->report();
  return true;
}

Event emu_report_event(ns_t t, const EmuReport &r) {
  Event e(t, kind::kEmuReport);
  e.unum("instructions", r.instructions)
      .unum("cycles", r.cycles)
      .real("ipc", r.ipc)
      .unum("skipped_ns", r.skipped_ns)
      .unum("exceptions", r.exceptions)
      .unum("stack_bytes", r.stack_bytes)
      .unum("heap_bytes", r.heap_bytes)
      .num("answer_to_radio_ns", r.answer_to_radio_ns)
      .num("answer_to_radio_max_ns", r.answer_to_radio_max_ns)
      .unum("boots", r.boots)
      .unum("report_cycles", r.report_cycles)
      .real("instructions_per_report_cycle", r.instructions_per_report_cycle);
  return e;
}

}  // namespace sim
