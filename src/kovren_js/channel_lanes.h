// The lanes of a delivery channel and the order they are served in, without
// Node-API: many producer threads, one consumer (the channel's script
// thread), no lock.
//
// A Lane is one stream of records whose order is kept (a ChannelQueue). The
// schedule keeps a second ChannelQueue of the lanes that have records
// waiting, the ready lanes. A producer pushes its record onto its lane; only
// the push that found the lane empty puts the lane on the ready queue, and
// only the push that found the ready queue idle must wake the consumer.
//
// Shares of time (a deficit round robin whose quantum is time). The consumer
// takes the oldest ready lane (Next), which adds kQuantumNs to the lane's
// credit, and hands out its records one at a time (one per Next, each
// delivered on its own); the consumer's clock, read once per batch of
// records rather than per record (EndTurn's `measure`), takes their time
// off the credit. The lane keeps its turn while it has credit and records;
// with its credit used up it goes back behind the other ready lanes, keeping
// what it overdrew as a debt that later turns pay first (a lane whose debt
// exceeds a share is passed over until it is paid, at most kMaxDebtNs of it
// is kept); once it runs empty it leaves the schedule and its credit goes.
// So every ready lane gets an equal share of the consumer's time whatever
// its records cost, a lane that needs less than its share is served in
// full, each lane's records come in the order their pushes took effect,
// and a lane that becomes ready waits for at most one share of every other
// ready lane. A turn may deliver nothing: when a lane's backlog (or the
// ready queue's) is longer than one batch, the turn is one bounded step of
// turning it around (ChannelQueue), so that no call costs more than one
// record or one batch however much is queued.
//
// Fed lanes. A lane may instead be fed by the consumer alone (Append, from
// records it takes off another lane: the channel's fan lane): its records
// wait in a ring of the consumer's, and a flag of the consumer's stands for
// the armed word. The lane whose records may end a fed lane's owner is
// closed after every other (SetClosesLast).
//
// Invariant: a lane is armed (its queue's word, or a fed lane's flag)
// exactly while it is on the ready queue or its turn is under way, so it is
// on the ready queue at most once and never while empty.
//
// Ownership: a lane belongs to whoever made it (the channel for its result
// lanes, a subscriber's target for its own) and must outlive every record
// pushed onto it, except that its owner's last record (`last`) may free it
// when delivered or discarded: nothing follows that record and the schedule
// touches the lane no more. Records belong to the lane from an accepting
// push on, as in ChannelQueue. Close discards every ready lane's records;
// a push that finds its lane empty afterwards discards that lane's records
// itself (the lane was its alone), and later pushes onto a closed lane are
// refused.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>

#include "channel_queue.h"

namespace kovren_js {

// The records of a lane fed by its consumer alone (Lane::SetFed): a
// growable ring of pointers, oldest first, touched on the consumer's
// thread only. It keeps room for one more record than it holds, so the
// owner's last record always fits (see Lane::SetLast).
class LaneRing {
 public:
  LaneRing() = default;
  LaneRing(const LaneRing&) = delete;
  LaneRing& operator=(const LaneRing&) = delete;
  ~LaneRing() { ::operator delete(slots_); }

  bool empty() const noexcept { return count_ == 0; }
  size_t size() const noexcept { return count_; }

  // False, changing nothing, when there was no memory for a record that is
  // not the last (`last`: the owner's last record, which always fits).
  bool PushBack(ChannelItem* item, bool last) noexcept {
    const uint32_t need = count_ + (last ? 1 : 2);
    if (need > capacity_ && !Grow(need)) {
      if (!last || count_ + 1 > capacity_) return false;
    }
    slots_[(head_ + count_) & (capacity_ - 1)] = item;
    ++count_;
    return true;
  }

  ChannelItem* PopFront() noexcept {
    if (count_ == 0) return nullptr;
    ChannelItem* item = slots_[head_];
    head_ = (head_ + 1) & (capacity_ - 1);
    --count_;
    return item;
  }

