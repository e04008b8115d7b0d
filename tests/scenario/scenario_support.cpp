#include "scenario_support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>

#include <dlfcn.h>

#include "sim/event_schema.h"
#include "sim/host_node.h"
#include "sim/seam.h"
#include "sim/simulation.h"

namespace scenario {

double Frame::value_at(size_t offset) const {
  int32_t m = bytes.at(offset + 1) | bytes.at(offset + 2) << 8 | bytes.at(offset + 3) << 16;
  if (m & 0x800000) m -= 0x1000000;
  return m / std::pow(10.0, exponent_at(offset));
}

bool Frame::checksum_ok(size_t covered) const {
  if (bytes.size() != 42) return false;
  uint16_t x = 0;
  for (size_t i = 0; i + 1 < covered; i += 2) x ^= static_cast<uint16_t>(bytes[i] | bytes[i + 1] << 8);
  return x == (bytes[40] | bytes[41] << 8);
}

std::string str_field(const sim::Event &e, const char *key) {
  if (!e.has(key)) return "";
  const std::string j = e.field_json(key);
  return j.size() > 1 && j[0] == '"' ? e.get_str(key) : "";
}

std::vector<uint8_t> hex_bytes(const std::string &hex) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : hex)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

float answer_float(const std::vector<uint8_t> &answer, int r) {
  size_t p = 3 + 2 * static_cast<size_t>(r);
  uint32_t bits =
      static_cast<uint32_t>(answer.at(p)) << 24 | answer.at(p + 1) << 16 | answer.at(p + 2) << 8 | answer.at(p + 3);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

std::string NodeRun::console() const {
  std::string s;
  for (const auto &e : events)
    if (e.kind == "console") s += str_field(e, "text");
  return s;
}

std::vector<std::string> NodeRun::console_lines() const {
  std::vector<std::string> v;
  for (const auto &e : events)
    if (e.kind == "console") v.push_back(str_field(e, "text"));
  return v;
}

std::string NodeRun::console_between(sim::ns_t from, sim::ns_t to) const {
  std::string s;
  for (const auto &e : events)
    if (e.kind == "console" && e.t >= from && e.t < to) s += str_field(e, "text");
  return s;
}

std::vector<sim::ns_t> NodeRun::times_of(const std::string &kind) const {
  std::vector<sim::ns_t> v;
  for (const auto &e : events)
    if (e.kind == kind) v.push_back(e.t);
  return v;
}

std::vector<Frame> NodeRun::frames() const {
  std::vector<Frame> v;
  for (const auto &e : events) {
    if (e.kind != "radio_tx") continue;
    Frame f;
    f.t = e.t;
    f.bytes = hex_bytes(str_field(e, "hex"));
    v.push_back(f);
  }
  return v;
}

static std::vector<MeterTraffic> traffic(const std::vector<sim::Event> &events, const char *kind) {
  std::vector<MeterTraffic> v;
  for (const auto &e : events)
    if (e.kind == kind) v.push_back({e.t, hex_bytes(str_field(e, "hex"))});
  return v;
}

std::vector<MeterTraffic> NodeRun::requests() const { return traffic(events, "meter_request"); }
std::vector<MeterTraffic> NodeRun::answers() const { return traffic(events, "meter_answer"); }

namespace {

// Records everything and, from the first event on, hears every refresh at
// the moment the firmware makes it (events themselves arrive a little late).
class HookingSink : public sim::EventRecorder {
 public:
  HookingSink(RefreshHook hook, BusHook bus) : hook_(std::move(hook)), bus_(std::move(bus)) {}
  void emit(const sim::Event &e) override {
    if ((hook_ || bus_) && !installed_ && sim::seam().machine) {
      installed_ = true;
      sim::Machine *m = sim::seam().machine;
      if (hook_) {
        auto inner = m->on_watchdog_refresh;
        m->on_watchdog_refresh = [this, m, inner] {
          hook_(*m, refreshes_++);
          if (inner) inner();
        };
      }
      // Both hooks go with the machine at the end of the run.
      if (bus_) {
        m->bus_trace = [this, m](uint32_t addr, uint32_t value, unsigned, bool is_write) {
          bus_(*m, addr, value, is_write);
        };
      }
    }
    sim::EventRecorder::emit(e);
  }

 private:
  RefreshHook hook_;
  BusHook bus_;
  bool installed_ = false;
  int refreshes_ = 0;
};

}  // namespace

void *firmware_symbol(const std::string &variant, const char *name) {
  void *h = dlopen(sim::default_firmware_path(variant).c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) return nullptr;
  void *sym = dlsym(h, name);
  dlclose(h);  // the run still holds it
  return sym;
}

NodeRun simulate(const std::vector<std::string> &args, RefreshHook on_refresh, BusHook on_bus) {
  std::vector<std::string> all{"vantorel-sim"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (auto &a : all) argv.push_back(&a[0]);
  argv.push_back(nullptr);

  NodeRun run;
  sim::SimOptions opts;
  std::string error;
  if (!sim::parse_sim_options(static_cast<int>(all.size()), argv.data(), opts, error)) {
    ADD_FAILURE() << "bad simulation options: " << error;
    return run;
  }
  HookingSink rec(std::move(on_refresh), std::move(on_bus));
  run.result = sim::run_simulation(opts, rec);
  run.events = std::move(rec.events);
  if (run.result.reason == sim::StopReason::load_error) ADD_FAILURE() << "firmware not loaded: " << run.result.error;
  // Whatever a scenario is about, the firmware must not write into memory it
  // gave back, and every event is one the schema describes.
  for (const auto &e : run.events) {
    if (e.kind == "heap_violation") ADD_FAILURE() << e.to_json();
    const std::string stray = sim::check_event(e);
    if (!stray.empty()) ADD_FAILURE() << stray << ": " << e.to_json();
  }
  return run;
}

}  // namespace scenario
