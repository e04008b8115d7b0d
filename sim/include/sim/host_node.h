// The node with its firmware compiled for the host: a shared object
// (libfw-<variant>.so) whose register accesses come to the Machine through the
// native seam (sim_hw.h). The firmware runs on a stack of its own, so a run
// can stop at a limit and continue later, and a reset simply abandons that
// stack and boots again with the firmware's memory re-initialised.
//
// Only one HostNode can exist per firmware library at a time (its globals
// are the node's RAM), and only one runs at a time in a process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sim/machine.h"
#include "sim/node.h"

namespace sim {

// Where the host build puts the firmware of a variant ("3p-tcxo", ...).
std::string default_firmware_path(const std::string &variant);

class HostNode : public FirmwareNode {
 public:
  // Loads the library at once; a failure is reported by ok()/error() and by
  // run() as StopReason::load_error.
  HostNode(const std::string &firmware_path, const MachineConfig &config, EventSink &events,
           std::unique_ptr<RadioModel> radio);
  ~HostNode() override;

  // A firmware global by name (dlsym), e.g. "uwTick"; null if absent.
  void *symbol(const char *name) const;

  struct Impl;

 private:
  void reset_core(bool power_on) override;
  void load_system_memory(uint32_t addr, const uint8_t *data, size_t len) override;
  void preset_tick(uint32_t ticks) override;
  bool begin_run(ns_t until) override;
  Stop execute(ns_t until, RunResult &r) override;
  void stop_soon() override;
  void refreshed() override;
  void end_run(const RunResult &r) override;

  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
