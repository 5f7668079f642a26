// The channel's lane schedule without Node-API: lanes served in turn, each
// with an equal share of the consumer's time (a fake clock says what each
// record cost), one record or one bounded step of a long backlog per call,
// each lane's order kept, a wake-up only when the
// schedule was idle, a lane freed by its last record, and closing, also with
// producer threads against a consumer thread that plays the script thread
// (under ThreadSanitizer in the extra suites).
#include "channel_lanes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using kovren_js::ChannelItem;
using kovren_js::ChannelItemKind;
using kovren_js::Lane;
using kovren_js::LaneSchedule;
using Pushed = LaneSchedule::Pushed;

std::atomic<int> g_alive{0};
std::atomic<int> g_discarded{0};

struct Record : ChannelItem {
  Record(int l, int p, int s) : ChannelItem(&kKind), lane(l), producer(p), seq(s) { ++g_alive; }
  ~Record() { --g_alive; }
  int lane;
  int producer;
  int seq;
  static void Discard(ChannelItem* i, napi_env) noexcept {
    ++g_discarded;
    delete static_cast<Record*>(i);
  }
  static constexpr ChannelItemKind kKind{nullptr, &Discard};
};

Pushed Push(LaneSchedule& s, Lane& lane, Record* r) {
  return s.Push(&lane, r, [] {});
}

constexpr int64_t kQuantum = LaneSchedule::kQuantumNs;

// The consumer's clock, faked: every record delivered (or step taken) costs
// what `cost` says for its lane, and a reading returns what was spent since
// the last one. By default a record costs one whole share, so that every
// lane's turn is one record.
struct FakeClock {
  std::vector<int64_t> cost_of_lane;  // by Record::lane; kQuantum beyond
  int64_t step_cost = kQuantum;       // a step of turning a backlog around
  int64_t pending = 0;
  int64_t readings = 0;
  void Spend(const Record* r) {
    if (r == nullptr) {
      pending += step_cost;
    } else {
      pending += size_t(r->lane) < cost_of_lane.size() ? cost_of_lane[r->lane] : kQuantum;
    }
  }
  int64_t Read() {
    ++readings;
    const int64_t t = pending;
    pending = 0;
    return t;
  }
};
FakeClock g_default_clock;

bool EndTurn(LaneSchedule& s, Lane* lane, bool gone, FakeClock& clock = g_default_clock) {
  return s.EndTurn(lane, gone, nullptr, [&] { return clock.Read(); });
}

// One turn on the consumer's side: the record delivered ("" when none is
// ready, "~" for a step of turning a backlog around) and whether more turns
// wait.
struct Turn {
  std::string delivered;
  bool more = false;
};
Turn TakeTurn(LaneSchedule& s, FakeClock& clock = g_default_clock) {
  Lane* lane = nullptr;
  ChannelItem* item = nullptr;
  Turn t;
  if (!s.Next(&lane, &item)) return t;
  auto* r = static_cast<Record*>(item);
  clock.Spend(r);
  if (r != nullptr) {
    t.delivered = std::string(1, static_cast<char>('A' + r->lane)) + std::to_string(r->seq);
    delete r;
  } else {
    t.delivered = "~";
  }
  t.more = EndTurn(s, lane, false, clock);
  return t;
}

// Pushes and turns as a script: a capital letter pushes the lane's next
// record, '.' is one consumer call. Each case: the script, then what the
// calls deliver (a lane's records numbered from 0). Every record costs a
// whole share here, so a lane's turn is one record.
TEST(LaneSchedule, LanesWhoseRecordsCostAShareTakeTurnsOneRecordEachInTheOrderTheyBecameReady) {
  const struct {
    const char* script;
    const char* delivered;
  } cases[] = {
      // A flood in one lane and a single record in another: the single one
      // waits for one turn, not for the flood.
      {"AAAAAB......", "A0 B0 A1 A2 A3 A4"},
      // Three lanes ready in the order A, B, C.
      {"AAABBC......", "A0 B0 C0 A1 B1 A2"},
      // A lane that becomes ready during the others' turns joins behind
      // them; one that ran empty joins at the back when it refills.
      {"AAA.B.C...A.", "A0 A1 B0 A2 C0 A3"},
      {"AB..A.B.", "A0 B0 A1 B1"},
  };
  for (const auto& c : cases) {
    LaneSchedule s;
    Lane lanes[3];
    int next[3] = {0, 0, 0};
    std::string got;
    for (const char* p = c.script; *p; ++p) {
      if (*p == '.') {
        const Turn t = TakeTurn(s);
        if (!got.empty()) got += ' ';
        got += t.delivered.empty() ? "-" : t.delivered;
      } else {
        const int l = *p - 'A';
        Push(s, lanes[l], new Record(l, 0, next[l]++));
      }
    }
    EXPECT_EQ(got, c.delivered) << c.script;
    s.Close(nullptr);
  }
  EXPECT_EQ(g_alive, 0);
}

