// The bit-level line and the USART receiver's sampling of it (the reference
// manual's start bit detection, 16x oversampling and majority vote).
#include "sim/line_sampler.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace sim {

namespace {

// Offsets in ticks from the start bit's first low sample (sample 1): the
// start bit's two checks and every bit's three middle samples.
struct Samples {
  std::array<int, 3> first, second, mid;
};
Samples samples_for(int oversampling) {
  if (oversampling == 8) return {{1, 2, 3}, {3, 4, 5}, {3, 4, 5}};
  return {{2, 4, 6}, {7, 8, 9}, {7, 8, 9}};  // samples 3, 5, 7 and 8, 9, 10 of 16
}

ns_t not_before(double t) {
  const double c = std::ceil(t);
  return c <= 0 ? 0 : static_cast<ns_t>(c);
}

ns_t nearest(double t) { return t <= 0 ? 0 : static_cast<ns_t>(std::llround(t)); }

}  // namespace

bool LineChar::level_at(double offset) const {
  if (from < to && offset >= from && offset < to) return held;
  int i = static_cast<int>(offset / bit_ns);
  i = std::clamp(i, 0, 9);
  return (bits >> i) & 1u;
}

LineChar line_char(uint8_t byte, ns_t start, uint32_t baud, LineFlaw flaw) {
  LineChar c;
  c.start = start;
  c.byte = byte;
  c.bit_ns = 1e9 / (baud ? baud : 9600);
  c.bits = static_cast<uint16_t>(byte << 1 | 1u << 9);
  const double bit = c.bit_ns;
  switch (flaw) {
    case LineFlaw::none: break;
    case LineFlaw::framing:
      c.from = 9 * bit;
      c.to = 9 * bit + 11 * bit / 16;
      c.held = false;
      break;
    case LineFlaw::noise:
      c.from = 1.5 * bit - bit / 32;
      c.to = 1.5 * bit + bit / 32;
      c.held = !(byte & 1u);
      break;
    case LineFlaw::overrun: c.overrun = true; break;
  }
  return c;
}

double RxTiming::first_tick_from(double t) const {
  const double k = std::ceil((t - epoch) / tick());
  return epoch + k * tick();
}

LineReceiver::LineReceiver(Clock &clock, Timing timing, Deliver deliver)
    : clock_(clock), timing_(std::move(timing)), deliver_(std::move(deliver)) {}

LineReceiver::~LineReceiver() { clock_.cancel(ev_); }

const LineChar *LineReceiver::char_at(double t) const {
  // The last character that began at or before t, if it has not ended.
  auto it = std::upper_bound(wire_.begin(), wire_.end(), t,
                             [](double x, const LineChar &c) { return x < static_cast<double>(c.start); });
  if (it == wire_.begin()) return nullptr;
  --it;
  return t < it->end() ? &*it : nullptr;
}

bool LineReceiver::level(double t) const {
  const LineChar *c = char_at(t);
  return c ? c->level_at(t - static_cast<double>(c->start)) : true;
}

size_t LineReceiver::pending() const {
  const double now = static_cast<double>(clock_.now());
  size_t n = 0;
  for (auto it = wire_.rbegin(); it != wire_.rend() && it->end() > now; ++it) ++n;
  return n;
}

bool LineReceiver::busy() const { return state_ != State::idle && static_cast<double>(clock_.now()) >= edge_; }

void LineReceiver::put(const LineChar &c) {
  wire_.push_back(c);
  RxTiming tm;
  if (!timing_(tm)) {
    // Nobody listens: keep only what a receiver coming on now could still see.
    const double now = static_cast<double>(clock_.now());
    while (wire_.size() > 1 && wire_.front().end() + 4 * wire_.front().bit_ns < now) wire_.pop_front();
    return;
  }
  if (state_ == State::idle && ev_ == 0) look(idle_from_);
}

void LineReceiver::restart() {
  clock_.cancel(ev_);
  ev_ = 0;
  look(static_cast<double>(clock_.now()));
}

void LineReceiver::stop() {
  clock_.cancel(ev_);
  ev_ = 0;
  state_ = State::idle;
  idle_from_ = static_cast<double>(clock_.now());
}

