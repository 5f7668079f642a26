// CallerGate: the guarded, counted route from library threads to the object
// that currently serves them, which a script thread may take away at any time.
//
// A library holds a receiver for as long as it likes and may call it from any
// thread, even after the addon asked it to stop; so the receiver itself never
// goes away and reaches the live per-object state only through a gate:
//  - a caller enters (counted), reads the target, uses it and leaves; it
//    takes no lock and never waits;
//  - the script thread that changes the target waits, after the change, until
//    every caller that may still have read the old target has left. Only
//    then may the old target be freed.
// Callers are counted in two halves, picked by the low bit of an epoch that
// every change advances: once the epoch moved, new callers count in the other
// half and read the new target, so the half being waited for only drains and
// the wait is bounded even while events keep coming.
//
// Used by every receiver that library threads reach: the plugin receivers
// (one gate per receiver, target changed as objects come and go) and the
// task receiver's directory (one gate per listed core, cleared when the core
// is delisted).
//
// Changes are made by one thread at a time (the owner serialises them); a
// change must not be made from inside a call through the same gate.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "schedule_points.h"

namespace kovren_js {

template <class T>
class CallerGate {
 public:
  CallerGate() = default;
  CallerGate(const CallerGate&) = delete;
  CallerGate& operator=(const CallerGate&) = delete;

  // One caller inside the gate, for the scope of the object.
  class Pass {
   public:
    explicit Pass(CallerGate& gate) noexcept : gate_(gate) {
      for (;;) {
        const uint64_t epoch = gate_.epoch_.load(std::memory_order_seq_cst);
        half_ = static_cast<unsigned>(epoch & 1u);
        KOVREN_JS_SCHEDULE_POINT(kGateEpochRead, &gate_);
        gate_.inside_[half_].fetch_add(1, std::memory_order_seq_cst);
        // Counted in the half a changer waits for only if the epoch has not
        // moved since it was read; otherwise count again in the new half.
        if (gate_.epoch_.load(std::memory_order_seq_cst) == epoch) break;
        gate_.inside_[half_].fetch_sub(1, std::memory_order_release);
      }
      target_ = gate_.target_.load(std::memory_order_seq_cst);
      KOVREN_JS_SCHEDULE_POINT(kGateEntered, &gate_);
    }
    ~Pass() { gate_.inside_[half_].fetch_sub(1, std::memory_order_release); }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

    // The object to serve this call, or null when there is none.
    T* target() const noexcept { return target_; }

   private:
    CallerGate& gate_;
    unsigned half_ = 0;
    T* target_ = nullptr;
  };

  // Script thread. Routes later calls to `target` (may be null) and returns
  // the previous target, which no caller uses any more once this returns.
  T* Exchange(T* target) noexcept {
    T* previous = target_.exchange(target, std::memory_order_seq_cst);
    if (previous != nullptr) WaitForEarlierCallers();
    return previous;
  }

  // Routes later calls to nobody while `target` is still the one served;
  // returns whether it was. The old target is unused once this returns.
  bool ClearIf(T* target) noexcept {
    T* expected = target;
    if (!target_.compare_exchange_strong(expected, nullptr,
                                         std::memory_order_seq_cst)) {
      return false;
    }
    WaitForEarlierCallers();
    return true;
  }

  T* Current() const noexcept {
    return target_.load(std::memory_order_acquire);
  }

 private:
  void WaitForEarlierCallers() noexcept {
    const uint64_t old_epoch =
        epoch_.fetch_add(1, std::memory_order_seq_cst);
    std::atomic<uint32_t>& half = inside_[old_epoch & 1u];
    // seq_cst: either this load sees a caller's count, or that caller's
    // read of the target comes after the change.
    if (half.load(std::memory_order_seq_cst) == 0) return;
    KOVREN_JS_SCHEDULE_POINT(kGateDraining, this);
    do {
      std::this_thread::yield();
    } while (half.load(std::memory_order_seq_cst) != 0);
  }

  std::atomic<T*> target_{nullptr};
  std::atomic<uint64_t> epoch_{0};
  std::atomic<uint32_t> inside_[2] = {};
};

}  // namespace kovren_js
