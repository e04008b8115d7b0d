#include "sim/bridge.h"

#include "sim/serial_port.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace sim {

namespace {

int64_t wall_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

constexpr ns_t kPollPeriod = kMs;

}  // namespace

SerialBridge::SerialBridge(Clock &clock, SerialLine &line, EventSink *events)
    : clock_(clock), line_(line), events_(events) {}

SerialBridge::~SerialBridge() {
  clock_.cancel(poll_timer_);
  close();
}

bool SerialBridge::open(const std::string &path, std::string &error, uint32_t baud) {
  close();
  int fd = open_serial_port(path, baud, role_, error);
  if (fd < 0) return false;
  fd_ = fd;
  path_ = path;
  return true;
}

void SerialBridge::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void SerialBridge::start() {
  if (started_) return;
  started_ = true;
  // The node's own tick keeps the clock moving in steps of a millisecond; a
  // poll of our own keeps the port read even when the firmware has stopped.
  poll_timer_ = clock_.after(kPollPeriod, [this] {
    poll_timer_ = 0;
    started_ = false;
    poll_input();
    start();
  });
}

void SerialBridge::error_event(const std::string &what) {
  if (events_) events_->emit(Event(clock_.now(), kind::kBridgeError).str("port", path_).str("error", what));
}

void SerialBridge::from_node(uint8_t byte) {
  if (fd_ < 0) return;
  int err = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    ssize_t n = ::write(fd_, &byte, 1);
    if (n == 1) {
      ++bytes_out_;
      write_failing_ = false;
      return;
    }
    err = n < 0 ? errno : EAGAIN;
    if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    if (n < 0 && errno == EAGAIN && lossy_) {
      ++bytes_dropped_;
      if (!reported_drop_) {
        reported_drop_ = true;
        error_event("output dropped: the other end does not read");
      }
      return;
    }
    // Output queue full: the line drains at its own rate.
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, 10);
  }
  // Once per run of failures: a line that stays down would otherwise repeat
  // itself for every byte, and one that comes back and fails again is news.
  if (!write_failing_) {
    write_failing_ = true;
    error_event(std::string("write failed: ") + std::strerror(err));
  }
}

void SerialBridge::poll_input() {
  if (fd_ < 0) return;
  // With VMIN=0 and VTIME=0 a read of an idle line returns 0, so the end of
  // the line is told by poll (POLLHUP: a pty whose program ended) or by the
  // read's error (EIO: an adapter unplugged), never by an empty read.
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, 0) < 0) return;
  bool hung_up = (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
  int err = 0;
  uint8_t buf[256];
  while (p.revents & POLLIN) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n > 0) {
      bytes_in_ += static_cast<uint64_t>(n);
      line_.to_node(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) err = errno;
    break;
  }
  if (!hung_up && err == 0) {
    read_failing_ = false;
    return;
  }
  // The node then simply hears nothing.
  if (!read_failing_) {
    read_failing_ = true;
    error_event(err ? std::string("read failed: ") + std::strerror(err) : std::string("port hung up"));
  }
}

void SerialBridge::pace(ns_t from, ns_t to) {
  // Far behind the wall clock, the run stood still (a debugger held the
  // core): it goes on from now at the line's pace instead of racing to
  // make the stop up.
  constexpr int64_t kStood = 250 * static_cast<int64_t>(kMs);
  if (!anchored_ || wall_ns() - (wall_minus_sim_ + static_cast<int64_t>(from)) > kStood) {
    anchored_ = true;
    wall_minus_sim_ = wall_ns() - static_cast<int64_t>(from);
  }
  const int64_t deadline = wall_minus_sim_ + static_cast<int64_t>(to);
  while (true) {
    int64_t left = deadline - wall_ns();
    if (left <= 0) return;
    timespec ts{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
    nanosleep(&ts, nullptr);
  }
}

}  // namespace sim
