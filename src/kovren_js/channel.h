// Delivery channels: many native producers, one script callback (or one
// script environment), records delivered in order, each in its own callback
// scope, with no lock and no Node-API call on the producer's common path.
//
// How it works. A Channel keeps a ChannelQueue (channel_queue.h) and one
// SafeFunction used only as a wake-up: a producer signals it only when its
// push made the queue non-empty. The runtime then runs one dispatch, which
// delivers exactly ONE record and, if more wait, signals the function again
// from the script thread (no wake-up of the event loop then: the runtime's
// dispatch loop just runs once more). So every record is a dispatch of its
// own, in the runtime's own callback scope: ticks and microtasks run between
// two records, exactly as with one thread-safe function call per record.
//
// API in short (an adopter needs nothing else):
//
//   // 1. A record type: derive from ChannelRecord<R> and give it
//   //      static void Deliver(Napi::Env, Napi::Function cb, R& r);
//   struct InfoRecord : ChannelRecord<InfoRecord> { ... };
//
//   // 2. Script thread: a channel over the subscriber's callback. Throws
//   //    "Invalid argument" for a non-function, like SafeFunction::New.
//   Channel* ch = Channel::New(env, callback, "", hook, owner);
//
//   // 3. Any thread: queue (the same helpers as for SafeFunction, so
//   //    HandleSlot<Channel>, QueueOrGiveUp, QueueLast and SubscriberList
//   //    work unchanged).
//   auto r = std::make_unique<InfoRecord>(...);
//   QueueOutcome out = QueueOrGiveUp(ch, r);
//
//   // 4. The holder's one release (any thread): records queued before it
//   //    are still delivered, then the channel lets its function go.
//   ch->Release();
//
// Fan-out: FanEvent<R> holds one immutable payload for every subscriber of
// an event, names them through the subscriber list's current roster, and
// queues ONE item per channel, which walks that channel's subscribers one
// per dispatch; a further subscriber costs the producer nothing. SoloEvent<R>
// is the event of a roster with one subscriber.
//
// One channel per environment (env_cache::SharedChannel): results of tasks
// and calls, and the events of every subscriber in that environment, can
// all travel on it. Each record or link then names a ChannelTarget (the
// callback, held by reference, keeping the loop alive while the target
// lives), so the environment's subscribers of one event cost one wake-up
// at most instead of one each, and an AssignTask creates a target (one
// reference) instead of a thread-safe function:
//
//   AssignTask (script):  task->target = ChannelTarget::New(
//                             env, env_cache::SharedChannel(env), callback);
//   ReturnTask (any):     auto r = std::make_unique<TaskResultRecord>(...);
//                         r->target = task->target (moved out, e.g. with
//                         an atomic exchange);
//                         QueueOrGiveUp(r->target->channel(), r);
//   refused (script):     task->target->Unref(env);
//   Subscribe (script):   entry->target = ChannelTarget::New(env, ch, cb);
//   ReturnInfo (any):     inside the subscriber list's read section:
//                         FanEvent<InfoEvent>::Send(roster, {...}, text);
//   Unsubscribe (any):    entry->target->Release() once the list's readers
//                         are gone; its last reference goes through the
//                         channel, behind every event already queued that
//                         borrows it, so those are still delivered.
//
// Ownership and lifetimes. A Channel is reference counted: the holder owns
// one reference (given up by Release), the runtime side one (given up when
// the wake-up function is finalised). The channel owns its wake-up function
// until the channel goes, so a producer racing with teardown only ever meets
// a function object that still exists (its gate answers napi_closing).
// Records belong to the producer until Queue returns napi_ok, then to the
// channel; the script thread frees each one after delivering it.
//
// Teardown. When the environment is torn down before the holder released the
// channel, the wake-up function's finaliser (on the environment's thread)
// closes the queue: every queued record is discarded there (discard gets the
// environment), nothing is delivered afterwards, and every later Queue
// answers napi_closing while the caller keeps its record. Then the holder's
// hook runs, as for SafeFunction. A record accepted in the short window
// between the runtime starting to close and the finaliser is discarded by
// the finaliser; Queue has answered napi_ok for it (like a thread-safe
// function call whose item the runtime drops at teardown).
//
// Per record: one allocation (the record itself), no copy, and on the
// producer side one compare-exchange; the wake-up (the runtime's mutex and
// an event-loop wake-up) only when the consumer was idle.
#pragma once

