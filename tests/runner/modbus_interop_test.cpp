// The meter model and the serial bridge against an independent Modbus
// implementation (libmodbus), over pseudo-terminals.
#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include "fake_line.h"
#include "test_pty.h"
#include "sim/bridge.h"
#include "sim/meter.h"

using namespace sim;

namespace {

using runner_test::Pty;

// The node's side of the line, written straight into the pty.
class PtyLine : public SerialLine {
 public:
  explicit PtyLine(int fd) : fd_(fd) {}
  void to_node(const uint8_t *data, size_t len) override {
    if (write(fd_, data, len) != static_cast<ssize_t>(len)) ADD_FAILURE() << "pty write";
  }
  void to_node_framing_error(uint8_t byte) override { to_node(&byte, 1); }
  uint32_t baud() const override { return 9600; }
  size_t pending() const override { return 0; }

 private:
  int fd_;
};

// The meter model answering whatever comes in on the pty; simulated time
// runs along with the wall clock in 1 ms steps.
class PtyMeter {
 public:
  explicit PtyMeter(const MeterConfig &cfg) : line_(pty_.master), meter_(clock_, line_, cfg) {
    pump_ = std::thread([this] { run(); });
  }
  ~PtyMeter() {
    stop_ = true;
    pump_.join();
  }
  const std::string &path() const { return pty_.path; }

 private:
  void run() {
    while (!stop_) {
      pollfd p{pty_.master, POLLIN, 0};
      if (poll(&p, 1, 1) > 0 && (p.revents & POLLIN)) {
        uint8_t buf[64];
        ssize_t n = read(pty_.master, buf, sizeof buf);
        for (ssize_t i = 0; i < n; ++i) {
          clock_.advance_to(clock_.now() + char_time_ns(9600));
          meter_.from_node(buf[i]);
        }
      } else {
        clock_.advance_to(clock_.now() + kMs);
      }
    }
  }

  Pty pty_;
  Clock clock_;
  PtyLine line_;
  Meter meter_;
  std::atomic<bool> stop_{false};
  std::thread pump_;
};

struct Master {
  modbus_t *ctx = nullptr;
  explicit Master(const std::string &path, int slave = 1) {
    ctx = modbus_new_rtu(path.c_str(), 9600, 'N', 8, 1);
    if (!ctx) return;
    modbus_set_slave(ctx, slave);
    modbus_set_response_timeout(ctx, 0, 400000);
    if (modbus_connect(ctx) != 0) {
      modbus_free(ctx);
      ctx = nullptr;
    }
  }
  ~Master() {
    if (ctx) {
      modbus_close(ctx);
      modbus_free(ctx);
    }
  }
};

}  // namespace

// libmodbus as the master reads all 74 input registers; the floats come out
// in the order the meter publishes them (ABCD: high register first).
TEST(ModbusInterop, MasterReadsTheRegisterMap) {
  MeterConfig cfg;
  std::string err;
  ASSERT_TRUE(parse_meter_values("230.5,231.7,229.9,5.123,0.5,0", cfg, err));
  ASSERT_TRUE(parse_meter_reg("72=4321.25", cfg, err));
  PtyMeter meter(cfg);
  Master m(meter.path());
  ASSERT_NE(m.ctx, nullptr) << modbus_strerror(errno);

  uint16_t regs[74] = {};
  ASSERT_EQ(modbus_read_input_registers(m.ctx, 0, 74, regs), 74) << modbus_strerror(errno);
  const float expect[6] = {230.5f, 231.7f, 229.9f, 5.123f, 0.5f, 0.0f};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(modbus_get_float_abcd(regs + 2 * i), expect[i]) << "value " << i;
  EXPECT_EQ(modbus_get_float_abcd(regs + 72), 4321.25f);
  float pf = modbus_get_float_abcd(regs + 30);
  EXPECT_GT(pf, 0.8f);
  EXPECT_LE(pf, 1.0f);

  // A part of the map, and the errors a slave reports.
  uint16_t two[2];
  ASSERT_EQ(modbus_read_input_registers(m.ctx, 72, 2, two), 2);
  EXPECT_EQ(modbus_get_float_abcd(two), 4321.25f);
  EXPECT_EQ(modbus_read_input_registers(m.ctx, 70, 5, regs), -1);
  EXPECT_EQ(errno, EMBXILADD);
  EXPECT_EQ(modbus_read_registers(m.ctx, 0, 2, regs), -1);
  EXPECT_EQ(errno, EMBXILFUN);
}

// What the misbehaviours look like to a standard master.
TEST(ModbusInterop, MisbehavioursSeenByAStandardMaster) {
  struct Case {
    const char *mode;
    int slave;
    int err;
  } cases[] = {
      {"swapped-crc", 1, EMBBADCRC},  // a standard master is stricter than the node
      {"bad-crc", 1, EMBBADCRC},     {"exception", 1, EMBXSFAIL},
      {"silent", 1, ETIMEDOUT},      {"good", 2, ETIMEDOUT},  // another slave's request goes unanswered
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode);
    MeterConfig cfg;
    std::string err;
    ASSERT_TRUE(parse_meter_mode(c.mode, cfg, err));
    PtyMeter meter(cfg);
    Master m(meter.path(), c.slave);
    ASSERT_NE(m.ctx, nullptr);
    uint16_t regs[74];
    EXPECT_EQ(modbus_read_input_registers(m.ctx, 0, 74, regs), -1);
    EXPECT_EQ(errno, c.err) << modbus_strerror(errno);
  }
}

