// Test-only tallies and faults of the addon: the live delivery targets and
// the records delivered per run of the wake-up per channel, the script
// objects held by their outstanding work per environment, a fault the tests
// can arm on the report path, and a hold or pause of reports right after
// they took their entry. Compiled in only where KOVREN_JS_TEST_HOOKS is
// defined (the project's own builds with their tests, see test_hooks.h); in
// a release build every function here is an empty inline one and costs
// nothing.
#pragma once

#include <cstdint>

#ifdef KOVREN_JS_TEST_HOOKS
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_map>
#endif

namespace kovren_js {
namespace test_tallies {

#ifdef KOVREN_JS_TEST_HOOKS

// The live targets of one channel, carried by the channel itself, so that
// making and freeing a target costs two relaxed increments and no lock
// (benchmarks run on the builds that have the tallies).
struct ChannelTally {
  std::atomic<int64_t> live{0};
};

namespace detail {
// Leaked: targets may still go while static destructors run at exit.
inline std::atomic<int64_t>& TargetTotal() {
  static std::atomic<int64_t>* n = new std::atomic<int64_t>(0);
  return *n;
}
inline std::atomic<int>& HandOnFaults() {
  static std::atomic<int>* n = new std::atomic<int>(0);
  return *n;
}
// Reports to stop right after they took their entry: how many more, and
// for how long each (0: until released).
struct ReportStops {
  std::mutex mutex;
  int left = 0;
  std::chrono::microseconds pause{0};
  int held = 0;
  uint64_t release_round = 0;
};
inline ReportStops& Stops() {
  static ReportStops* s = new ReportStops;
  return *s;
}
inline std::atomic<bool>& StopsArmed() {
  static std::atomic<bool>* armed = new std::atomic<bool>(false);
  return *armed;
}
// Changed only when an object starts or stops being held, not per piece of
// work, so a lock costs nothing that matters.
struct HeldObjects {
  std::mutex lock;
  std::unordered_map<const void*, int64_t> by_env;
  int64_t total = 0;
};
inline HeldObjects& Held() {
  static HeldObjects* h = new HeldObjects;
  return *h;
}
}  // namespace detail

// A delivery target on the channel of `tally` was made / went (any thread).
inline void TargetMade(ChannelTally& tally, int64_t delta = 1) noexcept {
  tally.live.fetch_add(delta, std::memory_order_relaxed);
  detail::TargetTotal().fetch_add(delta, std::memory_order_relaxed);
}
inline void TargetGone(ChannelTally& tally) noexcept { TargetMade(tally, -1); }

// The runs of a channel's wake-up, on its script thread: records delivered
// since the relay last ran, the most seen so, and how often the relay ran.
struct TurnTally {
  int64_t since_relay = 0;
  int64_t longest = 0;
  int64_t relays = 0;
};
inline void RecordDelivered(TurnTally& t) noexcept {
  if (++t.since_relay > t.longest) t.longest = t.since_relay;
}
inline void RelayRan(TurnTally& t) noexcept {
  ++t.relays;
  t.since_relay = 0;
}

// A tally in one environment and in the whole process.
struct Count {
  int64_t here = 0;
  int64_t total = 0;
};
// `tally` null: an environment without a channel.
inline Count CountTargets(const ChannelTally* tally) {
  return {tally ? tally->live.load(std::memory_order_relaxed) : 0,
          detail::TargetTotal().load(std::memory_order_relaxed)};
}

// A script object of environment `env` is now held by its work / let go.
inline void ObjectHeld(const void* env, int64_t delta = 1) noexcept {
  detail::HeldObjects& h = detail::Held();
  std::lock_guard<std::mutex> guard(h.lock);
  h.total += delta;
  if ((h.by_env[env] += delta) == 0) h.by_env.erase(env);
}
inline void ObjectLetGo(const void* env) noexcept { ObjectHeld(env, -1); }
inline Count CountHeldObjects(const void* env) {
  detail::HeldObjects& h = detail::Held();
  std::lock_guard<std::mutex> guard(h.lock);
  auto it = h.by_env.find(env);
  return {it == h.by_env.end() ? 0 : it->second, h.total};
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

// The next `count` reports (task or call) stop right after they took their
// entry: for `pause` each, or with a zero pause until ReleaseReports. A held
// report waits at most 10 s, so a test that forgets it cannot hang the
// library's thread for ever.
inline void StopReports(int count, std::chrono::microseconds pause) {
  detail::ReportStops& s = detail::Stops();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.left = count;
  s.pause = pause;
  detail::StopsArmed().store(count > 0, std::memory_order_release);
}
inline int HeldReports() {
  detail::ReportStops& s = detail::Stops();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.held;
}
inline void ReleaseReports() {
  detail::ReportStops& s = detail::Stops();
  std::lock_guard<std::mutex> lock(s.mutex);
  ++s.release_round;
}
// Report path, right after the entry was taken (any thread).
inline void ReportTookEntry() {
  if (!detail::StopsArmed().load(std::memory_order_acquire)) return;
  detail::ReportStops& s = detail::Stops();
  std::unique_lock<std::mutex> lock(s.mutex);
  if (s.left <= 0) return;
  if (--s.left == 0) detail::StopsArmed().store(false, std::memory_order_release);
  if (s.pause.count() > 0) {
    const auto pause = s.pause;
    lock.unlock();
    std::this_thread::sleep_for(pause);
    return;
  }
  ++s.held;
  const uint64_t round = s.release_round;
  // Spins rather than sleeps: a library that counts a report's progress in
  // the reporting thread's CPU time sees it move on.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (s.release_round == round && std::chrono::steady_clock::now() < deadline) {
    lock.unlock();
    std::this_thread::yield();
    lock.lock();
  }
  --s.held;
}

#else

struct ChannelTally {};
struct TurnTally {};
inline void RecordDelivered(TurnTally&) noexcept {}
inline void RelayRan(TurnTally&) noexcept {}
inline void TargetMade(ChannelTally&) noexcept {}
inline void TargetGone(ChannelTally&) noexcept {}
inline void ObjectHeld(const void*) noexcept {}
inline void ObjectLetGo(const void*) noexcept {}
inline bool HandOnFails() noexcept { return false; }
inline void ReportTookEntry() noexcept {}

#endif

}  // namespace test_tallies
}  // namespace kovren_js
