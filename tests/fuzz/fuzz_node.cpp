// The whole node (three-phase firmware built for the host) for a few cycles,
// with the meter line's bytes and their timing chosen by the fuzzer (see
// fuzz_meter.h; the first input byte picks the meter's baud rate, which the
// node's USART reads bit by bit at its own 9600: 9400 comes through whole,
// 9120 with noise and framing flags, 9984 with start bits missed, 4800 and
// 19200 as debris). Whatever
// the meter does, the node must never crash, never write into a released
// block, never be reset, leave no heap block outstanding at a watchdog
// refresh, and send both frames of every cycle with a valid checksum and the
// next sequence number.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "vantorel/frames.h"
#include "fuzz_meter.h"
#include "sim/event_schema.h"
#include "sim/simulation.h"

namespace {

constexpr int kCycles = 3;
constexpr uint32_t kIwdgKr = 0x40003000u;
constexpr uint32_t kIwdgReload = 0xAAAAu;
const uint32_t kBauds[8] = {9600, 9600, 9600, 9400, 9120, 9984, 4800, 19200};
// Kinds that mean the firmware misused its hardware, its heap or its core.
const char *const kForbidden[] = {sim::kind::kHeapViolation, sim::kind::kHwViolation, sim::kind::kBusError,
                                  sim::kind::kRadioError,    sim::kind::kHalt,        sim::kind::kReset};

[[noreturn]] void fail(const std::string &what) {
  std::fprintf(stderr, "fuzz node: %s\n", what.c_str());
  std::abort();
}

class Checker : public sim::EventSink {
 public:
  void emit(const sim::Event &e) override {
    for (const char *k : kForbidden)
      if (e.kind == k) fail("event " + e.to_json());
    const std::string stray = sim::check_event(e);
    if (!stray.empty()) fail(stray + ": " + e.to_json());
    if (e.kind != sim::kind::kRadioTx) return;
    const vantorel::DecodeResult r = vantorel::decode_hex(e.get_str("hex"));
    if (!r.ok()) fail("bad frame (" + r.message + "): " + e.to_json());
    const vantorel::FrameKind want = frames_ % 2 ? vantorel::FrameKind::Current : vantorel::FrameKind::Voltage;
    const unsigned sequence = frames_ / 2 + 1;
    if (r.frame.kind != want || r.frame.sequence != sequence)
      fail("frame " + std::to_string(frames_) + " out of order: " + e.to_json());
    ++frames_;
  }
  unsigned frames_ = 0;
};

std::string g_firmware = FW_3P_TCXO;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // Held open for the whole process: the coverage counters inside it stay
  // mapped from one run to the next (each run's node still starts from the
  // library's load-time state).
  if (!dlopen(g_firmware.c_str(), RTLD_NOW | RTLD_LOCAL)) fail(std::string("cannot load ") + dlerror());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  sim::SimOptions o;
  o.firmware = g_firmware;
  o.cycles = kCycles;
  bool leak = false;
  o.meter_device = [&](sim::Machine &m, sim::SerialLine &line) {
    if (size > 0) m.set_meter_baud(kBauds[data[0] % 8]);
    m.bus_trace = [&m, &leak](uint32_t addr, uint32_t value, unsigned, bool write) {
      if (write && addr == kIwdgKr && value == kIwdgReload && m.heap().outstanding) leak = true;
    };
    return std::make_unique<FuzzMeter>(m.clock(), line, size ? data + 1 : data, size ? size - 1 : 0);
  };
  Checker checker;
  const sim::RunResult r = sim::run_simulation(o, checker);
  if (r.reason != sim::StopReason::cycles_done || r.cycles != kCycles)
    fail(std::string("run ended ") + sim::stop_reason_name(r.reason) + " after " + std::to_string(r.cycles) +
         " cycles " + r.error);
  if (leak) fail("a heap block was outstanding at a watchdog refresh");
  if (checker.frames_ != 2 * kCycles) fail("sent " + std::to_string(checker.frames_) + " frames");
  return 0;
}