// The first sample at or after 'from' that finds the line low with the three
// samples before it high: the falling edge of a start bit, as far as the
// receiver can tell.
bool LineReceiver::find_start(double from, double *t0, double *edge) const {
  const double tick = tm_.tick();
  auto try_edge = [&](double e) {
    const double t = tm_.first_tick_from(std::max(e, from));
    if (level(t)) return false;
    for (int k = 1; k <= 3; ++k)
      if (!level(t - k * tick)) return false;
    *t0 = t;
    *edge = std::max(e, t - tick);
    return true;
  };
  if (!level(from) && try_edge(from)) return true;
  for (const LineChar &c : wire_) {
    if (c.end() <= from) continue;
    // The character's level changes: bit boundaries and a held stretch.
    std::array<double, 13> at{};
    size_t n = 0;
    for (int i = 0; i < 10; ++i) at[n++] = i * c.bit_ns;
    if (c.from < c.to) {
      at[n++] = c.from;
      at[n++] = c.to;
    }
    std::sort(at.begin(), at.begin() + static_cast<long>(n));
    const double start = static_cast<double>(c.start);
    bool before = level(start - 1e-3);
    for (size_t j = 0; j < n; ++j) {
      const bool after = c.level_at(at[j]);
      const double t = start + at[j];
      if (before && !after && t > from && try_edge(t)) return true;
      before = after;
    }
  }
  return false;
}

void LineReceiver::look(double from) {
  clock_.cancel(ev_);
  ev_ = 0;
  state_ = State::idle;
  idle_from_ = from;
  if (!timing_(tm_)) return;
  const double keep = from - 4 * tm_.tick();
  while (wire_.size() > 1 && wire_.front().end() < keep) wire_.pop_front();
  double t0 = 0, edge = 0;
  if (!find_start(from, &t0, &edge)) {
    // Nothing yet: a start bit can only come from a character still to be put.
    if (!wire_.empty()) idle_from_ = std::max(from, wire_.back().end());
    return;
  }
  t0_ = t0;
  edge_ = edge;
  state_ = State::starting;
  const Samples s = samples_for(tm_.oversampling);
  ev_ = clock_.at(not_before(t0 + s.second.back() * tm_.tick()), [this] {
    ev_ = 0;
    check_start();
  });
}

void LineReceiver::check_start() {
  const Samples s = samples_for(tm_.oversampling);
  const double tick = tm_.tick();
  auto zeros = [&](const std::array<int, 3> &at) {
    int z = 0;
    for (int k : at) z += level(t0_ + k * tick) ? 0 : 1;
    return z;
  };
  const int a = zeros(s.first), b = zeros(s.second);
  if (a < 2 || b < 2) {
    // Not a start bit (a glitch): back to waiting for a falling edge.
    look(t0_ + (a < 2 ? s.first.back() : s.second.back()) * tick);
    return;
  }
  start_noise_ = a != 3 || b != 3;
  state_ = State::reading;
  ev_ = clock_.at(nearest(edge_ + 10 * tm_.bit_ns), [this] {
    ev_ = 0;
    finish();
  });
}

void LineReceiver::finish() {
  const Samples s = samples_for(tm_.oversampling);
  const double tick = tm_.tick();
  RxChar r;
  r.ne = start_noise_;
  for (int bit = 1; bit <= 9; ++bit) {
    int ones = 0;
    for (int k : s.mid) ones += level(t0_ + (bit * tm_.oversampling + k) * tick) ? 1 : 0;
    const bool v = ones >= 2;
    if (ones != 0 && ones != 3) r.ne = true;
    if (bit <= 8) r.byte = static_cast<uint8_t>(r.byte | (v ? 1u : 0u) << (bit - 1));
    else r.fe = !v;
  }
  // A mark the sender put on the character the start bit came from.
  if (const LineChar *c = char_at(t0_)) r.ore = c->overrun;
  const ns_t began = nearest(edge_);
  // It looks for the next start bit from its stop bit's last sample on.
  look(t0_ + (9 * tm_.oversampling + s.mid.back()) * tick);
  deliver_(r, began);
}

}  // namespace sim
