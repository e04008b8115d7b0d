// Simulated time: a nanosecond clock and its queue of pending events.
// Deterministic: events at the same instant run in the order they were
// scheduled, so the same inputs always give the same run.
#pragma once

#include <cstdint>
#include <functional>
#include <numeric>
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

  // An event a model re-arms over and over (a periodic tick): it lives in the
  // model, not in the queue, so arming it allocates nothing and calls no
  // std::function. It is ordered with the queued events exactly as if it
  // were one of them (same time, then the order of scheduling).
  struct Timer {
    void (*fire)(void *ctx) = nullptr;
    void *ctx = nullptr;
    ns_t t = 0;
    EventId id = 0;  // 0: not armed
  };

  ns_t now() const { return now_; }

  // Schedule cb at absolute time t (not before now).
  EventId at(ns_t t, Callback cb) {
    if (t < now_) t = now_;
    EventId id = ++seq_;
    heap_.push_back(Entry{t, id, std::move(cb)});
    std::push_heap(heap_.begin(), heap_.end(), Later());
    if (t < next_t_) next_t_ = t;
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
        update_next();
        return;
      }
    }
  }

  // A timer is known to the clock from its owner's construction to its
  // destruction; arming and disarming it then costs no allocation.
  void add_timer(Timer &tm) { timers_.push_back(&tm); }
  void remove_timer(Timer &tm) {
    disarm(tm);
    timers_.erase(std::find(timers_.begin(), timers_.end(), &tm));
  }
  // Arm a timer at absolute time t (not before now), replacing its pending
  // time if it was armed; it takes its place in the order of scheduling now.
  void arm(Timer &tm, ns_t t) {
    if (t < now_) t = now_;
    if (tm.id == 0) ++armed_;
    tm.t = t;
    tm.id = ++seq_;
    if (t < next_t_) next_t_ = t;
    else update_next();
  }
  void disarm(Timer &tm) {
    if (tm.id == 0) return;
    tm.id = 0;
    --armed_;
    update_next();
  }

  // Time of the earliest pending event, if any.
  bool next(ns_t *t) const {
    if (empty()) return false;
    *t = next_t_;
    return true;
  }
  // True when nothing is due at or before t: advance_to(t) would only move
  // the clock.
  bool quiet_until(ns_t t) const { return next_t_ > t; }

  // Run every event due at or before t, then stand at t.
  void advance_to(ns_t t) {
    while (next_t_ <= t && !empty()) run_first();
    if (t > now_) now_ = t;
  }

  // Run the earliest pending event (time jumps to it). False when none is left.
  bool run_next() {
    if (empty()) return false;
    run_first();
    return true;
  }

  // The earliest pending event other than 'tm' (kNone, all ones, if none).
  ns_t next_except(const Timer &tm) const {
    return std::accumulate(timers_.begin(), timers_.end(), heap_.empty() ? kNone : heap_.front().t,
                           [&tm](ns_t t, const Timer *o) { return o != &tm && o->id && o->t < t ? o->t : t; });
  }
  // 'tm' fired and was re-armed 'rearms' times over with nothing else
  // happening (a run of ticks counted by its owner): it stands armed at t,
  // with the place in the order of scheduling its last arming gave it, and
  // the clock at 'now'.
  void rearmed(Timer &tm, uint64_t rearms, ns_t t, ns_t now) {
    seq_ += rearms;
    tm.id = seq_;
    tm.t = t;
    if (now > now_) now_ = now;
    update_next();
  }

  bool empty() const { return heap_.empty() && armed_ == 0; }
  size_t pending() const { return heap_.size() + armed_; }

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

  static constexpr ns_t kNone = ~static_cast<ns_t>(0);

  // The armed timer that comes first, or null.
  Timer *first_timer() const {
    auto it = std::min_element(timers_.begin(), timers_.end(), [](const Timer *a, const Timer *b) {
      if (!a->id || !b->id) return a->id != 0;  // armed ones first
      return a->t != b->t ? a->t < b->t : a->id < b->id;
    });
    return it != timers_.end() && (*it)->id ? *it : nullptr;
  }
  void update_next() {
    ns_t t = heap_.empty() ? kNone : heap_.front().t;
    const Timer *tm = first_timer();
    if (tm && tm->t < t) t = tm->t;
    next_t_ = t;
  }

  void run_first() {
    Timer *tm = first_timer();
    if (tm && (heap_.empty() || tm->t < heap_.front().t || (tm->t == heap_.front().t && tm->id < heap_.front().id))) {
      now_ = tm->t;
      disarm(*tm);
      tm->fire(tm->ctx);
      return;
    }
    std::pop_heap(heap_.begin(), heap_.end(), Later());
    Entry e = std::move(heap_.back());
    heap_.pop_back();
    now_ = e.t;
    update_next();
    e.cb();
  }

  ns_t now_ = 0;
  EventId seq_ = 0;
  std::vector<Entry> heap_;
  std::vector<Timer *> timers_;  // every timer known, armed or not
  size_t armed_ = 0;
  ns_t next_t_ = kNone;  // earliest of the queue and the timers
};

}  // namespace sim
