// The epoch gate on its own: a Drain returns only once every section that
// may have read the old state has left, never waits for a section that came
// after its change, counts a section that stood still across an earlier
// Drain in the half the next Drain waits for, and (the one thing a caller
// must not do) a Drain inside a section of its own gate waits for itself.
#include "epoch_gate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>

#include "scheduler.h"

namespace {

using kovren_js::EpochGate;
using testsched::Point;
using testsched::Scheduler;

// A section on a thread of its own, opened at once and kept open until
// Close; the thread's start may be held at a schedule point first.
class OpenSection {
 public:
  explicit OpenSection(EpochGate& gate)
      : thread_([this, &gate] {
          EpochGate::Section section(gate);
          inside_ = true;
          while (!close_.load()) std::this_thread::yield();
        }) {}
  ~OpenSection() { Close(); }
  bool Inside() const { return inside_.load(); }
  void Close() {
    close_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> inside_{false};
  std::atomic<bool> close_{false};
  std::thread thread_;
};

// A Drain on a thread of its own; Mark()s the scheduler when it returns.
class Drainer {
 public:
  Drainer(EpochGate& gate, Scheduler& sched)
      : thread_([this, &gate, &sched] {
          gate.Drain();
          returned_ = true;
          sched.Mark();
        }) {}
  ~Drainer() { Join(); }
  bool Returned() const { return returned_.load(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> returned_{false};
  std::thread thread_;
};

// Waits, with the scheduler's deadline, until `cond` holds.
template <class Cond>
::testing::AssertionResult Eventually(Cond&& cond, const char* what) {
  const auto until = std::chrono::steady_clock::now() + Scheduler::kDeadline;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) {
      return ::testing::AssertionFailure() << "never arrived: " << what;
    }
    std::this_thread::yield();
  }
  return ::testing::AssertionSuccess();
}

TEST(EpochGate, ADrainWithNoSectionInsideReturnsWithoutWaiting) {
  EpochGate gate;
  Scheduler sched;
  { EpochGate::Section earlier(gate); }  // entered and left before the change
  gate.Drain();
  gate.Drain();
  {
    // A section of its own thread's: after the Drains, in the new epoch.
    EpochGate::Section after(gate);
  }
  gate.Drain();
  EXPECT_EQ(sched.Reached(Point::kGateDraining), 0) << "a Drain waited though no section was inside";
}

TEST(EpochGate, ADrainWaitsForASectionEnteredBeforeIt) {
  EpochGate gate;
  Scheduler sched;
  OpenSection before(gate);
  ASSERT_TRUE(Eventually([&] { return before.Inside(); }, "the section's entry"));
  Drainer drain(gate, sched);
  EXPECT_TRUE(sched.AwaitPointBefore(
      Point::kGateDraining, [&] { return drain.Returned(); },
      "the Drain returned with a section of the old state inside"));
  EXPECT_FALSE(drain.Returned());
  before.Close();
  ASSERT_TRUE(Eventually([&] { return drain.Returned(); }, "the Drain's return after the section left"));
}

TEST(EpochGate, SectionsEnteredAfterTheChangeDoNotHoldTheDrainUp) {
  // Sections keep coming while a Drain waits; those that came after its
  // change read the new state, so the Drain waits for the old ones only.
  EpochGate gate;
  Scheduler sched;
  sched.HoldNext(Point::kGateDraining, &gate);
  std::optional<OpenSection> old_one;
  old_one.emplace(gate);
  ASSERT_TRUE(Eventually([&] { return old_one->Inside(); }, "the old section's entry"));
  Drainer drain(gate, sched);
  // Held once it moved the epoch and found the old section inside.
  ASSERT_TRUE(sched.AwaitHeld(Point::kGateDraining));
  OpenSection new_one(gate);
  ASSERT_TRUE(Eventually([&] { return new_one.Inside(); }, "the new section's entry"));
  sched.Release(Point::kGateDraining);
  old_one.reset();
  EXPECT_TRUE(Eventually([&] { return drain.Returned(); },
                         "the Drain's return while only a section after its change was inside"));
  EXPECT_TRUE(new_one.Inside());
  new_one.Close();
}

TEST(EpochGate, ASectionLateAcrossOneDrainIsWaitedForByTheNext) {
  // A section that read the epoch, then stood still while a Drain moved it,
  // counts itself in the new half: the next Drain, which waits for that
  // half, must wait for it.
  EpochGate gate;
  Scheduler sched;
  sched.HoldNext(Point::kGateEpochRead, &gate);
  OpenSection late(gate);
  ASSERT_TRUE(sched.AwaitHeld(Point::kGateEpochRead));
  gate.Drain();  // nobody counted in yet: returns at once
  sched.Release(Point::kGateEpochRead);
  ASSERT_TRUE(Eventually([&] { return late.Inside(); }, "the late section's entry"));
  Drainer next(gate, sched);
  EXPECT_TRUE(sched.AwaitPointBefore(
      Point::kGateDraining, [&] { return next.Returned(); },
      "the next Drain returned with the late section inside"));
  late.Close();
  EXPECT_TRUE(Eventually([&] { return next.Returned(); }, "the next Drain's return"));
}

// Not allowed (epoch_gate.h): a Drain from inside a section of the same
// gate. It counts that section among those it waits for, and nothing but the
// section's own end, which comes after the Drain, could let it go: it
// reaches its wait, and stays there. The child process ends itself at that
// point, so the wait is shown without a deadline.
void DrainInsideOwnSection() {
  static EpochGate gate;
  kovren_js::schedule::hook.store(
      [](Point p, const void* where) {
        if (p == Point::kGateDraining && where == &gate) _exit(3);
      },
      std::memory_order_release);
  EpochGate::Section mine(gate);
  gate.Drain();
  _exit(0);  // returned: the Drain did not wait for the section it is in
}

TEST(EpochGateDeathTest, ADrainInsideItsOwnSectionWaitsForItself) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(DrainInsideOwnSection(), ::testing::ExitedWithCode(3), "");
}

}  // namespace
