// The emulated node's inside, for the emulator's own tests: its core and
// image, so they can call functions of the image directly.
#pragma once

#include <memory>
#include <string>

#include "cortex_m.h"
#include "elf_image.h"
#include "emu_debugger.h"
#include "sim/emu_node.h"

namespace sim {

class EmuNode : public FirmwareNode, private emu::CoreBus {
 public:
  EmuNode(const MachineConfig &config, EventSink &events, std::unique_ptr<RadioModel> radio,
          const std::string &elf_path, const EmuOptions &options);
  ~EmuNode() override;

  EmuReport report() const;
  emu::CortexM &core() { return *core_; }
  const emu::ElfImage &image() const { return image_; }

 private:
  friend class EmuDebugger;
  // CoreBus
  bool read(uint32_t addr, unsigned size, uint32_t *value) override;
  bool write(uint32_t addr, uint32_t value, unsigned size) override;
  ns_t now() override;
  void advance_to(ns_t t) override;
  bool advance_by(ns_t dt, ns_t *after) override;
  bool skip_to_next_event(ns_t limit) override;
  uint32_t hclk_hz() override;
  double clock_scale() override;
  bool reset_requested() override;
  int pending_exception(int exec_priority) override;
  int exception_priority(int exc) override;
  void exception_entered(int exc) override;
  void exception_returned(int exc) override;
  bool could_preempt(int exec_priority) override;
  bool reset_can_come() override;
  uint32_t vector_table() override;
  uint64_t activity() override;
  bool is_pending(int exc) override;
  bool quiet_until(ns_t t) override;
  bool ticks_may_be_credited() override;

  // FirmwareNode
  void reset_core(bool power_on) override;
  void load_system_memory(uint32_t addr, const uint8_t *data, size_t len) override;
  void preset_tick(uint32_t ticks) override;
  bool begin_run(ns_t until) override;
  Stop execute(ns_t until, RunResult &r) override;
  void stop_soon() override { core_->stop(); }
  void refreshed() override;
  void end_run(const RunResult &r) override;

  void note_memory_marks();
  // Serves the debugger at a stop; false when the run ends there (*end says how).
  bool debug_halt(const emu::GdbStop &why, RunResult &r, Stop *end);

  emu::ElfImage image_;
  std::unique_ptr<emu::CortexM> core_;
  std::unique_ptr<EmuDebugger> dbg_;  // with a debugger port; goes before the core
  // The debugger holds the core: why, until it resumes it.
  bool debug_stopped_ = false;
  emu::GdbStop debug_stop_;
  // A run without limits lasts as long as its debugger; detached, it goes on
  // for this long (about three cycles).
  static constexpr ns_t kRunAfterDetach = 20 * kS;
  ns_t run_until_ = 0, detach_until_ = Machine::kNever;
  // Instructions executed at the first refresh and at the latest one, and the
  // reporting cycles between them (over every run and boot).
  uint64_t refresh_instr_first_ = 0, refresh_instr_last_ = 0, report_cycles_ = 0;
  bool refresh_seen_ = false;
  uint32_t main_ = 0, uw_tick_ = 0, heap_start_ = 0, heap_end_var_ = 0, estack_ = 0;
  uint32_t stack_max_ = 0, heap_max_ = 0;
  bool answer_seen_ = false;
  ns_t last_rx_ = 0;
  int64_t answer_to_radio_ = -1, answer_to_radio_max_ = -1;
};

}  // namespace sim
