// The trace of a run as a logic analyser user reads it: sigrok-cli's UART
// decoder turns the serial pins of the dump back into the request, the
// answer and the console text that the run's events carry, and the radio
// and watchdog lines sit where the events put them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kSim = VANTOREL_SIM_PROGRAM;

struct Output {
  int status = -1;
  std::string out, err;
};

// Run a command line through the shell; stdout and stderr collected.
Output run(const std::string &cmd) {
  // Of this process alone: the trace tests run side by side in separate processes.
  const std::string errfile = testing::TempDir() + "trace_stderr." + std::to_string(getpid()) + ".txt";
  Output o;
  FILE *p = popen((cmd + " 2>" + errfile).c_str(), "r");
  if (!p) return o;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) o.out.append(buf, n);
  int st = pclose(p);
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  // A sanitized build's runtime adds notices of its own ("==PID==WARNING: ...");
  // the program's own lines are what is checked.
  std::ifstream e(errfile);
  for (std::string line; std::getline(e, line);)
    if (line.rfind("==", 0) != 0) o.err += line + "\n";
  std::remove(errfile.c_str());
  return o;
}

// A string field of one JSON event line, unescaped.
std::string json_str(const std::string &line, const std::string &key) {
  const std::string k = "\"" + key + "\":\"";
  size_t p = line.find(k);
  if (p == std::string::npos) return "";
  std::string v;
  for (p += k.size(); p < line.size() && line[p] != '"'; ++p) {
    if (line[p] != '\\') {
      v += line[p];
      continue;
    }
    char c = line[++p];
    if (c == 'n') v += '\n';
    else if (c == 'r') v += '\r';
    else if (c == 't') v += '\t';
    else if (c == 'u') v += static_cast<char>(std::stoi(line.substr(p + 1, 4), nullptr, 16)), p += 4;
    else v += c;
  }
  return v;
}

long long json_num(const std::string &line, const std::string &key) {
  const std::string k = "\"" + key + "\":";
  size_t p = line.find(k);
  return p == std::string::npos ? -1 : std::atoll(line.c_str() + p + k.size());
}

std::vector<std::string> events_of(const std::string &out, const std::string &kind) {
  std::vector<std::string> v;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.find("\"kind\":\"" + kind + "\"") != std::string::npos) v.push_back(line);
  return v;
}

// The bytes sigrok-cli's UART decoder reads on one channel of the dump.
std::string uart_bytes(const std::string &vcd, const std::string &channel, int baud,
                       const std::string &input = "vcd:downsample=250") {
  Output o = run(std::string(SIGROK_CLI) + " -I " + input + " -i " + vcd + " -P uart:rx=" + channel +
                 ":baudrate=" + std::to_string(baud) + " -A uart=rx-data");
  EXPECT_EQ(o.status, 0) << o.err;
  std::string bytes;
  std::istringstream in(o.out);
  for (std::string who, hex; in >> who >> hex;) bytes += static_cast<char>(std::stoi(hex, nullptr, 16));
  return bytes;
}

std::string hex_bytes(const std::string &hex) {
  std::string b;
  std::istringstream in(hex);
  for (std::string h; in >> h;) b += static_cast<char>(std::stoi(h, nullptr, 16));
  return b;
}

// The changes of every signal in the dump, by name.
struct Trace {
  std::map<std::string, std::vector<std::pair<long long, int>>> changes;
  bool header_complete = false;
};

Trace read_vcd(const std::string &path) {
  Trace t;
  std::ifstream in(path);
  std::map<std::string, std::string> name_of;
  long long now = 0;
  for (std::string tok; in >> tok;) {
    if (tok == "$var") {
      std::string type, width, id, name;
      in >> type >> width >> id >> name;
      name_of[id] = name;
    } else if (tok == "$enddefinitions") {
      t.header_complete = true;
    } else if (tok[0] == '#') {
      now = std::atoll(tok.c_str() + 1);
    } else if ((tok[0] == '0' || tok[0] == '1') && name_of.count(tok.substr(1))) {
      t.changes[name_of[tok.substr(1)]].push_back({now, tok[0] - '0'});
    }
  }
  return t;
}

