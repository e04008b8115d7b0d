// vantorel-monitor: watches a node's debug console (a serial port at 115200
// 8N1, a pty, a log file or stdin), prints its lines with host timestamps,
// follows the reporting cycle and says what looks wrong; with --station it
// also decodes the report frames a receiver prints, one per line in hex.
#include <cctype>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "console_checker.h"
#include "vantorel/frames.h"
#include "sim/console.h"
#include "sim/event_kinds.h"
#include "sim/serial_port.h"
#include "sim/simulation.h"
#include "sim/util/args.h"
#include "sim/util/number.h"
#include "sim/util/text.h"

namespace {

const char kUsage[] = R"(usage: vantorel-monitor PORT|FILE|- [options]

Reads a node's debug console and prints its lines with host timestamps; follows
the reporting cycle (values, meter error codes 10000/10001, frames announced)
and says in words what looks wrong: the banner again (the node restarted), a
cycle much longer or shorter than nominal (6.2 s three-phase, 5.2 s
single-phase), a line missing or out of order, a line the node never prints,
a console silent for longer than the longest cycle (told while it lasts), and
with --station a frame that does not decode.
)";

const char kExitStatus[] = R"(Exit status: 0 end of the log, stopped (Ctrl-C, SIGTERM, --seconds); 1 a port cannot
be used or its other end hung up; 2 bad arguments.
)";

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

int64_t mono_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The readable view: the host's time of day for a live source, the log's
// own seconds for a file.
class MonitorView : public sim::EventSink {
 public:
  MonitorView(FILE *out, bool wall) : out_(out), wall_(wall), fallback_(sim::make_human_view(out, true)) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    wall_zero_ = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  }
  // Lines timed by the host (a port, text arriving on stdin) or by the log.
  void set_wall(bool wall) { wall_ = wall; }
  void emit(const sim::Event &e) override {
    std::string text;
    try {
      if (!own_line(e, &text)) {
        // Everything else, and every line of a log, as the runner shows it.
        fallback_->emit(e);
        return;
      }
    } catch (const sim::EventError &) {
      fallback_->emit(e);  // which says what it could not read
      return;
    }
    std::fprintf(out_, "%s  %s\n", stamp(e.t).c_str(), text.c_str());
    std::fflush(out_);
  }

 private:
  // The monitor's own kinds, and a live console; false for the rest.
  bool own_line(const sim::Event &e, std::string *out) const {
    std::string &text = *out;
    if (e.kind == sim::kind::kMonitorFinding) {
      text = "finding  " + e.get_str("message");
    } else if (e.kind == sim::kind::kMonitorCycle) {
      std::string values = e.field_json("values");
      values = values.substr(1, values.size() - 2);
      for (size_t c = 0; (c = values.find(',', c)) != std::string::npos; c += 2) values.insert(c + 1, " ");
      text = "cycle    " + std::to_string(e.get_int("cycle")) + ": " + values + ", meter " + e.get_str("meter");
      if (e.has("period_ns")) {
        char b[48];
        std::snprintf(b, sizeof b, ", %.3f s after the last", static_cast<double>(e.get_uint("period_ns")) / 1e9);
        text += b;
      }
    } else if (e.kind == sim::kind::kStationFrame) {
      text = "station  " + e.get_str("text");
    } else if (wall_ && e.kind == sim::kind::kConsole) {
      text = "console  " + sim::printable_line(e.get_str("text"));
    } else {
      return false;
    }
    return true;
  }

  std::string stamp(sim::ns_t t) const {
    char b[64];
    if (!wall_) {
      std::snprintf(b, sizeof b, "%12.6f", static_cast<double>(t) / sim::kS);
      return b;
    }
    const int64_t w = wall_zero_ + static_cast<int64_t>(t);
    time_t sec = static_cast<time_t>(w / 1000000000);
    tm local;
    localtime_r(&sec, &local);
    char hms[16];
    std::strftime(hms, sizeof hms, "%H:%M:%S", &local);
    std::snprintf(b, sizeof b, "%s.%03d", hms, static_cast<int>((w / 1000000) % 1000));
    return b;
  }
  FILE *out_;
  bool wall_;
  int64_t wall_zero_ = 0;
  std::unique_ptr<sim::EventSink> fallback_;
};

