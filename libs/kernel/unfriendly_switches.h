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

#include <atomic>
#include <chrono>
#include <cstdlib>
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

  // Under kReuseAtEntry reports come in bursts: each waits for the next
  // whole millisecond of the clock, so that reports of several worker
  // threads reach the receiver at the same moment.
  static void BurstPause() {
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
