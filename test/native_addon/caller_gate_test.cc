// The caller gate without a library: threads call through it as a plugin's
// threads would, while the test changes and frees targets the way a
// destroyed Create does; no caller may ever use a target after the change
// that removed it has returned.
#include "caller_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "scheduler.h"

namespace {

struct Target {
  std::atomic<bool> freed{false};
  std::atomic<uint64_t> calls{0};
  // Set by a caller that reached the target after it was given up.
  std::atomic<bool> used_after_free{false};
  void Serve() {
    if (freed.load()) used_after_free = true;
    calls.fetch_add(1, std::memory_order_relaxed);
  }
};

using Gate = kovren_js::CallerGate<Target>;
using testsched::Point;
using testsched::Scheduler;

TEST(CallerGate, RoutesToTheCurrentTargetOrToNobody) {
  Gate gate;
  Target a, b;
  { Gate::Pass p(gate); EXPECT_EQ(p.target(), nullptr); }
  EXPECT_EQ(gate.Exchange(&a), nullptr);
  { Gate::Pass p(gate); EXPECT_EQ(p.target(), &a); }
  EXPECT_EQ(gate.Exchange(&b), &a);
  EXPECT_FALSE(gate.ClearIf(&a));  // no longer served: nothing changes
  { Gate::Pass p(gate); EXPECT_EQ(p.target(), &b); }
  EXPECT_TRUE(gate.ClearIf(&b));
  { Gate::Pass p(gate); EXPECT_EQ(p.target(), nullptr); }
  EXPECT_EQ(gate.Exchange(&a), nullptr);  // cleared: nobody was served
}

// A caller inside the gate holds up the change until it leaves.
TEST(CallerGate, AChangeWaitsForTheCallerInside) {
  Gate gate;
  Target a;
  gate.Exchange(&a);
  std::atomic<bool> inside{false}, let_go{false}, changed{false};
  std::thread caller([&] {
    Gate::Pass p(gate);
    inside = true;
    while (!let_go.load()) std::this_thread::yield();
    p.target()->Serve();
  });
  while (!inside.load()) std::this_thread::yield();
  std::thread changer([&] {
    gate.ClearIf(&a);
    changed = true;
  });
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  EXPECT_FALSE(changed.load());
  let_go = true;
  caller.join();
  changer.join();
  EXPECT_TRUE(changed.load());
  EXPECT_EQ(a.calls.load(), 1u);
}

// Callers on several threads call without pause while the changer swaps
// targets in and out and "frees" each one as soon as its change returned.
// The changes must keep finishing (the callers never drain all at once) and
// no caller may reach a freed target.
TEST(CallerGate, CallersNeverReachAGivenUpTargetWhileCallsKeepComing) {
  constexpr int kCallers = 6;
  constexpr int kChanges = 2000;
  Gate gate;
  std::vector<std::unique_ptr<Target>> targets;
  for (int i = 0; i < kChanges; ++i) targets.push_back(std::make_unique<Target>());
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> routed{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        Gate::Pass p(gate);
        if (Target* t = p.target()) {
          t->Serve();
          routed.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  for (int i = 0; i < kChanges; ++i) {
    Target* t = targets[i].get();
    if (Target* previous = gate.Exchange(t)) previous->freed = true;
    // Each target serves calls before it goes, so every change meets
    // callers that use it.
    while (t->calls.load(std::memory_order_relaxed) == 0) std::this_thread::yield();
    if (i % 2 == 1) {
      ASSERT_TRUE(gate.ClearIf(t));
      t->freed = true;
    }
  }
  if (Target* last = gate.Exchange(nullptr)) last->freed = true;
  stop = true;
  for (auto& t : callers) t.join();
  EXPECT_GT(routed.load(), 0u);
  for (auto& t : targets) EXPECT_FALSE(t->used_after_free.load());
}

// A caller that read the epoch, then stood still while a change went by,
// counts itself in after that change. The next change must still wait for
// it: the caller is inside with the target the first change put there,
// which that next change gives up. Forced with the schedule points: the
// caller is held between its epoch read and its count, and again inside.
struct SecondChange {
  const char* name;
  std::function<void(Gate&, Target& served, Target& next)> change;
};

const SecondChange kSecondChanges[] = {
    {"Exchange",
     [](Gate& g, Target& served, Target& next) {
       EXPECT_EQ(g.Exchange(&next), &served);
     }},
    {"ClearIf",
     [](Gate& g, Target& served, Target&) { EXPECT_TRUE(g.ClearIf(&served)); }},
};

TEST(CallerGate, ACallerLateAcrossOneChangeIsWaitedForByTheNext) {
  for (const SecondChange& second : kSecondChanges) {
    SCOPED_TRACE(std::string("second change: ") + second.name);
    Gate gate;
    Target t0, t1, t2;
    gate.Exchange(&t0);
    Scheduler sched;
    sched.HoldNext(Point::kGateEpochRead);
    sched.HoldNext(Point::kGateEntered);
    std::thread caller([&] {
      Gate::Pass pass(gate);
      if (Target* t = pass.target()) t->Serve();
    });
    ASSERT_TRUE(sched.AwaitHeld(Point::kGateEpochRead));

    // The first change: nobody is counted in yet, so it need not wait.
    EXPECT_EQ(gate.Exchange(&t1), &t0);
    t0.freed = true;
    sched.Release(Point::kGateEpochRead);
    ASSERT_TRUE(sched.AwaitHeld(Point::kGateEntered));

    std::atomic<bool> returned{false};
    std::thread changer([&] {
      second.change(gate, t1, t2);
      t1.freed = true;
      returned = true;
      sched.Mark();
    });
    EXPECT_TRUE(sched.AwaitPointBefore(
        Point::kGateDraining, [&] { return returned.load(); },
        "the second change returned while the late caller was inside"));
    sched.Release(Point::kGateEntered);
    caller.join();
    changer.join();
    EXPECT_FALSE(t0.used_after_free.load());
    EXPECT_FALSE(t1.used_after_free.load());
    EXPECT_EQ(t1.calls.load(), 1u) << "the late caller reached another target";
  }
}

}  // namespace
