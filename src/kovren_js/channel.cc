// Delivery channels: one record (or one bounded step) per wake-up call in
// the lanes' turn, the relay that lets the event loop turn, the holder's
// release and the environment's teardown (see channel.h).
#include "channel.h"

#include <napi.h>

#include "test_tallies.h"

namespace kovren_js {

namespace {

using Clock = std::chrono::steady_clock;

void DeliverItem(napi_env env, void* p) {
  auto* item = static_cast<ChannelItem*>(p);
  item->kind->deliver(env, item);
}

// A record of a fanned target's lane: an entry of an event (to the lane's
// target), or the target's end.
struct FedRecord {
  ChannelItem* item;
  ChannelTarget* target;
};
void DeliverFed(napi_env env, void* p) {
  auto* r = static_cast<FedRecord*>(p);
  if (r->item->kind->fan != nullptr) {
    r->item->kind->fan->deliver_to(env, r->item, r->target);
  } else {
    r->item->kind->deliver(env, r->item);
  }
}

// Entries appended per call of the fan lane's turn at most (a few
// microseconds of work).
constexpr uint32_t kFanOutBatch = 1024;

}  // namespace

Channel::Channel(napi_env env) : env_(env) { lanes_.SetClosesLast(&fan_); }

Channel* Channel::New(napi_env env) {
  auto* ch = new Channel(env);
  // A function's runtime side: given up when the runtime finalises it,
  // which is also when the runtime stops calling it.
  auto runtime_side = [ch] {
    return std::shared_ptr<void>(ch, [](void* p) { static_cast<Channel*>(p)->Unref(); });
  };
  WakeupFunction* wakeup = nullptr;
  try {
    wakeup = WakeupFunction::New(env, &Channel::RunWakeup,
                                 &Channel::OnTeardown, runtime_side());
  } catch (...) {
    ch->Unref();  // the relay's side, never made
    ch->Unref();  // the holder's
    throw;
  }
  ch->wakeup_.Put(wakeup);
  try {
    WakeupFunction* relay =
        WakeupFunction::New(env, &Channel::RunRelay, nullptr, runtime_side());
    ch->relay_.Put(relay);
    // Neither keeps the loop alive by itself: the targets' holds do.
    relay->KeepLoopAlive(env, false);
    wakeup->KeepLoopAlive(env, false);
  } catch (...) {
    ch->Release();
    throw;
  }
  return ch;
}

napi_status Channel::Queue(Lane* lane, ChannelItem* item) noexcept {
  // Once the lane is ready, the script thread may deliver all it holds, and
  // the last target may go with the channel's last share; a push that still
  // has to wake the script thread holds a share of its own from before.
  bool shared = false;
  const LaneSchedule::Pushed pushed = lanes_.Push(lane, item, [&] {
    Share();
    shared = true;
  });
  if (pushed == LaneSchedule::Pushed::kWake) Wake();
  if (shared) Unshare();
  return pushed == LaneSchedule::Pushed::kClosed ? napi_closing : napi_ok;
}

void Channel::ReadyAll(LaneSchedule::Batch* batch) noexcept {
  if (batch->empty()) return;
  // As in Queue: the wake-up may need the channel after the consumer got
  // everything.
  bool shared = false;
  const LaneSchedule::Pushed pushed = lanes_.ReadyAll(batch, [&] {
    Share();
    shared = true;
  });
  if (pushed == LaneSchedule::Pushed::kWake) Wake();
  if (shared) Unshare();
}

void Channel::Wake() noexcept {
  // The channel owns the function until it goes itself, so the pointer
  // stays valid; once the runtime closes it, its gate answers napi_closing
  // and the finaliser closes the ready queue, discarding what this wake-up
  // was for.
  WakeupFunction* fn = wakeup_.Get();
  if (fn == nullptr) return;  // released after the holder's end mark
  if (fn->Queue(this) != napi_ok) torn_down_.store(true);
}

void Channel::Continue() noexcept {
  if (spent_ >= kTurnBudget || ++steps_ >= kTurnSteps) {
    // The loop's turn: the relay's call comes only after the runtime's run
    // of wake-up calls has ended, and queues the next one.
    spent_ = std::chrono::nanoseconds(0);
    steps_ = 0;
    measuring_ = false;  // the loop's turn is not delivery time
    WakeupFunction* relay = relay_.Get();
    if (relay != nullptr && relay->QueueOnScriptThread(this) == napi_ok) return;
  }
  WakeupFunction* fn = wakeup_.Get();
  if (fn == nullptr) return;
  if (fn->QueueOnScriptThread(this) != napi_ok) torn_down_.store(true);
}

void Channel::RunWakeup(napi_env env, void* self) {
  static_cast<Channel*>(self)->DeliverOne(env);
}

void Channel::RunRelay(napi_env, void* self) {
  auto* ch = static_cast<Channel*>(self);
  test_tallies::RelayRan(ch->turn_tally);
  WakeupFunction* fn = ch->wakeup_.Get();
  if (fn != nullptr && fn->QueueOnScriptThread(ch) != napi_ok) {
    ch->torn_down_.store(true);
  }
}

void Channel::DeliverOne(napi_env env) {
  // Everything done on this thread from here to the end of the run counts:
  // taking the next lane, a step of turning a backlog around, each delivery
  // with the ticks and microtasks run after it. The clock is read per batch
  // of records (the schedule says when), not per record.
  if (!measuring_) {
    measured_at_ = Clock::now();
    measuring_ = true;
  }
  Lane* lane = nullptr;
  ChannelItem* item = nullptr;
  if (!lanes_.Next(&lane, &item)) return;  // closed
  if (lane == &end_) {
    if (lanes_.OthersWaiting()) {
      // Lanes still wait: the end goes behind them.
      lanes_.Requeue(&end_);
      Continue();
      return;
    }
    // Everything the holder queued before its release has been delivered.
    Close(env);
    if (WakeupFunction* fn = wakeup_.Take()) fn->Release();
    if (WakeupFunction* fn = relay_.Take()) fn->Release();
    return;
  }
  const bool lane_gone = LaneSchedule::EndsLane(lane, item);
  if (lane == &fan_) {
    if (item != nullptr) FanOut(env, item);
  } else if (item != nullptr) {
    if (lane != nullptr && lane->fed()) {
      FedRecord fed{item, static_cast<ChannelTarget*>(lane->owner())};
      DeliverReportingFailure(env, &DeliverFed, &fed);
    } else {
      DeliverReportingFailure(env, &DeliverItem, item);
    }
    test_tallies::RecordDelivered(turn_tally);
  }
  const bool more = lanes_.EndTurn(lane, lane_gone, env, [this] {
    const Clock::time_point now = Clock::now();
    const std::chrono::nanoseconds took = now - measured_at_;
    measured_at_ = now;
    spent_ += took;
    return static_cast<int64_t>(took.count());
  });
  if (more) {
    Continue();
  } else {
    // Idle: the runtime's run of wake-up calls ends here and the loop takes
    // its turn, so the next run starts a turn of its own; the time until
    // the next wake-up is not ours.
    measuring_ = false;
    spent_ = std::chrono::nanoseconds(0);
    steps_ = 0;
  }
}

// The environment is torn down under the holder (its thread): by the
// environment's teardown, and by the wake-up function's finaliser where the
// runtime calls it; the second close changes nothing.
void Channel::CloseAtTeardown() noexcept {
  torn_down_.store(true);
  Close(env_);
}

void Channel::FanOut(napi_env env, ChannelItem* item) {
  uint32_t appended = 0;
  while (item != nullptr) {
    if (ChannelTarget::IsEnd(item)) {
      auto* t = static_cast<ChannelTarget*>(item);
      // Behind every entry of its lane; with none left it needs no turn.
      if (LaneSchedule::Idle(&t->own_)) {
        item->kind->deliver(env, item);
      } else {
        lanes_.Append(&t->own_, item, true, env);
      }
      ++appended;
    } else {
      appended += item->kind->fan->distribute(item, this, env);
    }
    if (appended >= kFanOutBatch) return;
    item = lanes_.PopMore(&fan_);
  }
}

bool Channel::AppendFanned(ChannelTarget* target, ChannelItem* entry,
                           napi_env env) noexcept {
  return lanes_.Append(&target->own_, entry, false, env);
}

size_t Channel::FanWaitingFor(const ChannelTarget* target) const noexcept {
  size_t n = 0;
  fan_.ForEachWaiting([&](const ChannelItem* item) {
    if (item->kind->fan != nullptr && item->kind->fan->names(item, target)) ++n;
  });
  return n;
}

// The wake-up function's finaliser: the same close.
void Channel::OnTeardown(void* self) {
  static_cast<Channel*>(self)->CloseAtTeardown();
}

void Channel::Enlist(ChannelTarget* t) noexcept {
  t->live_next_ = live_targets_;
  if (live_targets_ != nullptr) live_targets_->live_prev_ = t;
  live_targets_ = t;
}

void Channel::Delist(ChannelTarget* t) noexcept {
  if (t->live_prev_ != nullptr) {
    t->live_prev_->live_next_ = t->live_next_;
  } else if (live_targets_ == t) {
    live_targets_ = t->live_next_;
  } else {
    return;  // let go of by the close already
  }
  if (t->live_next_ != nullptr) t->live_next_->live_prev_ = t->live_prev_;
  t->live_prev_ = nullptr;
  t->live_next_ = nullptr;
}

void Channel::Close(napi_env env) noexcept {
  // Before the lanes close: until then an item whose last reference goes on
  // another thread is queued here rather than freed, so no listed target
  // can go while the list is walked.
  ChannelTarget* t = live_targets_;
  live_targets_ = nullptr;
  while (t != nullptr) {
    ChannelTarget* next = t->live_next_;
    if (t->callback_ != nullptr) {
      napi_delete_reference(env, t->callback_);
      t->callback_ = nullptr;
    }
    t->live_prev_ = nullptr;
    t->live_next_ = nullptr;
    t = next;
  }
  lanes_.Close(env);
}

void Channel::Release() noexcept {
  if (lanes_.PushMark(&end_) == LaneSchedule::Pushed::kWake) Wake();
  Unref();
}

void Channel::Hold(napi_env env) {
  if (holds_++ == 0) {
    if (WakeupFunction* fn = wakeup_.Get()) fn->KeepLoopAlive(env, true);
  }
}

void Channel::Unhold(napi_env env) {
  if (holds_ == 0) return;
  if (--holds_ == 0) {
    if (WakeupFunction* fn = wakeup_.Get()) fn->KeepLoopAlive(env, false);
  }
}

const ChannelTarget* Channel::NextLive(const ChannelTarget* t) noexcept {
  return t->live_next_;
}

void Channel::Unref() noexcept {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

const ChannelItemKind ChannelTarget::kGoneKind{&ChannelTarget::GoneDeliver,
                                              &ChannelTarget::GoneDiscard};

ChannelTarget::ChannelTarget(Channel* channel, napi_ref callback, LaneOf lane,
                             ObjectKeeper* keeper)
    : ChannelItem(&kGoneKind),
      channel_(channel),
      lane_(lane == LaneOf::kOwn || lane == LaneOf::kFanned ? &own_
                                                             : channel->ResultLane(lane)),
      callback_(callback),
      keeper_(keeper) {
  if (lane_ == &own_) own_.SetLast(static_cast<ChannelItem*>(this));
  if (lane == LaneOf::kFanned) own_.SetFed(this);
  channel_->Share();
  channel_->Enlist(this);
  test_tallies::TargetMade(channel_->target_tally);
}

ChannelTarget* ChannelTarget::New(napi_env env, Channel* channel,
                                  napi_value callback, LaneOf lane,
                                  ObjectKeeper* keeper) {
  RequireFunction(env, callback);
  napi_ref ref = nullptr;
  napi_status status = napi_create_reference(env, callback, 1, &ref);
  NAPI_THROW_IF_FAILED(env, status, nullptr);
  bool channel_held = false;
  try {
    channel->Hold(env);
    channel_held = true;
    if (keeper != nullptr) keeper->Hold();
  } catch (...) {
    if (channel_held) channel->Unhold(env);
    napi_delete_reference(env, ref);
    throw;
  }
  return new ChannelTarget(channel, ref, lane, keeper);
}

napi_status ChannelTarget::Queue(void* item) noexcept {
  // A record offered after the environment's teardown began stays its
  // producer's (one offered during it may be accepted and discarded).
  if (channel_->TornDown()) return napi_closing;
  return channel_->Queue(lane_, static_cast<ChannelItem*>(item));
}

napi_value ChannelTarget::Callback(napi_env env) const {
  napi_value cb = nullptr;
  napi_get_reference_value(env, callback_, &cb);
  return cb;
}

void ChannelTarget::Unref(napi_env env) noexcept {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (env != nullptr && lane_ != &own_) {
    Free(this, env, !channel_->TornDown());
    return;
  }
  // The reference can only be deleted on its own script thread, and a lane
  // of the target's own may still hold events that borrow it: the target
  // goes through its lane, behind them. A closed lane means the channel's
  // close has deleted the reference already.
  // A fanned target's lane is fed from the fan lane: its end goes there,
  // behind the events that name it.
  Lane* lane = own_.fed() ? &channel_->fan_ : lane_;
  if (channel_->Queue(lane, static_cast<ChannelItem*>(this)) != napi_ok) {
    Free(this, env, false);
  }
}

void ChannelTarget::GoneDeliver(napi_env env, ChannelItem* item) {
  Free(static_cast<ChannelTarget*>(item), env, true);
}

void ChannelTarget::GoneDiscard(ChannelItem* item, napi_env env) noexcept {
  Free(static_cast<ChannelTarget*>(item), env, false);
}

// `alive`: on the channel's script thread with the environment running, so
// the holds can be ended too (at teardown the channel is going anyway, and
// the object's teardown release lets go of it).
void ChannelTarget::Free(ChannelTarget* t, napi_env env, bool alive) noexcept {
  Channel* ch = t->channel_;
  // Without `env` (another thread) only after the close, which let go of
  // the target's list entry and reference.
  if (env != nullptr) {
    ch->Delist(t);
    if (t->callback_ != nullptr) napi_delete_reference(env, t->callback_);
  }
  if (alive) {
    try {
      ch->Unhold(env);
    } catch (...) {
      // The runtime refused to let the loop go; nothing to undo here.
    }
  }
  if (ObjectKeeper* keeper = t->keeper_) {
    if (alive) {
      keeper->Unhold();
    } else {
      keeper->Abandon();
    }
  }
  delete t;
  test_tallies::TargetGone(ch->target_tally);
  ch->Unshare();
}

}  // namespace kovren_js
