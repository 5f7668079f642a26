// The channel's queue without Node-API: producer threads push, a consumer
// thread plays the script thread (it runs only when woken, delivers one item
// or takes one bounded step per wake-up and wakes itself again while the
// queue says more wait), so order, exactly-once delivery, the one-wake-up-
// outstanding rule, bounded steps and closing under load are checked
// directly, also under ThreadSanitizer.
#include "channel_queue.h"
#include "scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using kovren_js::ChannelItem;
using kovren_js::ChannelItemKind;
using kovren_js::ChannelQueue;

std::atomic<int> g_alive{0};
std::atomic<int> g_discarded{0};

struct Item : ChannelItem {
  Item(int p, int s) : ChannelItem(&kKind), producer(p), seq(s) { ++g_alive; }
  ~Item() { --g_alive; }
  int producer;
  int seq;
  static void Discard(ChannelItem* i, napi_env) noexcept {
    ++g_discarded;
    delete static_cast<Item*>(i);
  }
  static constexpr ChannelItemKind kKind{nullptr, &Discard};
};

// The runtime's side, reduced to what the queue relies on: wake-ups are
// queued and run one at a time on the consumer thread.
class Consumer {
 public:
  explicit Consumer(ChannelQueue& q) : q_(q), thread_([this] { Run(); }) {}
  ~Consumer() { Stop(); }

  void Wake() {
    std::lock_guard<std::mutex> lock(m_);
    ++wakeups_;
    max_outstanding_ = std::max(max_outstanding_, wakeups_);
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
  std::vector<std::pair<int, int>> delivered;  // consumer thread until Stop
  int empty_wakeups = 0;
  int steps = 0;
  int max_outstanding_ = 0;

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || wakeups_ > 0; });
      if (wakeups_ == 0) return;
      --wakeups_;
      lock.unlock();
      ChannelItem* it = q_.Pop();
      if (it == nullptr) {
        // A step of turning a backlog around, or a wake-up for nothing.
        if (q_.Done()) {
          ++steps;
          Wake();
        } else {
          ++empty_wakeups;
        }
      } else {
        auto* item = static_cast<Item*>(it);
        delivered.emplace_back(item->producer, item->seq);
        delete item;
        if (q_.Done()) Wake();
      }
      lock.lock();
    }
  }

  ChannelQueue& q_;
  std::mutex m_;
  std::condition_variable cv_;
  int wakeups_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

TEST(ChannelQueue, SingleThreadOrderAndWakeOnlyWhenItBecomesNonEmpty) {
  ChannelQueue q;
  std::vector<ChannelQueue::Pushed> pushed;
  for (int i = 0; i < 3; ++i) pushed.push_back(q.Push(new Item(0, i)));
  EXPECT_EQ(pushed, (std::vector<ChannelQueue::Pushed>{
                        ChannelQueue::Pushed::kFirst, ChannelQueue::Pushed::kQueued,
                        ChannelQueue::Pushed::kQueued}));
  for (int i = 0; i < 3; ++i) {
    auto* it = static_cast<Item*>(q.Pop());
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(it->seq, i);
    delete it;
    EXPECT_EQ(q.Done(), i < 2);
  }
  EXPECT_EQ(q.Pop(), nullptr);
  // Empty again: the next push wakes again, also between a Pop and its Done.
  EXPECT_EQ(q.Push(new Item(0, 3)), ChannelQueue::Pushed::kFirst);
  delete static_cast<Item*>(q.Pop());
  EXPECT_EQ(q.Push(new Item(0, 4)), ChannelQueue::Pushed::kQueued);
  EXPECT_TRUE(q.Done());
  delete static_cast<Item*>(q.Pop());
  EXPECT_FALSE(q.Done());
  EXPECT_EQ(g_alive, 0);
}