  // Discards every record, oldest first. The ring is empty (and owns no
  // memory) before the first discard, which may free the ring's owner.
  void DiscardAll(napi_env env) noexcept {
    ChannelItem** slots = slots_;
    const uint32_t head = head_;
    const uint32_t count = count_;
    const uint32_t mask = capacity_ - 1;
    slots_ = nullptr;
    head_ = count_ = capacity_ = 0;
    for (uint32_t i = 0; i < count; ++i) {
      ChannelItem* item = slots[(head + i) & mask];
      item->kind->discard(item, env);
    }
    ::operator delete(slots);
  }

 private:
  bool Grow(uint32_t need) noexcept {
    uint32_t capacity = capacity_ == 0 ? 8 : capacity_;
    while (capacity < need) capacity *= 2;
    auto* slots = static_cast<ChannelItem**>(
        ::operator new(capacity * sizeof(ChannelItem*), std::nothrow));
    if (slots == nullptr) return false;
    for (uint32_t i = 0; i < count_; ++i) {
      slots[i] = slots_[(head_ + i) & (capacity_ - 1)];
    }
    ::operator delete(slots_);
    slots_ = slots;
    head_ = 0;
    capacity_ = capacity;
    return true;
  }

  ChannelItem** slots_ = nullptr;
  uint32_t capacity_ = 0;  // 0 or a power of two
  uint32_t head_ = 0;
  uint32_t count_ = 0;
};

class Lane : private ChannelItem {
 public:
  Lane() : ChannelItem(&kKind) {}
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // The owner's last record: once it is pushed nothing else is, and its
  // delivery or discard may free the lane.
  void SetLast(const ChannelItem* last) { last_ = last; }

  // Before any record: the lane is fed by its consumer alone (Append),
  // never by producers, and `owner` is what its records are delivered to.
  void SetFed(void* owner) {
    fed_ = true;
    owner_ = owner;
  }
  // Before any record: this lane's records are discarded only after every
  // other lane's when the schedule closes (the channel's lane of events
  // that it fans out: they may end a fed lane's owner).
  void SetClosesLast() { closes_last_ = true; }

  bool fed() const noexcept { return fed_; }
  void* owner() const noexcept { return owner_; }

  // The consumer's thread: the records waiting in the lane (diagnostics).
  size_t Waiting() const noexcept { return fed_ ? ring_.size() : queue_.CountWaiting(); }
  // The consumer's thread (diagnostics): `visit(item)` for each of them.
  template <class Visit>
  void ForEachWaiting(Visit&& visit) const {
    queue_.ForEachWaiting(visit);
  }

 private:
  friend class LaneSchedule;
  // A ready lane that will never get its turn: its records go with it.
  static void Discard(ChannelItem* item, napi_env env) noexcept {
    Lane* lane = static_cast<Lane*>(item);
    if (!lane->closes_last_) lane->CloseRecords(env);
  }
  static constexpr ChannelItemKind kKind{nullptr, &Discard};

  // The consumer's (fed lanes), or the thread that armed the lane.
  ChannelItem* Pop() noexcept { return fed_ ? ring_.PopFront() : queue_.Pop(); }
  bool Done() noexcept {
    if (!fed_) return queue_.Done();
    if (!ring_.empty()) return true;
    scheduled_ = false;
    return false;
  }
  // Touches nothing of the lane after the first discard.
  void CloseRecords(napi_env env) noexcept {
    if (!fed_) {
      queue_.Close(env);
      return;
    }
    scheduled_ = false;
    ring_.DiscardAll(env);
  }

  ChannelQueue queue_;   // a lane fed by producers
  LaneRing ring_;        // a fed lane's, the consumer's
  const ChannelItem* last_ = nullptr;
  void* owner_ = nullptr;
  bool fed_ = false;
  bool closes_last_ = false;
  // A fed lane's "armed": on the ready queue or its turn under way. The
  // consumer's.
  bool scheduled_ = false;
  // The consumer's: the time this lane may still take (negative: a debt).
  int64_t credit_ns_ = 0;
};

class LaneSchedule {
 public:
  enum class Pushed {
    kQueued,  // the lane has it (or discarded it: the schedule is closed)
    kWake,    // queued, and the consumer was idle: wake it
    kClosed,  // refused: the lane is closed; the caller still owns the item
  };

