// Numbered subscriptions to one event stream of a plugin, read without locks.
//
// Plugin threads read the list on every event while script threads (the
// owning Create's, and those of GetCreate objects in other environments)
// subscribe and unsubscribe. A reader takes no lock and allocates nothing:
//  - every change (subscribe, unsubscribe, close) takes the one list lock
//    for its bookkeeping and makes a new roster (subscriber_roster.h): the
//    active functions in list order. A reader reads the current roster
//    whole, so an event for many subscribers costs its producer no walk of
//    the list;
//  - a read is one section of the list's EpochGate (epoch_gate.h): the
//    reader counts itself in (one add) and out again at the end, or, when
//    every reader comes through another gate's section anyway (a plugin's
//    receiver's, ReadInside), no section of its own and the list's changes
//    drain that gate instead. A change
//    first takes the function out of its slot and out of the roster, then
//    drains the gate (moves its epoch on and waits for the sections of the
//    old one) before it releases the function and lets go of the old
//    roster, so no reader ever uses a function that was released (and
//    possibly freed) under it, and an event queued in the section may borrow
//    the functions its roster names without counting each. Readers that
//    come later count in the gate's other half, so a change never waits for
//    them;
//  - entries keep the numbers: only ever appended, freed only with the
//    list; an entry that ended keeps its place and its number and is handed
//    to the next subscriber, oldest ended first, only after its function was
//    released;
//  - the wait for readers and the release run outside the lock.
//
// `Fn` is the handle type (ChannelTarget in the addon, a fake in the native
// tests); it needs `void Release()`. `Slot` is a handle slot with
// Get/Take/Put (HandleSlot<ChannelTarget> in the addon).
//
// Ownership: the list owns its entries; each active entry owns the holder
// reference of its function until the function is taken out for release.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "epoch_gate.h"
#include "subscriber_roster.h"
#include "work_clock.h"

namespace kovren_js {

template <class Fn, class Slot>
class SubscriberList {
 public:
  using Roster = SubscriberRoster<Fn>;

  SubscriberList() = default;
  SubscriberList(const SubscriberList&) = delete;
  SubscriberList& operator=(const SubscriberList&) = delete;

  // No reader may be walking any more (the plugin stopped reporting to the
  // owner before the owner let the list go).
  ~SubscriberList() {
    {
      std::lock_guard<std::mutex> lock(lock_);
      numbers_.clear();
      free_.clear();
    }
    Entry* e = first_;
    while (e != nullptr) {
      Entry* next = e->next;
      if (Fn* fn = e->slot.Take()) fn->Release();
      delete e;
      e = next;
    }
    if (Roster* r = roster_.exchange(nullptr)) r->Unref();
  }

  // Script thread. Takes over the holder reference of `fn` and returns the
  // subscription number, or 0 when the list was closed (the caller still
  // owns `fn` then).
  int32_t Add(Fn* fn) {
    Roster* old = nullptr;
    const int32_t number = AddEntry(fn, &old);
    if (old != nullptr) {
      WaitForReaders();
      old->Unref();
    }
    return number;
  }

 private:
  int32_t AddEntry(Fn* fn, Roster** old) {
    std::lock_guard<std::mutex> lock(lock_);
    if (closed_) return 0;
    if (!free_.empty()) {
      Entry* reused = free_.front();
      numbers_[reused->number] = reused;  // may throw: nothing changed yet
      free_.pop_front();
      reused->slot.Put(fn);
      reused->since = WorkClock::now();
      *old = SwapRoster();
      return reused->number;
    }
    if (counter_ < 0) counter_ = 0;
    const int32_t number = ++counter_;
    auto* e = new Entry(number, fn);
    try {
      numbers_[number] = e;
    } catch (...) {
      delete e;  // never visible; `fn` stays the caller's
      --counter_;
      throw;
    }
    // Readers reach the entry only through the roster made below.
    if (last_ == nullptr) {
      first_ = e;
    } else {
      last_->next = e;
    }
    last_ = e;
    *old = SwapRoster();
    return number;
  }

 public:

  // Script thread. Ends the subscription `number` if it is active.
  void Remove(int32_t number) {
    std::vector<std::pair<Entry*, Fn*>> ended;
    Roster* old = nullptr;
    {
      std::lock_guard<std::mutex> lock(lock_);
      auto it = numbers_.find(number);
      if (it == numbers_.end()) return;
      ended.reserve(1);  // may throw: nothing changed yet
      Entry* e = it->second;
      numbers_.erase(it);
      ended.emplace_back(e, Deactivate(e));
      old = SwapRoster();
    }
    Retire(ended, old);
  }

  // Any script thread. Ends every active subscription whose function
  // satisfies `match` (used when the environment of those functions is torn
  // down); returns how many. Their entries become reusable in number order.
  template <class Match>
  size_t RemoveIf(Match&& match) {
    std::vector<std::pair<Entry*, Fn*>> ended;
    Roster* old = nullptr;
    {
      std::lock_guard<std::mutex> lock(lock_);
      for (auto it = numbers_.begin(); it != numbers_.end();) {
        const Fn* held = it->second->slot.Get();
        if (held == nullptr || !match(held)) {
          ++it;
          continue;
        }
        ended.emplace_back(it->second, Deactivate(it->second));
        it = numbers_.erase(it);
      }
      if (!ended.empty()) old = SwapRoster();
    }
    Retire(ended, old);
    return ended.size();
  }

