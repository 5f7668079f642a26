// A test's hold on the schedule points (schedule_points.h): it stops chosen
// threads at a point until the test lets them go, counts every point
// reached, and lets the test wait, with a deadline, for what it expects.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "schedule_points.h"

namespace testsched {

using kovren_js::schedule::Point;

inline const char* NameOf(Point p) {
  switch (p) {
    case Point::kGateEpochRead: return "a caller reading the gate's epoch";
    case Point::kGateEntered: return "a caller inside the gate";
    case Point::kGateDraining: return "a change waiting for callers inside";
    case Point::kRouteEntered: return "a report inside its route";
    case Point::kTaskRouteEntered: return "a kernel report inside its route";
    case Point::kTaskReportClaimed: return "a kernel report that claimed its entry";
    case Point::kQueueClosed: return "a queue's close past its closed word";
  }
  return "?";
}

// One at a time: installs itself as the hook for its lifetime.
class Scheduler {
 public:
  static constexpr std::chrono::seconds kDeadline{10};

  Scheduler() {
    current_ = this;
    kovren_js::schedule::hook.store(&OnPoint, std::memory_order_release);
  }
  ~Scheduler() {
    kovren_js::schedule::hook.store(nullptr, std::memory_order_release);
    // Nobody may stay held once the test is over.
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& kv : points_) kv.second.let_go = true;
    cv_.notify_all();
    current_ = nullptr;
  }
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // The next thread that reaches `p` at `where` (anywhere when null) stops
  // there until Release.
  void HoldNext(Point p, const void* where = nullptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    State& s = points_[p];
    s.hold_where = where;
    s.armed = true;
    s.let_go = false;
  }

  void Release(Point p) {
    std::lock_guard<std::mutex> lock(mutex_);
    points_[p].let_go = true;
    cv_.notify_all();
  }

  // Waits for a thread held at `p`; fails the test, naming it, on the
  // deadline.
  ::testing::AssertionResult AwaitHeld(Point p) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (cv_.wait_for(lock, kDeadline, [&] { return points_[p].held; })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "never arrived: " << NameOf(p) << " (held there)";
  }

  // How often `p` has been reached (at `where`, or anywhere when null).
  int Reached(Point p, const void* where = nullptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    return CountOf(points_[p], where);
  }

  // For the test's own threads: wakes AwaitPointBefore to check its done().
  void Mark() {
    std::lock_guard<std::mutex> lock(mutex_);
    cv_.notify_all();
  }

  // Waits until `p` is reached (anywhere) or `done()` holds (checked after
  // each Mark); true for the point. A point never reached and a done() never
  // true fail on the deadline, with the point named.
  template <class Done>
  ::testing::AssertionResult AwaitPointBefore(Point p, Done&& done,
                                              const char* done_what) {
    std::unique_lock<std::mutex> lock(mutex_);
    bool finished = false;
    const bool any = cv_.wait_for(lock, kDeadline, [&] {
      if (CountOf(points_[p], nullptr) > 0) return true;
      finished = done();
      return finished;
    });
    if (any && !finished) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << (finished ? done_what : "neither happened in time")
           << " (expected first: " << NameOf(p) << ")";
  }

 private:
  struct State {
    bool armed = false;
    const void* hold_where = nullptr;
    bool held = false;
    bool let_go = false;
    std::map<const void*, int> reached;
  };

  static int CountOf(const State& s, const void* where) {
    int n = 0;
    for (const auto& kv : s.reached) {
      if (where == nullptr || kv.first == where) n += kv.second;
    }
    return n;
  }

  static void OnPoint(Point p, const void* where) {
    Scheduler* self = current_;
    std::unique_lock<std::mutex> lock(self->mutex_);
    State& s = self->points_[p];
    ++s.reached[where];
    self->cv_.notify_all();
    if (!s.armed || (s.hold_where != nullptr && s.hold_where != where)) return;
    s.armed = false;
    s.held = true;
    self->cv_.notify_all();
    self->cv_.wait(lock, [&] { return s.let_go; });
    s.held = false;
  }

  static inline Scheduler* current_ = nullptr;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<Point, State> points_;
};

}  // namespace testsched
