// The console terminal, the meter line monitor and the receiving station.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_line.h"
#include "sim/console.h"
#include "sim/meter.h"
#include "sim/station.h"

using namespace sim;
using runner_test::FakeLine;
using runner_test::node_request;
using runner_test::send_from_node;

namespace {

std::string field_str(const Event &e, const char *key) {
  // As the line carries it, a string without its quotes.
  if (!e.has(key)) return "<absent>";
  const std::string v = e.field_json(key);
  return v.size() > 1 && v[0] == '"' ? v.substr(1, v.size() - 2) : v;
}

}  // namespace

// One event per line; "\n\r" stays together only when the "\r" follows
// back to back.
TEST(Console, LineRule) {
  const ns_t ct = char_time_ns(115200);
  struct Chunk {
    std::string text;
    ns_t gap_before;  // idle time before the chunk, beyond back to back
  };
  struct Case {
    const char *name;
    std::vector<Chunk> chunks;
    std::vector<std::string> lines;  // as JSON-escaped text
  } cases[] = {
      {"banner", {{"\nVANTOREL\n", 0}}, {"\\n", "VANTOREL\\n"}},
      {"identifier line", {{"UUID: 000102030405060708090A0B\n\r", 0}}, {"UUID: 000102030405060708090A0B\\n\\r"}},
      {"cr after a pause starts a line", {{"abc\n", 0}, {"\rdef\n", 10 * ct}}, {"abc\\n", "\\rdef\\n"}},
      {"lines back to back", {{"Voltage 1: 1.0\nVoltage 2: 2.0\n", 0}}, {"Voltage 1: 1.0\\n", "Voltage 2: 2.0\\n"}},
      {"separator", {{"\n=====\n", 0}}, {"\\n", "=====\\n"}},
      {"unterminated tail", {{"done\nhalf", 0}}, {"done\\n", "half"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clock clock;
    EventRecorder rec;
    Console console(clock, rec);
    ns_t t = 0;
    std::vector<ns_t> newline_times;
    for (const Chunk &ch : c.chunks) {
      t += ch.gap_before;
      for (char b : ch.text) {
        t += ct;
        if (b == '\n') newline_times.push_back(t);
        clock.at(t, [&console, b] { console.from_node(static_cast<uint8_t>(b)); });
      }
    }
    clock.advance_to(t + kS);
    console.flush();
    ASSERT_EQ(rec.events.size(), c.lines.size());
    for (size_t i = 0; i < c.lines.size(); ++i) {
      EXPECT_EQ(rec.events[i].kind, "console");
      EXPECT_EQ(field_str(rec.events[i], "text"), c.lines[i]);
    }
    // Only the unterminated tail is partial.
    EXPECT_EQ(rec.events.back().has("partial"), std::string(c.name) == "unterminated tail");
  }
}

// Lines are timed at their last byte, so the banner precedes what the node
// does right after printing it.
TEST(Console, LineTimedAtItsLastByte) {
  const ns_t ct = char_time_ns(115200);
  Clock clock;
  EventRecorder rec;
  Console console(clock, rec);
  const std::string text = "ab\nUUID: 01\n\r";
  for (size_t i = 0; i < text.size(); ++i) {
    uint8_t b = static_cast<uint8_t>(text[i]);
    clock.at((i + 1) * ct, [&console, b] { console.from_node(b); });
  }
  clock.advance_to(kS);
  ASSERT_EQ(rec.events.size(), 2u);
  EXPECT_EQ(rec.events[0].t, 3 * ct);
  EXPECT_EQ(rec.events[1].t, text.size() * ct);
  EXPECT_EQ(console.all(), text);
}

// One half-duplex pair: a request sent while the meter is answering reaches
// the meter garbled, which it ignores, and every node byte that met the
// meter's bytes is a line_collision with both parties' times, each at its
// own rate (a meter at 4800 against the node's 9600 too). A request after
// the answer is clean.
TEST(LineMonitor, TalkingOverTheMeterIsACollision) {
  for (uint32_t meter_baud : {9600u, 4800u}) {
    SCOPED_TRACE(meter_baud);
    Clock clock;
    EventRecorder rec;
    FakeLine node_side(clock, meter_baud);
    LineMonitor monitor(clock, rec, node_side);
    monitor.set_node_baud(9600);
    Meter meter(clock, monitor, MeterConfig(), &rec);
    monitor.attach(&meter);
    const ns_t ct = char_time_ns(9600), meter_ct = char_time_ns(meter_baud);
    const ns_t end = send_from_node(clock, monitor, node_request(), 0);
    const ns_t answer_start = end + 20 * kMs, answer_end = answer_start + 153 * meter_ct;
    // A request that starts 3.5 characters before the answer ends: four of its
    // bytes overlap the answer, four do not.
    send_from_node(clock, monitor, node_request(), answer_end - 5 * ct / 2 - ct);
    send_from_node(clock, monitor, node_request(), 2 * kS);
    clock.advance_to(3 * kS);

    std::vector<const Event *> collisions, ignored;
    for (const Event &e : rec.events) {
      if (e.kind == "line_collision") collisions.push_back(&e);
      if (e.kind == "meter_ignored") ignored.push_back(&e);
    }
    ASSERT_EQ(collisions.size(), 4u);
    for (const Event *c : collisions) {
      const ns_t node_start = std::stoull(field_str(*c, "node_start_ns")), node_end = c->t;
      const ns_t meter_start = std::stoull(field_str(*c, "meter_start_ns")),
                 meter_end = std::stoull(field_str(*c, "meter_end_ns"));
      EXPECT_EQ(node_end - node_start, ct);
      EXPECT_LT(meter_start, node_end);
      EXPECT_GT(meter_end, node_start);
      EXPECT_GE(meter_start, answer_start);
      EXPECT_LE(meter_end, answer_end);
      EXPECT_EQ((meter_start - answer_start) % meter_ct, 0u) << "on the meter's byte grid";
    }
    ASSERT_EQ(ignored.size(), 1u);
    EXPECT_EQ(field_str(*ignored[0], "why"), "garbled");
    EXPECT_EQ(node_side.arrivals.size(), 2 * 153u) << "the first and the last request answered";
  }
}

// The monitor reports each burst once, timed at its last byte, whether the
// answer comes in one piece or several back to back.
TEST(LineMonitor, RequestAndAnswerBursts) {
  Clock clock;
  EventRecorder rec;
  FakeLine node_side(clock);
  LineMonitor monitor(clock, rec, node_side);
  Meter meter(clock, monitor, MeterConfig(), &rec);
  monitor.attach(&meter);
  const ns_t ct = char_time_ns(9600);
  ns_t end = send_from_node(clock, monitor, node_request(), 0);
  clock.advance_to(kS);
  // A burst the far end hands over in pieces while the first is still on
  // its way, then a lone byte much later.
  const uint8_t part1[] = {1, 2, 3}, part2[] = {4, 5}, stray[] = {0xEE};
  clock.at(kS, [&] { monitor.to_node(part1, 3); });
  clock.at(kS + ct, [&] { monitor.to_node(part2, 2); });
  clock.at(2 * kS, [&] { monitor.to_node_framing_error(stray[0]); });
  clock.advance_to(3 * kS);

  std::vector<Event> traffic;
  for (const Event &e : rec.events)
    if (e.kind == "meter_request" || e.kind == "meter_answer") traffic.push_back(e);
  ASSERT_EQ(traffic.size(), 4u);
  EXPECT_EQ(traffic[0].kind, "meter_request");
  EXPECT_EQ(field_str(traffic[0], "hex"), "01 04 00 00 00 4A 71 FD");
  EXPECT_EQ(traffic[0].t, end);
  EXPECT_EQ(traffic[1].kind, "meter_answer");
  EXPECT_EQ(field_str(traffic[1], "len"), "153");
  EXPECT_EQ(traffic[1].t, end + 20 * kMs + 153 * ct);
  EXPECT_EQ(traffic[1].t, node_side.arrivals[152].t);
  EXPECT_EQ(field_str(traffic[2], "hex"), "01 02 03 04 05");
  EXPECT_EQ(traffic[2].t, kS + 5 * ct);
  EXPECT_EQ(field_str(traffic[3], "hex"), "EE");
  EXPECT_EQ(field_str(traffic[3], "framing_errors"), "1");
}

TEST(Station, ReceivesOnlyWhatTheLinkReceiverHears) {
  RadioPacket good;
  good.freq_hz = 920600000;
  good.sf = 7;
  good.bw_code = 0x04;
  good.cr_code = 0x01;
  good.sync_word = 0x1424;
  good.power_dbm = 11;
  good.preamble = 8;
  good.airtime_ns = 87296 * kUs / 1000;
  good.payload.assign(42, 0x5A);
  struct Case {
    const char *name;
    void (*change)(RadioPacket &);
    const char *why;  // substring of the reason, or null when received
  } cases[] = {
      {"link settings", [](RadioPacket &) {}, nullptr},
      {"1 kHz off", [](RadioPacket &p) { p.freq_hz += 1000; }, nullptr},
      {"1 kHz below", [](RadioPacket &p) { p.freq_hz -= 1000; }, nullptr},
      {"1.001 kHz off", [](RadioPacket &p) { p.freq_hz += 1001; }, "frequency"},
      {"868 MHz", [](RadioPacket &p) { p.freq_hz = 868000000; }, "frequency"},
      {"SF8", [](RadioPacket &p) { p.sf = 8; }, "SF8"},
      {"250 kHz", [](RadioPacket &p) { p.bw_code = 0x05; }, "bandwidth 250000"},
      {"CR 4/8", [](RadioPacket &p) { p.cr_code = 0x04; }, "4/8"},
      {"public sync word", [](RadioPacket &p) { p.sync_word = 0x3444; }, "0x3444"},
      {"implicit header", [](RadioPacket &p) { p.explicit_header = false; }, "implicit"},
      {"inverted IQ", [](RadioPacket &p) { p.iq_inverted = true; }, "IQ"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Clock clock;
    EventRecorder rec;
    Station station(clock, rec);
    int decoded = 0;
    station.set_decoder([&decoded](const uint8_t *, size_t len) {
      ++decoded;
      return std::string("{\"len\":") + std::to_string(len) + "}";
    });
    RadioPacket p = good;
    c.change(p);
    station.receive(p);
    ASSERT_EQ(rec.events.size(), 1u);
    const Event &e = rec.events[0];
    EXPECT_EQ(e.kind, "radio_tx");
    EXPECT_EQ(field_str(e, "received"), c.why ? "false" : "true");
    EXPECT_EQ(field_str(e, "len"), "42");
    if (c.why) {
      EXPECT_NE(field_str(e, "why").find(c.why), std::string::npos) << field_str(e, "why");
      EXPECT_FALSE(e.has("frame"));
      EXPECT_EQ(decoded, 0);
    } else {
      EXPECT_EQ(field_str(e, "frame"), "{\"len\":42}");
      EXPECT_EQ(field_str(e, "cr"), "4/5");
      EXPECT_EQ(field_str(e, "sync_word"), "0x1424");
      EXPECT_EQ(field_str(e, "bw_hz"), "125000");
    }
  }
}
