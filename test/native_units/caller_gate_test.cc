// The caller gate without a library: threads call through it as a plugin's
// threads would, while the test changes and frees targets the way a
// destroyed Create does; no caller may ever use a target after the change
// that removed it has returned.
#include "caller_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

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
  EXPECT_EQ(gate.Current(), nullptr);
  { Gate::Pass p(gate); EXPECT_EQ(p.target(), nullptr); }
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

}  // namespace
