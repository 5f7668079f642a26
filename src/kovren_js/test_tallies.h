// Test-only tallies and faults of the addon: the live delivery targets per
// channel, and a fault the tests can arm on the report path. Compiled in
// only where KOVREN_JS_TEST_HOOKS is defined (the project's own builds with
// their tests, see test_hooks.h); in a release build every function here is
// an empty inline one and costs nothing.
#pragma once

#include <cstdint>

#ifdef KOVREN_JS_TEST_HOOKS
#include <atomic>
#include <mutex>
#include <unordered_map>
#endif

namespace kovren_js {
namespace test_tallies {

#ifdef KOVREN_JS_TEST_HOOKS

namespace detail {
// Leaked: targets may still go while static destructors run at exit.
struct Targets {
  std::mutex mutex;
  std::unordered_map<const void*, int64_t> by_channel;
  int64_t total = 0;
};
inline Targets& TargetTally() {
  static Targets* t = new Targets;
  return *t;
}
inline std::atomic<int>& HandOnFaults() {
  static std::atomic<int>* n = new std::atomic<int>(0);
  return *n;
}
}  // namespace detail

// A delivery target on `channel` was made / went (any thread).
inline void TargetMade(const void* channel, int64_t delta = 1) noexcept {
  detail::Targets& t = detail::TargetTally();
  std::lock_guard<std::mutex> lock(t.mutex);
  int64_t& n = t.by_channel[channel];
  n += delta;
  if (n == 0) t.by_channel.erase(channel);
  t.total += delta;
}
inline void TargetGone(const void* channel) noexcept { TargetMade(channel, -1); }

struct TargetCount {
  int64_t here = 0;
  int64_t total = 0;
};
inline TargetCount CountTargets(const void* channel) {
  detail::Targets& t = detail::TargetTally();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.by_channel.find(channel);
  return {it == t.by_channel.end() ? 0 : it->second, t.total};
}

// The next `count` hand-ons of a report fail (they throw, as a failing
// queue or allocation would).
inline void FailHandOns(int count) noexcept {
  detail::HandOnFaults().store(count, std::memory_order_relaxed);
}
// Report path: whether this hand-on is one of those.
inline bool HandOnFails() noexcept {
  std::atomic<int>& n = detail::HandOnFaults();
  int left = n.load(std::memory_order_relaxed);
  while (left > 0) {
    if (n.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

#else

inline void TargetMade(const void*) noexcept {}
inline void TargetGone(const void*) noexcept {}
inline bool HandOnFails() noexcept { return false; }

#endif

}  // namespace test_tallies
}  // namespace kovren_js
