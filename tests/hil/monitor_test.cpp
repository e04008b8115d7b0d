// vantorel-monitor against the simulated node: live through the runner's
// console port and a pty cable, on logs of runs that go wrong in known ways,
// on hand-made logs for what a run cannot easily show, and with the ports
// and arguments it refuses.
#include <gtest/gtest.h>

#include <pty.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "console_checker.h"
#include "event_lines.h"
#include "process.h"

using hil_test::Child;
using hil_test::PtyCable;
using hil_test::strays;

namespace {

const std::string kSim = VANTOREL_SIM_PROGRAM;
const std::string kMonitor = VANTOREL_MONITOR_PROGRAM;

std::vector<std::string> lines_of(const std::string &out, const std::string &kind) {
  std::vector<std::string> v;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.find("\"kind\":\"" + kind + "\"") != std::string::npos) v.push_back(line);
  return v;
}

std::string field(const std::string &line, const std::string &key) {
  const std::string k = "\"" + key + "\":";
  size_t p = line.find(k);
  if (p == std::string::npos) return "";
  p += k.size();
  size_t e = line[p] == '"' ? line.find('"', p + 1) + 1 : line.find_first_of(",}", p);
  return line.substr(p, e - p);
}

long long t_of(const std::string &line) { return std::atoll(field(line, "t_ns").c_str()); }

std::string whats(const std::string &out) {
  std::string w;
  for (const std::string &f : lines_of(out, "monitor_finding")) {
    const std::string q = field(f, "what");
    w += q.substr(1, q.size() - 2) + " ";
  }
  return w;
}

std::string temp_file(const std::string &name, const std::string &content) {
  const std::string path = testing::TempDir() + name;
  std::ofstream(path) << content;
  return path;
}

}  // namespace

// The node's console through a real line: every line the run reports
// reaches the monitor, in order and at the pace of the run, and the meter
// that does not answer is named.
TEST(Monitor, FollowsTheSimulatedNodeThroughItsConsolePort) {
  PtyCable cable;
  ASSERT_TRUE(cable.ok());
  Child monitor({kMonitor, cable.b(), "--json"});
  ASSERT_TRUE(monitor.wait_for("watching the console", 5000, true)) << monitor.err();
  Child node({kSim, "--console-port", cable.a(), "--meter", "silent", "--seconds", "3.4", "--json"});
  ASSERT_EQ(node.wait_exit(20000), 0) << node.err();
  ASSERT_TRUE(monitor.wait_for("\"kind\":\"monitor_finding\"", 2000)) << monitor.out();
  usleep(300000);
  monitor.signal(SIGINT);
  ASSERT_EQ(monitor.wait_exit(5000), 0) << monitor.err();

  const std::vector<std::string> sent = lines_of(node.out(), "console"), seen = lines_of(monitor.out(), "console");
  ASSERT_EQ(seen.size(), sent.size()) << monitor.out();
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(field(seen[i], "text"), field(sent[i], "text"));
  ASSERT_GE(sent.size(), 4u);
  EXPECT_EQ(field(sent[3], "text"), "\"10000.000000, 0.000000, 0.000000, 0.000000\\n\"");
  // Banner to summary: about 3.2 s on both clocks.
  const long long sim_gap = t_of(sent[3]) - t_of(sent[1]), wall_gap = t_of(seen[3]) - t_of(seen[1]);
  EXPECT_NEAR(static_cast<double>(wall_gap), static_cast<double>(sim_gap), 0.3e9);

  const std::vector<std::string> cycles = lines_of(monitor.out(), "monitor_cycle");
  ASSERT_EQ(cycles.size(), 1u);
  EXPECT_EQ(field(cycles[0], "meter"), "\"no answer\"");
  EXPECT_EQ(whats(monitor.out()), "meter_no_answer ");
  EXPECT_EQ(strays(node.out()) + strays(monitor.out()), "");
}