#include <node_api.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include "channel_queue.h"
#include "dispatch.h"
#include "subscriber_roster.h"

namespace kovren_js {

class Channel {
 public:
  using TeardownHook = void (*)(void* owner, Channel* ch);

  // Script thread. `callback` is the script function every record is
  // delivered to, or null for a channel whose records carry their own
  // callbacks (then `keep_alive` false is the usual choice: see Hold).
  // Throws Napi::Error for a callback that is not a function, or when the
  // runtime refuses. `owner` is kept until the runtime is done with the
  // channel and handed to `on_teardown`, as with SafeFunction.
  static Channel* New(napi_env env, napi_value callback,
                      const char* resource_name,
                      TeardownHook on_teardown = nullptr,
                      std::shared_ptr<void> owner = nullptr,
                      bool keep_alive = true);

  // Any thread. `item` is a ChannelItem (a ChannelRecord). napi_ok: it now
  // belongs to the channel. napi_closing: the channel's environment is torn
  // down (or the holder released it); the caller still owns the item.
  napi_status Queue(void* item) noexcept;

  // Any thread, exactly once by the holder; afterwards nobody may queue.
  // Records queued before are still delivered.
  void Release() noexcept;

  bool TornDown() const noexcept { return torn_down_.load(); }

  // Script thread. The first Hold makes the channel keep the event loop
  // alive, the Unhold matching the last Hold lets it go again.
  void Hold(napi_env env);
  void Unhold(napi_env env);

  // Any thread. A further owner that keeps the channel object (not its
  // function) alive: each Share is matched by one Unshare. ChannelTarget
  // uses it; the holder's Release stays the one end of delivery.
  void Share() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Unshare() noexcept { Unref(); }

 private:
  Channel(napi_env env, TeardownHook hook, std::shared_ptr<void> owner);
  ~Channel() = default;

  // `from_delivery`: called inside one of the wake-up's own deliveries.
  void Signal(bool from_delivery = false) noexcept;
  void DeliverOne(napi_env env, napi_value callback);
  void Unref() noexcept;
  static void OnFunctionTeardown(void* self, SafeFunction* fn);

  // The wake-up's record kind: the "record" is the channel itself.
  struct Wakeup {
    static void Deliver(napi_env env, napi_value callback, void* self);
    static void Discard(void*) noexcept {}
    static constexpr RecordKind kind{&Deliver, &Discard};
  };
  // The holder's release, queued behind every record.
  static void EndDeliver(napi_env, napi_value, ChannelItem*, bool*) {}
  static void EndDiscard(ChannelItem*, napi_env) noexcept {}
  static constexpr ChannelItemKind kEndKind{&EndDeliver, &EndDiscard};

  ChannelQueue queue_;
  SafeFunctionSlot wakeup_;
  ChannelItem end_{&kEndKind};
  napi_env env_;
  TeardownHook on_teardown_;
  std::shared_ptr<void> owner_;     // script thread only
  uint32_t holds_ = 0;              // script thread only
  std::atomic<bool> torn_down_{false};
  std::atomic<uint32_t> refs_{2};   // holder + runtime
};

// One script callback reached through a channel its environment shares
// (the environment's one channel for results and events): records and links
// name their target instead of using the channel's own callback. Reference
// counted: the creator holds one reference, every record or link queued for
// it another. While it lives it holds the channel (keeps the event loop
// alive, unless made with keep_alive false). When the last reference goes,
// its callback reference is deleted and the hold ended on its own script
// thread: at once when the last Unref names the environment (a script-
// thread call there), otherwise through the channel; at teardown the
// channel's finaliser does it, and after that the environment's clean-up.
//
// Borrowing: an event (SoloEvent, FanEvent) names targets without counting
// them. That is sound because a lender (the subscriber list) holds its
// reference until the event is queued and gives its last reference back
// without an environment, i.e. through the channel: the target is then
// freed behind every event that borrows it, and an event discarded at
// teardown never touches its targets.
class ChannelTarget : private ChannelItem {
 public:
  // Script thread of `channel`'s environment. Throws "Invalid argument" for
  // a callback that is not a function.
  static ChannelTarget* New(napi_env env, Channel* channel, napi_value callback,
                            bool keep_alive = true);

