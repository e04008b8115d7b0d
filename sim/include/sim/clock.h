// Simulated time: a nanosecond clock and its queue of pending events.
// Deterministic: events at the same instant run in the order they were
// scheduled, so the same inputs always give the same run.
#pragma once

#include <cstdint>
#include <functional>
#include <algorithm>
#include <utility>
#include <vector>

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
    heap_.push_back(Entry{t, id, std::move(cb)});
    std::push_heap(heap_.begin(), heap_.end(), Later());
    return id;
  }
  EventId after(ns_t dt, Callback cb) { return at(now_ + dt, std::move(cb)); }

  // Cancel a pending event; cancelling one that ran or never existed is harmless.
  void cancel(EventId id) {
    if (id == 0) return;
    for (size_t i = 0; i < heap_.size(); ++i) {
      if (heap_[i].id == id) {
        heap_[i] = std::move(heap_.back());
        heap_.pop_back();
        std::make_heap(heap_.begin(), heap_.end(), Later());
        return;
      }
    }
  }

  // Time of the earliest pending event, if any.
  bool next(ns_t *t) const {
    if (heap_.empty()) return false;
    *t = heap_.front().t;
    return true;
  }

  // Run every event due at or before t, then stand at t.
  void advance_to(ns_t t) {
    while (!heap_.empty() && heap_.front().t <= t) run_first();
    if (t > now_) now_ = t;
  }

  // Run the earliest pending event (time jumps to it). False when none is left.
  bool run_next() {
    if (heap_.empty()) return false;
    run_first();
    return true;
  }

  bool empty() const { return heap_.empty(); }
  size_t pending() const { return heap_.size(); }

 private:
  struct Entry {
    ns_t t;
    EventId id;
    Callback cb;
  };
  // Earliest time first; at the same time, the one scheduled first.
  struct Later {
    bool operator()(const Entry &a, const Entry &b) const { return a.t != b.t ? a.t > b.t : a.id > b.id; }
  };

  void run_first() {
    std::pop_heap(heap_.begin(), heap_.end(), Later());
    Entry e = std::move(heap_.back());
    heap_.pop_back();
    now_ = e.t;
    e.cb();
  }

  ns_t now_ = 0;
  EventId seq_ = 0;
  std::vector<Entry> heap_;
};

}  // namespace sim