  // A ready lane's share of the consumer's time per round.
  static constexpr int64_t kQuantumNs = 1'000'000;
  // The most debt a lane keeps from one turn.
  static constexpr int64_t kMaxDebtNs = 16 * kQuantumNs;
  // Records between two readings of the clock: from 1 (when records are
  // slow) up to kMaxBatch, aiming at about kBatchNs per batch.
  static constexpr uint32_t kMaxBatch = 32;
  static constexpr int64_t kBatchNs = 50'000;
  // Lanes in debt passed over in one call at most.
  static constexpr uint32_t kMaxPassedOver = 8;

  LaneSchedule() = default;
  LaneSchedule(const LaneSchedule&) = delete;
  LaneSchedule& operator=(const LaneSchedule&) = delete;

  // Any thread. `before_waking()` runs (at most once) before the lane is put
  // where the consumer can reach it and the answer is kWake, so a caller can
  // make sure it may still touch what the wake-up needs after the consumer
  // got everything.
  template <class BeforeWaking>
  Pushed Push(Lane* lane, ChannelItem* item, BeforeWaking&& before_waking) noexcept {
    switch (lane->queue_.Push(item)) {
      case ChannelQueue::Pushed::kClosed:
        return Pushed::kClosed;
      case ChannelQueue::Pushed::kQueued:
        return Pushed::kQueued;
      case ChannelQueue::Pushed::kFirst:
        break;
    }
    // The lane was empty: no consumer reaches it until it is ready, so it is
    // still there (its owner outlives the item just pushed).
    return Ready(lane, nullptr, before_waking);
  }

  // Lanes that PushHeld made ready, for the ready queue all at once: one
  // compare-exchange (and at most one wake-up) for every lane an event
  // found empty, instead of one per lane. Any thread; the lanes in a batch
  // are its thread's until ReadyAll (no consumer reaches them before).
  class Batch {
   public:
    bool empty() const noexcept { return newest_ == nullptr; }

   private:
    friend class LaneSchedule;
    ChannelItem* newest_ = nullptr;
    ChannelItem* oldest_ = nullptr;
  };

  // Any thread: `item` onto `lane` as Push does, except that a lane found
  // empty (the answer kWake) is not made ready yet but added to `batch`,
  // which the caller hands to ReadyAll before it lets go of anything the
  // lane's records need. kQueued and kClosed as for Push.
  Pushed PushHeld(Lane* lane, ChannelItem* item, Batch* batch) noexcept {
    switch (lane->queue_.Push(item)) {
      case ChannelQueue::Pushed::kClosed:
        return Pushed::kClosed;
      case ChannelQueue::Pushed::kQueued:
        return Pushed::kQueued;
      case ChannelQueue::Pushed::kFirst:
        break;
    }
    // Armed by this push, so the lane's link is this thread's to write
    // until the lane is on the ready queue.
    ChannelItem* l = static_cast<ChannelItem*>(lane);
    l->next = batch->newest_;
    batch->newest_ = l;
    if (batch->oldest_ == nullptr) batch->oldest_ = l;
    return Pushed::kWake;
  }

  // Any thread: the lanes of `batch` (emptied) onto the ready queue, oldest
  // first. kWake when the consumer was idle; `before_waking` as for Push.
  template <class BeforeWaking>
  Pushed ReadyAll(Batch* batch, BeforeWaking&& before_waking) noexcept {
    ChannelItem* newest = batch->newest_;
    ChannelItem* oldest = batch->oldest_;
    batch->newest_ = batch->oldest_ = nullptr;
    if (newest == nullptr) return Pushed::kQueued;
    switch (ready_.PushChain(newest, oldest, before_waking)) {
      case ChannelQueue::Pushed::kFirst:
        return Pushed::kWake;
      case ChannelQueue::Pushed::kQueued:
        return Pushed::kQueued;
      case ChannelQueue::Pushed::kClosed:
        break;
    }
    // Nothing is delivered any more; the lanes were this thread's to close
    // (each holds only what this thread pushed since it found it empty).
    for (ChannelItem* l = newest; l != nullptr;) {
      ChannelItem* next = l == oldest ? nullptr : l->next;
      static_cast<Lane*>(l)->queue_.Close(nullptr);
      l = next;
    }
    return Pushed::kQueued;
  }

