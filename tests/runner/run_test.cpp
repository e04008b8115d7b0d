// The runner with the whole firmware: what a run reports, and a real Modbus
// slave (libmodbus) answering the simulated node through the serial bridge.
#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include "sim/simulation.h"
#include "test_pty.h"

using namespace sim;

namespace {

std::string text(const Event &e, const char *key) {
  // As the line carries it, a string without its quotes.
  if (!e.has(key)) return "";
  const std::string v = e.field_json(key);
  return v.size() > 1 && v[0] == '"' ? v.substr(1, v.size() - 2) : v;
}

std::vector<const Event *> of_kind(const EventRecorder &rec, const std::string &kind) {
  std::vector<const Event *> out;
  for (const Event &e : rec.events)
    if (e.kind == kind) out.push_back(&e);
  return out;
}

SimOptions options(std::vector<std::string> args) {
  args.insert(args.begin(), "vantorel-sim");
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(&a[0]);
  SimOptions o;
  std::string err;
  EXPECT_TRUE(parse_sim_options(static_cast<int>(argv.size()), argv.data(), o, err)) << err;
  return o;
}

}  // namespace

// One cycle of the three-phase node: every device is wired, the stream is
// in time order, frames are decoded, and the run ends with "run_end".
TEST(Run, ThreePhaseCycleEndToEnd) {
  EventRecorder rec;
  RunResult r = run_simulation(options({"--cycles", "1", "--meter-values", "230.5,231.7,229.9,5.123,0.5,0", "--uid",
                                        "101112131415161718191A1B"}),
                               rec);
  ASSERT_EQ(r.reason, StopReason::cycles_done) << r.error;
  EXPECT_EQ(r.cycles, 1);

  for (size_t i = 1; i < rec.events.size(); ++i)
    ASSERT_LE(rec.events[i - 1].t, rec.events[i].t) << rec.events[i - 1].to_json() << "\n" << rec.events[i].to_json();
  ASSERT_FALSE(rec.events.empty());
  EXPECT_EQ(rec.events.back().kind, "run_end");
  EXPECT_EQ(text(rec.events.back(), "reason"), "cycles_done");

  auto console = of_kind(rec, "console");
  ASSERT_GE(console.size(), 4u);
  EXPECT_EQ(text(*console[0], "text"), "\\n");
  EXPECT_EQ(text(*console[1], "text"), "VANTOREL\\n");
  EXPECT_EQ(text(*console[2], "text"), "UUID: 101112131415161718191A1B\\n\\r");
  bool value_line = false;
  for (const Event *e : console) value_line |= text(*e, "text") == "Voltage 1: 230.500000\\n";
  EXPECT_TRUE(value_line);

  auto req = of_kind(rec, "meter_request");
  auto ans = of_kind(rec, "meter_answer");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(text(*req[0], "hex"), "01 04 00 00 00 4A 71 FD");
  ASSERT_EQ(ans.size(), 1u);
  EXPECT_EQ(text(*ans[0], "len"), "153");
  // 20 ms of reaction and 153 characters at 9600 baud after the request.
  EXPECT_NEAR(static_cast<double>(ans[0]->t - req[0]->t), 20e6 + 153 * 1041667.0, 2e5);

  auto tx = of_kind(rec, "radio_tx");
  ASSERT_EQ(tx.size(), 2u);
  for (const Event *e : tx) {
    EXPECT_EQ(text(*e, "received"), "true") << text(*e, "why");
    EXPECT_EQ(text(*e, "len"), "42");
    // The frequency word steps 30.5 Hz; the station takes +-1 kHz.
    EXPECT_NEAR(std::stod(text(*e, "freq_hz")), 920.6e6, 1000);
    EXPECT_EQ(text(*e, "sync_word"), "0x1424");
    const std::string frame = text(*e, "frame");
    EXPECT_NE(frame.find("\"ok\":true"), std::string::npos) << frame;
    EXPECT_NE(frame.find("\"uid\":\"101112131415161718191A1B\""), std::string::npos) << frame;
    EXPECT_NE(frame.find("\"sequence\":1"), std::string::npos) << frame;
  }
  EXPECT_NE(text(*tx[0], "frame").find("230.5"), std::string::npos);
  EXPECT_NE(text(*tx[1], "frame").find("5.123"), std::string::npos);
  // The current frame follows the voltage frame by the 1 s gap.
  EXPECT_NEAR(static_cast<double>(tx[1]->t - tx[0]->t), 1e9, 5e6);
}

