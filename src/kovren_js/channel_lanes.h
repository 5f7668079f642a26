// The lanes of a delivery channel and the order they are served in, without
// Node-API: many producer threads, one consumer (the channel's script
// thread), no lock.
//
// A Lane is one stream of records whose order is kept (a ChannelQueue). The
// schedule keeps a second ChannelQueue of the lanes that have records
// waiting, the ready lanes. A producer pushes its record onto its lane; only
// the push that found the lane empty puts the lane on the ready queue, and
// only the push that found the ready queue idle must wake the consumer. The
// consumer takes the oldest ready lane and ONE record of it (Next), delivers
// it, and ends the turn (EndTurn): the lane goes back behind the other ready
// lanes while it holds more. So the lanes are served round robin, one record
// per turn, each lane's records in the order their pushes took effect, and
// a lane that becomes ready waits for at most one turn of every other ready
// lane. A turn may deliver nothing: when a lane's backlog (or the ready
// queue's) is longer than one batch, the turn is one bounded step of turning
// it around (ChannelQueue), so that no turn costs more than one record or
// one batch however much is queued.
//
// Invariant: a lane is armed (its queue's word) exactly while it is on the
// ready queue or its turn is under way, so it is on the ready queue at most
// once and never while empty.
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

#include "channel_queue.h"

namespace kovren_js {

class Lane : private ChannelItem {
 public:
  Lane() : ChannelItem(&kKind) {}
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // The owner's last record: once it is pushed nothing else is, and its
  // delivery or discard may free the lane.
  void SetLast(const ChannelItem* last) { last_ = last; }

 private:
  friend class LaneSchedule;
  // A ready lane that will never get its turn: its records go with it.
  static void Discard(ChannelItem* item, napi_env env) noexcept {
    static_cast<Lane*>(item)->queue_.Close(env);
  }
  static constexpr ChannelItemKind kKind{nullptr, &Discard};

  ChannelQueue queue_;
  const ChannelItem* last_ = nullptr;
};

class LaneSchedule {
 public:
  enum class Pushed {
    kQueued,  // the lane has it (or discarded it: the schedule is closed)
    kWake,    // queued, and the consumer was idle: wake it
    kClosed,  // refused: the lane is closed; the caller still owns the item
  };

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

  // Any thread: `mark`, a lane that never holds records, takes its turn like
  // a lane (Next hands it out with no record).
  Pushed PushMark(Lane* mark) noexcept {
    return ready_.Push(static_cast<ChannelItem*>(mark)) == ChannelQueue::Pushed::kFirst
               ? Pushed::kWake
               : Pushed::kQueued;
  }

  // Consumer: the lane whose turn it is and its oldest record. The record
  // is null for a mark, and for a lane whose backlog is being turned around
  // (the turn was one step of that). The lane is null when the turn was a
  // step of turning the ready lanes around. False when no lane is ready (a
  // wake-up after Close); EndTurn follows every true answer.
  bool Next(Lane** lane, ChannelItem** item) noexcept {
    *item = nullptr;
    ChannelItem* next = ready_.Pop();
    if (next == nullptr) {
      *lane = nullptr;
      return ready_.Turning();
    }
    *lane = static_cast<Lane*>(next);
    *item = (*lane)->queue_.Pop();
    return true;
  }

  // Consumer, once the turn's record was delivered: whether it was the
  // lane's last (then the lane may be gone already).
  static bool EndsLane(const Lane* lane, const ChannelItem* item) noexcept {
    return item != nullptr && item == lane->last_;
  }

  // Consumer, at the end of the turn of `lane` (Next's; `lane_gone`: its
  // record was EndsLane): the lane goes back behind the other ready lanes
  // when it holds more. True when more turns wait (wake the consumer
  // again); false when the schedule is idle now (the next push wakes) or
  // closed. `env` as for ChannelItemKind::discard.
  bool EndTurn(Lane* lane, bool lane_gone, napi_env env) noexcept {
    if (lane != nullptr && !lane_gone && lane->queue_.Done()) {
      auto none = [] {};
      Ready(lane, env, none);
    }
    return ready_.Done();
  }

  // Consumer, for a mark whose turn came while other lanes wait: it goes
  // behind them.
  void Requeue(Lane* mark) noexcept { ready_.Push(static_cast<ChannelItem*>(mark)); }

  // Consumer, after Next: whether other lanes wait besides the one whose
  // turn it is.
  bool OthersWaiting() noexcept { return ready_.Done(); }

  // The consumer's thread. Discards the records of every ready lane; later
  // pushes are refused or discarded (see above).
  void Close(napi_env env) noexcept { ready_.Close(env); }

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
    lane->queue_.Close(env);
    return Pushed::kQueued;
  }

  ChannelQueue ready_;
};

}  // namespace kovren_js