// However long the backlog, one Pop turns at most one batch of it around:
// a backlog of B batches and a bit takes B steps that hand nothing out,
// then comes out oldest first; what is pushed meanwhile comes after it, and
// a close in the middle of the turning discards everything.
TEST(ChannelQueue, ALongBacklogIsTurnedAroundInBoundedSteps) {
  constexpr int kBatch = static_cast<int>(ChannelQueue::kTurnBatch);
  const struct {
    int backlog;
    int steps;  // Pops that hand nothing out before the first item
  } cases[] = {{1, 0}, {kBatch, 0}, {kBatch + 1, 1}, {3 * kBatch + 5, 3}, {100 * kBatch, 99}};
  for (const auto& c : cases) {
    for (const bool close_midway : {false, true}) {
      ChannelQueue q;
      for (int i = 0; i < c.backlog; ++i) q.Push(new Item(0, i));
      int steps = 0;
      ChannelItem* first = nullptr;
      while ((first = q.Pop()) == nullptr) {
        ASSERT_TRUE(q.Turning()) << c.backlog;
        ASSERT_TRUE(q.Done()) << c.backlog;
        ++steps;
        q.Push(new Item(1, steps));  // arrives while the backlog is turned
        if (close_midway) break;
      }
      if (close_midway && first == nullptr) {
        q.Close(nullptr);
        ASSERT_EQ(g_alive, 0) << c.backlog;
        continue;
      }
      EXPECT_EQ(steps, c.steps) << c.backlog;
      std::vector<std::pair<int, int>> got;
      for (ChannelItem* it = first; it != nullptr; it = q.Pop()) {
        auto* item = static_cast<Item*>(it);
        got.emplace_back(item->producer, item->seq);
        delete item;
        if (!q.Done()) break;
      }
      ASSERT_EQ(got.size(), size_t(c.backlog + steps)) << c.backlog;
      for (int i = 0; i < c.backlog; ++i) ASSERT_EQ(got[i], std::make_pair(0, i));
      for (int i = 0; i < steps; ++i) ASSERT_EQ(got[c.backlog + i], std::make_pair(1, i + 1));
      EXPECT_EQ(g_alive, 0);
    }
  }
}

TEST(ChannelQueue, ManyProducersEveryItemOnceInEachProducersOrder) {
  constexpr int kProducers = 8;
  constexpr int kPerProducer = 20000;
  ChannelQueue q;
  Consumer consumer(q);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        if (q.Push(new Item(p, i)) == ChannelQueue::Pushed::kFirst) consumer.Wake();
      }
    });
  }
  for (auto& t : producers) t.join();
  // Everything pushed is delivered without any further push.
  for (int spin = 0; spin < 20000 && g_alive.load() != 0; ++spin) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  consumer.Stop();
  ASSERT_EQ(consumer.delivered.size(), size_t{kProducers} * kPerProducer);
  std::vector<int> next(kProducers, 0);
  for (auto [p, s] : consumer.delivered) {
    ASSERT_EQ(s, next[p]) << "producer " << p;
    ++next[p];
  }
  EXPECT_EQ(consumer.empty_wakeups, 0);
  EXPECT_EQ(consumer.max_outstanding_, 1);
  EXPECT_EQ(g_alive, 0);
}

TEST(ChannelQueue, CloseDiscardsWhatIsQueuedAndRefusesOrDropsLaterPushes) {
  ChannelQueue q;
  for (int i = 0; i < 5; ++i) q.Push(new Item(0, i));
  delete static_cast<Item*>(q.Pop());  // one already taken by the consumer
  g_discarded = 0;
  q.Close(nullptr);
  EXPECT_EQ(g_discarded, 4);
  auto* late = new Item(0, 9);
  EXPECT_EQ(q.Push(late), ChannelQueue::Pushed::kClosed);
  delete late;  // refused: still the caller's
  EXPECT_EQ(g_alive, 0);
}