TEST(Bridge, CarriesBytesBothWays) {
  Pty pty;
  ASSERT_FALSE(pty.path.empty());
  Clock clock;
  runner_test::FakeLine node_side(clock);
  SerialBridge bridge(clock, node_side);
  std::string err;
  ASSERT_TRUE(bridge.open(pty.path, err)) << err;

  // The port is configured as the meter line: raw, 9600 8N1.
  termios t;
  ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), B9600);
  EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB), static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);

  for (uint8_t b : runner_test::node_request()) bridge.from_node(b);
  // The bytes may come out of the pty in pieces, and a loaded machine may be
  // slow to hand them over: collect until all 8 are in or 5 s have passed.
  std::vector<uint8_t> got;
  for (int waited = 0; got.size() < 8 && waited < 5000; waited += 10) {
    pollfd p{pty.master, POLLIN, 0};
    if (poll(&p, 1, 10) != 1) continue;
    uint8_t buf[16];
    ssize_t n = read(pty.master, buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.insert(got.end(), buf, buf + n);
  }
  EXPECT_EQ(got, runner_test::node_request());

  const uint8_t answer[] = {0x01, 0x84, 0x02, 0xC2, 0xC1, 0x0D};  // CR survives raw mode
  ASSERT_EQ(write(pty.master, answer, sizeof answer), 6);
  bridge.start();
  for (int i = 0; i < 5000 && node_side.arrivals.size() < 6; ++i) {
    usleep(1000);
    clock.advance_to(clock.now() + kMs);
  }
  EXPECT_EQ(node_side.bytes(), std::vector<uint8_t>(answer, answer + 6));
  EXPECT_EQ(bridge.bytes_in(), 6u);
}

// Pacing: the simulated clock may not run ahead of the wall clock.
TEST(Bridge, PacesToTheWallClock) {
  Pty pty;
  Clock clock;
  runner_test::FakeLine node_side(clock);
  SerialBridge bridge(clock, node_side);
  std::string err;
  ASSERT_TRUE(bridge.open(pty.path, err)) << err;
  auto wall = [] {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  };
  int64_t w0 = wall();
  bridge.pace(0, 0);
  for (ns_t t = 0; t < 60 * kMs; t += 5 * kMs) bridge.pace(t, t + 5 * kMs);
  EXPECT_GE(wall() - w0, static_cast<int64_t>(60 * kMs));
}

// An idle line is no hang-up; a failure is reported when it starts, once
// for as long as it lasts, and again when it starts anew.
TEST(Bridge, ReportsEachFailureWhenItStarts) {
  Pty pty;
  ASSERT_FALSE(pty.path.empty());
  Clock clock;
  runner_test::FakeLine node_side(clock);
  EventRecorder events;
  SerialBridge bridge(clock, node_side, &events);
  std::string err;
  ASSERT_TRUE(bridge.open(pty.path, err)) << err;
  bridge.start();
  auto errors = [&] {
    std::vector<std::string> out;
    for (const Event &e : events.events)
      if (e.kind == "bridge_error") out.push_back(e.get_str("error"));
    return out;
  };
  auto run_ms = [&](int ms) {
    for (int i = 0; i < ms; ++i) clock.advance_to(clock.now() + kMs);
  };

  run_ms(20);
  EXPECT_EQ(errors().size(), 0u) << "an idle line is not a closed one: " << errors()[0];

  // Nobody reads the other end: the output queue fills and a byte is lost.
  // Until the first byte that does not go out.
  auto fill = [&] {
    for (uint64_t out = bridge.bytes_out(); out < 1 << 22; ++out) {
      bridge.from_node(0x55);
      if (bridge.bytes_out() == out) return;
    }
  };
  fill();
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_NE(errors()[0].find("write failed"), std::string::npos) << errors()[0];
  auto drain_and_write = [&] {
    uint8_t buf[4096];
    while (read(pty.master, buf, sizeof buf) == static_cast<ssize_t>(sizeof buf)) {}
    const uint64_t out_before = bridge.bytes_out();
    bridge.from_node(0x01);
    EXPECT_EQ(bridge.bytes_out(), out_before + 1);
  };
  drain_and_write();
  fill();
  ASSERT_EQ(errors().size(), 2u) << "a new failure after the line recovered is reported";
  drain_and_write();

  // The other end goes away: one report, however long it stays away.
  close(pty.master);
  pty.master = -1;
  run_ms(20);
  ASSERT_EQ(errors().size(), 3u);
  EXPECT_TRUE(errors()[2].find("read failed") != std::string::npos || errors()[2].find("hung up") != std::string::npos)
      << errors()[2];
  bridge.from_node(0x01);
  bridge.from_node(0x02);
  run_ms(20);
  ASSERT_EQ(errors().size(), 4u);
  EXPECT_NE(errors()[3].find("write failed"), std::string::npos) << errors()[3];
}

TEST(Bridge, UnusablePortsAreClearErrors) {
  char file[] = "/tmp/vantorel-bridge-XXXXXX";
  int fd = mkstemp(file);
  ASSERT_GE(fd, 0);
  close(fd);
  struct Case {
    std::string path;
    const char *says;
  } cases[] = {
      {"/nonexistent/ttyUSB9", "No such file"},
      {file, "not a serial device"},
      {"/dev/null", "not a serial device"},
      {"/tmp", "not a serial device"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    Clock clock;
    runner_test::FakeLine node_side(clock);
    SerialBridge bridge(clock, node_side);
    std::string err;
    EXPECT_FALSE(bridge.open(c.path, err));
    EXPECT_FALSE(bridge.is_open());
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_NE(err.find(c.path), std::string::npos) << err;
    bridge.from_node(0x01);  // harmless when closed
  }
  unlink(file);
}
