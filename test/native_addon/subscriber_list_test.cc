// The subscriber list without Node-API: fake handles record what happens to
// them, so numbering, reuse, release and the lock-free walk can be checked
// directly, also with threads.
#include "subscriber_list.h"
#include "scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

struct FakeFn {
  int group = 0;  // what RemoveIf matches on below
  std::atomic<int> releases{0};
  std::atomic<int> visits{0};
  // Set by a reader that found it already released: the fault the list
  // exists to prevent.
  std::atomic<bool> used_after_release{false};
  void Release() { releases.fetch_add(1); }
};

class FakeSlot {
 public:
  FakeFn* Get() const noexcept { return fn_.load(std::memory_order_acquire); }
  FakeFn* Take() noexcept {
    return fn_.exchange(nullptr, std::memory_order_acq_rel);
  }
  bool Put(FakeFn* fn) noexcept {
    FakeFn* expected = nullptr;
    return fn_.compare_exchange_strong(expected, fn, std::memory_order_acq_rel);
  }

 private:
  std::atomic<FakeFn*> fn_{nullptr};
};

using List = kovren_js::SubscriberList<FakeFn, FakeSlot>;

// The active functions in list order, as the roster names them.
std::vector<FakeFn*> Walk(List& list) {
  std::vector<FakeFn*> seen;
  list.WithRoster([&](const List::Roster* r) {
    for (uint32_t i = 0; r != nullptr && i < r->size(); ++i) seen.push_back(r->at(i));
  });
  return seen;
}

TEST(SubscriberList, NumbersStartAtOneAndCount) {
  List list;
  FakeFn a, b, c;
  EXPECT_EQ(list.Add(&a), 1);
  EXPECT_EQ(list.Add(&b), 2);
  EXPECT_EQ(list.Add(&c), 3);
  EXPECT_EQ(list.EntriesForTest(), 3u);
  EXPECT_EQ(Walk(list), (std::vector<FakeFn*>{&a, &b, &c}));
}

TEST(SubscriberList, EndedNumbersAreReusedInTheOrderTheyEnded) {
  List list;
  FakeFn f1, f2, f3, g1, g2, g3;
  ASSERT_EQ(list.Add(&f1), 1);
  ASSERT_EQ(list.Add(&f2), 2);
  ASSERT_EQ(list.Add(&f3), 3);
  list.Remove(2);
  list.Remove(1);
  EXPECT_EQ(f2.releases.load(), 1);
  EXPECT_EQ(f1.releases.load(), 1);
  EXPECT_EQ(f3.releases.load(), 0);
  EXPECT_EQ(list.Add(&g1), 2);
  EXPECT_EQ(list.Add(&g2), 1);
  EXPECT_EQ(list.Add(&g3), 4);
  // Reused entries keep their place: creation order 1, 2, 3, 4.
  EXPECT_EQ(Walk(list), (std::vector<FakeFn*>{&g2, &g1, &f3, &g3}));
  EXPECT_EQ(list.EntriesForTest(), 4u);
}

// The diagnostics' walk: the active subscriptions in number order, with
// when each began (a reused number's own start, not its entry's first).
TEST(SubscriberList, ForEachActiveVisitsTheActiveSubscriptionsWithTheirStart) {
  List list;
  FakeFn a, b, c, d;
  ASSERT_EQ(list.Add(&a), 1);
  ASSERT_EQ(list.Add(&b), 2);
  ASSERT_EQ(list.Add(&c), 3);
  using Clock = kovren_js::WorkClock;
  auto visit = [&list] {
    std::vector<std::pair<int32_t, FakeFn*>> seen;
    std::vector<Clock::time_point> since;
    list.ForEachActive([&](int32_t n, FakeFn* fn, Clock::time_point t) {
      seen.emplace_back(n, fn);
      since.push_back(t);
    });
    return std::make_pair(seen, since);
  };
  const auto first = visit();
  list.Remove(2);
  const Clock::time_point before_reuse = Clock::now();
  ASSERT_EQ(list.Add(&d), 2);
  const auto second = visit();
  using Seen = std::vector<std::pair<int32_t, FakeFn*>>;
  EXPECT_EQ(first.first, (Seen{{1, &a}, {2, &b}, {3, &c}}));
  EXPECT_EQ(second.first, (Seen{{1, &a}, {2, &d}, {3, &c}}));
  EXPECT_EQ(second.second[0], first.second[0]);
  EXPECT_GE(second.second[1], before_reuse);
  list.Close();
  EXPECT_TRUE(visit().first.empty());
}