  // Any thread: `mark`, a lane that never holds records, takes its turn like
  // a lane (Next hands it out with no record).
  Pushed PushMark(Lane* mark) noexcept {
    return ready_.Push(static_cast<ChannelItem*>(mark)) == ChannelQueue::Pushed::kFirst
               ? Pushed::kWake
               : Pushed::kQueued;
  }

  // Consumer: the lane whose turn it is and its oldest record. The record
  // is null for a mark, and for a lane whose backlog is being turned around
  // (the call was one step of that). The lane is null when the call was a
  // step of turning the ready lanes around. False when no lane is ready (a
  // wake-up after Close); EndTurn follows every true answer but a mark's.
  bool Next(Lane** lane, ChannelItem** item) noexcept {
    *item = nullptr;
    if (Lane* going_on = current_) {
      current_ = nullptr;
      *lane = going_on;
      *item = going_on->Pop();
      return true;
    }
    for (uint32_t passed = 0;; ++passed) {
      ChannelItem* next = ready_.Pop();
      if (next == nullptr) {
        *lane = nullptr;
        return ready_.Turning();
      }
      Lane* l = static_cast<Lane*>(next);
      l->credit_ns_ += kQuantumNs;
      // Still in debt after this share: passed over, behind the other ready
      // lanes (a lane alone is never passed over). A few per call at most;
      // then the call is a step of its own.
      if (l->credit_ns_ <= 0 && ready_.Waiting()) {
        auto none = [] {};
        Ready(l, nullptr, none);
        if (passed + 1 == kMaxPassedOver) {
          *lane = nullptr;
          return true;
        }
        continue;
      }
      *lane = l;
      *item = l->Pop();
      batch_ = 1;
      return true;
    }
  }

  // Consumer, once the turn's record was delivered: whether it was the
  // lane's last (then the lane may be gone already).
  static bool EndsLane(const Lane* lane, const ChannelItem* item) noexcept {
    return item != nullptr && item == lane->last_;
  }

  // Consumer, at the end of what Next handed out for `lane` (`lane_gone`:
  // its record was EndsLane). `measure()` returns the consumer's time since
  // it last returned (the caller's clock); it is called at the end of every
  // lane's turn and after every batch of records within one. The lane keeps
  // its turn while it has credit and more records, goes back behind the
  // other ready lanes when its credit is used up, and leaves the schedule
  // when it ran empty. True when more waits (wake the consumer again);
  // false when the schedule is idle now (the next push wakes) or closed.
  // `env` as for ChannelItemKind::discard.
  template <class Measure>
  bool EndTurn(Lane* lane, bool lane_gone, napi_env env, Measure&& measure) noexcept {
    if (lane == nullptr) {  // a step of the ready queue's own
      Charge(nullptr, measure());
      return ready_.Done();
    }
    ++uncharged_;
    if (lane_gone) {
      Charge(nullptr, measure());
      return ready_.Done();
    }
    if (!lane->Done()) {
      // Served in full: what it did not use of its credit goes with the
      // turn, a debt stays. (Only this thread touches the credit.)
      Charge(lane, measure());
      if (lane->credit_ns_ > 0) lane->credit_ns_ = 0;
      return ready_.Done();
    }
    if (uncharged_ >= batch_) Charge(lane, measure());
    if (lane->credit_ns_ > 0) {
      current_ = lane;  // the consumer's ready word stays armed meanwhile
      return true;
    }
    if (uncharged_ != 0) Charge(lane, measure());
    auto none = [] {};
    Ready(lane, env, none);
    return ready_.Done();
  }

