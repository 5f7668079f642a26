// Behaviour switches of the local library builds for what the interface
// tables allow but a friendly library does not show: receiver replacement
// that does not wait for calls already running, withdrawals that throw, slow
// reference counting, reports from inside AssignTask/CallAsync or from fresh
// threads, ids reused as soon as they are reported (or as soon as their
// report begins), a kernel disposed of some time after its last reference
// went, a Tasker read until its report's call returns.
//
// Switched for a whole process by KOVREN_LIBS_UNFRIENDLY (a comma-separated
// list of the names below, or "all"), read once when the library loads, and
// at run time by the test harness. Shared by the kernel and the plugin builds
// (header only, each library keeps its own set). While everything is off a
// check is one relaxed atomic load, so the benchmarks are not affected.
#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kovren {
namespace detail {

enum Unfriendly : unsigned {
  kNonQuiescent = 1u << 0,   // receiver replacement returns at once
  kThrowWithdraw = 1u << 1,  // withdrawing a receiver throws, changes nothing
  kSlowRef = 1u << 2,        // AddRef/DelRef take a few ms
  kReportInline = 1u << 3,   // reports on the calling thread, inside the call
  kReportThread = 1u << 4,   // reports from fresh short-lived threads
  kReuseIds = 1u << 5,       // a reported id is handed out again at once
  kDisposeLater = 1u << 6,   // disposal 2-20 ms after the last DelRef
  kReuseAtEntry = 1u << 7,   // an id is handed out again as its report begins
  kTaskerUntilReturn = 1u << 8,  // the Tasker is read until ReturnTask returns
};

struct UnfriendlyName {
  const char* name;
  unsigned bit;
};

inline const std::vector<UnfriendlyName>& UnfriendlyNames() {
  static const std::vector<UnfriendlyName> names = {
      {"nonquiescent", kNonQuiescent}, {"throw_withdraw", kThrowWithdraw},
      {"slow_ref", kSlowRef},          {"report_inline", kReportInline},
      {"report_thread", kReportThread}, {"reuse_ids", kReuseIds},
      {"dispose_later", kDisposeLater}, {"reuse_at_entry", kReuseAtEntry},
      {"tasker_until_return", kTaskerUntilReturn}};
  return names;
}

constexpr unsigned kAllUnfriendly = (1u << 9) - 1;

// Bits for a list such as "slow_ref,reuse_ids" or "all"; unknown names are
// ignored (and reported in *unknown when given).
inline unsigned ParseUnfriendly(const std::string& list,
                                std::string* unknown = nullptr) {
  unsigned bits = 0;
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t end = list.find(',', pos);
    if (end == std::string::npos) end = list.size();
    std::string item = list.substr(pos, end - pos);
    pos = end + 1;
    if (item.empty()) continue;
    if (item == "all") {
      bits |= kAllUnfriendly;
      continue;
    }
    bool found = false;
    for (const auto& n : UnfriendlyNames())
      if (item == n.name) {
        bits |= n.bit;
        found = true;
      }
    if (!found && unknown) *unknown += (unknown->empty() ? "" : ",") + item;
  }
  return bits;
}

class UnfriendlySwitches {
 public:
  UnfriendlySwitches() {
    const char* env = std::getenv("KOVREN_LIBS_UNFRIENDLY");
    if (env) from_env_ = ParseUnfriendly(env);
    bits_.store(from_env_, std::memory_order_relaxed);
  }

  bool On(Unfriendly bit) const {
    return (bits_.load(std::memory_order_relaxed) & bit) != 0;
  }
  unsigned Bits() const { return bits_.load(std::memory_order_relaxed); }
  void SetBits(unsigned bits) { bits_.store(bits, std::memory_order_relaxed); }
  // Back to what the environment asked for.
  void Restore() { SetBits(from_env_); }

  // Under kReportThread: runs fn on a fresh thread and joins it. Joined
  // rather than detached and awaited: a detached thread's TLS is freed by
  // whoever detaches or exits last, an ordering the thread sanitizer cannot
  // see, while a join orders the thread's whole end before this returns.
  template <class F>
  static void OnFreshThread(F&& fn) {
    std::thread([&fn] { fn(); }).join();
  }

  // Under kReuseAtEntry reports come in bursts: every eighth waits for the
  // next whole millisecond of the clock, so that reports of several worker
  // threads reach the receiver at the same moment.
  static void BurstPause() {
    static std::atomic<unsigned> reports{0};
    if (reports.fetch_add(1, std::memory_order_relaxed) % 8 != 0) return;
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now().time_since_epoch();
    const auto next = std::chrono::duration_cast<std::chrono::milliseconds>(now) +
                      std::chrono::milliseconds(1);
    std::this_thread::sleep_until(Clock::time_point(next));
  }