// A push that the close refuses sees what the closing thread did before it
// closed: the channel's close lets go of its targets' references and then
// closes, and a producer refused afterwards may free such a target. Under
// ThreadSanitizer a missing order between the two is reported.
TEST(ChannelQueue, APushRefusedByTheCloseSeesWhatTheCloserDidBefore) {
  for (int round = 0; round < 20; ++round) {
    ChannelQueue q;
    int note = 0;  // plain: ordered only through the queue
    std::vector<std::thread> producers;
    std::atomic<int> wrong{0};
    for (int p = 0; p < 3; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0;; ++i) {
          auto* item = new Item(p, i);
          if (q.Push(item) == ChannelQueue::Pushed::kClosed) {
            delete item;
            if (note != round + 1) ++wrong;
            return;
          }
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    note = round + 1;
    q.Close(nullptr);
    for (auto& t : producers) t.join();
    EXPECT_EQ(wrong, 0) << "round " << round;
  }
  EXPECT_EQ(g_alive, 0);
}

// Producers keep pushing while the queue is closed under them: every item
// is delivered or discarded exactly once, none is left.
TEST(ChannelQueue, CloseUnderLoadLeavesNothingBehind) {
  for (int round = 0; round < 50; ++round) {
    auto* q = new ChannelQueue;
    std::atomic<bool> closed{false};
    std::atomic<int> refused{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < 2000; ++i) {
          auto* item = new Item(p, i);
          if (q->Push(item) == ChannelQueue::Pushed::kClosed) {
            delete item;
            ++refused;
          }
        }
      });
    }
    // The consumer drains a little, then closes (its own thread, as the
    // finaliser does).
    for (int i = 0; i < 500; ++i) {
      if (ChannelItem* it = q->Pop()) {
        delete static_cast<Item*>(it);
        q->Done();
      }
    }
    q->Close(nullptr);
    closed = true;
    for (auto& t : producers) t.join();
    delete q;
    ASSERT_EQ(g_alive, 0) << "round " << round;
  }
}

}  // namespace

// The diagnostics' count, taken by the consumer: its own list and every item
// pushed since, also while producers push (under ThreadSanitizer the walk of
// the pushed items must see their links).
TEST(ChannelQueue, CountWaitingSeesTheConsumersListAndEveryPushSince) {
  ChannelQueue q;
  EXPECT_EQ(q.CountWaiting(), 0u);
  for (int i = 0; i < 5; ++i) q.Push(new Item(0, i));
  EXPECT_EQ(q.CountWaiting(), 5u);
  delete static_cast<Item*>(q.Pop());  // the other four are the consumer's now
  EXPECT_EQ(q.CountWaiting(), 4u);
  q.Push(new Item(0, 5));
  q.Push(new Item(0, 6));
  EXPECT_EQ(q.CountWaiting(), 6u);
  while (ChannelItem* it = q.Pop()) delete static_cast<Item*>(it);
  EXPECT_EQ(q.CountWaiting(), 0u);
  q.Push(new Item(0, 7));
  q.Close(nullptr);
  EXPECT_EQ(q.CountWaiting(), 0u);
  EXPECT_EQ(g_alive, 0);

  ChannelQueue busy;
  std::atomic<int64_t> started{0};
  std::atomic<int64_t> pushed{0};
  std::vector<std::thread> producers;
  constexpr int kEach = 5000;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        started.fetch_add(1);
        busy.Push(new Item(p, i));
        pushed.fetch_add(1);
      }
    });
  }
  int64_t popped = 0;
  while (popped < 4 * kEach) {
    const int64_t before = pushed.load();
    const auto counted = static_cast<int64_t>(busy.CountWaiting());
    const int64_t after = started.load();
    ASSERT_GE(counted, before - popped);
    ASSERT_LE(counted, after - popped);
    if (ChannelItem* it = busy.Pop()) {
      delete static_cast<Item*>(it);
      ++popped;
    }
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(busy.CountWaiting(), 0u);
  EXPECT_EQ(g_alive, 0);
}

// A push refused because the queue closed may free the queue's owner at
// once (a target's last reference given on another thread frees the target
// and its lane): the close, held right after it published the closed word,
// must touch nothing of the queue when it goes on. Under AddressSanitizer a
// close that still read its own lists there is a use after free.
TEST(ChannelQueue, AClosePastItsClosedWordTouchesNothingARefusedPusherMayFree) {
  testsched::Scheduler sched;
  auto* queue = new ChannelQueue;
  queue->Push(new Item(0, 0));
  queue->Push(new Item(0, 1));
  ChannelItem* first = queue->Pop();  // the rest waits in the consumer's lists
  ASSERT_NE(first, nullptr);
  sched.HoldNext(testsched::Point::kQueueClosed, queue);
  std::thread closer([queue] { queue->Close(nullptr); });
  ASSERT_TRUE(sched.AwaitHeld(testsched::Point::kQueueClosed));
  auto* late = new Item(1, 0);
  EXPECT_EQ(queue->Push(late), ChannelQueue::Pushed::kClosed);
  delete late;
  delete queue;  // what the refused pusher may do
  sched.Release(testsched::Point::kQueueClosed);
  closer.join();
  delete static_cast<Item*>(first);
  EXPECT_EQ(g_alive, 0);
}