TEST(Run, SinglePhaseSendsOneFramePerCycle) {
  EventRecorder rec;
  RunResult r = run_simulation(options({"--variant", "1p-notcxo", "--cycles", "2", "--meter-reg", "72=1500.25"}), rec);
  ASSERT_EQ(r.reason, StopReason::cycles_done) << r.error;
  auto tx = of_kind(rec, "radio_tx");
  ASSERT_EQ(tx.size(), 2u);
  EXPECT_NE(text(*tx[0], "frame").find("single_phase"), std::string::npos) << text(*tx[0], "frame");
  EXPECT_NE(text(*tx[0], "frame").find("1500.25"), std::string::npos) << text(*tx[0], "frame");
}

// An off-nominal MSI: the node's whole rhythm follows it, the radio's time on
// air does not, and the closing event adds up the time on air.
TEST(Run, ClockErrorStretchesTheNodeButNotTheRadio) {
  struct Outcome {
    double period_ns = 0;
    uint64_t airtime_ns = 0;
  };
  auto run = [](const char *ppm) {
    EventRecorder rec;
    RunResult r = run_simulation(options({"--seconds", "100", "--clock-ppm", ppm}), rec);
    EXPECT_EQ(r.reason, StopReason::time_limit) << r.error;
    std::vector<const Event *> tx = of_kind(rec, "radio_tx");
    Outcome o;
    if (tx.size() < 10) {
      ADD_FAILURE() << "only " << tx.size() << " frames";
      return o;
    }
    // Two frames a cycle: frame k and k + 2 are one cycle apart.
    const size_t last = tx.size() - 2 - tx.size() % 2;
    o.period_ns = (std::stod(text(*tx[last], "t_start_ns")) - std::stod(text(*tx[0], "t_start_ns"))) / (last / 2.0);
    uint64_t sum = 0;
    for (const Event *e : tx) sum += std::stoull(text(*e, "airtime_ns"));
    o.airtime_ns = std::stoull(text(*tx[0], "airtime_ns"));
    const Event &end = rec.events.back();
    EXPECT_EQ(text(end, "frames_sent"), std::to_string(tx.size()));
    EXPECT_EQ(text(end, "airtime_ns"), std::to_string(sum));
    EXPECT_NEAR(std::stod(text(end, "duty_cycle")), static_cast<double>(sum) / 100e9, 1e-8);
    return o;
  };
  const Outcome nominal = run("0");
  for (double ppm : {-10000.0, 10000.0}) {
    SCOPED_TRACE(ppm);
    const Outcome o = run(std::to_string(ppm).c_str());
    EXPECT_EQ(o.airtime_ns, nominal.airtime_ns);
    // Only the frames on air and the meter's answers keep their own time:
    // a few percent of the cycle, so the period follows the clock to 1e-3.
    EXPECT_NEAR(o.period_ns / nominal.period_ns, 1.0 / (1.0 + ppm * 1e-6), 1e-3);
  }
}

// A meter that never answers: three requests per cycle, the no-answer code
// in the frames.
TEST(Run, SilentMeter) {
  EventRecorder rec;
  RunResult r = run_simulation(options({"--cycles", "1", "--meter", "silent"}), rec);
  ASSERT_EQ(r.reason, StopReason::cycles_done) << r.error;
  EXPECT_EQ(of_kind(rec, "meter_request").size(), 3u);
  EXPECT_EQ(of_kind(rec, "meter_answer").size(), 0u);
  auto tx = of_kind(rec, "radio_tx");
  ASSERT_EQ(tx.size(), 2u);
  EXPECT_NE(text(*tx[0], "frame").find("no answer"), std::string::npos) << text(*tx[0], "frame");
}

// Whichever runner, a node that cannot be loaded ends the run before it
// starts: the reason names what is missing and no event is made.
TEST(Run, LoadErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {"--firmware", "/nonexistent/libfw.so"},
      {"--runner", "emu", "--image", "/nonexistent/vantorel.elf"},
  };
  for (const auto &args : cases) {
    EventRecorder rec;
    RunResult r = run_simulation(options(args), rec);
    EXPECT_EQ(r.reason, StopReason::load_error) << args.back();
    EXPECT_NE(r.error.find(args.back()), std::string::npos) << r.error;
    EXPECT_TRUE(rec.events.empty()) << args.back() << ": " << rec.events.size() << " events";
  }
  EventRecorder rec;
  RunResult r = run_simulation(options({"--meter-port", "/nonexistent/ttyUSB7"}), rec);
  EXPECT_EQ(r.reason, StopReason::load_error);
  EXPECT_NE(r.error.find("/nonexistent/ttyUSB7"), std::string::npos) << r.error;
}

