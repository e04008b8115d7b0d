// The emulator module: the runner's options turned into the emulator's, and
// the entry the runner finds it by (emu_module.h).
#include "emu_module.h"

#include <cstdio>

#include "sim/emu_node.h"

namespace {

std::unique_ptr<sim::Node> emu_node(const sim::MachineConfig &mc, sim::EventSink &events, const std::string &elf,
                                    const sim::SimOptions &o, std::string &err) {
  sim::EmuOptions eo;
  eo.idle_skip = o.idle_skip;
  eo.variant = o.variant;
  eo.heap_check = o.heap_check;
  eo.gdb_port = o.gdb_port;
  eo.on_gdb_listening = [](int port) {
    std::fprintf(stderr, "vantorel-sim: gdb server on 127.0.0.1:%d, waiting for the debugger\n", port);
    std::fflush(stderr);
  };
  std::unique_ptr<sim::Node> node = sim::make_emu_node(mc, events, nullptr, elf, eo);
  if (!node) err = "cannot load the image " + elf;
  return node;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) sim::EmuNodeMaker vantorel_emu_node_maker() { return emu_node; }