  // Script thread. Ends every subscription and refuses new ones; entries are
  // kept (a reader could not be in the list any more, but freeing them is
  // the destructor's job).
  void Close() {
    std::vector<std::pair<Entry*, Fn*>> ended;
    Roster* old = nullptr;
    {
      std::lock_guard<std::mutex> lock(lock_);
      closed_ = true;
      ended.reserve(numbers_.size());
      for (auto& kv : numbers_) {
        ended.emplace_back(kv.second, Deactivate(kv.second));
      }
      numbers_.clear();
      old = roster_.exchange(nullptr, std::memory_order_acq_rel);
    }
    Retire(ended, old);
  }

  // Once, before the list is reachable by readers: every reader calls
  // WithRoster from inside a section of `gate` (which outlives the list),
  // so a read takes no section of its own and a change waits for `gate`'s
  // sections.
  void ReadInside(EpochGate* gate) noexcept { readers_ = gate; }

  // Any thread, no lock: `body(roster)` with the current roster (null when
  // nothing is active) inside one read section (the list's own, or the one
  // of ReadInside's gate the caller is in), so every function it names is
  // alive until `body` returns. `body` may keep the roster longer with a
  // reference of its own.
  template <class Body>
  void WithRoster(Body&& body) {
    if (readers_ != &own_readers_) {
      body(static_cast<const Roster*>(roster_.load(std::memory_order_acquire)));
      return;
    }
    EpochGate::Section section(own_readers_);
    body(static_cast<const Roster*>(roster_.load(std::memory_order_acquire)));
  }

  // On demand (diagnostics), any script thread: `visit(number, fn, since)`
  // (`since` a WorkClock time) for every active subscription in number
  // order, under the list's lock (so `fn` stays active meanwhile); the
  // visitor must not change the list.
  template <class Visit>
  void ForEachActive(Visit&& visit) {
    std::lock_guard<std::mutex> lock(lock_);
    for (const auto& kv : numbers_) {
      if (Fn* fn = kv.second->slot.Get()) visit(kv.first, fn, kv.second->since);
    }
  }

#ifdef KOVREN_JS_TEST_HOOKS
  // Test builds: the entries made so far (each stays until the list goes),
  // so a test can check that ended entries are reused rather than added.
  uint64_t EntriesForTest() {
    std::lock_guard<std::mutex> lock(lock_);
    uint64_t n = 0;
    for (const Entry* e = first_; e != nullptr; e = e->next) ++n;
    return n;
  }
#endif
  size_t ActiveCount() {
    std::lock_guard<std::mutex> lock(lock_);
    return numbers_.size();
  }

 private:
  struct Entry {
    Entry(int32_t n, Fn* fn) : number(n) { slot.Put(fn); }
    const int32_t number;
    Slot slot;             // a function while the entry is active
    Entry* next = nullptr;  // lock_
    // When its current subscription began; lock_.
    WorkClock::time_point since = WorkClock::now();
  };

  // Under the lock: an entry is active while its slot holds a function.
  static Fn* Deactivate(Entry* e) {
    return e->slot.Take();
  }

  // Under the lock: the roster of the active entries now, in list order
  // (within each RosterKey);
  // the previous one is returned for the caller to let go of after the wait
  // for readers. Without memory for it, no roster at all rather than a stale
  // one naming a function about to be released: events then reach nobody
  // until the next change.
  Roster* SwapRoster() noexcept {
    Roster* fresh = nullptr;
    try {
      std::vector<Fn*> active;
      for (Entry* e = first_; e != nullptr; e = e->next) {
        if (Fn* fn = e->slot.Get()) active.push_back(fn);
      }
      if (!active.empty()) fresh = Roster::Make(active);
    } catch (...) {
      fresh = nullptr;
    }
    return roster_.exchange(fresh, std::memory_order_acq_rel);
  }

  // Outside every lock: once no reader that might have met them is left,
  // moves the epoch on and waits for the readers of the old one to leave.
  void WaitForReaders() { readers_->Drain(); }


  // Outside every lock: releases the ended functions and lets go of the
  // old roster once no reader can still be using them, then makes the
  // entries reusable.
  void Retire(const std::vector<std::pair<Entry*, Fn*>>& ended, Roster* old) {
    bool any = old != nullptr;
    for (const auto& p : ended) any = any || p.second != nullptr;
    if (any) WaitForReaders();
    for (const auto& p : ended) {
      if (p.second != nullptr) p.second->Release();
    }
    if (old != nullptr) old->Unref();
    std::lock_guard<std::mutex> lock(lock_);
    if (closed_) return;  // never handed out again
    for (const auto& p : ended) free_.push_back(p.first);
  }

  std::atomic<Roster*> roster_{nullptr};
  EpochGate own_readers_;  // the read sections under way, unless ReadInside
  EpochGate* readers_ = &own_readers_;
  // One lock for every change, from whichever script thread: appends, the
  // free list, the number map and the closed mark. Readers never take it.
  std::mutex lock_;
  int32_t counter_ = 0;                // lock_
  Entry* first_ = nullptr;             // lock_
  Entry* last_ = nullptr;              // lock_
  bool closed_ = false;                // lock_
  std::deque<Entry*> free_;            // lock_; oldest ended first
  std::map<int32_t, Entry*> numbers_;  // lock_; the active subscriptions
};

}  // namespace kovren_js