namespace {

using PtyPair = runner_test::Pty;

// A libmodbus RTU slave on one pty, wired to a second pty for the bridge.
class ModbusSlave {
 public:
  explicit ModbusSlave(const float values[6]) {
    map_ = modbus_mapping_new(0, 0, 0, 74);
    // The registers are set by value (libmodbus puts each high byte first on
    // the wire); its own float setters are not used, as 3.1.6 swaps the bytes
    // inside each register in modbus_set_float_abcd.
    for (int i = 0; i < 6; ++i) {
      uint32_t bits;
      std::memcpy(&bits, &values[i], sizeof bits);
      map_->tab_input_registers[2 * i] = static_cast<uint16_t>(bits >> 16);
      map_->tab_input_registers[2 * i + 1] = static_cast<uint16_t>(bits & 0xFFFF);
    }
    ctx_ = modbus_new_rtu(slave_side_.path.c_str(), 9600, 'N', 8, 1);
    modbus_set_slave(ctx_, 1);
    ok_ = ctx_ && modbus_connect(ctx_) == 0;
    if (!ok_) return;
    modbus_set_indication_timeout(ctx_, 0, 100000);
    relay_ = std::thread([this] { relay(); });
    serve_ = std::thread([this] { serve(); });
  }
  ~ModbusSlave() {
    stop_ = true;
    if (serve_.joinable()) serve_.join();
    if (relay_.joinable()) relay_.join();
    if (ctx_) {
      modbus_close(ctx_);
      modbus_free(ctx_);
    }
    modbus_mapping_free(map_);
  }
  bool ok() const { return ok_; }
  const std::string &node_path() const { return node_side_.path; }
  int served() const { return served_; }

 private:
  void serve() {
    uint8_t q[MODBUS_RTU_MAX_ADU_LENGTH];
    while (!stop_) {
      int n = modbus_receive(ctx_, q);
      if (n > 0 && modbus_reply(ctx_, q, n, map_) > 0) ++served_;
    }
  }
  void relay() {
    pollfd p[2] = {{slave_side_.master, POLLIN, 0}, {node_side_.master, POLLIN, 0}};
    uint8_t buf[256];
    while (!stop_) {
      if (poll(p, 2, 20) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        ssize_t n = read(p[i].fd, buf, sizeof buf);
        if (n > 0 && write(p[1 - i].fd, buf, static_cast<size_t>(n)) != n) ADD_FAILURE() << "relay write";
      }
    }
  }

  PtyPair slave_side_, node_side_;
  modbus_mapping_t *map_ = nullptr;
  modbus_t *ctx_ = nullptr;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> served_{0};
  std::thread relay_, serve_;
};

}  // namespace

// libmodbus as the slave answers the firmware's own request through the
// bridge; the frames carry its values. Paced to the wall clock, from power-on
// to just past the second frame of the first cycle (1.5 s in, the next poll
// would come at 6.4 s): the one exchange is the whole point.
TEST(Run, RealSlaveThroughTheBridge) {
  const float values[6] = {241.25f, 239.5f, 240.75f, 12.5f, 3.25f, 0.125f};
  ModbusSlave slave(values);
  ASSERT_TRUE(slave.ok()) << modbus_strerror(errno);
  EventRecorder rec;
  RunResult r = run_simulation(options({"--seconds", "2", "--meter-port", slave.node_path()}), rec);
  ASSERT_EQ(r.reason, StopReason::time_limit) << r.error;
  EXPECT_EQ(slave.served(), 1);
  auto ans = of_kind(rec, "meter_answer");
  ASSERT_EQ(ans.size(), 1u);
  EXPECT_EQ(text(*ans[0], "len"), "153");
  EXPECT_EQ(text(*ans[0], "hex").substr(0, 32), "01 04 94 43 71 40 00 43 6F 80 00") << text(*ans[0], "hex");
  auto tx = of_kind(rec, "radio_tx");
  ASSERT_EQ(tx.size(), 2u);
  const std::string voltage = text(*tx[0], "frame"), current = text(*tx[1], "frame");
  EXPECT_NE(voltage.find("[241.25,239.5,240.75]"), std::string::npos) << voltage;
  EXPECT_NE(current.find("[12.5,3.25,0.125]"), std::string::npos) << current;
}