  void Ref() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  // Any thread; `env` only on the channel's own script thread.
  void Unref(napi_env env = nullptr) noexcept;
  // The holder's release, so that a HandleSlot<ChannelTarget> owns a target
  // the way a SafeFunctionSlot owns a function. Any thread.
  void Release() noexcept { Unref(); }
  // Unref of a record's or link's target, if it has one; empties `target`.
  static void GiveBack(ChannelTarget*& target, napi_env env) noexcept {
    if (ChannelTarget* t = target) {
      target = nullptr;
      t->Unref(env);
    }
  }
  Channel* channel() const { return channel_; }
  // Script thread of the channel.
  napi_value Callback(napi_env env) const;

 private:
  ChannelTarget(Channel* channel, napi_ref callback, bool held);
  static void GoneDeliver(napi_env env, napi_value, ChannelItem* item, bool*);
  static void GoneDiscard(ChannelItem* item, napi_env env) noexcept;
  static void Free(ChannelTarget* t, napi_env env, bool alive) noexcept;
  static const ChannelItemKind kGoneKind;

  Channel* const channel_;
  napi_ref callback_;
  const bool held_;
  std::atomic<uint32_t> refs_{1};
};

// Script thread of a channel, while one record or link is delivered: the
// callback it goes to, its target's when it names one. The target is taken
// out of the record and its reference given back (on this thread) when the
// delivery ends, also when the callback throws.
class TargetInUse {
 public:
  TargetInUse(napi_env env, ChannelTarget*& target, napi_value channel_callback)
      : env_(env), target_(target), callback_(channel_callback) {
    target = nullptr;
    if (target_ != nullptr) callback_ = target_->Callback(env);
  }
  TargetInUse(const TargetInUse&) = delete;
  TargetInUse& operator=(const TargetInUse&) = delete;
  ~TargetInUse() {
    if (target_ != nullptr) target_->Unref(env_);
  }
  napi_value callback() const { return callback_; }

 private:
  napi_env env_;
  ChannelTarget* target_;
  napi_value callback_;
};

// Script thread of a channel: the callback a record goes to, its (borrowed)
// target's when it names one, else the channel's.
inline napi_value CallbackOf(napi_env env, const ChannelTarget* target,
                             napi_value channel_callback) {
  return target != nullptr ? target->Callback(env) : channel_callback;
}

// Base of a record type R queued on a channel:
//   struct R : ChannelRecord<R> {
//     static void Deliver(Napi::Env env, Napi::Function callback, R& r);
//   };
// `callback` is the channel's callback, or, when the record names a
// `target`, that target's (the record holds one reference on it, given up
// after delivery or with the record). This is how a task or call result
// travels on its environment's channel:
//   script thread:  pending->target = ChannelTarget::New(env, ch, cb);
//   any thread:     auto r = std::make_unique<TaskResultRecord>(...);
//                   r->target = pending->target (the pending record's
//                   reference moves into it);
//                   QueueOrGiveUp(r->target->channel(), r);
// A record that is dropped undelivered (refused, or discarded at teardown)
// gives its target reference back with it.
template <class R>
struct ChannelRecord : ChannelItem {
  ChannelRecord() : ChannelItem(&kind) {}
  ~ChannelRecord() {
    if (target != nullptr) target->Unref();
  }
  ChannelTarget* target = nullptr;
  static void DeliverErased(napi_env env, napi_value callback, ChannelItem* p,
                            bool* again);
  static void DiscardErased(ChannelItem* p, napi_env env) noexcept;
  static void Discard(R* r, napi_env) noexcept { delete r; }
  static constexpr ChannelItemKind kind{&DeliverErased, &DiscardErased};
};

// The event of a list with one subscriber: payload, (borrowed) target and
// the event's text in one allocation. R needs
//   static void Deliver(Napi::Env, Napi::Function, const R&, std::string_view text);
template <class R>
class SoloEvent : public ChannelItem {
 public:
  struct Free {
    void operator()(SoloEvent* e) const noexcept { Destroy(e); }
  };
  using Ptr = std::unique_ptr<SoloEvent, Free>;

