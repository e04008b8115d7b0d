// The meter line as one half-duplex pair: slow meters, the time-out to the
// tick, answers that collide with a repeated request, and scripted mixes of
// faults.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "scenario_support.h"
#include "sim/meter.h"

using scenario::kValues;
using scenario::NodeRun;
using scenario::simulate;
using scenario::str_field;
using sim::kMs;
using sim::ns_t;

namespace {

const ns_t kChar = sim::char_time_ns(9600);

// The first field of each cycle's summary line ("230.500000", "10000.000000", ...).
std::vector<std::string> outcomes(const NodeRun &run) {
  std::vector<std::string> out;
  for (const std::string &line : run.console_lines()) {
    size_t comma = line.find(", ");
    if (comma != std::string::npos && line.find(", ", comma + 2) != std::string::npos)
      out.push_back(line.substr(0, comma));
  }
  return out;
}

struct Span {
  ns_t start, end;
};

// Who was on the line when, from the monitor's events (their time is the
// end of the last byte).
std::vector<Span> spans(const std::vector<scenario::MeterTraffic> &traffic) {
  std::vector<Span> v;
  for (const auto &x : traffic) v.push_back({x.t - kChar * x.bytes.size(), x.t});
  return v;
}

std::string script_file(const std::string &name, const std::string &text) {
  std::string path = ::testing::TempDir() + "meter_line_" + name + ".txt";
  std::ofstream(path) << text;
  return path;
}

}  // namespace

// A meter that reacts at any time from well inside the window to past the
// second repeat, or so late that its answer to a cycle's last request meets
// the next cycle's first. Whatever the timing, the node never starts a
// request while the meter is talking (the first of a cycle included), an intact answer never turns into "CRC failed" by
// being glued to another, and inside the two windows where the old answer
// was still arriving at the time-out (about 842-999 ms and 1900-2000 ms) the
// line never carries two talkers at once. Just past the time-outs the
// meter's late answer may start while the repeat is going out: that the
// node cannot foresee, and such a collision costs the attempt.
TEST(MeterLine, SlowMeterSweep) {
  std::vector<int> delays;
  for (int d = 800; d <= 1100; d += 4) delays.push_back(d);
  for (int d = 1850; d <= 2100; d += 4) delays.push_back(d);
  for (int d = 6850; d <= 7040; d += 5) delays.push_back(d);
  for (int d : {841, 842, 999, 1000, 1002, 1006, 1900, 2000}) delays.push_back(d);
  for (int delay : delays) {
    SCOPED_TRACE("meter delay " + std::to_string(delay) + " ms");
    NodeRun run = simulate({"--cycles", "2", "--meter-values", kValues, "--meter-delay", std::to_string(delay)});
    ASSERT_EQ(run.result.cycles, 2);
    const std::vector<Span> req = spans(run.requests()), ans = spans(run.answers());
    // A byte is known only once it is complete: a request may begin during
    // the meter's first character, never later.
    for (const Span &r : req)
      for (const Span &a : ans) EXPECT_FALSE(r.start >= a.start + kChar && r.start < a.end) << "request at " << r.start;
    const size_t collisions = run.count("line_collision");
    const bool in_window = (delay >= 842 && delay <= 999) || (delay >= 1900 && delay <= 2000);
    // At 1000 ms the meter's start bit leads the repeat by 0.88 ms: the
    // character under way (USART BUSY) holds the repeat back.
    if (in_window || delay == 1000) {
      EXPECT_EQ(collisions, 0u);
    }
    for (const auto &e : run.events) {
      if (e.kind != "line_collision") continue;
      // The meter began while the node was already sending, never the reverse.
      EXPECT_GT(e.get_uint("meter_start_ns"), e.get_uint("node_start_ns") - kChar) << e.to_json();
    }
    std::vector<std::string> got = outcomes(run);
    ASSERT_EQ(got.size(), 2u);
    for (const std::string &o : got) {
      if (collisions == 0) {
        EXPECT_NE(o, "10001.000000") << "intact answers glued into a CRC failure";
      }
      if (delay >= 842 && delay <= 999) {
        EXPECT_EQ(o, "10000.000000") << "every answer ends after its time-out";
      }
      // An answer that begins while the repeat goes out collides with it:
      // the meter drops the garbled request, the node the damaged bytes.
      if (delay >= 1001 && delay <= 1006) {
        EXPECT_EQ(o, "10000.000000") << "a collision costs the attempt";
      }
    }
  }
}

