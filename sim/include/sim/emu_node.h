// The node with the real ARM image (vantorel.elf) on an emulated Cortex-M4,
// on the same Machine (peripheral models, meter, console, radio) and the
// same run loop (FirmwareNode) as the host runner.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sim/events.h"
#include "sim/machine.h"
#include "sim/node.h"

namespace sim {

struct EmuOptions {
  // Jump over pure waiting (polling the tick or a status flag with nothing
  // else changing). Off: every waiting instruction is executed. A wait ends
  // at the same event either way; only the loop turn it ends in (a few
  // cycles) differs, and the wall time.
  bool idle_skip = true;
  // The variant the run is for ("3p-tcxo", ...); an image that records
  // another one is refused (load_error). Empty: not checked.
  std::string variant;
  // Keep the block of each free() out of reuse until the next one and report
  // a write into it as "heap_violation". The heap figures then count it.
  bool heap_check = false;
  // A GDB remote-protocol server on 127.0.0.1 at this port (0: a free one),
  // -1 for none. The core then waits at the reset vector until the debugger
  // resumes it, and time stands still whenever it is halted.
  int gdb_port = -1;
  // Told the port once the server listens, before it waits for the debugger.
  std::function<void(int port)> on_gdb_listening;
};

// Figures of an emulated run so far (all boots).
struct EmuReport {
  uint64_t instructions = 0;  // executed
  uint64_t cycles = 0;        // core cycles spent executing (waiting jumped over is not counted)
  double ipc = 0;             // instructions per cycle outside waiting
  uint64_t skipped_ns = 0;    // simulated time jumped over while waiting
  uint64_t exceptions = 0;    // exception entries
  uint32_t stack_bytes = 0;   // deepest main stack seen (painted at each reset)
  uint32_t heap_bytes = 0;    // largest heap end reached, from _end
  // From the node reading the last byte of a meter answer to its first
  // command on the radio bus after it; -1 until seen.
  int64_t answer_to_radio_ns = -1;
  int64_t answer_to_radio_max_ns = -1;
  uint64_t boots = 0;
  // Reporting cycles seen (watchdog refreshes after the first) and the
  // instructions the core executed per cycle between them, waiting skipped.
  uint64_t report_cycles = 0;
  double instructions_per_report_cycle = 0;
};

// The node on a Machine of its own (made from 'config', its events to
// 'events'). Never null: an image that cannot be loaded gives a node whose
// run() returns StopReason::load_error with the reason. An image that does
// what the models do not cover (an access nothing answers, an instruction
// the chip lacks) ends its run with an "emu_error" event and
// StopReason::emulation_error, and every later run() says the same.
std::unique_ptr<Node> make_emu_node(const MachineConfig &config, EventSink &events, std::unique_ptr<RadioModel> radio,
                                    const std::string &elf_path, const EmuOptions &options = EmuOptions{});

// The figures of an emulated node; false for any other node.
bool emu_report(Node &node, EmuReport *out);
// The "emu_report" event (every field of EmuReport under its own name).
Event emu_report_event(ns_t t, const EmuReport &r);

}  // namespace sim
