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

class HostNode : public Node {
 public:
  // Loads the library at once; a failure is reported by ok()/error() and by
  // run() as StopReason::load_error.
  HostNode(const std::string &firmware_path, const MachineConfig &config, EventSink &events,
           std::unique_ptr<RadioModel> radio);
  ~HostNode() override;
  HostNode(const HostNode &) = delete;
  HostNode &operator=(const HostNode &) = delete;

  bool ok() const;
  const std::string &error() const;

  RunResult run(const RunLimits &limits) override;
  Machine &machine() override;

  // A firmware global by name (dlsym), e.g. "uwTick"; null if absent.
  void *symbol(const char *name) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
