#include "sim/console.h"

#include "sim/meter.h"

namespace sim {

namespace {
// A line that never ends (a node printing without line feeds) is cut here,
// so memory stays bounded.
constexpr size_t kMaxLine = 4096;
}  // namespace

Console::Console(Clock &clock, EventSink &events, uint32_t baud)
    : clock_(clock), events_(events), char_ns_(char_time_ns(baud)) {}

Console::~Console() { clock_.cancel(timer_); }

void Console::close_line(ns_t t, bool partial) {
  clock_.cancel(timer_);
  timer_ = 0;
  held_ = false;
  if (line_.empty()) return;
  Event e(t, kind::kConsole);
  e.str("text", line_);
  if (partial) e.boolean("partial", true);
  line_.clear();
  events_.emit(e);
}

void Console::from_node(uint8_t byte) {
  const ns_t now = clock_.now();
  all_.push_back(static_cast<char>(byte));
  if (held_) {
    if (byte == '\r') {
      line_.push_back('\r');
      close_line(now, false);
      return;
    }
    close_line(line_end_, false);
  }
  line_.push_back(static_cast<char>(byte));
  line_end_ = now;
  if (byte == '\n') {
    held_ = true;
    // Back to back means one character time later; half a character more
    // of slack, then the line is complete.
    timer_ = clock_.at(now + char_ns_ * 3 / 2, [this] {
      timer_ = 0;
      close_line(line_end_, false);
    });
  } else if (line_.size() >= kMaxLine) {
    close_line(now, true);
  }
}

void Console::flush() { close_line(line_end_, !held_); }

}  // namespace sim