TEST(SubscriberList, RemovingUnknownOrEndedNumbersChangesNothing) {
  List list;
  FakeFn a;
  ASSERT_EQ(list.Add(&a), 1);
  for (int32_t n : {0, 99, -1, 2}) list.Remove(n);
  EXPECT_EQ(a.releases.load(), 0);
  EXPECT_EQ(list.ActiveCount(), 1u);
  list.Remove(1);
  list.Remove(1);
  EXPECT_EQ(a.releases.load(), 1);
  EXPECT_TRUE(Walk(list).empty());
}

TEST(SubscriberList, ReusedNumberEndsTheNewSubscription) {
  List list;
  FakeFn a, b;
  ASSERT_EQ(list.Add(&a), 1);
  list.Remove(1);
  ASSERT_EQ(list.Add(&b), 1);
  list.Remove(1);
  EXPECT_EQ(a.releases.load(), 1);
  EXPECT_EQ(b.releases.load(), 1);
  EXPECT_TRUE(Walk(list).empty());
}

// Ending by function (as an environment's teardown does): only the
// subscription holding it ends, once.
TEST(SubscriberList, RemoveIfOneFunctionEndsOnlyThatSubscription) {
  List list;
  FakeFn a, b, stranger;
  ASSERT_EQ(list.Add(&a), 1);
  ASSERT_EQ(list.Add(&b), 2);
  auto holding = [](const FakeFn* fn) {
    return [fn](const FakeFn* held) { return held == fn; };
  };
  EXPECT_EQ(list.RemoveIf(holding(&stranger)), 0u);
  EXPECT_EQ(list.RemoveIf(holding(&a)), 1u);
  EXPECT_EQ(list.RemoveIf(holding(&a)), 0u);
  EXPECT_EQ(a.releases.load(), 1);
  EXPECT_EQ(b.releases.load(), 0);
  EXPECT_EQ(Walk(list), (std::vector<FakeFn*>{&b}));
  FakeFn c;
  EXPECT_EQ(list.Add(&c), 1);  // numbering as after an unsubscribe
}

// An environment's teardown ends all of its subscriptions at once; their
// numbers come back in number order, the others stay.
TEST(SubscriberList, RemoveIfEndsEveryMatchingSubscription) {
  List list;
  FakeFn a, b, c, d;
  for (FakeFn* fn : {&a, &b, &c, &d}) list.Add(fn);
  EXPECT_EQ(list.RemoveIf([&](const FakeFn* fn) { return fn == &d || fn == &b; }), 2u);
  EXPECT_EQ(list.RemoveIf([&](const FakeFn* fn) { return fn == &b; }), 0u);
  EXPECT_EQ(b.releases.load(), 1);
  EXPECT_EQ(d.releases.load(), 1);
  EXPECT_EQ(a.releases.load() + c.releases.load(), 0);
  EXPECT_EQ(Walk(list), (std::vector<FakeFn*>{&a, &c}));
  FakeFn e, f;
  EXPECT_EQ(list.Add(&e), 2);
  EXPECT_EQ(list.Add(&f), 4);
}

TEST(SubscriberList, CloseReleasesEverythingAndRefusesNewSubscriptions) {
  List list;
  FakeFn a, b, c;
  ASSERT_EQ(list.Add(&a), 1);
  ASSERT_EQ(list.Add(&b), 2);
  list.Remove(1);
  list.Close();
  EXPECT_EQ(a.releases.load(), 1);
  EXPECT_EQ(b.releases.load(), 1);
  EXPECT_EQ(list.Add(&c), 0);
  EXPECT_EQ(c.releases.load(), 0);  // still the caller's
  EXPECT_TRUE(Walk(list).empty());
  list.Remove(2);
  EXPECT_EQ(b.releases.load(), 1);
}