// One input: a serial port, or a stream of lines (stdin, a fifo, a file).
struct Input {
  std::string path, role;
  int fd = -1;
  bool port = false;     // a serial device: raw bytes, hang-up possible
  bool regular = false;  // a regular file: read to its end, no waiting
  std::string pending;   // bytes of a line not yet complete
};

bool open_input(Input &in, uint32_t baud, std::string &error) {
  if (in.path == "-") {
    in.fd = 0;
    return true;
  }
  struct stat st;
  if (::stat(in.path.c_str(), &st) != 0) {
    error = in.role + " " + in.path + ": " + std::strerror(errno);
    return false;
  }
  if (S_ISCHR(st.st_mode)) {
    in.port = true;
    in.fd = sim::open_serial_port(in.path, baud, in.role, error);
    return in.fd >= 0;
  }
  if (S_ISDIR(st.st_mode)) {
    error = in.role + " " + in.path + " is a directory, not a port or a log";
    return false;
  }
  in.regular = S_ISREG(st.st_mode);
  in.fd = ::open(in.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) error = in.role + " " + in.path + ": " + std::strerror(errno);
  return in.fd >= 0;
}

// A line of a readable view (vantorel-sim's or the monitor's own): a time
// (seconds, or the time of day), two blanks, a kind, its text. False for
// anything else.
bool readable_line(const std::string &line, sim::ns_t *t, std::string *kind, std::string *rest) {
  size_t p = line.find_first_not_of(' ');
  if (p == std::string::npos) return false;
  const size_t gap = line.find("  ", p);
  if (gap == std::string::npos) return false;
  const std::string stamp = line.substr(p, gap - p);
  char *end = nullptr;
  const double secs = std::strtod(stamp.c_str(), &end);
  if (!stamp.empty() && *end == '\0' && std::isdigit(static_cast<unsigned char>(stamp[0]))) {
    *t = static_cast<sim::ns_t>(std::llround(secs * 1e9));
  } else if (stamp.size() == 12 && stamp[2] == ':' && stamp[5] == ':' && stamp[8] == '.' &&
             std::all_of(stamp.begin(), stamp.end(),
                         [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; })) {
    // HH:MM:SS.mmm, the monitor's own time of day.
    auto num = [&stamp](size_t at, size_t n) { return static_cast<sim::ns_t>(std::stoul(stamp.substr(at, n))); };
    *t = (num(0, 2) * 3600 + num(3, 2) * 60 + num(6, 2)) * sim::kS + num(9, 3) * sim::kMs;
  } else {
    return false;
  }
  const size_t k = gap + 2, k_end = line.find(' ', k);
  if (k_end == std::string::npos || k_end == k) return false;
  *kind = line.substr(k, k_end - k);
  *rest = line.compare(k_end, 2, "  ") == 0 ? line.substr(k_end + 2) : "";
  return true;
}

