// The floors of a synchronous round trip between the script thread and an
// already running worker thread, timed in C++:
//   handoff(n)          mutex + two condition variables, each side notifying
//                       after it has unlocked, so the woken thread never
//                       wakes into a held lock
//   handoffSpin(n, s)   each side spins up to `s` times on an atomic flag
//                       before it blocks on a condition variable; the
//                       notifier takes the lock only when the other side
//                       sleeps
// Both return ns per round trip.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "napi_util.h"
#include "parts.h"

namespace bench {
namespace {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// One direction of the spin-then-block hand-off.
class Gate {
 public:
  void Open() {
    set_.store(true, std::memory_order_seq_cst);
    if (sleeping_.load(std::memory_order_seq_cst)) {
      // The sleeper holds the mutex from announcing itself until it waits,
      // so taking it here means the notification cannot fall in between.
      { std::lock_guard<std::mutex> lk(m_); }
      cv_.notify_one();
    }
  }

  void Pass(int spins) {
    for (int i = 0; i < spins; ++i) {
      if (set_.load(std::memory_order_acquire)) {
        set_.store(false, std::memory_order_relaxed);
        return;
      }
      CpuRelax();
    }
    std::unique_lock<std::mutex> lk(m_);
    sleeping_.store(true, std::memory_order_seq_cst);
    while (!set_.load(std::memory_order_seq_cst)) cv_.wait(lk);
    sleeping_.store(false, std::memory_order_relaxed);
    set_.store(false, std::memory_order_relaxed);
  }

 private:
  std::atomic<bool> set_{false};
  std::atomic<bool> sleeping_{false};
  std::mutex m_;
  std::condition_variable cv_;
};

bool ReadCount(napi_env env, napi_callback_info info, int64_t* n, int64_t* extra) {
  size_t argc = 2;
  napi_value argv[2];
  if (napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr) != napi_ok || argc < 1) return false;
  if (napi_get_value_int64(env, argv[0], n) != napi_ok) return false;
  if (extra && argc >= 2 && napi_get_value_int64(env, argv[1], extra) != napi_ok) return false;
  return true;
}

}  // namespace

napi_value Handoff(napi_env env, napi_callback_info info) {
  int64_t n = 0;
  if (!ReadCount(env, info, &n, nullptr)) return Fail(env, "handoff(n)");
  std::mutex m;
  std::condition_variable to_worker, to_caller;
  bool request = false, reply = false, stop = false;
  std::thread worker([&] {
    for (;;) {
      {
        std::unique_lock<std::mutex> lk(m);
        to_worker.wait(lk, [&] { return request || stop; });
        if (stop) return;
        request = false;
        reply = true;
      }
      to_caller.notify_one();
    }
  });
  auto t0 = Clock::now();
  for (int64_t i = 0; i < n; ++i) {
    {
      std::lock_guard<std::mutex> lk(m);
      request = true;
    }
    to_worker.notify_one();
    std::unique_lock<std::mutex> lk(m);
    to_caller.wait(lk, [&] { return reply; });
    reply = false;
  }
  double ns = NsSince(t0, Clock::now());
  {
    std::lock_guard<std::mutex> lk(m);
    stop = true;
  }
  to_worker.notify_one();
  worker.join();
  return Number(env, n > 0 ? ns / static_cast<double>(n) : 0);
}

napi_value HandoffSpin(napi_env env, napi_callback_info info) {
  int64_t n = 0, spins = 20000;
  if (!ReadCount(env, info, &n, &spins)) return Fail(env, "handoffSpin(n, spins)");
  Gate to_worker, to_caller;
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    for (;;) {
      to_worker.Pass(static_cast<int>(spins));
      if (stop.load(std::memory_order_acquire)) return;
      to_caller.Open();
    }
  });
  auto t0 = Clock::now();
  for (int64_t i = 0; i < n; ++i) {
    to_worker.Open();
    to_caller.Pass(static_cast<int>(spins));
  }
  double ns = NsSince(t0, Clock::now());
  stop.store(true, std::memory_order_release);
  to_worker.Open();
  worker.join();
  return Number(env, n > 0 ? ns / static_cast<double>(n) : 0);
}

}  // namespace bench
