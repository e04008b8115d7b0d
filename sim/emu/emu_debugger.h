// The emulated node under a debugger: the GDB server's target (registers,
// memory through the same bus the core uses, breakpoints and watchpoints,
// reset through the node's own reset path) and the session's state between
// the node's runs of the core.
#pragma once

#include <memory>
#include <string>

#include "core_debug.h"
#include "gdb_server.h"

namespace sim {

class EmuNode;

class EmuDebugger : public emu::GdbTarget {
 public:
  explicit EmuDebugger(EmuNode &node);
  ~EmuDebugger() override;

  bool listen(int port, std::string *error);
  int port() const { return listener_.port(); }
  // Waits for the debugger to connect.
  bool attach(std::string *error);
  bool attached() const { return session_ != nullptr; }

  // The core stopped: serve the debugger until it resumes the core (the
  // hooks are then armed for the run), detaches, kills the run or hangs up.
  emu::GdbResume serve(const emu::GdbStop &why);
  // After a run of the core: whether it stopped for the debugger, and why.
  bool stopped(emu::GdbStop *why);
  // Resets the debugger made since the last call.
  int take_resets();
  emu::CoreDebug &core_debug() { return debug_; }
  emu::GdbSession *session() { return session_.get(); }

  // GdbTarget
  uint32_t read_register(unsigned n) override;
  bool write_register(unsigned n, uint32_t value) override;
  bool read_memory(uint32_t addr, size_t len, uint8_t *out) override;
  bool write_memory(uint32_t addr, const uint8_t *data, size_t len) override;
  Point insert_point(char type, uint32_t addr, uint32_t len) override;
  bool remove_point(char type, uint32_t addr, uint32_t len) override;
  void reset() override;
  bool monitor(const std::string &cmd, std::string *out) override;
  std::string monitor_help() override;

 private:
  void detach();

  EmuNode &node_;
  emu::CoreDebug debug_;
  emu::GdbListener listener_;
  std::unique_ptr<emu::GdbSession> session_;
  bool interrupt_ = false;
  unsigned poll_count_ = 0;
  int resets_ = 0;
};

}  // namespace sim