// A backlog longer than one batch costs its lane one turn per batch turned
// around, and the other lanes get their turns in between.
TEST(LaneSchedule, ALongBacklogIsTurnedAroundOneBatchPerTurnOfItsLane) {
  constexpr int kBacklog = 2 * kovren_js::ChannelQueue::kTurnBatch + 1;
  LaneSchedule s;
  Lane a, b;
  for (int i = 0; i < kBacklog; ++i) Push(s, a, new Record(0, 0, i));
  Push(s, b, new Record(1, 0, 0));
  std::string got;
  for (int turn = 0; turn < 5; ++turn) {
    const Turn t = TakeTurn(s);
    EXPECT_TRUE(t.more);
    got += (got.empty() ? "" : " ") + t.delivered;
  }
  EXPECT_EQ(got, "~ B0 ~ A0 A1");
  for (int i = 2; i < kBacklog; ++i) {
    const Turn t = TakeTurn(s);
    ASSERT_EQ(t.delivered, "A" + std::to_string(i));
    EXPECT_EQ(t.more, i + 1 < kBacklog);
  }
  EXPECT_EQ(g_alive, 0);
}

// Lanes whose records cost different times, all with more than they can
// be served: over many rounds each gets the same time, within about one
// share and one batch, whatever one record of it costs (one of 5 ms
// overdraws its share and is passed over until the debt is paid).
TEST(LaneSchedule, BackloggedLanesGetEqualSharesOfTimeWhateverTheirRecordsCost) {
  const std::vector<std::vector<int64_t>> cases = {
      {1'000, 100'000, 1'000'000},
      {1'000, 5'000'000},
      {30'000, 30'000},
      {2'000'000, 300'000, 7'000},
  };
  for (const auto& costs : cases) {
    LaneSchedule s;
    const int lanes_n = static_cast<int>(costs.size());
    std::vector<Lane> lanes(lanes_n);
    FakeClock clock;
    clock.cost_of_lane = costs;
    // 400 ms of work in every lane, far more than the 100 ms looked at.
    for (int l = 0; l < lanes_n; ++l) {
      const int64_t records = 400'000'000 / costs[l];
      for (int64_t i = 0; i < records; ++i) Push(s, lanes[l], new Record(l, 0, int(i)));
    }
    clock.step_cost = 20'000;
    // Each lane's time: its records and the steps of turning its backlog.
    std::vector<int64_t> served(lanes_n, 0);
    int64_t total = 0;
    while (total < 100'000'000) {
      Lane* lane = nullptr;
      ChannelItem* item = nullptr;
      ASSERT_TRUE(s.Next(&lane, &item));
      auto* r = static_cast<Record*>(item);
      if (lane != nullptr) {
        clock.Spend(r);
        const int64_t cost = r != nullptr ? costs[r->lane] : clock.step_cost;
        served[lane - lanes.data()] += cost;
        total += cost;
        delete r;
      }
      ASSERT_TRUE(EndTurn(s, lane, false, clock));
    }
    const int64_t due = total / lanes_n;
    for (int l = 0; l < lanes_n; ++l) {
      const int64_t slack = kQuantum + costs[l] * LaneSchedule::kMaxBatch + *std::max_element(costs.begin(), costs.end());
      EXPECT_LE(std::abs(served[l] - due), slack) << "lane " << l << " of " << lanes_n << ", its records " << costs[l] << " ns";
    }
    s.Close(nullptr);
  }
  EXPECT_EQ(g_alive, 0);
}

// A lane that needs less than its share is served in full in one turn, and
// an expensive lane beside it costs it at most one record's wait; the clock
// is read once per batch of cheap records, not per record.
TEST(LaneSchedule, ALaneThatNeedsLessThanItsShareIsServedInFull) {
  LaneSchedule s;
  Lane slow, fast;
  FakeClock clock;
  clock.cost_of_lane = {1'000'000, 1'000};  // lane 0 slow, lane 1 fast
  for (int i = 0; i < 50; ++i) Push(s, slow, new Record(0, 0, i));
  for (int i = 0; i < 300; ++i) Push(s, fast, new Record(1, 0, i));
  std::string order;
  while (order.size() < 303) {
    const Turn t = TakeTurn(s, clock);
    order += t.delivered[0];
  }
  EXPECT_EQ(order, "A" + std::string(300, 'B') + "AA");
  EXPECT_LT(clock.readings, 300 / 8);
  // Refilled later, it is served in full again, also behind a debt-free
  // slow lane: a whole share of it at most, then all of its records.
  for (int i = 300; i < 600; ++i) Push(s, fast, new Record(1, 0, i));
  order.clear();
  while (order.size() < 301) order += TakeTurn(s, clock).delivered[0];
  EXPECT_EQ(order, "A" + std::string(300, 'B'));
  s.Close(nullptr);
  EXPECT_EQ(g_alive, 0);
}

TEST(LaneSchedule, OnlyThePushThatFindsTheScheduleIdleWakes) {
  LaneSchedule s;
  Lane a, b;
  EXPECT_EQ(Push(s, a, new Record(0, 0, 0)), Pushed::kWake);
  EXPECT_EQ(Push(s, a, new Record(0, 0, 1)), Pushed::kQueued);
  // Another lane becoming ready while a wake-up is outstanding.
  EXPECT_EQ(Push(s, b, new Record(1, 0, 0)), Pushed::kQueued);
  EXPECT_TRUE(TakeTurn(s).more);
  EXPECT_TRUE(TakeTurn(s).more);
  // A push onto an emptied lane while the consumer is still at work.
  Lane* lane = nullptr;
  ChannelItem* item = nullptr;
  ASSERT_TRUE(s.Next(&lane, &item));
  EXPECT_EQ(Push(s, b, new Record(1, 0, 1)), Pushed::kQueued);
  delete static_cast<Record*>(item);
  EXPECT_TRUE(EndTurn(s, lane, false));
  EXPECT_FALSE(TakeTurn(s).more);
  // Idle again: the next push wakes.
  EXPECT_EQ(Push(s, a, new Record(0, 0, 2)), Pushed::kWake);
  EXPECT_FALSE(TakeTurn(s).more);
  EXPECT_EQ(g_alive, 0);
}

// An event for several lanes: the lanes it finds empty wait in a batch and
// become ready together, after the lanes already ready, in the order they
// joined; one wake-up at most for the batch, none while the consumer works;
// a batch made ready after the close discards its lanes' records.
TEST(LaneSchedule, LanesFoundEmptyBecomeReadyTogetherWithOneWakeup) {
  LaneSchedule s;
  Lane a, b, c, d;
  LaneSchedule::Batch batch;
  EXPECT_EQ(Push(s, c, new Record(2, 0, 0)), Pushed::kWake);
  EXPECT_EQ(s.PushHeld(&a, new Record(0, 0, 0), &batch), Pushed::kWake);
  EXPECT_EQ(s.PushHeld(&c, new Record(2, 0, 1), &batch), Pushed::kQueued);
  EXPECT_EQ(s.PushHeld(&b, new Record(1, 0, 0), &batch), Pushed::kWake);
  EXPECT_FALSE(batch.empty());
  // Held lanes are out of the consumer's reach until the batch is ready.
  EXPECT_EQ(TakeTurn(s).delivered, "C0");
  EXPECT_EQ(s.ReadyAll(&batch, [] {}), Pushed::kQueued);  // the consumer works
  EXPECT_TRUE(batch.empty());
  std::vector<std::string> got;
  for (bool more = true; more;) {
    Turn t = TakeTurn(s);
    got.push_back(t.delivered);
    more = t.more;
  }
  EXPECT_EQ(got, (std::vector<std::string>{"C1", "A0", "B0"}));
  // Idle: the next batch wakes once; an empty batch changes nothing.
  EXPECT_EQ(s.ReadyAll(&batch, [] {}), Pushed::kQueued);
  s.PushHeld(&d, new Record(3, 0, 0), &batch);
  s.PushHeld(&a, new Record(0, 0, 1), &batch);
  int warned = 0;
  EXPECT_EQ(s.ReadyAll(&batch, [&] { ++warned; }), Pushed::kWake);
  EXPECT_EQ(warned, 1);
  EXPECT_EQ(TakeTurn(s).delivered, "D0");
  EXPECT_EQ(TakeTurn(s).delivered, "A1");
  // After the close: the held lanes' records go with the batch.
  s.PushHeld(&b, new Record(1, 0, 1), &batch);
  s.PushHeld(&d, new Record(3, 0, 1), &batch);
  g_discarded = 0;
  s.Close(nullptr);
  EXPECT_EQ(s.ReadyAll(&batch, [] {}), Pushed::kQueued);
  EXPECT_EQ(g_discarded, 2);
  auto* refused = new Record(1, 0, 2);
  EXPECT_EQ(s.PushHeld(&b, refused, &batch), Pushed::kClosed);
  delete refused;
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(g_alive, 0);
}

// A lane freed by its owner's last record: the schedule does not touch it
// after that record's turn (AddressSanitizer would see it).
struct OwnedLane {
  Lane lane;
  struct Last : ChannelItem {
    explicit Last(OwnedLane* o) : ChannelItem(&kKind), owner(o) {}
    OwnedLane* owner;
    static void Discard(ChannelItem* i, napi_env) noexcept {
      delete static_cast<Last*>(i)->owner;
    }
    static constexpr ChannelItemKind kKind{nullptr, &Discard};
  } last{this};
  OwnedLane() { lane.SetLast(&last); }
};

TEST(LaneSchedule, ALaneFreedByItsLastRecordIsNotTouchedAfterIt) {
  LaneSchedule s;
  Lane other;
  auto* owned = new OwnedLane;
  Push(s, owned->lane, new Record(0, 0, 0));
  Push(s, other, new Record(1, 0, 0));
  s.Push(&owned->lane, &owned->last, [] {});
  Push(s, other, new Record(1, 0, 1));
  std::vector<std::string> got;
  for (;;) {
    Lane* lane = nullptr;
    ChannelItem* item = nullptr;
    ASSERT_TRUE(s.Next(&lane, &item));
    const bool gone = LaneSchedule::EndsLane(lane, item);
    g_default_clock.Spend(nullptr);  // a whole share
    if (gone) {
      got.push_back("last");
      OwnedLane::Last::Discard(item, nullptr);  // frees the lane
    } else {
      auto* r = static_cast<Record*>(item);
      got.push_back(std::string(1, static_cast<char>('A' + r->lane)) + std::to_string(r->seq));
      delete r;
    }
    if (!EndTurn(s, lane, gone)) break;
  }
  EXPECT_EQ(got, (std::vector<std::string>{"A0", "B0", "last", "B1"}));
  EXPECT_EQ(g_alive, 0);
}

TEST(LaneSchedule, CloseDiscardsReadyLanesAndAPushOntoAnEmptyLaneAfterwards) {
  LaneSchedule s;
  Lane a, b, c;
  for (int i = 0; i < 3; ++i) Push(s, a, new Record(0, 0, i));
  Push(s, b, new Record(1, 0, 0));
  g_discarded = 0;
  s.Close(nullptr);
  EXPECT_EQ(g_discarded, 4);
  // The ready lanes are closed: refused, the caller keeps the record.
  auto* refused = new Record(0, 0, 9);
  EXPECT_EQ(Push(s, a, refused), Pushed::kClosed);
  delete refused;
  // A lane that was empty takes the record and, finding the schedule
  // closed, discards it and closes itself.
  EXPECT_EQ(Push(s, c, new Record(2, 0, 0)), Pushed::kQueued);
  EXPECT_EQ(g_discarded, 5);
  refused = new Record(2, 0, 1);
  EXPECT_EQ(Push(s, c, refused), Pushed::kClosed);
  delete refused;
  Lane* lane = nullptr;
  ChannelItem* item = nullptr;
  EXPECT_FALSE(s.Next(&lane, &item));
  EXPECT_EQ(g_alive, 0);
}

// The script thread, reduced to what the schedule relies on: wake-ups are
// queued and run one at a time on the consumer thread, one turn each.
class Consumer {
 public:
  explicit Consumer(LaneSchedule& s) : s_(s), thread_([this] { Run(); }) {}
  ~Consumer() { Stop(); }

  void Wake() {
    std::lock_guard<std::mutex> lock(m_);
    ++wakeups_;
    max_outstanding = std::max(max_outstanding, wakeups_);
    cv_.notify_one();
  }
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(m_);
      stop_ = true;
      cv_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }
  // Consumer thread until Stop: per lane, the (producer, seq) delivered.
  std::map<int, std::vector<std::pair<int, int>>> delivered;
  int empty_wakeups = 0;
  int max_outstanding = 0;

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || wakeups_ > 0; });
      if (wakeups_ == 0) return;
      --wakeups_;
      lock.unlock();
      Lane* lane = nullptr;
      ChannelItem* item = nullptr;
      if (!s_.Next(&lane, &item)) {
        ++empty_wakeups;
      } else {
        // A null record: the turn was a step of turning a backlog around.
        clock_.pending = kQuantum / 4;
        if (auto* r = static_cast<Record*>(item)) {
          delivered[r->lane].emplace_back(r->producer, r->seq);
          delete r;
        }
        if (EndTurn(s_, lane, false, clock_)) Wake();
      }
      lock.lock();
    }
  }

  LaneSchedule& s_;
  FakeClock clock_;  // every reading a quarter of a share
  std::mutex m_;
  std::condition_variable cv_;
  int wakeups_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