  // Any thread. `text` is copied behind the record.
  static Ptr New(ChannelTarget* target, const R& payload, std::string_view text);

 private:
  SoloEvent(ChannelTarget* t, const R& p, size_t size)
      : ChannelItem(&kind), target_(t), payload_(p), size_(size) {}
  const char* Text() const { return reinterpret_cast<const char*>(this + 1); }
  static void Destroy(SoloEvent* e) noexcept;
  static void DeliverErased(napi_env env, napi_value callback, ChannelItem* p,
                            bool* again);
  static void DiscardErased(ChannelItem* p, napi_env) noexcept {
    Destroy(static_cast<SoloEvent*>(p));
  }
  static constexpr ChannelItemKind kind{&DeliverErased, &DiscardErased};

  ChannelTarget* const target_;  // borrowed; null: the channel's callback
  const R payload_;
  const size_t size_;
};

// One event for several subscribers: the payload and text once, the
// subscribers' roster (held by reference, the targets in it borrowed), and
// one queued item per channel (roster group) that walks that group's
// subscribers, one delivery per dispatch, in roster order. The producer,
// inside the read section in which the roster's targets are alive:
//   FanEvent<InfoRecord>::Send(roster, {...}, text);
// R needs the Deliver of SoloEvent. The event goes with the last of its
// items delivered or discarded (any thread); a channel that refuses its item
// (its environment is gone) or is already torn down simply does not
// deliver.
template <class R>
class FanEvent {
 public:
  using Roster = SubscriberRoster<ChannelTarget>;

  // Any thread. A group's key is its Channel; a null target in the roster
  // stands for the channel's own callback. Throws std::bad_alloc (nothing
  // is queued then).
  static void Send(const Roster* roster, const R& payload,
                   std::string_view text);

 private:
  // A channel's share of the event: queued once, delivered once per
  // subscriber of its group.
  struct Fan : ChannelItem {
    Fan() : ChannelItem(&kFanKind) {}
    FanEvent* event = nullptr;
    Channel* channel = nullptr;
    uint32_t next = 0;  // consumer: the roster index delivered next
    uint32_t end = 0;
  };

  FanEvent(const Roster* roster, const R& payload, size_t size, uint32_t fans)
      : payload_(payload), roster_(roster), size_(size), fans_(fans) {}
  ~FanEvent() { const_cast<Roster*>(roster_)->Unref(); }

  Fan* Fans() { return reinterpret_cast<Fan*>(this + 1); }
  const char* Text() { return reinterpret_cast<const char*>(Fans() + fans_); }
  void Unref() noexcept;
  static void FanDeliver(napi_env env, napi_value callback, ChannelItem* p,
                         bool* again);
  static void FanDiscard(ChannelItem* p, napi_env env) noexcept;
  static constexpr ChannelItemKind kFanKind{&FanDeliver, &FanDiscard};

  const R payload_;
  const Roster* const roster_;      // one reference, given up with the event
  const size_t size_;               // of the text
  const uint32_t fans_;
  std::atomic<uint32_t> refs_{1};   // the producer's hold + fans queued
};

}  // namespace kovren_js

#include "channel_inl.h"
