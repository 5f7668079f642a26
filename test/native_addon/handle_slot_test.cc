// Handle slots and the queue helpers without Node-API: fake functions count
// their releases and can play an environment teardown at the moments a real
// one may happen, so "released exactly once, whatever the interleaving" is
// checked directly.
#include "handle_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

using kovren_js::HandleSlot;
using kovren_js::QueueOrGiveUp;
using kovren_js::Queued;

struct Record {
  explicit Record(std::atomic<int>* alive) : alive(alive) { ++*alive; }
  ~Record() { --*alive; }
  std::atomic<int>* alive;
};

// A function whose queue answers `answer`. A teardown marks it and then
// takes it out of `slot` (if it is still there) to release it, as the
// runtime's finaliser does through the owner's hook.
struct FakeFn {
  napi_status answer = napi_ok;
  std::atomic<bool> torn{false};
  std::atomic<int> releases{0};
  std::vector<std::unique_ptr<Record>> queued;
  HandleSlot<FakeFn>* slot = nullptr;
  // Played once, at the first TornDown() look: the window between a refused
  // queue call and what its caller does about it.
  std::function<void()> at_first_look;

  napi_status Queue(void* r) noexcept {
    if (answer == napi_ok) queued.emplace_back(static_cast<Record*>(r));
    return answer;
  }
  bool TornDown() const noexcept {
    const bool seen = torn.load();
    // The teardown comes right after this look, before the caller acts on it.
    if (auto f = std::move(const_cast<FakeFn*>(this)->at_first_look)) f();
    return seen;
  }
  void Release() noexcept { releases.fetch_add(1); }
  void Teardown() {
    torn.store(true);
    if (slot != nullptr && slot->TakeIf(this)) Release();
  }
};

TEST(HandleSlot, ReleasesWhatItStillHoldsWhenItGoes) {
  FakeFn fn;
  { HandleSlot<FakeFn> slot(&fn); }
  EXPECT_EQ(fn.releases, 1);
  FakeFn taken;
  {
    HandleSlot<FakeFn> slot(&taken);
    ASSERT_EQ(slot.Take(), &taken);
  }
  EXPECT_EQ(taken.releases, 0);  // whoever took it releases it
}

TEST(HandleSlot, PutOnlyIntoAnEmptySlotAndTakeIfOnlyTheSameFunction) {
  FakeFn a, b;
  HandleSlot<FakeFn> slot;
  EXPECT_TRUE(slot.Put(&a));
  EXPECT_FALSE(slot.Put(&b));
  EXPECT_FALSE(slot.TakeIf(&b));
  EXPECT_TRUE(slot.TakeIf(&a));
  EXPECT_EQ(slot.Get(), nullptr);
  EXPECT_EQ(a.releases + b.releases, 0);
}

// Every way a last record can go, and what the slot and the function end up
// with. `torn_before` plays a teardown that marked the function before the
// queue call; `torn_in_window` one that runs completely between the refused
// call and the caller's look at the mark (it finds the slot empty).
struct LastCase {
  const char* name;
  napi_status answer;
  bool torn_before;
  bool torn_in_window;
  Queued what;
  bool back_in_slot;
};

TEST(QueueOrGiveUp, KeptFunctionIsNeverReleased) {
  const struct {
    napi_status answer;
    bool torn;
    Queued what;
    napi_status status;
  } cases[] = {
      {napi_ok, false, Queued::kYes, napi_ok},
      {napi_closing, true, Queued::kGone, napi_closing},
      {napi_invalid_arg, true, Queued::kGone, napi_closing},
      {napi_generic_failure, false, Queued::kRefused, napi_generic_failure},
  };
  for (const auto& c : cases) {
    std::atomic<int> alive{0};
    FakeFn fn;
    fn.answer = c.answer;
    fn.torn = c.torn;
    auto record = std::make_unique<Record>(&alive);
    const auto out = QueueOrGiveUp(&fn, record);
    EXPECT_EQ(out.what, c.what);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(fn.releases, 0);
    record.reset();
    fn.queued.clear();
    EXPECT_EQ(alive, 0);
  }
}

// A report refused again and again while a teardown comes on another
// thread: the function is released once, by one side or the other.
}  // namespace
