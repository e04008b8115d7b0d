// Simulated time: a nanosecond clock and its queue of pending events.
// Deterministic: events at the same instant run in the order they were
// scheduled, so the same inputs always give the same run.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

namespace sim {

using ns_t = uint64_t;
constexpr ns_t kUs = 1000;
constexpr ns_t kMs = 1000 * kUs;
constexpr ns_t kS = 1000 * kMs;

class Clock {
 public:
  using Callback = std::function<void()>;
  using EventId = uint64_t;  // 0 is never a valid id

  ns_t now() const { return now_; }

  // Schedule cb at absolute time t (not before now).
  EventId at(ns_t t, Callback cb) {
    if (t < now_) t = now_;
    EventId id = ++seq_;
    queue_.emplace(Key{t, id}, std::move(cb));
    return id;
  }
  EventId after(ns_t dt, Callback cb) { return at(now_ + dt, std::move(cb)); }

  // Cancel a pending event; cancelling one that ran or never existed is harmless.
  void cancel(EventId id) {
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->first.id == id) {
        queue_.erase(it);
        return;
      }
    }
  }

  // Time of the earliest pending event, if any.
  bool next(ns_t *t) const {
    if (queue_.empty()) return false;
    *t = queue_.begin()->first.t;
    return true;
  }

  // Run every event due at or before t, then stand at t.
  void advance_to(ns_t t) {
    while (!queue_.empty() && queue_.begin()->first.t <= t) run_first();
    if (t > now_) now_ = t;
  }

  // Run the earliest pending event (time jumps to it). False when none is left.
  bool run_next() {
    if (queue_.empty()) return false;
    run_first();
    return true;
  }

  bool empty() const { return queue_.empty(); }

 private:
  struct Key {
    ns_t t;
    EventId id;
    bool operator<(const Key &o) const { return t != o.t ? t < o.t : id < o.id; }
  };

  void run_first() {
    auto it = queue_.begin();
    now_ = it->first.t;
    Callback cb = std::move(it->second);
    queue_.erase(it);
    cb();
  }

  ns_t now_ = 0;
  EventId seq_ = 0;
  std::map<Key, Callback> queue_;
};

}  // namespace sim