// The same checks on the log of a run (its JSON, or its readable view): a
// restart after a watchdog reset, a cycle made long by a silent meter, an
// answer that fails its CRC, and no finding at all for a healthy node of
// either profile; lines that are no whole event (cut, mistyped) are passed
// over.
TEST(Monitor, JudgesLogsOfRuns) {
  struct Case {
    std::vector<std::string> run;
    const char *findings;
    int cycles;
    bool readable = false;  // the log is the runner's readable view, not its JSON
    bool junk = false;      // broken lines in the log
  } cases[] = {
      {{"--cycles", "2"}, "", 2},
      {{"--cycles", "2"}, "", 2, false, true},
      {{"--variant", "1p-notcxo", "--cycles", "3"}, "", 3},
      {{"--meter", "silent", "--cycles", "2"}, "meter_no_answer meter_no_answer cycle_long ", 2},
      {{"--meter", "silent", "--cycles", "2"}, "meter_no_answer meter_no_answer cycle_long ", 2, true},
      {{"--meter", "bad-crc", "--cycles", "1"}, "meter_bad_crc ", 1},
      // The radio bus fails after the banner: the watchdog resets the node
      // every 32.768 s; the console is silent till then.
      {{"--fail", "radio-bus", "--seconds", "40"}, "silence silence silence restart ", 0},
      // The meter line fails before the banner: nothing is ever printed.
      {{"--fail", "meter-line", "--seconds", "25"}, "silence silence ", 0},
      {{"--fail", "meter-line", "--seconds", "25"}, "silence silence ", 0, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.run[1] + (c.readable ? " (readable view)" : "") + (c.junk ? " (broken lines)" : ""));
    std::vector<std::string> args{kSim};
    args.insert(args.end(), c.run.begin(), c.run.end());
    if (!c.readable) args.push_back("--json");
    Child node(args);
    ASSERT_EQ(node.wait_exit(30000), 0) << node.err();
    std::string out = node.out();
    if (c.junk) {
      const std::string junk =
          "{\"t_ns\":1,\"kind\":\"console\",\"text\":5}\n{\"t_ns\":-1,\"kind\":\"console\",\"text\":\"x\\n\"}\n"
          "{\"kind\":\"console\",\"text\":\"VANTOREL\\n\"}\n{\"t_ns\":2,\"kind\":\"console\",\"text\":\"Volt\n";
      out.insert(out.find('\n', out.size() / 2) + 1, junk);
      out = junk + out;
    }
    const std::string log = temp_file("monitor_run.json", out);
    Child monitor({kMonitor, log, "--json"});
    ASSERT_EQ(monitor.wait_exit(5000), 0) << monitor.err();
    EXPECT_EQ(whats(monitor.out()), c.findings) << monitor.out();
    EXPECT_EQ(lines_of(monitor.out(), "monitor_cycle").size(), static_cast<size_t>(c.cycles));
    EXPECT_EQ(strays(monitor.out()), "");
  }
  // The readable view says it in words, at the log's own times.
  Child node({kSim, "--json", "--meter", "silent", "--cycles", "2"});
  ASSERT_EQ(node.wait_exit(30000), 0);
  Child monitor({kMonitor, temp_file("monitor_silent.json", node.out())});
  ASSERT_EQ(monitor.wait_exit(5000), 0);
  EXPECT_NE(monitor.out().find("  finding  cycle 2 took 9.039 s, much longer than the nominal 6.200 s"),
            std::string::npos)
      << monitor.out();
}

