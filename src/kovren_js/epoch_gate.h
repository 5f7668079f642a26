// EpochGate: lock-free sections that a changer can wait out. A section
// counts itself in on entry and out on exit; a changer that has made its
// change (taken a pointer out of where sections read it) calls Drain, which
// returns once every section that may have read the old state has left.
//
// Sections are counted in two halves, picked by the low bit of an epoch that
// every Drain advances: once the epoch moved, new sections count in the
// other half (and, coming after the change, read the new state), so the half
// being waited for only drains and the wait is bounded even while sections
// keep coming. Sections never wait and take no lock.
//
// Used by the caller gate (caller_gate.h), by the subscriber list's read
// sections (subscriber_list.h), which may share one gate (a plugin's
// receiver's), and by the task table's passes into a Kernel object's state
// (task_table.h). Drains take turns (a lock of the gate's own, held only by
// drains); a Drain must not be called from inside a section of the same
// gate.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "schedule_points.h"

namespace kovren_js {

class EpochGate {
 public:
  EpochGate() = default;
  EpochGate(const EpochGate&) = delete;
  EpochGate& operator=(const EpochGate&) = delete;

  // One section, for the scope of the object. State read after the
  // constructor is covered by a later Drain.
  class Section {
   public:
    explicit Section(EpochGate& gate) noexcept : gate_(gate) {
      for (;;) {
        const uint64_t epoch = gate_.epoch_.load(std::memory_order_seq_cst);
        half_ = static_cast<unsigned>(epoch & 1u);
        KOVREN_JS_SCHEDULE_POINT(kGateEpochRead, &gate_);
        gate_.inside_[half_].fetch_add(1, std::memory_order_seq_cst);
        // Counted in the half a Drain waits for only if the epoch has not
        // moved since it was read; otherwise count again in the new half.
        if (gate_.epoch_.load(std::memory_order_seq_cst) == epoch) return;
        gate_.inside_[half_].fetch_sub(1, std::memory_order_release);
      }
    }
    ~Section() { gate_.inside_[half_].fetch_sub(1, std::memory_order_release); }
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;

   private:
    EpochGate& gate_;
    unsigned half_ = 0;
  };

  // After a change: moves the epoch on and waits until every section
  // counted in the old epoch's half has left.
  void Drain() noexcept {
    // One drain at a time, so the half it waits on only ever empties:
    // sections that come later count on the other one.
    std::lock_guard<std::mutex> turn(drains_);
    const uint64_t old_epoch = epoch_.fetch_add(1, std::memory_order_seq_cst);
    std::atomic<uint32_t>& half = inside_[old_epoch & 1u];
    // seq_cst: either this load sees a section's count, or that section's
    // read of the changed state comes after the change.
    if (half.load(std::memory_order_seq_cst) == 0) return;
    KOVREN_JS_SCHEDULE_POINT(kGateDraining, this);
    do {
      std::this_thread::yield();
    } while (half.load(std::memory_order_seq_cst) != 0);
  }

 private:
  std::atomic<uint64_t> epoch_{0};
  std::atomic<uint32_t> inside_[2] = {};
  std::mutex drains_;
};

}  // namespace kovren_js