  // How long a reference-count call dawdles under kSlowRef.
  static void SlowRefPause() {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  // Under kDisposeLater: how long a kernel whose last reference went lives
  // on before it is disposed of, 2 to 20 ms, different each time.
  static std::chrono::microseconds DisposeDelay() {
    static std::atomic<unsigned> draws{0};
    const unsigned n = draws.fetch_add(1, std::memory_order_relaxed);
    // A cheap spread over the range (multiplicative hash of the draw).
    const unsigned spread = (n * 2654435761u) >> 16;
    return std::chrono::microseconds(2000 + spread % 18001);
  }

  // Under kNonQuiescent, every few calls into a receiver wait a little after
  // the receiver was read, so that a replacement made meanwhile returns while
  // the call into the earlier receiver is still to come.
  static void LingerPause() {
    thread_local unsigned calls = 0;
    if (++calls % 8 == 0)
      std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  // ... and a call whose receiver was replaced while it lingered keeps going
  // for a while more before it calls the earlier receiver.
  static void StalePause() {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

 private:
  unsigned from_env_ = 0;
  std::atomic<unsigned> bits_{0};
};

}  // namespace detail
}  // namespace kovren

namespace kovren {
namespace detail {

// Under kTaskerUntilReturn: one thread of the library's own reads every
// Tasker whose report is in progress, over and over, from just before the
// call into the receiver until it has returned (End waits for a read in
// progress, so no read comes after it).
class TaskerReaderThread {
 public:
  template <class T>
  void Begin(const T* tasker) {
    std::lock_guard<std::mutex> lk(m_);
    Start();
    reading_.push_back(Reader{tasker, &ReadOne<T>});
    cv_.notify_all();
  }
  void End(const void* tasker) {
    std::lock_guard<std::mutex> lk(m_);
    for (size_t i = 0; i < reading_.size(); ++i) {
      if (reading_[i].tasker == tasker) {
        reading_[i] = reading_.back();
        reading_.pop_back();
        break;
      }
    }
  }

 private:
  struct Reader {
    const void* tasker;
    size_t (*read)(const void*);
  };
  template <class T>
  static size_t ReadOne(const void* p) {
    const T* t = static_cast<const T*>(p);
    size_t v = static_cast<size_t>(t->tasker_id) +
               static_cast<size_t>(t->serialize_type) + t->common_args.size();
    if (!t->common_args.empty()) v += static_cast<unsigned char>(t->common_args[0]);
    return v;
  }
  void Start() {
    if (started_) return;
    started_ = true;
    std::thread([this] { Run(); }).detach();
  }
  void Run() {
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
      cv_.wait(lk, [&] { return !reading_.empty(); });
      for (const Reader& r : reading_) sink_ += r.read(r.tasker);
      // Let Begin and End in between reads.
      lk.unlock();
      std::this_thread::yield();
      lk.lock();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Reader> reading_;
  bool started_ = false;
  size_t sink_ = 0;
};

inline TaskerReaderThread& TaskerReader() {
  static TaskerReaderThread* r = new TaskerReaderThread;  // lives with the process
  return *r;
}

// Under kReuseAtEntry: ids to hand out again shortly after their report's
// call was entered, by one thread of the library's own. "Shortly after" is
// counted in the reporting thread's own CPU time, not the clock's: once it
// has run kShortly since it was about to make the call it is past the call
// and inside the receiver, however long it was descheduled meanwhile. A
// call that returns sooner has its id freed as it returns.
class ShortlyAfterReleaser {
 public:
  static constexpr std::chrono::microseconds kShortly{200};
  using Release = void (*)(int);

  // Right before the call into the receiver; pair with Returned. The
  // reporting thread's CPU time is read last, after everything this costs.
  uint64_t Post(int id, Release release) {
    auto d = std::make_shared<Due>();
    d->id = id;
    d->release = release;
    pthread_getcpuclockid(pthread_self(), &d->clock);
    {
      std::lock_guard<std::mutex> lk(m_);
      if (!started_) {
        started_ = true;
        std::thread([this] { Run(); }).detach();
      }
      d->ticket = ++tickets_;
      due_.push_back(d);
    }
    cv_.notify_all();
    d->cpu_at_post.store(CpuOf(d->clock).count(), std::memory_order_release);
    return d->ticket;
  }
  // The call has returned (or thrown): its id goes now if it has not.
  void Returned(uint64_t ticket) {
    std::shared_ptr<Due> d;
    {
      std::lock_guard<std::mutex> lk(m_);
      for (size_t i = 0; i < due_.size(); ++i) {
        if (due_[i]->ticket == ticket) {
          d = due_[i];
          due_.erase(due_.begin() + static_cast<std::ptrdiff_t>(i));
          break;
        }
      }
    }
    if (d) d->release(d->id);
  }

 private:
  static constexpr int64_t kNotYet = INT64_MAX;
  struct Due {
    uint64_t ticket = 0;
    int id = 0;
    Release release = nullptr;
    clockid_t clock{};  // the reporting thread's CPU clock, alive until Returned
    std::atomic<int64_t> cpu_at_post{kNotYet};  // ns; kNotYet until Post ends
  };
  static std::chrono::nanoseconds CpuOf(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }
  void Run() {
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
      cv_.wait(lk, [&] { return !due_.empty(); });
      std::vector<std::shared_ptr<Due>> ready;
      for (size_t i = 0; i < due_.size();) {
        const int64_t at_post = due_[i]->cpu_at_post.load(std::memory_order_acquire);
        if (at_post != kNotYet &&
            CpuOf(due_[i]->clock).count() - at_post >=
                std::chrono::nanoseconds(kShortly).count()) {
          ready.push_back(due_[i]);
          due_.erase(due_.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
          ++i;
        }
      }
      lk.unlock();
      for (const auto& d : ready) d->release(d->id);
      std::this_thread::sleep_for(std::chrono::microseconds(20));
      lk.lock();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Due>> due_;
  uint64_t tickets_ = 0;
  bool started_ = false;
};

inline ShortlyAfterReleaser& Releaser() {
  static ShortlyAfterReleaser* r = new ShortlyAfterReleaser;  // lives with the process
  return *r;
}

}  // namespace detail
}  // namespace kovren
