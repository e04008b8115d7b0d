// The emulated node: the image on the core, every peripheral and system
// control space access going to the Machine's models, the Machine's
// interrupt controller deciding what the core takes.
#include <cxxabi.h>

#include <algorithm>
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

EmuNode::EmuNode(const MachineConfig &config, EventSink &events, std::unique_ptr<RadioModel> radio,
                 const std::string &elf_path, const EmuOptions &options)
    : FirmwareNode(config, events, std::move(radio)) {
  std::string err;
  if (!image_.load(elf_path, &err)) {
    set_error(err);
    return;
  }
  // The build writes "variant=<v> profile=... board=..." into its image.
  const std::string built = image_.note("Vantorel");
  const size_t at = built.find("variant=");
  const std::string recorded = at == std::string::npos ? "" : built.substr(at + 8, built.find(' ', at) - at - 8);
  if (!options.variant.empty() && !recorded.empty() && recorded != options.variant) {
    set_error(elf_path + " was built for variant " + recorded + ", not " + options.variant +
              ": run it with --variant " + recorded + " or give the " + options.variant + " image");
    return;
  }
  emu::CoreOptions o;
  o.idle_skip = options.idle_skip;
  o.hold_freed_blocks = options.heap_check;
  o.mmio_cycles = machine().config().access_cycles;
  core_.reset(new emu::CortexM(*this, image_, o));
  if (!core_->init()) {
    set_error(elf_path + ": " + core_->error());
    return;
  }
  image_.address("main", &main_);
  image_.address("uwTick", &uw_tick_);
  image_.address("_end", &heap_start_);
  image_.address("__sbrk_heap_end", &heap_end_var_);
  if (!image_.address("_estack", &estack_)) estack_ = chip::kSram.base + chip::kSram.size;
  core_->on_heap_violation = [this](uint64_t nth, uint32_t block, uint32_t size, uint32_t offset, unsigned bytes,
                                    const std::string &writer) {
    HeapViolation v;
    v.block = nth;
    v.addr = hex32(block);
    v.size = size;
    v.offset = offset;
    v.bytes = bytes;
    v.writer = demangled(writer);
    v.found = "write";
    emit_heap_violation(machine(), v);
  };
  core_->on_halt = [this](const std::string &where, uint32_t primask) { emit_halt(machine(), where.c_str(), primask); };
  if (options.gdb_port >= 0) {
    dbg_.reset(new EmuDebugger(*this));
    if (!dbg_->listen(options.gdb_port, &err)) {
      set_error(err);
      return;
    }
    machine().emit(Event(machine().clock().now(), kind::kGdb).str("state", "listening").num("port", dbg_->port()));
    if (options.on_gdb_listening) options.on_gdb_listening(dbg_->port());
  }
}

EmuNode::~EmuNode() = default;

// --- the bus --------------------------------------------------------------

bool EmuNode::read(uint32_t addr, unsigned size, uint32_t *value) {
  Machine &m = machine();
  const uint64_t errors = m.bus_errors();
  *value = m.read(addr, size);
  if (m.bus_errors() != errors) return false;
  if (addr == kUsart1Rdr) {
    last_rx_ = m.clock().now();
    answer_seen_ = true;
  }
  return true;
}

bool EmuNode::write(uint32_t addr, uint32_t value, unsigned size) {
  Machine &m = machine();
  if (addr == kSubGhzSpiDr && answer_seen_) {
    answer_seen_ = false;
    answer_to_radio_ = static_cast<int64_t>(m.clock().now() - last_rx_);
    if (answer_to_radio_ > answer_to_radio_max_) answer_to_radio_max_ = answer_to_radio_;
  }
  const uint64_t errors = m.bus_errors();
  m.write(addr, value, size);
  return m.bus_errors() == errors;
}

ns_t EmuNode::now() { return machine().clock().now(); }
void EmuNode::advance_to(ns_t t) { machine().advance_to(t); }
bool EmuNode::advance_by(ns_t dt, ns_t *after) {
  Machine &m = machine();
  m.advance_to(m.clock().now() + dt);
  *after = m.clock().now();
  return m.reset_request() != ResetCause::none || cycle_target_reached();
}
bool EmuNode::skip_to_next_event(ns_t limit) { return machine().skip_to_next_event(limit); }
uint32_t EmuNode::hclk_hz() { return machine().hclk_hz(); }
double EmuNode::clock_scale() { return machine().sysclk_scale(); }
bool EmuNode::reset_requested() { return machine().reset_request() != ResetCause::none || cycle_target_reached(); }
int EmuNode::pending_exception(int p) { return machine().pending_exception(p); }
int EmuNode::exception_priority(int exc) { return machine().group_priority(exc); }
void EmuNode::exception_entered(int exc) { machine().activate(exc); }
void EmuNode::exception_returned(int exc) { machine().deactivate(exc); }
bool EmuNode::could_preempt(int p) { return machine().could_preempt(p); }
bool EmuNode::reset_can_come() { return machine().watchdog_running(); }
uint32_t EmuNode::vector_table() { return machine().read(kVtor, 4) & ~0x7Fu; }
uint64_t EmuNode::activity() { return machine().activity(); }
bool EmuNode::is_pending(int exc) { return machine().is_pending(exc); }
bool EmuNode::quiet_until(ns_t t) { return machine().clock().quiet_until(t); }
// A bus trace sees every access, the reads of each tick's entry included.
bool EmuNode::ticks_may_be_credited() { return !machine().bus_trace; }