// To the tick: the firmware's own clock when the answer's last byte
// arrives, against the request's. A reception complete at an elapsed 1000
// ms is taken; one still incomplete at 1001 ms is a time-out.
TEST(MeterLine, TimeOutBoundaryToTheTick) {
  std::map<long, bool> taken_at;  // elapsed ticks at completion -> answer taken
  for (const char *delay : {"839", "840", "841", "842", "843"}) {
    SCOPED_TRACE(std::string("meter delay ") + delay);
    // The firmware's tick and request time at every register access: the
    // answer's bytes are read (or, once given up, polled for) as they arrive.
    struct Sample {
      ns_t at;
      uint32_t tick, t;
    };
    std::vector<Sample> samples;
    auto on_bus = [&](sim::Machine &m, uint32_t, uint32_t, bool) {
      auto *tick = static_cast<volatile uint32_t *>(scenario::firmware_symbol("3p-tcxo", "uwTick"));
      auto *t = static_cast<uint32_t *>(scenario::firmware_symbol("3p-tcxo", "t"));
      if (tick && t) samples.push_back({m.clock().now(), *tick, *t});
    };
    NodeRun run = simulate({"--cycles", "1", "--meter-values", kValues, "--meter-delay", delay}, {}, on_bus);
    ASSERT_FALSE(run.answers().empty());
    // The access that takes the last byte (the handler's read, or the poll
    // that drops it) follows its arrival within microseconds.
    const ns_t complete = run.answers()[0].t + 20 * sim::kUs;
    long elapsed = -1;
    for (const Sample &s : samples)
      if (s.at <= complete) elapsed = static_cast<long>(static_cast<uint32_t>(s.tick - s.t));
    const bool taken = run.requests().size() == 1;
    EXPECT_EQ(outcomes(run).at(0), taken ? "230.500000" : "10000.000000");
    taken_at[elapsed] = taken;
  }
  ASSERT_TRUE(taken_at.count(1000) && taken_at.count(1001)) << "fixture: both sides of the boundary";
  for (const auto &kv : taken_at) EXPECT_EQ(kv.second, kv.first <= 1000) << "completed at " << kv.first << " ticks";
}

// Mixed faults from a script, one step a request: the node's verdict for
// each cycle and what it cost on the line.
TEST(MeterLine, ScriptedMeter) {
  struct Case {
    const char *name;
    const char *script;
    std::vector<std::string> outcomes;  // per cycle
    std::vector<size_t> requests;       // per cycle
  };
  const std::string v = "230.500000", none = "10000.000000", crc = "10001.000000";
  const Case cases[] = {
      // A slow answer is a missed answer; the repeat waits for it to end.
      {"slow", "late:900\ngood\n", {v, v}, {2, 2}},
      {"all_late", "late:950\n", {none, none}, {3, 3}},
      // An answer to the first request that begins after the second request
      // went out is taken for it (same request, same registers).
      {"third_window", "late:2100\nsilent\nsilent\n", {v}, {3}},
      {"faults", "bad-crc\nglitch\nexception:2\npartial:100\ngood\ngarbage:20\ngood\n", {crc, crc, v, v}, {1, 1, 3, 2}},
      // Two copies back to back: the first is taken, the second is gone
      // before the next cycle.
      {"double", "double\n", {v, v, v}, {1, 1, 1}},
      // A pause inside the answer: one reception still, if it ends in time;
      // if not, the second half is let to pass before the repeat.
      {"split", "split:300\nsplit:900\ngood\n", {v, v}, {1, 2}},
      // Debris long enough to fill a reception is taken for an answer.
      {"garbage", "garbage:255\n", {crc}, {1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = script_file(c.name, c.script);
    NodeRun run = simulate(
        {"--cycles", std::to_string(c.outcomes.size()), "--meter", "script:" + path, "--meter-values", kValues});
    EXPECT_EQ(outcomes(run), c.outcomes);
    std::vector<ns_t> refresh = run.times_of("watchdog_refresh");
    ASSERT_EQ(refresh.size(), c.requests.size() + 1);
    for (size_t i = 0; i < c.requests.size(); ++i) {
      size_t n = 0;
      for (const auto &r : run.requests()) n += r.t > refresh[i] && r.t < refresh[i + 1];
      EXPECT_EQ(n, c.requests[i]) << "cycle " << i + 1;
    }
    EXPECT_EQ(run.count("line_collision"), 0u);
    std::remove(path.c_str());
  }
}