  // Consumer, during `lane`'s turn (after Next handed it out): its next
  // record, or null (none, or a step of turning a backlog around is due).
  // For a lane whose records the consumer handles several per call.
  ChannelItem* PopMore(Lane* lane) noexcept { return lane->Pop(); }

  // Consumer: `item` at the end of `lane`, a fed lane, which becomes ready
  // if it was not (`last`: its owner's last record). False, changing
  // nothing, when there was no memory for it. `env` as for Close.
  bool Append(Lane* lane, ChannelItem* item, bool last, napi_env env) noexcept {
    if (!lane->ring_.PushBack(item, last)) return false;
    if (!lane->scheduled_) {
      lane->scheduled_ = true;
      auto none = [] {};
      Ready(lane, env, none);
    }
    return true;
  }

  // Consumer: whether a fed lane is empty and off the schedule (its
  // owner's last record then needs no turn of its own).
  static bool Idle(const Lane* lane) noexcept {
    return !lane->scheduled_ && lane->ring_.empty();
  }

  // Before any push: the lane whose records are discarded last when the
  // schedule closes (see Lane::SetClosesLast).
  void SetClosesLast(Lane* lane) noexcept {
    lane->SetClosesLast();
    closes_last_ = lane;
  }

  // Consumer, for a mark whose turn came while other lanes wait: it goes
  // behind them.
  void Requeue(Lane* mark) noexcept { ready_.Push(static_cast<ChannelItem*>(mark)); }

  // Consumer, after Next handed out a mark: whether other lanes wait.
  bool OthersWaiting() noexcept { return ready_.Done(); }

  // The consumer's thread. Discards the records of every ready lane and of
  // the lane whose turn goes on; later pushes are refused or discarded (see
  // above).
  void Close(napi_env env) noexcept {
    Lane* going_on = current_;
    current_ = nullptr;
    if (going_on != nullptr && going_on != closes_last_) going_on->CloseRecords(env);
    ready_.Close(env);
    if (closes_last_ != nullptr) closes_last_->queue_.Close(env);
  }

 private:
  template <class BeforeWaking>
  Pushed Ready(Lane* lane, napi_env env, BeforeWaking& before_waking) noexcept {
    switch (ready_.Push(static_cast<ChannelItem*>(lane), before_waking)) {
      case ChannelQueue::Pushed::kFirst:
        return Pushed::kWake;
      case ChannelQueue::Pushed::kQueued:
        return Pushed::kQueued;
      case ChannelQueue::Pushed::kClosed:
        break;
    }
    // Nothing is delivered any more; the lane was this thread's to close.
    if (!lane->closes_last_) lane->CloseRecords(env);
    return Pushed::kQueued;
  }

  // The time `cost` of the records since the last reading goes off the
  // lane's credit, and the next batch is sized so that it takes about
  // kBatchNs. Every turn starts with a batch of one and at most doubles it
  // per reading, so records that turn slow are soon read one by one.
  void Charge(Lane* lane, int64_t cost) noexcept {
    if (lane != nullptr) {
      lane->credit_ns_ -= cost;
      if (lane->credit_ns_ < -kMaxDebtNs) lane->credit_ns_ = -kMaxDebtNs;
      const int64_t per_record = cost / (uncharged_ == 0 ? 1 : uncharged_);
      const uint32_t fits = per_record * kMaxBatch <= kBatchNs
                                ? kMaxBatch
                                : static_cast<uint32_t>(kBatchNs / per_record + 1);
      batch_ = fits < 2 * batch_ ? fits : 2 * batch_;
    }
    uncharged_ = 0;
  }

  ChannelQueue ready_;
  // The consumer's: the lane whose turn goes on into the next call (off the
  // ready queue, which stays armed meanwhile), the records delivered since
  // the clock was last read, and how many make the turn's present batch.
  Lane* current_ = nullptr;
  Lane* closes_last_ = nullptr;
  uint32_t uncharged_ = 0;
  uint32_t batch_ = 1;
};

}  // namespace kovren_js
