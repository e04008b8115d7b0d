// A run put together: the node (host build or emulator) on its machine,
// the radio, the station, the console, the meter or a real port through the
// bridge, and the events in time order.
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <utility>
#include <vector>

#include "vantorel/frames.h"
#include "sim/bridge.h"
#include "sim/console.h"
#include "sim/host_node.h"
#include "sim/simulation.h"
#include "sim/station.h"
#include "sim/vcd.h"
#include "vantorel/image_config.h"
#include "emu_module.h"

namespace sim {

namespace {

// Devices report some events a little after the instant they stand for (a
// console line is known complete only when no "\r" follows; a request only
// after the line's silence). This holds events back for a short window of
// simulated time and releases them in time order, so every consumer sees a
// stream sorted by t.
class OrderedSink : public EventSink {
 public:
  explicit OrderedSink(EventSink &out) : out_(out) {}
  void emit(const Event &e) override {
    auto pos = std::upper_bound(held_.begin(), held_.end(), e.t, [](ns_t t, const Event &h) { return t < h.t; });
    held_.insert(pos, e);
    if (e.t > newest_) newest_ = e.t;
    while (!held_.empty() && held_.front().t + kWindow < newest_) {
      out_.emit(held_.front());
      held_.pop_front();
    }
  }
  void flush() {
    for (const Event &e : held_) out_.emit(e);
    held_.clear();
  }

 private:
  static constexpr ns_t kWindow = 10 * kMs;
  EventSink &out_;
  std::deque<Event> held_;
  ns_t newest_ = 0;
};

// The console line seen by two: the terminal that makes the events, and a
// real port lent to a program outside (--console-port).
class ConsoleTee : public SerialDevice {
 public:
  ConsoleTee(SerialDevice &first, SerialDevice *second) : first_(first), second_(second) {}
  void from_node(uint8_t byte) override {
    first_.from_node(byte);
    if (second_) second_->from_node(byte);
  }

 private:
  SerialDevice &first_;
  SerialDevice *second_;
};

// The emulator, found the first time a run asks for it (emu_module.h):
// null with the reason when it is not there. Never unloaded: its nodes'
// code lives in it.
EmuNodeMaker emu_module(std::string &why) {
  static std::string error;
  static const EmuNodeMaker maker = [] {
    const char *env = std::getenv("VANTOREL_EMU_MODULE");
    const std::string path = env && *env ? env : VANTOREL_EMU_MODULE;
    void *lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char *e = dlerror();
      error = "the emulator is not built (" + std::string(e ? e : path) +
              "): ./vantorel run --runner emu builds it, or its target sim_emu_module";
      return EmuNodeMaker{};
    }
    auto entry = reinterpret_cast<EmuNodeMaker (*)()>(dlsym(lib, VANTOREL_EMU_ENTRY));
    if (!entry) {
      error = path + " is no emulator module (it has no " VANTOREL_EMU_ENTRY ")";
      return EmuNodeMaker{};
    }
    return entry();
  }();
  why = error;
  return maker;
}

// The emulated node, built with the run's options by the emulator module;
// tests and the bench put a maker of their own in its place.
std::unique_ptr<Node> default_emu_node(const MachineConfig &mc, EventSink &events, const std::string &elf,
                                       const SimOptions &o, std::string &err) {
  std::string why;
  EmuNodeMaker make = emu_module(why);
  if (!make) {
    err = why + "; cannot run " + elf;
    return nullptr;
  }
  return make(mc, events, elf, o, err);
}

EmuNodeFactory &emu_factory() {
  static EmuNodeFactory f = default_emu_node;
  return f;
}

std::unique_ptr<Node> host_node(const MachineConfig &mc, EventSink &events, const SimOptions &o, std::string &) {
  const std::string path = o.firmware.empty() ? default_firmware_path(o.variant) : o.firmware;
  return std::make_unique<HostNode>(path, mc, events, nullptr);
}

std::unique_ptr<Node> emu_node(const MachineConfig &mc, EventSink &events, const SimOptions &o, std::string &err) {
  std::unique_ptr<Node> node = emu_factory()(mc, events, o.image, o, err);
  if (!node && err.empty()) err = "cannot start the emulator on " + o.image;
  return node;
}

// What executes the firmware, by --runner.
using NodeMaker = std::unique_ptr<Node> (*)(const MachineConfig &, EventSink &, const SimOptions &, std::string &);
NodeMaker node_maker(const std::string &runner) { return runner == "emu" ? emu_node : host_node; }

RunResult load_error(const std::string &msg) {
  RunResult r;
  r.reason = StopReason::load_error;
  r.error = msg;
  return r;
}
}  // namespace

void register_emu_runner(EmuNodeFactory factory) { emu_factory() = std::move(factory); }