// Times at which a signal went to 'level'.
std::vector<long long> edges(const Trace &t, const std::string &name, int level) {
  std::vector<long long> v;
  auto it = t.changes.find(name);
  if (it == t.changes.end()) return v;
  for (size_t i = 1; i < it->second.size(); ++i)
    if (it->second[i].second == level) v.push_back(it->second[i].first);
  return v;
}

// The level of a signal at t (after every change at or before t).
int level_at(const Trace &t, const std::string &name, long long when) {
  int level = -1;
  for (const auto &c : t.changes.at(name))
    if (c.first <= when) level = c.second;
  return level;
}

std::string image_3p() { return std::string(VANTOREL_TARGET_DIR) + "/3p-tcxo/firmware/vantorel.elf"; }

}  // namespace

TEST(Trace, SerialPinsDecodeBackIntoTheEventsAndTheRadioLinesMatchThem) {
  struct stat st;
  ASSERT_EQ(stat(image_3p().c_str(), &st), 0) << "the cross build of 3p-tcxo is needed: " << image_3p();
  for (const char *runner : {"host", "emu"}) {
    SCOPED_TRACE(runner);
    const std::string vcd = testing::TempDir() + "trace_" + runner + "." + std::to_string(getpid()) + ".vcd";
    // Up to the end of the first frame on the air.
    Output o = run(kSim + " --runner " + runner + " --image " + image_3p() + " --seconds 0.6 --json --vcd " + vcd);
    ASSERT_EQ(o.status, 0) << o.err;

    std::string request, answer, console;
    for (const std::string &e : events_of(o.out, "meter_request")) request += hex_bytes(json_str(e, "hex"));
    for (const std::string &e : events_of(o.out, "meter_answer")) answer += hex_bytes(json_str(e, "hex"));
    for (const std::string &e : events_of(o.out, "console")) console += json_str(e, "text");
    ASSERT_EQ(request.size(), 8u);
    ASSERT_EQ(answer.size(), 153u);
    ASSERT_NE(console.find("Lenght of buffer voltage framed: 41\n"), std::string::npos) << console;

    EXPECT_EQ(uart_bytes(vcd, "PB6_USART1_TX", 9600), request);
    EXPECT_EQ(uart_bytes(vcd, "PB7_USART1_RX", 9600), answer);
    EXPECT_EQ(uart_bytes(vcd, "PA2_USART2_TX", 115200), console);

    const Trace t = read_vcd(vcd);
    ASSERT_TRUE(t.header_complete);
    // On the air exactly as long as the radio says, ending when it reports the frame sent.
    const std::vector<std::string> tx = events_of(o.out, "radio_tx");
    ASSERT_EQ(tx.size(), 1u);
    const long long end = json_num(tx[0], "t_ns"), air = json_num(tx[0], "airtime_ns");
    ASSERT_EQ(edges(t, "RADIO_ON_AIR", 1).size(), 1u);
    ASSERT_EQ(edges(t, "RADIO_ON_AIR", 0).size(), 1u);
    EXPECT_EQ(edges(t, "RADIO_ON_AIR", 0)[0], end);
    EXPECT_EQ(edges(t, "RADIO_ON_AIR", 0)[0] - edges(t, "RADIO_ON_AIR", 1)[0], air);
    // The interrupt rises with the end of the transmission.
    const std::vector<long long> irq = edges(t, "RADIO_IRQ", 1);
    EXPECT_NE(std::find(irq.begin(), irq.end(), end), irq.end());
    // The RF switch is on the transmit path (CTRL2 high) for the whole transmission.
    const std::vector<long long> sw_on = edges(t, "PC13_RF_SW_CTRL2", 1), sw_off = edges(t, "PC13_RF_SW_CTRL2", 0);
    ASSERT_FALSE(sw_on.empty());
    EXPECT_LT(sw_on[0], edges(t, "RADIO_ON_AIR", 1)[0]);
    EXPECT_TRUE(sw_off.empty() || sw_off.back() >= end);
    // The firmware waits for BUSY to fall before each command: the line is low at every one.
    const std::vector<std::string> cmds = events_of(o.out, "radio_cmd");
    ASSERT_GT(cmds.size(), 20u);
    for (const std::string &c : cmds) {
      if (c.find("\"refused\":true") == std::string::npos) {
        EXPECT_EQ(level_at(t, "RADIO_BUSY", json_num(c, "t_ns")), 0) << c;
      }
    }
    EXPECT_GT(edges(t, "RADIO_BUSY", 1).size(), 20u);
    // Every refresh of the node's cycle is a pulse on the watchdog line.
    const std::vector<long long> pulses = edges(t, "IWDG_REFRESH", 1);
    for (const std::string &e : events_of(o.out, "watchdog_refresh"))
      EXPECT_NE(std::find(pulses.begin(), pulses.end(), json_num(e, "t_ns")), pulses.end()) << e;
  }
}

