// vantorel-meter: the meter model of the simulator served on a real serial
// port or pseudo-terminal, in wall-clock time, so a real board on a
// USB-RS485 adapter (or any Modbus RTU master) polls the simulated meter
// with every behaviour the runner's --meter has.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <ctime>
#include <string>

#include <poll.h>
#include <unistd.h>

#include "sim/event_kinds.h"
#include "sim/line_sampler.h"
#include "sim/meter.h"
#include "sim/serial_port.h"
#include "sim/simulation.h"
#include "sim/util/args.h"

namespace {

const char kUsage[] = R"(usage: vantorel-meter --port PATH [options]

Serves the simulated meter (a Modbus RTU slave at address 1, input registers
0-73 as floats) on a serial device or pseudo-terminal, in real time, until
interrupted (Ctrl-C or SIGTERM).
)";

const char kExitStatus[] = R"(Exit status: 0 stopped by a signal, 1 the port cannot be used or its other end
hung up, 2 bad arguments.
)";

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

int64_t wall_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The master's side of the line. Each byte is written to the port when the
// simulated line has finished sending it, so a pseudo-terminal, which has no
// rate of its own, hands the master the answer's last byte when the model's
// line falls quiet, and a master that talks at once does not talk over it. A
// real UART then sends each byte as the one before it leaves: back to back,
// one character behind the model's timeline, never ahead of it.
//
// A meter at a rate of its own ('meter_baud' other than the port's) puts its
// characters on a line of levels at that rate, and the port gets what a
// receiver at the port's rate reads from them, bit by bit and when it reads
// them: the garbled bytes a master at the port's rate would get (the port
// cannot carry their framing and noise flags).
class PortLine : public sim::SerialLine {
 public:
  PortLine(sim::Clock &clock, int fd, uint32_t baud, uint32_t meter_baud)
      : clock_(clock),
        fd_(fd),
        baud_(baud),
        meter_baud_(meter_baud),
        rx_(
            clock,
            [baud](sim::RxTiming &t) {
              t.bit_ns = 1e9 / baud;
              return true;
            },
            [this](const sim::RxChar &c, sim::ns_t) {
              queue_.push_back({clock_.now(), c.byte});
            }) {}
  void to_node(const uint8_t *data, size_t len) override {
    if (meter_baud_ != baud_) {
      for (size_t i = 0; i < len; ++i) put(data[i], sim::LineFlaw::none);
      return;
    }
    const sim::ns_t ch = sim::char_time_ns(baud_);
    sim::ns_t end = free_ > clock_.now() ? free_ : clock_.now();
    for (size_t i = 0; i < len; ++i) {
      end += ch;
      queue_.push_back({end, data[i]});
    }
    free_ = end;
  }
  // A port cannot leave out a stop bit; the byte goes as it is, unless it
  // is read from the levels.
  void to_node_framing_error(uint8_t byte) override { to_node_flawed(byte, sim::LineFlaw::framing); }
  void to_node_flawed(uint8_t byte, sim::LineFlaw flaw) override {
    if (meter_baud_ != baud_) put(byte, flaw);
    else to_node(&byte, 1);
  }
  // The meter's own rate: its character times (the end of a request, a
  // babble's length) follow it.
  uint32_t baud() const override { return meter_baud_; }
  size_t pending() const override { return queue_.size() + rx_.pending(); }

  // Write what is due by now; the time the next byte is due, if any.
  bool pump(sim::ns_t now, sim::ns_t *next) {
    uint8_t buf[256];
    size_t n = 0;
    while (!queue_.empty() && queue_.front().first <= now && n < sizeof buf) {
      buf[n++] = queue_.front().second;
      queue_.pop_front();
    }
    for (size_t done = 0; done < n && !failed_;) {
      ssize_t w = ::write(fd_, buf + done, n - done);
      if (w > 0) {
        done += static_cast<size_t>(w);
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        failed_ = true;
        error_ = std::strerror(errno);
      } else {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 10);
      }
    }
    if (queue_.empty()) return false;
    *next = queue_.front().first;
    return true;
  }
  bool failed() const { return failed_; }
  const std::string &error() const { return error_; }

 private:
  void put(uint8_t byte, sim::LineFlaw flaw) {
    const sim::ns_t start = free_ > clock_.now() ? free_ : clock_.now();
    free_ = start + sim::char_time_ns(meter_baud_);
    rx_.put(sim::line_char(byte, start, meter_baud_, flaw));
  }

  sim::Clock &clock_;
  int fd_;
  uint32_t baud_, meter_baud_;
  sim::LineReceiver rx_;
  sim::ns_t free_ = 0;
  std::deque<std::pair<sim::ns_t, uint8_t>> queue_;
  bool failed_ = false;
  std::string error_;
};

// Passes the events on and counts the requests, for the closing line.
class Counting : public sim::EventSink {
 public:
  explicit Counting(sim::EventSink &out) : out_(out) {}
  void emit(const sim::Event &e) override {
    if (e.kind == sim::kind::kMeterRequest) ++requests;
    out_.emit(e);
  }
  unsigned long long requests = 0;

 private:
  sim::EventSink &out_;
};

}  // namespace