// --- running ----------------------------------------------------------------

void EmuNode::note_memory_marks() {
  const uint32_t low = core_->stack_low_water();
  if (estack_ - low > stack_max_) stack_max_ = estack_ - low;
  if (heap_end_var_ && heap_start_) {
    const uint32_t end = core_->read_u32(heap_end_var_);
    if (end > heap_start_ && end - heap_start_ > heap_max_) heap_max_ = end - heap_start_;
  }
}

void EmuNode::reset_core(bool power_on) {
  if (!power_on) note_memory_marks();
  core_->reset();
}

void EmuNode::load_system_memory(uint32_t addr, const uint8_t *data, size_t len) {
  core_->load_system_memory(addr, data, len);
}

void EmuNode::preset_tick(uint32_t t) {
  if (!uw_tick_ || !main_) return;
  if (dbg_) {
    // The core waits for the debugger at the reset vector: the tick is set
    // on the way through main instead.
    const uint32_t at = uw_tick_;
    if (t) dbg_->core_debug().call_once_at(main_, [this, t, at] { core_->write_mem(at, &t, 4); });
    return;
  }
  // The reset code zeroes the tick first, so it is set once the core reaches main.
  const StopReason r = core_->run_to(main_, emu::kForever);
  if (r == StopReason::returned) core_->write_mem(uw_tick_, &t, 4);
  else if (r == StopReason::emulation_error) set_error(core_->error());
}

void EmuNode::refreshed() {
  const uint64_t done = core_->stats().instructions;
  if (!refresh_seen_) {
    refresh_seen_ = true;
    refresh_instr_first_ = done;
  } else {
    refresh_instr_last_ = done;
    ++report_cycles_;
  }
}

bool EmuNode::begin_run(ns_t) {
  // A debugger first finds the core at the reset vector.
  debug_stopped_ = false;
  debug_stop_ = emu::GdbStop{};
  if (!dbg_ || dbg_->attached()) return true;
  std::string err;
  if ((debug_stopped_ = dbg_->attach(&err))) return true;
  set_error(err);
  return false;
}

FirmwareNode::Stop EmuNode::execute(ns_t until, RunResult &r) {
  Stop end{StopReason::time_limit, "", ""};
  run_until_ = until;
  for (;;) {
    if (debug_stopped_ && !debug_halt(debug_stop_, r, &end)) return end;
    const StopReason s = core_->run(std::min(until, detach_until_));
    if ((debug_stopped_ = dbg_ && dbg_->stopped(&debug_stop_))) continue;
    if (s == StopReason::requested || s == StopReason::time_limit) return {s, "", ""};
    if (s == StopReason::terminal_halt && dbg_ && dbg_->attached()) {
      // Halted for good: the debugger may still look, or reset the chip.
      debug_stopped_ = true;
      debug_stop_ = emu::GdbStop{};
      continue;
    }
    if (s == StopReason::terminal_halt) return {s, core_->halt_where(), ""};
    // The image did something the models do not cover: say what and where,
    // and stop for good.
    const std::string what = core_->error();
    const std::string where = image_.function_at(core_->pc());
    Event err(machine().clock().now(), kind::kEmuError);
    err.str("what", what).str("pc", hex32(core_->pc()));
    if (!where.empty()) err.str("function", where);
    machine().emit(err);
    if (dbg_ && dbg_->attached()) {
      // The debugger sees where; a reset from it runs on, anything else ends the run.
      emu::GdbStop segv;
      segv.signo = 11;
      const int resets = r.resets;
      if (!debug_halt(segv, r, &end)) return end;
      if (r.resets != resets) continue;
    }
    return {StopReason::emulation_error, where, "emulation stopped: " + what};
  }
}

void EmuNode::end_run(const RunResult &r) {
  if (dbg_ && dbg_->attached() && dbg_->session()) {
    if (r.reason == StopReason::time_limit || r.reason == StopReason::cycles_done) dbg_->session()->exited(0);
    if (r.reason == StopReason::emulation_error) dbg_->session()->exited(11, true);
  }
  machine().emit(emu_report_event(r.t_ns, report()));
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
  e.boots = machine().boots();
  e.report_cycles = report_cycles_;
  e.instructions_per_report_cycle = report_cycles_ ? static_cast<double>(refresh_instr_last_ - refresh_instr_first_) /
                                                         static_cast<double>(report_cycles_)
                                                   : 0.0;
  return e;
}

std::unique_ptr<Node> make_emu_node(const MachineConfig &config, EventSink &events, std::unique_ptr<RadioModel> radio,
                                    const std::string &elf_path, const EmuOptions &options) {
  return std::unique_ptr<Node>(new EmuNode(config, events, std::move(radio), elf_path, options));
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