TEST(SubscriberList, DestructionReleasesActiveFunctionsOnce) {
  FakeFn a, b, c;
  {
    List list;
    ASSERT_EQ(list.Add(&a), 1);
    ASSERT_EQ(list.Add(&b), 2);
    ASSERT_EQ(list.Add(&c), 3);
    list.Remove(2);
  }
  EXPECT_EQ(a.releases.load(), 1);
  EXPECT_EQ(b.releases.load(), 1);
  EXPECT_EQ(c.releases.load(), 1);
}

TEST(SubscriberList, AWalkThatThrowsLeavesTheListUsable) {
  List list;
  FakeFn a, b;
  ASSERT_EQ(list.Add(&a), 1);
  ASSERT_EQ(list.Add(&b), 2);
  int calls = 0;
  EXPECT_THROW(list.WithRoster([&](const List::Roster*) {
    ++calls;
    throw std::runtime_error("stop");
  }), std::runtime_error);
  EXPECT_EQ(calls, 1);
  // The read section was left: removal does not wait forever.
  list.Remove(1);
  EXPECT_EQ(a.releases.load(), 1);
}

// The roster follows every change: the active functions in list order
// (a reused entry keeps its place); nothing once everything ended.
TEST(SubscriberList, TheRosterNamesTheActiveFunctionsInListOrder) {
  List list;
  FakeFn a, b, c, d, e;
  a.group = 0; b.group = 1; c.group = 0; d.group = 1; e.group = 0;
  EXPECT_TRUE(Walk(list).empty());
  for (FakeFn* fn : {&a, &b, &c, &d}) list.Add(fn);
  using G = std::vector<FakeFn*>;
  EXPECT_EQ(Walk(list), (G{&a, &b, &c, &d}));
  list.Remove(1);
  EXPECT_EQ(Walk(list), (G{&b, &c, &d}));
  ASSERT_EQ(list.Add(&e), 1);  // entry 1 again: first in list order
  EXPECT_EQ(Walk(list), (G{&e, &b, &c, &d}));
  EXPECT_EQ(list.RemoveIf([](const FakeFn* fn) { return fn->group == 1; }), 2u);
  EXPECT_EQ(Walk(list), (G{&e, &c}));
  list.Close();
  EXPECT_TRUE(Walk(list).empty());
  for (FakeFn* fn : {&a, &b, &c, &d, &e}) EXPECT_EQ(fn->releases.load(), 1);
}

// Readers walk without locks while writers on several threads subscribe and
// unsubscribe. A reader must never be handed a function that its remover has
// already released, and every function is released exactly once in the end.
TEST(SubscriberList, ReadersNeverSeeReleasedFunctionsWhileWritersChurn) {
  constexpr int kWriters = 3;
  constexpr int kReaders = 4;
  constexpr int kRoundsPerWriter = 3000;
  constexpr int kFunctionsPerWriter = kRoundsPerWriter;

  std::vector<std::unique_ptr<FakeFn>> pool;
  for (int i = 0; i < kWriters * kFunctionsPerWriter; ++i) {
    pool.push_back(std::make_unique<FakeFn>());
  }
  std::atomic<int> writers_left{kWriters};
  std::atomic<uint64_t> walks{0};
  {
    List list;
    std::vector<std::thread> threads;
    for (int r = 0; r < kReaders; ++r) {
      threads.emplace_back([&] {
        // Walk until every writer is done, and at least a few times.
        for (int i = 0; writers_left.load() > 0 || i < 50; ++i) {
          list.WithRoster([](const List::Roster* r) {
            for (uint32_t k = 0; r != nullptr && k < r->size(); ++k) {
              FakeFn* fn = r->at(k);
              if (fn->releases.load() != 0) fn->used_after_release = true;
              fn->visits.fetch_add(1, std::memory_order_relaxed);
            }
          });
          walks.fetch_add(1, std::memory_order_relaxed);
          EXPECT_LE(list.EntriesForTest(), static_cast<uint64_t>(kWriters) * 8);
        }
      });
    }
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        std::vector<int32_t> mine;
        for (int i = 0; i < kRoundsPerWriter; ++i) {
          FakeFn* fn = pool[w * kFunctionsPerWriter + i].get();
          int32_t n = list.Add(fn);
          EXPECT_GT(n, 0);
          mine.push_back(n);
          // Keep at most a few subscriptions per writer alive.
          if (mine.size() > 4 || (i % 3) == 0) {
            list.Remove(mine.front());
            mine.erase(mine.begin());
          }
        }
        for (int32_t n : mine) list.Remove(n);
        writers_left.fetch_sub(1);
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(list.ActiveCount(), 0u);
    // Never more entries than were active at once across all writers.
    EXPECT_LE(list.EntriesForTest(), static_cast<uint64_t>(kWriters) * 8);
  }
  EXPECT_GT(walks.load(), 0u);
  for (auto& fn : pool) {
    EXPECT_EQ(fn->releases.load(), 1);
    EXPECT_FALSE(fn->used_after_release.load());
  }
}