// A coarser unit: the dump read as it is (no downsampling) still gives
// every byte of both lines; one too coarse for the console is refused.
TEST(Trace, ACoarserTimescaleKeepsTheSerialLinesDecodable) {
  Output o = run(kSim + " --seconds 0.6 --json");
  ASSERT_EQ(o.status, 0) << o.err;
  std::string answer, console;
  for (const std::string &e : events_of(o.out, "meter_answer")) answer += hex_bytes(json_str(e, "hex"));
  for (const std::string &e : events_of(o.out, "console")) console += json_str(e, "text");
  ASSERT_EQ(answer.size(), 153u);
  for (const char *unit : {"100ns", "1us"}) {
    SCOPED_TRACE(unit);
    const std::string vcd = testing::TempDir() + "trace_" + unit + "." + std::to_string(getpid()) + ".vcd";
    Output u = run(kSim + " --seconds 0.6 --json --vcd " + vcd + " --vcd-timescale " + unit);
    ASSERT_EQ(u.status, 0) << u.err;
    EXPECT_EQ(u.out, o.out);  // the run itself is the same
    std::ifstream in(vcd);
    std::stringstream head;
    head << in.rdbuf();
    EXPECT_NE(head.str().find(std::string("$timescale ") + (unit[1] == 'u' ? "1 us" : "100 ns") + " $end"),
              std::string::npos);
    EXPECT_EQ(uart_bytes(vcd, "PB7_USART1_RX", 9600, "vcd"), answer);
    EXPECT_EQ(uart_bytes(vcd, "PA2_USART2_TX", 115200, "vcd"), console);
  }
  for (const char *bad : {"10us", "1s", ""}) {
    SCOPED_TRACE(bad);
    Output r = run(kSim + " --cycles 1 --vcd " + testing::TempDir() + "trace_bad.vcd --vcd-timescale '" + bad + "'");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--vcd-timescale"), std::string::npos) << r.err;
  }
  EXPECT_EQ(run(kSim + " --cycles 1 --vcd-timescale 1us").status, 2);  // no --vcd to set it for
}

TEST(Trace, AnUnwritablePathIsOneLineAndARunThatStopsLeavesAValidFile) {
  // A folder that is not there, and a device that takes no data (a full disk).
  for (const std::string path : {"/nonexistent/dir/run.vcd", "/dev/full"}) {
    Output bad = run(kSim + " --json --cycles 1 --vcd " + path);
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "vantorel-sim: vcd file " + path + ": " +
                           (path == "/dev/full" ? "No space left on device" : "No such file or directory") + "\n");
  }
  EXPECT_EQ(run(kSim + " --vcd").status, 2);

  // The clock never becomes ready: the node stops for good in its error handler.
  const std::string vcd = testing::TempDir() + "trace_halt." + std::to_string(getpid()) + ".vcd";
  Output halt = run(kSim + " --fail msi --json --vcd " + vcd);
  EXPECT_EQ(halt.status, 3) << halt.err;
  EXPECT_TRUE(read_vcd(vcd).header_complete);
  Output show = run(std::string(SIGROK_CLI) + " -I vcd -i " + vcd + " --show");
  EXPECT_EQ(show.status, 0) << show.err;
  EXPECT_NE(show.out.find("PB6_USART1_TX"), std::string::npos);
}