// What a run does not show: lines out of order, a line the node never
// prints, a wrong frame length, a cycle cut short, and a plain text log
// whose cycle lengths cannot be judged.
TEST(Monitor, NamesWhatLooksWrongInAConsole) {
  auto ev = [](double s, const std::string &text) {
    return sim::Event(static_cast<sim::ns_t>(s * 1e9), "console").str("text", text + "\n");
  };
  const std::vector<std::string> good = {"Voltage 1: 230.500000",
                                         "Voltage 2: 231.699997",
                                         "Voltage 3: 229.899994",
                                         "current 1: 5.123000",
                                         "current 2: 0.500000",
                                         "current 3: 0.000000",
                                         "",
                                         std::string(49, '='),
                                         "230.500000, 231.699997, 229.899994, 5.123000",
                                         "Lenght of buffer voltage framed: 41",
                                         "Lenght of buffer current framed: 41"};
  struct Case {
    const char *name;
    std::vector<std::string> second;  // the second cycle, 'good' changed
    double period;
    bool timing;
    const char *findings;
  } cases[] = {
      {"healthy", good, 6.2, true, ""},
      {"missing",
       {good[0], good[1], good[3], good[4], good[5], good[6], good[7], good[8], good[9], good[10]},
       6.2,
       true,
       "sequence "},
      {"swapped",
       {good[0], good[1], good[2], good[3], good[4], good[5], good[6], good[7], good[9], good[8], good[10]},
       6.2,
       true,
       "sequence sequence sequence "},
      {"garbled",
       {good[0], "Volt\xE2ge 2: 231.7", good[2], good[3], good[4], good[5], good[6], good[7], good[8], good[9],
        good[10]},
       6.2,
       true,
       "unknown_line "},
      {"garbled before the blank",
       {good[0], good[1], good[2], good[3], good[4], "curr\x01nt 3: 0.0", good[6], good[7], good[8], good[9], good[10]},
       6.2,
       true,
       "unknown_line "},
      {"a line put in between",
       {good[0], good[1], "noise", good[2], good[3], good[4], good[5], good[6], good[7], good[8], good[9], good[10]},
       6.2,
       true,
       "unknown_line "},
      {"length",
       {good[0], good[1], good[2], good[3], good[4], good[5], good[6], good[7], good[8], good[9],
        "Lenght of buffer current framed: 40"},
       6.2,
       true,
       "frame_length "},
      {"short", good, 2.0, true, "cycle_short "},
      {"untimed", good, 2.0, false, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::EventRecorder out;
    vantorel::ConsoleChecker checker(out, c.timing);
    double t = 0;
    for (const char *l : {"", "VANTOREL", "UUID: 2B3C4D5E15E1800011223344"}) checker.emit(ev(t += 0.001, l));
    for (const std::string &l : good) checker.emit(ev(t += 0.001, l));
    t = c.period;
    for (const std::string &l : c.second) checker.emit(ev(t += 0.001, l));
    // A log that ends within a line: the cut line is not judged.
    checker.emit(ev(t += 0.001, "Volt").boolean("partial", true));
    std::string w;
    for (const sim::Event &e : out.events)
      if (e.kind == "monitor_finding") w += e.get_str("what") + " ";
    EXPECT_EQ(w, c.findings);
  }
}

// Silence is told while it lasts, once it is longer than the longest cycle
// and again each further period without a line; a line ends it.
TEST(Monitor, ReportsSilenceWhileItLasts) {
  sim::EventRecorder out;
  vantorel::ConsoleChecker checker(out);
  auto line = [&checker](double s, const std::string &text) {
    checker.emit(sim::Event(static_cast<sim::ns_t>(s * 1e9), "console").str("text", text + "\n"));
  };
  line(0.001, "");
  line(0.002, "VANTOREL");
  checker.idle(9 * sim::kS);  // a cycle's worth: nothing to say yet
  checker.idle(25 * sim::kS);
  std::vector<sim::ns_t> at;
  for (const sim::Event &e : out.events)
    if (e.kind == "monitor_finding") {
      EXPECT_EQ(e.get_str("what"), "silence");
      at.push_back(e.t);
    }
  EXPECT_EQ(at, (std::vector<sim::ns_t>{10002 * sim::kMs, 20002 * sim::kMs}));
  line(28, "");
  line(28.001, "VANTOREL");
  checker.idle(35 * sim::kS);
  EXPECT_EQ(checker.findings(), 3);  // and the restart
}

// The node ends its lines with "\n\r"; a terminal log may hold "\r\n" or
// "\n": a healthy console is healthy in each form.
TEST(Monitor, SplitsLinesTheSameWhateverTheirEnds) {
  Child node({kSim, "--cycles", "2", "--json"});
  ASSERT_EQ(node.wait_exit(30000), 0) << node.err();
  std::string text;
  for (const std::string &l : lines_of(node.out(), "console")) {
    sim::Event e(0, "");
    ASSERT_TRUE(sim::parse_event(l, &e, nullptr)) << l;
    text += e.get_str("text");
  }
  ASSERT_NE(text.find("\n\r"), std::string::npos);
  for (const char *end : {"\n\r", "\r\n", "\n"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(end)));
    std::string log;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text.compare(i, 2, "\n\r") == 0) {
        log += end;
        ++i;
      } else {
        log += text[i];
      }
    }
    Child monitor({kMonitor, temp_file("monitor_plain.txt", log), "--json"});
    ASSERT_EQ(monitor.wait_exit(5000), 0) << monitor.err();
    EXPECT_EQ(whats(monitor.out()), "") << monitor.out();
    EXPECT_EQ(lines_of(monitor.out(), "monitor_cycle").size(), 2u);
  }
}

