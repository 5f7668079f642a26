// Handle slots that own a thread-safe function, and the one way a record is
// queued to one: QueueOrGiveUp (a function the caller keeps) and QueueLast
// (the slot's function carries its last record and leaves the slot).
//
// Written over the handle type so it can be checked without Node-API: `Fn`
// needs
//   napi_status Queue(void* record) noexcept;  // napi_ok: record handed over
//   bool TornDown() const noexcept;            // environment gone for good
//   void Release() noexcept;                   // the holder's one release
// (SafeFunction in the addon, fakes in the native tests).
//
// Teardown contract the helpers rely on (SafeFunction keeps it): the
// environment's teardown first marks the function torn down, then takes it
// out of whatever slot holds it (TakeIf) and releases it there. A slot that
// is empty at that moment (a queue call took the function out) leaves the
// release to whoever holds it; QueueLast looks at the mark again after it
// put a refused function back, so one of the two always releases it.
#pragma once

#include <js_native_api_types.h>

#include <atomic>
#include <memory>

namespace kovren_js {

// A handle that two threads can see. The slot owns what it holds: whoever
// takes the function out releases it, and the slot releases what is still in
// it when it goes. The exchanges are sequentially consistent so that a
// put-back and a teardown's TakeIf can never both miss each other (see
// QueueLast).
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

// What became of one record handed to QueueOrGiveUp or QueueLast.
enum class Queued {
  kYes,         // queued: it will be delivered (or dropped with its
                // environment, by the runtime)
  kRefused,     // not queued, for a reason other than teardown; the
                // function stays (QueueLast put it back into its slot)
  kGone,        // not queued: the function's environment is torn down and
                // nothing will ever be delivered through it (QueueLast
                // released it)
  kNoFunction,  // QueueLast only: the slot was empty
};

struct QueueOutcome {
  Queued what;
  napi_status status;  // napi_ok when queued; what a report names otherwise

  bool ok() const { return what == Queued::kYes; }
};

// Queues `record` (a std::unique_ptr or alike) on `fn`, which the caller
// keeps holding. On success the record is handed over; otherwise the caller still owns it (and usually
// just lets it go). Any thread.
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

// Queues `record` as the last record of the function in `slot`: the
// function leaves the slot and is released once the record is queued, or
// when its environment turned out to be gone. A refusal of any other kind
// puts it back for a later report. Exactly one release happens on every
// path, whatever a teardown does meanwhile. Any thread.
template <class Fn, class Ptr>
QueueOutcome QueueLast(HandleSlot<Fn>& slot, Ptr& record) noexcept {
  Fn* fn = slot.Take();
  if (fn == nullptr) return {Queued::kNoFunction, napi_ok};
  QueueOutcome out = QueueOrGiveUp(fn, record);
  if (out.what != Queued::kRefused) {
    fn->Release();
    return out;
  }
  if (!slot.Put(fn)) {
    // Somebody filled the slot meanwhile; ours cannot go back.
    fn->Release();
    return out;
  }
  // A teardown that marked the function after the look above found the
  // slot empty and left the release to us.
  if (fn->TornDown() && slot.TakeIf(fn)) {
    fn->Release();
    return {Queued::kGone, napi_closing};
  }
  return out;
}

}  // namespace kovren_js
