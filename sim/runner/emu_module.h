// The emulator as the runner meets it: a module of its own (vantorel-emu.so),
// loaded the first time a run asks for --runner emu, so that a host run
// neither builds nor loads the emulated core. The module exports one C
// function that hands back the maker of its nodes.
#pragma once

#include <memory>
#include <string>

#include "sim/simulation.h"

namespace sim {

// The emulated node with the run's options (its machine made from 'config',
// its events to 'events'); null with the reason in 'error'.
using EmuNodeMaker = std::unique_ptr<Node> (*)(const MachineConfig &config, EventSink &events,
                                               const std::string &elf_path, const SimOptions &opts, std::string &error);

}  // namespace sim

// The name the runner looks up in the module.
#define VANTOREL_EMU_ENTRY "vantorel_emu_node_maker"
extern "C" sim::EmuNodeMaker vantorel_emu_node_maker();
