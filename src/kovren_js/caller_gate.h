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
// Callers are counted by an EpochGate (epoch_gate.h): a caller's pass is
// one of its sections, and a change drains the sections that may have read
// the old target.
//
// Used by the plugin receivers (one gate per receiver, target changed as
// objects come and go). The task receiver needs none: a kernel report gets
// its pass into a core from the task table (task_table.h).
//
// Changes are made by one thread at a time (the owner serialises them); a
// change must not be made from inside a call through the same gate.
#pragma once

#include <atomic>

#include "epoch_gate.h"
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
    explicit Pass(CallerGate& gate) noexcept
        : section_(gate.sections_),
          target_(gate.target_.load(std::memory_order_seq_cst)) {
      KOVREN_JS_SCHEDULE_POINT(kGateEntered, &gate);
    }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

    // The object to serve this call, or null when there is none.
    T* target() const noexcept { return target_; }

   private:
    EpochGate::Section section_;  // entered before the target is read
    T* target_;
  };

  // Script thread. Routes later calls to `target` (may be null) and returns
  // the previous target, which no caller uses any more once this returns.
  T* Exchange(T* target) noexcept {
    T* previous = target_.exchange(target, std::memory_order_seq_cst);
    if (previous != nullptr) sections_.Drain();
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
    sections_.Drain();
    return true;
  }

  // The sections every caller's pass is one of: what the target reads
  // inside a call is safe from a changer that drains them (a subscriber
  // list read only through this gate, SubscriberList::ReadInside).
  EpochGate& sections() noexcept { return sections_; }

 private:
  std::atomic<T*> target_{nullptr};
  EpochGate sections_;
};

}  // namespace kovren_js