// "\xNN" back into the byte it stands for.
std::string unescape_printable(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s.compare(i, 2, "\\x") == 0 && i + 3 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 2])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 3]))) {
      out += static_cast<char>(std::strtol(s.substr(i + 2, 2).c_str(), nullptr, 16));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A log line: a runner or monitor JSON event (only its console events
// count), a line of a readable view (likewise), or plain console text.
void log_line(const std::string &line, sim::ns_t arrival, vantorel::ConsoleChecker &checker, MonitorView *view,
              bool &first, bool regular, bool *arrival_timed) {
  if (line.empty() && first) return;
  // The programs' own opening and closing lines.
  if (line.rfind("vantorel-sim: ", 0) == 0 || line.rfind("vantorel-monitor: ", 0) == 0) return;
  const bool json = line.size() > 1 && line[0] == '{';
  sim::ns_t t = 0;
  std::string kind, rest;
  const bool readable = !json && readable_line(line, &t, &kind, &rest);
  if (first) {
    // A plain text file has no times to judge a cycle by; a log of events
    // or a readable view brings its own.
    checker.set_timing(json || readable || !regular);
    *arrival_timed = !json && !readable && !regular;
    if (view) view->set_wall(*arrival_timed);
    first = false;
  }
  if (readable) {
    if (kind == "console")
      checker.emit(sim::Event(t, sim::kind::kConsole).str("text", unescape_printable(rest) + "\n"));
    else checker.idle(t);  // a log's other lines tell how long the console was silent
    return;
  }
  if (!json) {
    checker.emit(sim::Event(arrival, sim::kind::kConsole).str("text", line + "\n"));
    return;
  }
  // Only the console events count; any other line, or one that is not a
  // whole event, is passed over.
  sim::Event in(0, "");
  if (!sim::parse_event(line, &in, nullptr)) return;
  if (in.kind != sim::kind::kConsole) {
    if (in.kind != sim::kind::kMonitorFinding && in.kind != sim::kind::kMonitorCycle) checker.idle(in.t);
    return;
  }
  const sim::Event::Json *text = in.find("text");
  if (!text || !text->is_string()) return;
  sim::Event e(in.t, sim::kind::kConsole);
  e.str("text", text->get<std::string>());
  if (const sim::Event::Json *partial = in.find("partial"); partial && *partial == true) e.boolean("partial", true);
  checker.emit(e);
}

void station_line(std::string line, sim::ns_t t, sim::EventSink &out, vantorel::ConsoleChecker &checker) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  if (line.empty()) return;
  vantorel::DecodeResult r = vantorel::decode_hex(line);
  std::vector<uint8_t> bytes;
  std::string err;
  vantorel::parse_hex(line, bytes, err);
  const std::string hex = sim::hex_string(bytes.data(), bytes.size());
  std::string text = vantorel::format_text(r, "frame");
  if (r.ok()) text += ", checksum ok";
  out.emit(sim::Event(t, sim::kind::kStationFrame)
               .str("hex", hex)
               .str("text", text)
               .raw("frame", vantorel::format_json(r, "station", r.ok() ? hex : line)));
  if (!r.ok()) checker.report(t, "station_frame", "the station printed a frame that does not decode: " + text);
}

// The end of a line as the node writes it ("\n\r"), as a terminal or a
// file may hold it ("\r\n", "\n"): the same lines from a port, a file or
// stdin. Bytes come in chunks, so a "\r" that begins a line belongs to the
// end of the one before.
bool next_line(std::string &pending, std::string *line) {
  const size_t nl = pending.find('\n');
  if (nl == std::string::npos) return false;
  const size_t from = pending[0] == '\r' ? 1 : 0;
  *line = pending.substr(from, nl - from);
  pending.erase(0, nl + 1);
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return true;
}

int monitor(int argc, char **argv) {
  std::string console_path, station_path;
  uint32_t baud = 115200, station_baud = 115200;
  double seconds = 0;
  bool json = false;
  auto usage_error = [](const std::string &msg) {
    std::fprintf(stderr, "vantorel-monitor: %s\n", msg.c_str());
    return 2;
  };
  const char *const kBauds = "one of 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200";
  auto rate = [kBauds](const std::string &name, const char *help, uint32_t &target) {
    return sim::ruled_option(
        name, "N", help, sim::serial_baud_rule(name + " needs " + kBauds),
        [&target](const std::string &, uint64_t n) { target = static_cast<uint32_t>(n); }, name + " needs " + kBauds);
  };
  auto doc = [](const char *name, const char *help) { return sim::value_option(name, "", help, nullptr); };
  const std::string no_seconds = "--seconds needs a number of seconds above 0: ''";
  sim::CommandLine cl;
  cl.program = "vantorel-monitor";
  cl.usage = kUsage;
  cl.epilogue = kExitStatus;
  cl.positional = [&console_path](const std::string &arg, std::string &why) {
    if (!console_path.empty())
      return sim::refuse(why, "unexpected argument '" + arg + "': one console (PORT, FILE or -) at a time");
    console_path = arg;
    return true;
  };
  cl.sections = {
      {"",
       {
           doc("PORT", "a serial device or pty, read raw at 115200 8N1 (see --baud)"),
           doc("FILE, -",
               "a log: what vantorel-sim or vantorel-monitor print, JSON or readable\n"
               "(their times are used), or plain console text (cycle lengths not\n"
               "judged, except on stdin, where lines are timed as they arrive)"),
           sim::value_option(
               "--station", "PATH",
               "also read a receiver's output (serial device, pty, file), one report\n"
               "frame per line in hex, and decode each frame",
               [&station_path](const std::string &v, std::string &why) {
                 if (v.empty()) return sim::refuse(why, "--station needs a path");
                 station_path = v;
                 return true;
               },
               "--station needs a path"),
           rate("--baud", "console rate (default 115200)", baud),
           rate("--station-baud", "receiver port rate (default 115200)", station_baud),
           sim::value_option(
               "--seconds", "S", "stop after S seconds",
               [&seconds](const std::string &v, std::string &why) {
                 char *end = nullptr;
                 seconds = std::strtod(v.c_str(), &end);
                 if (v.empty() || *end || !(seconds > 0))
                   return sim::refuse(why, "--seconds needs a number of seconds above 0: '" + v + "'");
                 return true;
               },
               no_seconds),
           sim::flag_option("--json",
                            "one JSON object per line: the runner's \"console\" events (t_ns from\n"
                            "the monitor's start) and \"monitor_cycle\", \"monitor_finding\",\n"
                            "\"station_frame\"",
                            json),
       }},
  };
  if (int status = sim::read_command_line(cl, argc, argv); status >= 0) return status;
  if (console_path.empty()) return usage_error("which console? give a PORT, a FILE or - (see --help)");
  if (console_path == "-" && station_path == "-") return usage_error("the console and the station cannot both be -");

  Input inputs[2];
  inputs[0].path = console_path;
  inputs[0].role = "console";
  inputs[1].path = station_path;
  inputs[1].role = "station";
  const int n_inputs = station_path.empty() ? 1 : 2;
  for (int k = 0; k < n_inputs; ++k) {
    std::string error;
    if (!open_input(inputs[k], k == 0 ? baud : station_baud, error)) {
      std::fprintf(stderr, "vantorel-monitor: %s\n", error.c_str());
      return 1;
    }
  }

  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigset_t block, waiting;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  sigprocmask(SIG_BLOCK, &block, &waiting);
  sigdelset(&waiting, SIGINT);
  sigdelset(&waiting, SIGTERM);

  const bool live = !inputs[0].regular;
  std::unique_ptr<sim::EventSink> view;
  MonitorView *readable = nullptr;
  if (json) {
    view = sim::make_json_view(stdout);
  } else {
    auto v = std::make_unique<MonitorView>(stdout, live);
    readable = v.get();
    view = std::move(v);
  }
  vantorel::ConsoleChecker checker(*view);
  // A port's bytes become lines as the runner's terminal makes them; the
  // rate given here only sets how long a line's end waits for the "\r" of
  // "\n\r" (two characters at 600 baud), which on a host that reads in
  // chunks may come a little later than on the wire.
  sim::Clock clock;
  sim::Console console(clock, checker, 600);
  bool first_log_line = true;
  bool arrival_timed = inputs[0].port;

  if (inputs[0].port)
    std::fprintf(stderr, "vantorel-monitor: watching the console on %s at %u 8N1 (Ctrl-C stops)\n",
                 console_path.c_str(), baud);
  const int64_t t0 = mono_ns();
  auto now = [t0] { return static_cast<sim::ns_t>(mono_ns() - t0); };
  const sim::ns_t limit = seconds > 0 ? static_cast<sim::ns_t>(seconds * 1e9) : 0;
  std::string failure;
  bool open[2] = {true, n_inputs > 1};
  while (!g_stop && (open[0] || open[1])) {
    if (limit && now() >= limit) break;
    pollfd p[2];
    int np = 0, which[2];
    for (int k = 0; k < 2; ++k)
      if (open[k]) p[np] = {inputs[k].fd, POLLIN, 0}, which[np++] = k;
    int64_t wait_ns = 100 * static_cast<int64_t>(sim::kMs);
    sim::ns_t next;
    if (clock.next(&next)) wait_ns = next > now() ? std::min(wait_ns, static_cast<int64_t>(next - now())) : 0;
    if (limit) wait_ns = std::min(wait_ns, limit > now() ? static_cast<int64_t>(limit - now()) : int64_t{0});
    timespec ts{static_cast<time_t>(wait_ns / 1000000000), static_cast<long>(wait_ns % 1000000000)};
    int r = ppoll(p, static_cast<nfds_t>(np), &ts, &waiting);
    clock.advance_to(now());
    // Lines timed as they arrive: a silence is told while it lasts.
    if (arrival_timed) checker.idle(now());
    if (r <= 0) continue;
    for (int j = 0; j < np; ++j) {
      if (!p[j].revents) continue;
      Input &in = inputs[which[j]];
      char buf[4096];
      ssize_t n = ::read(in.fd, buf, sizeof buf);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) {
        open[which[j]] = false;
        // The end of a log is the end of the work; a port that stops is a failure.
        if (in.port) failure = in.role + " port " + in.path + ": the other end hung up";
        if (in.port || which[j] == 0) open[0] = open[1] = false;
        continue;
      }
      const sim::ns_t t = in.regular ? 0 : now();
      if (which[j] == 0 && in.port) {
        for (ssize_t k = 0; k < n; ++k) console.from_node(static_cast<uint8_t>(buf[k]));
        continue;
      }
      in.pending.append(buf, static_cast<size_t>(n));
      for (std::string line; next_line(in.pending, &line);) {
        if (which[j] == 0) log_line(line, t, checker, readable, first_log_line, in.regular, &arrival_timed);
        else station_line(line, t, *view, checker);
      }
    }
  }
  clock.advance_to(now());
  console.flush();
  if (!inputs[0].pending.empty() && inputs[0].pending[0] == '\r') inputs[0].pending.erase(0, 1);
  if (!inputs[0].pending.empty())
    checker.emit(sim::Event(inputs[0].regular ? 0 : now(), sim::kind::kConsole)
                     .str("text", inputs[0].pending)
                     .boolean("partial", true));
  if (!inputs[1].pending.empty()) station_line(inputs[1].pending, now(), *view, checker);
  for (int k = 0; k < n_inputs; ++k)
    if (inputs[k].fd > 0) ::close(inputs[k].fd);
  if (!failure.empty()) {
    std::fprintf(stderr, "vantorel-monitor: %s\n", failure.c_str());
    return 1;
  }
  std::fprintf(stderr, "vantorel-monitor: %d cycle%s, %d finding%s\n", checker.cycles(),
               checker.cycles() == 1 ? "" : "s", checker.findings(), checker.findings() == 1 ? "" : "s");
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  // Nothing read is trusted to be well formed; whatever slips through ends
  // the program with a message, not an abort.
  try {
    return monitor(argc, argv);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "vantorel-monitor: %s\n", e.what());
    return 1;
  }
}
