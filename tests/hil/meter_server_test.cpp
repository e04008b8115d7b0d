// vantorel-meter as a Modbus master sees it: libmodbus reading the served
// meter through a pty cable, the misbehaviours on the wire, and the ports
// and arguments it refuses.
#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "event_lines.h"
#include "process.h"

using hil_test::Child;
using hil_test::PtyCable;

namespace {

const std::string kMeter = VANTOREL_METER_PROGRAM;

struct Master {
  modbus_t *ctx = nullptr;
  explicit Master(const std::string &path) {
    ctx = modbus_new_rtu(path.c_str(), 9600, 'N', 8, 1);
    if (!ctx) return;
    modbus_set_slave(ctx, 1);
    modbus_set_response_timeout(ctx, 0, 500000);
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

std::vector<std::string> meter_args(const std::string &port, std::vector<std::string> extra) {
  std::vector<std::string> a{kMeter, "--port", port};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

}  // namespace

TEST(MeterServer, LibmodbusReadsTheServedMeterAndTheEventsShowTheTraffic) {
  PtyCable cable;
  ASSERT_TRUE(cable.ok());
  Child server(meter_args(cable.a(),
                          {"--json", "--meter-values", "230.5,231.7,229.9,5.123,0.5,0", "--meter-reg", "72=4321.25"}));
  ASSERT_TRUE(server.wait_for("serving", 5000, true)) << server.err();
  Master m(cable.b());
  ASSERT_NE(m.ctx, nullptr) << modbus_strerror(errno);

  uint16_t regs[74] = {};
  ASSERT_EQ(modbus_read_input_registers(m.ctx, 0, 74, regs), 74) << modbus_strerror(errno);
  const float expect[6] = {230.5f, 231.7f, 229.9f, 5.123f, 0.5f, 0.0f};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(modbus_get_float_abcd(regs + 2 * i), expect[i]) << "value " << i;
  EXPECT_EQ(modbus_get_float_abcd(regs + 72), 4321.25f);
  EXPECT_EQ(modbus_read_input_registers(m.ctx, 70, 5, regs), -1);
  EXPECT_EQ(errno, EMBXILADD);

  // libmodbus asks for the node's own request: 74 registers from 0.
  ASSERT_TRUE(server.wait_for("\"kind\":\"meter_answer\"", 2000));
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(5000), 0) << server.err();
  const std::string out = server.out();
  EXPECT_NE(out.find("\"kind\":\"meter_request\",\"hex\":\"01 04 00 00 00 4A 71 FD\",\"len\":8"), std::string::npos)
      << out;
  EXPECT_NE(out.find("\"kind\":\"meter_answer\",\"hex\":\"01 04 94 43 66 80 00"), std::string::npos) << out;
  EXPECT_NE(out.find("\"len\":153"), std::string::npos) << out;
  EXPECT_NE(out.find("\"hex\":\"01 84 02"), std::string::npos) << "the exception answer: " << out;
  EXPECT_EQ(hil_test::strays(out), "");
}

// The modes come through the runner's own parser and reach the wire.
TEST(MeterServer, MisbehavioursReachTheMaster) {
  const std::string script = testing::TempDir() + "meter_server_script.txt";
  FILE *f = std::fopen(script.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("exception:2  # an address the meter does not have\ngood\n", f);
  std::fclose(f);
  struct Case {
    std::vector<std::string> opts;
    int err;
    const char *event;
  } cases[] = {
      {{"--meter", "silent"}, ETIMEDOUT, "\"why\":\"silent\""},
      {{"--meter=exception:2"}, EMBXILADD, "\"hex\":\"01 84 02"},
      {{"--meter", "bad-crc"}, EMBBADCRC, "\"len\":153"},
      {{"--meter-delay", "900"}, ETIMEDOUT, "\"kind\":\"meter_request\""},
      // A script of steps: the first request gets the first step.
      {{"--meter", "script:" + script}, EMBXILADD, "\"hex\":\"01 84 02"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.opts[0]);
    PtyCable cable;
    std::vector<std::string> opts = c.opts;
    opts.push_back("--json");
    Child server(meter_args(cable.a(), opts));
    ASSERT_TRUE(server.wait_for("serving", 5000, true)) << server.err();
    Master m(cable.b());
    ASSERT_NE(m.ctx, nullptr);
    uint16_t regs[74];
    EXPECT_EQ(modbus_read_input_registers(m.ctx, 0, 74, regs), -1);
    EXPECT_EQ(errno, c.err) << modbus_strerror(errno);
    EXPECT_TRUE(server.wait_for(c.event, 2000)) << server.out();
    server.signal(SIGINT);
    EXPECT_EQ(server.wait_exit(5000), 0);
    EXPECT_EQ(hil_test::strays(server.out()), "");
  }
}

// A meter at a rate of its own: the master at 9600 gets what its receiver
// reads from the meter's levels. 2 % slow reads whole; twice as fast reads
// as too few bytes of debris, while the events still show the meter's
// whole answer as it sent it.
TEST(MeterServer, AMeterAtAnotherRateIsReadAtThePortsRate) {
  struct Case {
    const char *baud;
    bool whole;
  } cases[] = {{"9408", true}, {"19200", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.baud);
    PtyCable cable;
    Child server(
        meter_args(cable.a(), {"--json", "--meter-baud", c.baud, "--meter-values", "230.5,231.7,229.9,5,0.5,0"}));
    ASSERT_TRUE(server.wait_for("serving the meter model at", 5000, true)) << server.err();
    Master m(cable.b());
    ASSERT_NE(m.ctx, nullptr);
    uint16_t regs[74] = {};
    const int n = modbus_read_input_registers(m.ctx, 0, 74, regs);
    if (c.whole) {
      ASSERT_EQ(n, 74) << modbus_strerror(errno);
      EXPECT_EQ(modbus_get_float_abcd(regs + 2), 231.7f);
    } else {
      EXPECT_EQ(n, -1);
    }
    ASSERT_TRUE(server.wait_for("\"len\":153", 2000)) << server.out();
    server.signal(SIGINT);
    EXPECT_EQ(server.wait_exit(5000), 0);
    EXPECT_EQ(hil_test::strays(server.out()), "");
  }
}

TEST(MeterServer, RefusesBadArgumentsAndUnusablePorts) {
  PtyCable cable;
  Child holder(meter_args(cable.a(), {}));
  ASSERT_TRUE(holder.wait_for("serving", 5000, true)) << holder.err();
  struct Case {
    std::vector<std::string> args;
    int status;
    const char *says;
  } cases[] = {
      {{kMeter}, 2, "--port PATH is needed"},
      {{kMeter, "--port", "/dev/null", "--cycles", "3"}, 2, "unknown option '--cycles'"},
      {{kMeter, "--port", "/dev/null", "--meter", "sometimes"}, 2, "sometimes"},
      {{kMeter, "--port", "/dev/null", "--meter-delay"}, 2, "--meter-delay needs a value"},
      {{kMeter, "--port", "/dev/null", "--baud", "12345"}, 2, "--baud"},
      {{kMeter, "--port", "/nonexistent/ttyUSB9"}, 1, "port /nonexistent/ttyUSB9: No such file"},
      {{kMeter, "--port", "/dev/null"}, 1, "port /dev/null is not a serial device"},
      {{kMeter, "--port", "/tmp"}, 1, "is not a serial device"},
      {{kMeter, "--port", cable.a()}, 1, "is busy"},
      {{kMeter, "--help"}, 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args.back());
    Child p(c.args);
    EXPECT_EQ(p.wait_exit(5000), c.status) << p.err();
    const std::string err = p.err();
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    if (c.status) EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "one line: " << err;
    else EXPECT_NE(p.out().find("usage: vantorel-meter"), std::string::npos);
  }
  holder.signal(SIGTERM);
  EXPECT_EQ(holder.wait_exit(5000), 0);
}

TEST(MeterServer, APeerThatHangsUpEndsTheServerWithOneLine) {
  int master = -1, slave = -1;
  char name[128];
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  close(slave);
  Child server(meter_args(name, {}));
  ASSERT_TRUE(server.wait_for("serving", 5000, true)) << server.err();
  close(master);
  EXPECT_EQ(server.wait_exit(5000), 1);
  EXPECT_NE(server.err().find("the other end hung up"), std::string::npos) << server.err();
}