TEST(LaneSchedule, ProducerThreadsOnSharedLanesEveryRecordOnceInEachProducersOrder) {
  constexpr int kLanes = 5;
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 20000;
  LaneSchedule s;
  Lane lanes[kLanes];
  Consumer consumer(s);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        const int l = (i * 7 + p) % kLanes;
        if (Push(s, lanes[l], new Record(l, p, i)) == Pushed::kWake) consumer.Wake();
      }
    });
  }
  for (auto& t : producers) t.join();
  // Everything pushed is delivered without any further push: the consumer
  // runs the wake-ups still outstanding before it stops.
  consumer.Stop();
  size_t total = 0;
  for (auto& kv : consumer.delivered) total += kv.second.size();
  ASSERT_EQ(total, size_t{kProducers} * kPerProducer);
  for (auto& kv : consumer.delivered) {
    int last[kProducers] = {-1, -1, -1, -1};
    for (auto [p, seq] : kv.second) {
      ASSERT_GT(seq, last[p]) << "lane " << kv.first << " producer " << p;
      last[p] = seq;
    }
  }
  EXPECT_EQ(consumer.empty_wakeups, 0);
  EXPECT_EQ(consumer.max_outstanding, 1);
  s.Close(nullptr);
  EXPECT_EQ(g_alive, 0);
}