RunResult run_simulation(const SimOptions &opts, EventSink &events) {
  OrderedSink ordered(events);
  const MachineConfig mc = machine_config(opts);

  std::string err;
  std::unique_ptr<Node> node = node_maker(opts.runner)(mc, ordered, opts, err);
  if (!node) return load_error(err);
  if (!node->ok()) return load_error(node->error());
  // The radio runs on the machine's clock, so it goes in once the machine exists.
  Machine *machine = &node->machine();
  machine->set_radio(make_sx126x_model(machine->clock(), ordered, opts.seed));
  const std::string node_file =
      opts.runner == "emu" ? opts.image : (opts.firmware.empty() ? default_firmware_path(opts.variant) : opts.firmware);

  // What the node was built with: the station listens on its link, the
  // meter answers at its address and rate. A build that records no settings
  // is the node as it has always shipped.
  vantorel::ImageConfig built;
  std::string why;
  // (A node made by a test's own factory may have no file behind it.)
  if (!node_file.empty() && std::ifstream(node_file).good() && !vantorel::read_image_config(node_file, built, why))
    return load_error(why);
  LinkSettings link;
  link.freq_hz = built.freq_hz;
  link.sf = built.sf;
  link.bw_code = built.bw_code;
  link.cr_code = built.cr_code;
  // The model may talk at a rate of its own; a real line is at the node's.
  machine->set_meter_baud(opts.meter.baud && opts.meter_port.empty() ? opts.meter.baud : built.baud);
  MeterConfig meter_cfg = opts.meter;
  meter_cfg.address = built.slave_address;

  Clock &clock = machine->clock();
  Station station(clock, ordered, link);
  station.set_decoder([](const uint8_t *data, size_t len) {
    return vantorel::format_json(vantorel::decode_frame(data, len), "radio", hex_string(data, len));
  });
  uint64_t airtime_ns = 0, frames = 0;
  machine->set_on_transmit([&station, &airtime_ns, &frames](const RadioPacket &p) {
    airtime_ns += p.airtime_ns;
    ++frames;
    station.receive(p);
  });

  Console console(clock, ordered);
  std::unique_ptr<SerialBridge> console_port;
  if (!opts.console_port.empty()) {
    console_port = std::make_unique<SerialBridge>(clock, machine->console_line(), &ordered);
    console_port->set_role("console port");
    console_port->set_lossy(true);
    std::string err;
    if (!console_port->open(opts.console_port, err, 115200)) return load_error(err);
    SerialBridge *b = console_port.get();
    machine->pacing = [b](ns_t from, ns_t to) { b->pace(from, to); };
  }
  ConsoleTee console_tee(console, console_port.get());
  machine->attach_console(&console_tee);

  std::unique_ptr<VcdWriter> vcd;
  if (!opts.vcd.empty()) {
    vcd = std::make_unique<VcdWriter>(clock, opts.vcd_timescale_ns);
    std::string err;
    if (!vcd->open(opts.vcd, err)) return load_error(err);
    machine->set_observer(vcd.get());
  }

  LineMonitor monitor(clock, ordered, machine->meter_line());
  monitor.set_node_baud(built.baud);
  std::unique_ptr<Meter> meter;
  std::unique_ptr<SerialBridge> bridge;
  std::unique_ptr<SerialDevice> own_device;
  if (opts.meter_device) {
    own_device = opts.meter_device(*machine, monitor);
    monitor.attach(own_device.get());
  } else if (!opts.meter_port.empty()) {
    bridge = std::make_unique<SerialBridge>(clock, monitor, &ordered);
    std::string err;
    if (!bridge->open(opts.meter_port, err, built.baud)) return load_error(err);
    monitor.attach(bridge.get());
    bridge->start();
    SerialBridge *b = bridge.get();
    machine->pacing = [b](ns_t from, ns_t to) { b->pace(from, to); };
  } else {
    meter = std::make_unique<Meter>(clock, monitor, meter_cfg, &ordered);
    monitor.attach(meter.get());
  }
  machine->attach_meter(&monitor);

  RunResult result = node->run(run_limits(opts));

  console.flush();
  monitor.flush();
  if (vcd) {
    machine->set_observer(nullptr);
    std::string err;
    if (!vcd->close(clock.now(), err)) ordered.emit(Event(clock.now(), kind::kVcdError).str("error", err));
  }
  Event end(clock.now(), kind::kRunEnd);
  end.str("reason", stop_reason_name(result.reason)).num("cycles", result.cycles).num("resets", result.resets);
  if (!result.where.empty()) end.str("where", result.where);
  if (!result.error.empty()) end.str("error", result.error);
  // What a region's duty-cycle rule measures: time on air over time powered.
  end.unum("frames_sent", frames).unum("airtime_ns", airtime_ns);
  end.real("duty_cycle", clock.now() > 0 ? static_cast<double>(airtime_ns) / static_cast<double>(clock.now()) : 0.0);
  ordered.emit(end);
  ordered.flush();

  machine->attach_meter(nullptr);
  machine->attach_console(nullptr);
  machine->set_on_transmit(nullptr);
  machine->pacing = nullptr;
  return result;
}

}  // namespace sim