int main(int argc, char **argv) {
  std::string port, error;
  uint32_t baud = 9600;
  bool json = false;
  // The meter's own options are the runner's, so they mean exactly what they
  // mean to vantorel-sim.
  sim::SimOptions so;
  const sim::CommandLine runner = sim::sim_command_line(so);
  sim::CommandLine cl;
  cl.program = "vantorel-meter";
  cl.usage = kUsage;
  cl.epilogue = kExitStatus;
  cl.sections = {
      {"",
       {
           sim::value_option(
               "--port", "PATH", "the serial device (e.g. /dev/ttyUSB0 on a USB-RS485 adapter) or pty",
               [&port](const std::string &v, std::string &why) {
                 if (v.empty()) return sim::refuse(why, "--port needs a path");
                 port = v;
                 return true;
               },
               "--port needs a path"),
           sim::ruled_option(
               "--baud", "N", "line rate, 8N1 (default 9600; 1200 to 115200)",
               sim::serial_baud_rule("--baud needs one of 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200: '{}'"),
               [&baud](const std::string &, uint64_t n) { baud = static_cast<uint32_t>(n); }, "--baud needs a rate"),
           *runner.find("--meter"),
           *runner.find("--meter-values"),
           *runner.find("--meter-reg"),
           *runner.find("--meter-delay"),
           sim::with_help(*runner.find("--meter-baud"),
                          "the meter's own rate (default: --baud); the port gets what a receiver\n"
                          "at --baud reads from it bit by bit: garbled bytes, without their flags"),
           sim::with_help(*runner.find("--seed"), "seed of the generated values and misbehaviours"),
           sim::flag_option("--json",
                            "one JSON object per request and answer (meter_request, meter_answer,\n"
                            "meter_ignored, as vantorel-sim --json; t_ns from the start)",
                            json),
       }}};
  if (int status = sim::read_command_line(cl, argc, argv); status >= 0) return status;
  if (port.empty()) {
    std::fprintf(stderr, "vantorel-meter: --port PATH is needed (the serial device or pty to serve the meter on)\n");
    return 2;
  }

  int fd = sim::open_serial_port(port, baud, "port", error);
  if (fd < 0) {
    std::fprintf(stderr, "vantorel-meter: %s\n", error.c_str());
    return 1;
  }

  // The signals are taken only inside ppoll, so a stop request is never lost
  // between a check and the wait.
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

  auto out = json ? sim::make_json_view(stdout) : sim::make_human_view(stdout, false);
  Counting view(*out);
  sim::Clock clock;
  const uint32_t meter_baud = so.meter.baud ? so.meter.baud : baud;
  PortLine line(clock, fd, baud, meter_baud);
  sim::LineMonitor monitor(clock, view, line);
  sim::Meter meter(clock, monitor, so.meter, &view);
  monitor.attach(&meter);
  if (meter_baud != baud)
    std::fprintf(stderr, "vantorel-meter: serving the meter model at %u baud on %s at %u 8N1 (Ctrl-C stops)\n",
                 meter_baud, port.c_str(), baud);
  else
    std::fprintf(stderr, "vantorel-meter: serving the meter model on %s at %u 8N1 (Ctrl-C stops)\n", port.c_str(),
                 baud);

  const int64_t t0 = wall_ns();
  auto now = [t0] { return static_cast<sim::ns_t>(wall_ns() - t0); };
  int status = 0;
  const sim::ns_t char_ns = sim::char_time_ns(baud);
  sim::ns_t master_free = 0;  // when the master's bytes read so far have crossed the line
  while (!g_stop) {
    // Wake for the port, for the meter's next deed (end of a request, an
    // answer due) or for the next answer byte to write.
    sim::ns_t next = 0, t = now();
    int64_t wait_ns = 100 * sim::kMs;
    if (clock.next(&next)) wait_ns = next > t ? static_cast<int64_t>(next - t) : 0;
    if (line.pump(t, &next) && static_cast<int64_t>(next - t) < wait_ns) wait_ns = static_cast<int64_t>(next - t);
    if (wait_ns > static_cast<int64_t>(100 * sim::kMs)) wait_ns = 100 * sim::kMs;
    timespec ts{static_cast<time_t>(wait_ns / 1000000000), static_cast<long>(wait_ns % 1000000000)};
    pollfd p{fd, POLLIN, 0};
    int r = ppoll(&p, 1, &ts, &waiting);
    if (r < 0 && errno != EINTR) {
      error = std::string("port ") + port + ": " + std::strerror(errno);
      status = 1;
      break;
    }
    clock.advance_to(now());
    if (r > 0) {
      uint8_t buf[256];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        // What was read crosses the model's line from now on, back to back:
        // a pseudo-terminal hands bytes over as they are written, before
        // they could have crossed a wire, and the meter must not hear the
        // master's first byte end while its own last byte is still out.
        for (ssize_t k = 0; k < n; ++k) {
          master_free = std::max(master_free, clock.now()) + char_ns;
          const uint8_t b = buf[k];
          clock.at(master_free, [&monitor, b] { monitor.from_node(b); });
        }
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        // Readable with nothing to read, or EIO: the other end has gone
        // (a pty whose program ended, an adapter unplugged).
        error = "port " + port + ": the other end hung up";
        status = 1;
        break;
      }
    }
    if (line.failed()) {
      error = "port " + port + ": write failed (" + line.error() + ")";
      status = 1;
      break;
    }
  }
  monitor.flush();
  ::close(fd);
  if (status) {
    std::fprintf(stderr, "vantorel-meter: %s\n", error.c_str());
    return status;
  }
  std::fprintf(stderr, "vantorel-meter: stopped after %llu request%s\n", view.requests, view.requests == 1 ? "" : "s");
  return 0;
}
