// A simulated node as a runner drives it: whatever executes the firmware (the
// firmware compiled for the host, or the ARM image in an emulator), on one
// Machine.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sim/clock.h"
#include "sim/machine.h"
#include "sim/stop_reason.h"

namespace sim {

struct RunLimits {
  // Stop when the simulated clock reaches this time (absolute, from power-on); 0: no limit.
  ns_t max_time = 0;
  // Stop after this many reporting cycles in this call; 0: no limit. A cycle
  // ends at a watchdog refresh: the first refresh after each boot ends the
  // start-up, each later one a cycle.
  int cycles = 0;
};

struct RunResult {
  StopReason reason = StopReason::time_limit;
  ns_t t_ns = 0;      // simulated time at the stop
  int cycles = 0;     // cycles completed during this call
  int resets = 0;     // resets (watchdog or software) during this call
  std::string where;  // terminal_halt: the halt site ("Error_Handler", ...)
  std::string error;  // load_error, emulation_error: what went wrong
};

class Node {
 public:
  virtual ~Node() = default;
  // Run until a limit or a terminal halt. A later call continues the same run
  // (the clock, the firmware's state and the devices carry on).
  virtual RunResult run(const RunLimits &limits) = 0;
  virtual Machine &machine() = 0;
  // False when the firmware could not be loaded; run() then says why (load_error).
  virtual bool ok() const = 0;
  virtual const std::string &error() const = 0;
};

// The node's run loop, the same whatever executes the firmware: the machine
// it owns, the identity loaded at every boot, the tick preset at power-on,
// the cycles counted from watchdog refreshes, resets, and a terminal stop
// kept for every later run. What executes the firmware (the host build
// through the native seam, the image on the emulated core) is the handful
// of virtuals below.
class FirmwareNode : public Node {
 public:
  FirmwareNode(const MachineConfig &config, EventSink &events, std::unique_ptr<RadioModel> radio);
  ~FirmwareNode() override;
  FirmwareNode(const FirmwareNode &) = delete;
  FirmwareNode &operator=(const FirmwareNode &) = delete;

  RunResult run(const RunLimits &limits) final;
  Machine &machine() final { return machine_; }
  const Machine &machine() const { return machine_; }
  bool ok() const final { return error_.empty(); }
  const std::string &error() const final { return error_; }
  // The first boot (power-on), if it has not happened, without running.
  void power_on();

 protected:
  // How the executor hands control back: time_limit; requested (a reset
  // request or the cycle target: the loop looks which); terminal_halt
  // ('where'); emulation_error ('where', 'error'); debugger_killed or _lost.
  struct Stop {
    StopReason reason;
    std::string where, error;
  };
  // The firmware's memory as loaded and the core at its reset vector.
  virtual void reset_core(bool power_on) = 0;
  virtual void load_system_memory(uint32_t addr, const uint8_t *data, size_t len) = 0;
  // uwTick at power-on (the reset code zeroes it: set it as main starts).
  virtual void preset_tick(uint32_t ticks) = 0;
  // Before the loop of one run() (after the power-on boot); false ends the
  // run at once with load_error.
  virtual bool begin_run(ns_t until) = 0;
  // Run the firmware until 'until' or an earlier stop. 'r' collects the
  // resets a debugger makes.
  virtual Stop execute(ns_t until, RunResult &r) = 0;
  // The cycle target was reached: stop at the next chance (a requested stop).
  virtual void stop_soon() = 0;
  // At every watchdog refresh, before the cycle is counted.
  virtual void refreshed() {}
  // After the loop, with r complete.
  virtual void end_run(const RunResult &r) { (void)r; }

  // The node's reset (a debugger's reset takes it too): the machine's reset,
  // a boot, and a terminal stop forgotten.
  void reboot(ResetCause cause);
  bool cycle_target_reached() const { return cycles_reached_; }
  void set_error(const std::string &why) { error_ = why; }

 private:
  void boot(bool power_on);
  Machine machine_;
  std::string error_;
  bool started_ = false, first_refresh_ = false, cycles_reached_ = false;
  // A stop for good, kept for every later run().
  bool terminal_ = false;
  StopReason terminal_reason_ = StopReason::terminal_halt;
  std::string terminal_where_, terminal_error_;
  int cycles_ = 0, cycle_target_ = 0;
};

// The "halt" event: the firmware sits in an endless loop at 'where'.
void emit_halt(Machine &m, const char *where, uint32_t primask);

// A write into a heap block after it was freed, as either runner finds it:
// the "heap_violation" event.
struct HeapViolation {
  uint64_t block = 0;  // which allocation of its boot made it, from 1 (0: not known)
  std::string addr;    // where it lies in the chip's RAM (hex), when the runner knows
  uint64_t size = 0, offset = 0, bytes = 0;
  std::string writer, found;
};
void emit_heap_violation(Machine &m, const HeapViolation &v);

}  // namespace sim