// Producers fanning each event out to every lane, the lanes found empty
// made ready in one batch per event, against the consumer: every record
// once, each producer's order kept on every lane, one wake-up outstanding.
TEST(LaneSchedule, ProducerThreadsFanningOutInBatchesEveryRecordOnceInOrder) {
  constexpr int kLanes = 6;
  constexpr int kProducers = 3;
  constexpr int kEvents = 8000;
  LaneSchedule s;
  Lane lanes[kLanes];
  Consumer consumer(s);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      LaneSchedule::Batch batch;
      for (int i = 0; i < kEvents; ++i) {
        for (int l = 0; l < kLanes; ++l) s.PushHeld(&lanes[l], new Record(l, p, i), &batch);
        if (s.ReadyAll(&batch, [] {}) == Pushed::kWake) consumer.Wake();
      }
    });
  }
  for (auto& t : producers) t.join();
  consumer.Stop();
  size_t total = 0;
  for (auto& kv : consumer.delivered) total += kv.second.size();
  ASSERT_EQ(total, size_t{kProducers} * kEvents * kLanes);
  for (auto& kv : consumer.delivered) {
    int last[kProducers] = {-1, -1, -1};
    for (auto [p, seq] : kv.second) {
      ASSERT_GT(seq, last[p]) << "lane " << kv.first << " producer " << p;
      last[p] = seq;
    }
  }
  EXPECT_EQ(consumer.empty_wakeups, 0);
  EXPECT_EQ(consumer.max_outstanding, 1);
  s.Close(nullptr);
  EXPECT_EQ(g_alive, 0);
}

// Producers keep pushing onto lanes while the schedule is closed under them:
// every record is delivered, discarded or refused exactly once.
TEST(LaneSchedule, CloseUnderLoadLeavesNothingBehind) {
  for (int round = 0; round < 50; ++round) {
    auto s = std::make_unique<LaneSchedule>();
    auto lanes = std::make_unique<Lane[]>(3);
    std::vector<std::thread> producers;
    for (int p = 0; p < 3; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < 2000; ++i) {
          auto* r = new Record(p, p, i);
          if (Push(*s, lanes[(i + p) % 3], r) == Pushed::kClosed) delete r;
        }
      });
    }
    for (int i = 0; i < 300; ++i) TakeTurn(*s);
    s->Close(nullptr);
    for (auto& t : producers) t.join();
    ASSERT_EQ(g_alive, 0) << "round " << round;
  }
}

}  // namespace
