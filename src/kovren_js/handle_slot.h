// Handle slots that own a delivery handle (a channel target, a channel's
// wake-up function), and the one way a record is queued to one: QueueOrGiveUp.
//
// Written over the handle type so it can be checked without Node-API. A slot
// needs `void Release() noexcept` (the holder's one release); QueueOrGiveUp
// needs of what it queues to
//   napi_status Queue(void* record) noexcept;  // napi_ok: record handed over
//   bool TornDown() const noexcept;            // environment gone for good
// (a ChannelTarget in the addon, fakes in the native tests).
#pragma once

#include <js_native_api_types.h>

#include <atomic>
#include <memory>

namespace kovren_js {

// A handle that two threads can see. The slot owns what it holds: whoever
// takes the handle out releases it, and the slot releases what is still in
// it when it goes. The exchanges are sequentially consistent, so a Put and a
// TakeIf racing for one slot can never both miss each other.
template <class Fn>
class HandleSlot {
 public:
  HandleSlot() = default;
  explicit HandleSlot(Fn* fn) : fn_(fn) {}
  HandleSlot(const HandleSlot&) = delete;
  HandleSlot& operator=(const HandleSlot&) = delete;
  ~HandleSlot() { ReleaseIfSet(); }

  Fn* Get() const noexcept { return fn_.load(std::memory_order_acquire); }
  Fn* Take() noexcept { return fn_.exchange(nullptr); }
  // Stores `fn` only into an empty slot; false when the slot was not empty
  // (the caller still owns `fn` then).
  bool Put(Fn* fn) noexcept {
    Fn* expected = nullptr;
    return fn_.compare_exchange_strong(expected, fn);
  }
  // Takes the function out only while the slot still holds `fn`.
  bool TakeIf(Fn* fn) noexcept { return fn_.compare_exchange_strong(fn, nullptr); }
  // Takes the function out and releases it, if there was one.
  void ReleaseIfSet() noexcept {
    if (Fn* fn = Take()) fn->Release();
  }

 private:
  std::atomic<Fn*> fn_{nullptr};
};

// What became of one record handed to QueueOrGiveUp.
enum class Queued {
  kYes,      // queued: it will be delivered (or dropped with its
             // environment)
  kRefused,  // not queued, for a reason other than teardown
  kGone,     // not queued: the environment is torn down and nothing will
             // ever be delivered there
};

struct QueueOutcome {
  Queued what;
  napi_status status;  // napi_ok when queued; what a report names otherwise

  bool ok() const { return what == Queued::kYes; }
};

// Queues `record` (a std::unique_ptr or alike) on `fn`, which the caller
// keeps holding. On success the record is handed over; otherwise the caller
// still owns it (and usually just lets it go). Any thread.
template <class Fn, class Ptr>
QueueOutcome QueueOrGiveUp(Fn* fn, Ptr& record) noexcept {
  const napi_status status = fn->Queue(record.get());
  if (status == napi_ok) {
    record.release();
    return {Queued::kYes, napi_ok};
  }
  if (fn->TornDown()) return {Queued::kGone, napi_closing};
  return {Queued::kRefused, status};
}

}  // namespace kovren_js