// Unsubscribing while readers are inside the visit of that very entry: the
// remover's release waits until the reader is done with the function, with
// the list's own read sections and with those of a gate its readers come
// through (ReadInside), also when that gate's other drains go on meanwhile.
TEST(SubscriberList, RemovalWaitsForReadersInsideTheEntry) {
  for (const bool outer_gate : {false, true}) {
    SCOPED_TRACE(outer_gate ? "readers inside another gate" : "the list's own read sections");
    kovren_js::EpochGate gate;
    List list;
    if (outer_gate) list.ReadInside(&gate);
    FakeFn a;
    ASSERT_EQ(list.Add(&a), 1);
    std::atomic<bool> inside{false};
    std::atomic<bool> let_go{false};
    std::atomic<bool> released_while_inside{false};
    std::thread reader([&] {
      std::unique_ptr<kovren_js::EpochGate::Section> section;
      if (outer_gate) section = std::make_unique<kovren_js::EpochGate::Section>(gate);
      list.WithRoster([&](const List::Roster* r) {
        FakeFn* fn = r->at(0);
        inside = true;
        while (!let_go.load()) std::this_thread::yield();
        if (fn->releases.load() != 0) released_while_inside = true;
      });
    });
    while (!inside.load()) std::this_thread::yield();
    testsched::Scheduler sched;
    std::thread remover([&] {
      list.Remove(1);
      sched.Mark();
    });
    // The remover comes to wait for the reader, not past it.
    EXPECT_TRUE(sched.AwaitPointBefore(testsched::Point::kGateDraining,
                                       [&] { return a.releases.load() != 0; },
                                       "the remover released the function while the reader was inside"));
    // Another changer of the outer gate drains it meanwhile.
    std::thread other([&] { if (outer_gate) gate.Drain(); });
    let_go = true;
    reader.join();
    remover.join();
    other.join();
    EXPECT_FALSE(released_while_inside.load());
    EXPECT_EQ(a.releases.load(), 1);
  }
}

// While a remover waits for a reader that may still use the function it
// ended, the list lock is free: another subscriber gets its number
// meanwhile, and the ended entry is handed out again only after its
// function was released.
TEST(SubscriberList, AnEntryIsReusedOnlyAfterItsFunctionWasReleased) {
  List list;
  FakeFn a, b, c;
  ASSERT_EQ(list.Add(&a), 1);
  std::atomic<bool> inside{false};
  std::atomic<bool> let_go{false};
  std::thread reader([&] {
    list.WithRoster([&](const List::Roster*) {
      inside = true;
      while (!let_go.load()) std::this_thread::yield();
    });
  });
  while (!inside.load()) std::this_thread::yield();
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    list.Remove(1);
    removed = true;
  });
  while (list.ActiveCount() != 0) std::this_thread::yield();
  // Number 1 is out of the map at once but not free yet: a subscription
  // made meanwhile gets a new entry (and, like the remover, waits for the
  // reader before it lets go of the roster it replaced).
  int32_t b_number = 0;
  std::thread adder([&] { b_number = list.Add(&b); });
  while (list.ActiveCount() != 1) std::this_thread::yield();
  EXPECT_FALSE(removed.load());
  EXPECT_EQ(a.releases.load(), 0);
  let_go = true;
  reader.join();
  remover.join();
  adder.join();
  EXPECT_EQ(b_number, 2);
  EXPECT_EQ(a.releases.load(), 1);
  EXPECT_EQ(list.Add(&c), 1);
  list.Remove(2);
  EXPECT_EQ(b.releases.load(), 1);
}

}  // namespace