// A receiver's output, one frame per line in hex, decoded as it comes.
TEST(Monitor, DecodesTheStationsFramesLive) {
  int cm, cs, sm, ss;
  char cname[128], sname[128];
  ASSERT_EQ(openpty(&cm, &cs, cname, nullptr, nullptr), 0);
  ASSERT_EQ(openpty(&sm, &ss, sname, nullptr, nullptr), 0);
  Child monitor({kMonitor, cname, "--station", sname, "--json"});
  ASSERT_TRUE(monitor.wait_for("watching", 5000, true)) << monitor.err();
  const std::string lines =
      "10 11 12 13 14 15 16 17 18 19 1A 1B 02 01 00 04 04 E8 2B 23 2A 08 04 C7 5A 23 2A 08 04 77 14 23 2A 08 "
      "00 00 00 00 00 00 4B 74\r\n"
      "10 11 12 13\n";
  ASSERT_EQ(write(sm, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  ASSERT_TRUE(monitor.wait_for("\"ok\":false", 3000)) << monitor.out();
  monitor.signal(SIGTERM);
  EXPECT_EQ(monitor.wait_exit(5000), 0);
  const std::vector<std::string> frames = lines_of(monitor.out(), "station_frame");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_NE(frames[0].find("\"kind\":\"voltage\",\"uid\":\"101112131415161718191A1B\",\"sequence\":258"),
            std::string::npos)
      << frames[0];
  EXPECT_NE(frames[0].find("\"values\":[230.5,231.6999,229.8999]"), std::string::npos) << frames[0];
  EXPECT_NE(frames[1].find("\"error\":\"too_short\""), std::string::npos) << frames[1];
  // A frame that does not decode is a finding.
  EXPECT_EQ(whats(monitor.out()), "station_frame ");
  EXPECT_EQ(strays(monitor.out()), "");
  for (int fd : {cm, cs, sm, ss}) close(fd);
}

TEST(Monitor, RefusesBadArgumentsAndUnusablePortsAndEndsOnAHangUp) {
  PtyCable cable;
  Child holder({kMonitor, cable.a()});
  ASSERT_TRUE(holder.wait_for("watching", 5000, true)) << holder.err();
  struct Case {
    std::vector<std::string> args;
    int status;
    const char *says;
  } cases[] = {
      {{kMonitor}, 2, "which console?"},
      {{kMonitor, "/dev/null", "--speed", "9600"}, 2, "unknown option '--speed'"},
      {{kMonitor, "/dev/null", "--baud", "100"}, 2, "--baud needs"},
      {{kMonitor, "a.log", "b.log"}, 2, "one console"},
      {{kMonitor, "/nonexistent/ttyUSB9"}, 1, "console /nonexistent/ttyUSB9: No such file"},
      {{kMonitor, "/tmp"}, 1, "is a directory"},
      {{kMonitor, cable.a()}, 1, "is busy"},
      {{kMonitor, temp_file("monitor_empty.log", ""), "--station", "/nonexistent/x"}, 1, "station /nonexistent/x"},
      {{kSim, "--console-port", "/dev/null"}, 1, "console port /dev/null is not a serial device"},
      {{kSim, "--runner", "emu", "--image", "x.elf", "--gdb", "0", "--meter-port", "/dev/null"},
       2,
       "--gdb halts the simulated clock"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args.back());
    Child p(c.args);
    EXPECT_EQ(p.wait_exit(5000), c.status) << p.err();
    const std::string err = p.err();
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "one line: " << err;
  }
  holder.signal(SIGTERM);
  EXPECT_EQ(holder.wait_exit(5000), 0);

  int master = -1, slave = -1;
  char name[128];
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  close(slave);
  Child monitor({kMonitor, name});
  ASSERT_TRUE(monitor.wait_for("watching", 5000, true));
  ASSERT_EQ(write(master, "\nVANTOREL\n", 10), 10);
  ASSERT_TRUE(monitor.wait_for("VANTOREL", 3000));
  close(master);
  EXPECT_EQ(monitor.wait_exit(5000), 1);
  EXPECT_NE(monitor.err().find("console port " + std::string(name) + ": the other end hung up"), std::string::npos)
      << monitor.err();
}

// The console lent to a port must never hold up the node: a reader that
// stops reading costs bytes, a reader that hangs up ends the output; each is
// reported once and the run goes on.
TEST(ConsolePort, AReaderThatStopsOrHangsUpIsReportedOnceAndTheRunGoesOn) {
  for (const bool hang_up : {false, true}) {
    SCOPED_TRACE(hang_up ? "hangs up" : "stops reading");
    int master = -1, slave = -1;
    char name[128];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    Child node({kSim, "--console-port", name, "--seconds", "1", "--json"});
    usleep(300000);
    // A reader that stops reading: the line's output held, as a full queue.
    if (hang_up) close(master);
    else tcflow(slave, TCOOFF);
    EXPECT_EQ(node.wait_exit(10000), 0) << node.err();
    const std::vector<std::string> errors = lines_of(node.out(), "bridge_error");
    ASSERT_EQ(errors.size(), 1u) << node.out();
    EXPECT_NE(errors[0].find("\"port\":\"" + std::string(name) + "\""), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find(hang_up ? "write failed" : "output dropped: the other end does not read"),
              std::string::npos)
        << errors[0];
    EXPECT_NE(node.out().find("\"reason\":\"time_limit\""), std::string::npos);
    EXPECT_EQ(strays(node.out()), "");
    if (!hang_up) tcflow(slave, TCOON), close(master);
    close(slave);
  }
}
