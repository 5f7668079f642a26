// An environment's delivery channel: many native producers, one script
// thread, records delivered in lanes served in turn, each record in its own
// callback scope, with no lock and no Node-API call on the producer's common
// path.
//
// Lanes. A lane is one stream whose order is kept: the environment's task
// results (with the TestAsync events), its call results, and each
// subscription's events. The lanes share the script thread's time
// (LaneSchedule, channel_lanes.h): every ready lane gets an equal share of
// the delivery time in turn, however much its records cost (a lane that
// needs less is served in full), order within a lane as pushed (each
// producer's records in its order), no order between lanes. Only the push
// that found the schedule idle wakes the script thread. A stream's further
// subscribers have lanes that the channel feeds itself: the producer pushes
// one group per event onto the channel's fan lane, and that lane's turn
// appends the event to each of their lanes (FanEvent).
//
// Turns of the event loop. Every record is one call of the wake-up function
// (WakeupFunction, wakeup_function.h): the channel queues the next call from inside
// the current one, so ticks and microtasks run between two records. A call
// is one step: one record delivered, or one bounded batch of a backlog
// turned around (ChannelQueue). A runtime runs such calls back to back (Node
// up to 1000 of them), so after kTurnBudget of work on the script thread
// (every step's whole time, not only its callback) or kTurnSteps steps,
// whichever comes first, the channel instead queues a call of its second
// function, the relay, and lets the wake-up's run end with nothing queued;
// the relay's call, which the runtime makes only after its own run for the
// wake-up ended (on Node: on a later pass over the loop's wake-up handles,
// so timers, immediates and I/O come in between), queues the wake-up again.
// So a run of the wake-up is bounded in steps whatever is queued, and ends
// by the channel's own choice, before the runtime's limit would end it.
//
// Who owns what. The environment holds the channel (env_instance_data) and
// owns the two result lanes and the fan lane through it; a subscription's
// target (ChannelTarget) owns its own lane. Records belong to the producer until Queue answers napi_ok,
// then to the lane; the script thread frees each one after delivering it.
// A Channel is reference counted: the holder one reference (given up by
// Release), each function's runtime side one (given up when the runtime
// finalises it), each target one.
//
// Teardown. When the environment is torn down before the holder released the
// channel, the environment's teardown (CloseAtTeardown, env_teardown.h), or
// the wake-up function's finaliser if that comes first (both on the
// environment's thread), closes the ready queue: every ready lane is closed
// and its records discarded there (discard gets the environment), nothing
// is delivered afterwards, and every later Queue answers napi_closing while
// the caller keeps its record (a push that finds its lane empty in that moment sees the
// ready queue closed and discards the lane's records itself). A record
// accepted in the short window between the runtime starting to close and the
// finaliser is discarded; Queue has answered napi_ok for it (like a thread-
// safe function call whose item the runtime drops at teardown).
//
// Callback references at the close. A target can outlive its channel's
// close: a call pending on a binding of another environment, or on one
// whose report comes later, holds its target until the plugin reports it,
// and a TestAsync registration until its Kernel object lets go of it. The
// runtime does not delete a reference its environment still has at the end
// (it only unlinks it), and nothing may once the environment is gone. So
// the channel lists its live targets (on its script thread only: they are
// made there, their last reference goes there until the close, and an item
// is freed elsewhere only once the lanes refuse it) and, right before it
// closes its lanes, deletes the callback reference of every target still
// listed; such a target's last reference later frees the target alone.
//
// Use (script thread unless said otherwise):
//   AssignTask:   record->callback.Put(ChannelTarget::New(env,
//                     env_instance_data::SharedChannel(env), callback,
//                     LaneOf::kTasks, keeper));
//   ReturnTask (any thread):
//                 auto event = std::make_unique<TaskResultRecord>(...);
//                 event->target = record->callback.Take();  // atomically
//                 QueueOrGiveUp(event->target, event);
//   DirectCall and ReturnCall: the same with LaneOf::kCalls and a
//                 CallResultRecord.
//   Subscribe:    list.Add(ChannelTarget::New(env, channel, fn,
//                     LaneOf::kOwn or, with others active, LaneOf::kFanned,
//                     keeper));
//   ReturnInfo, ReturnData (any thread), inside the list's read section
//                 (SubscriberList::WithRoster):
//                 FanEvent<InfoRecord>::Send(roster, {...}, text);
//                 (SoloEvent<InfoRecord>::New and QueueOrGiveUp for a
//                 roster of one)
//   Unsubscribe:  the list releases the target once its readers are gone;
//                 its last reference goes through its lane (a fanned
//                 target's through the fan lane), behind every event
//                 already queued that borrows it.
//
// Per record: one allocation (the record itself), no copy, and on the
// producer side one compare-exchange, a second when its lane was empty; the
// wake-up (the runtime's mutex and an event-loop wake-up) only when the
// script thread was idle. An event for several subscribers is one
// allocation and, per channel, one compare-exchange onto the fan lane for
// all of its further subscribers (and one per producer-fed lane, with the
// lanes it made ready pushed together; FanEvent); the channel appends it to
// the further subscribers' lanes itself, a pointer each.
#pragma once

#include <node_api.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include "channel_lanes.h"
#include "channel_queue.h"
#include "wakeup_function.h"
#include "handle_slot.h"
#include "object_keeper.h"
#include "subscriber_roster.h"
#include "test_tallies.h"

namespace kovren_js {

class Channel;
class ChannelTarget;

// Which lane a target's records travel in.
enum class LaneOf {
  kTasks,   // the environment's task results and TestAsync events
  kCalls,   // the environment's direct-call results
  kOwn,     // a lane of the target's own (a subscription), fed by producers
  kFanned,  // a lane of the target's own, fed by the channel from its fan
            // lane (a further subscription of a stream; see FanEvent)
};

// What the channel does on its script thread with the parts of an event for
// several subscribers (FanEvent); in static storage.
struct FanItemOps {
  // A group of subscribers on one channel: the event goes onto the lane of
  // each of them (Channel::AppendFanned); returns how many took it.
  uint32_t (*distribute)(ChannelItem* group, Channel* channel, napi_env env);
  // One subscriber's entry, taken off its lane: delivered to `target`.
  void (*deliver_to)(napi_env env, ChannelItem* entry, ChannelTarget* target);
  // Diagnostics: whether the group still owes `target` the event.
  bool (*names)(const ChannelItem* group, const ChannelTarget* target);
};

class Channel {
 public:
  // What one turn of the event loop may spend on deliveries before the
  // channel lets the loop run its timers, immediates and I/O.
  static constexpr std::chrono::nanoseconds kTurnBudget =
      std::chrono::milliseconds(4);
  // The most steps (calls of the wake-up) in one turn, below the runtime's
  // own limit of calls in a row.
  static constexpr uint32_t kTurnSteps = 500;

  // Script thread. Keeps the event loop alive only while a Hold lasts.
  // Throws Napi::Error when the runtime refuses.
  static Channel* New(napi_env env);

  // Any thread, exactly once by the holder; afterwards nobody may queue.
  // Records queued before are still delivered.
  void Release() noexcept;

  bool TornDown() const noexcept { return torn_down_.load(); }

  // The environment's thread, at its teardown, before the holder's release:
  // closes the channel (see "Teardown"). A channel whose environment never
  // calls this closes with its wake-up function's finaliser only.
  void CloseAtTeardown() noexcept;

  // Any thread. The environment's teardown has begun dropping the work that
  // waits on this channel: nothing may start waiting on it again (a report
  // that failed to hand its result on does not put its task back). Set on
  // the environment's thread before it drops its tasks.
  void MarkDropping() noexcept { dropping_.store(true, std::memory_order_seq_cst); }
  bool Dropping() const noexcept { return dropping_.load(std::memory_order_seq_cst); }

  // The lane of the environment's task or call results.
  Lane* ResultLane(LaneOf which) { return which == LaneOf::kCalls ? &calls_ : &tasks_; }

  // Any thread: `item` onto `lane` (see ChannelTarget::Queue). napi_ok: it
  // now belongs to the lane; napi_closing: the environment is torn down and
  // the caller still owns it.
  napi_status Queue(Lane* lane, ChannelItem* item) noexcept;

  // Any thread, for an event with several subscribers (FanEvent): `item`
  // onto `lane`, which, found empty, joins `batch` instead of the ready
  // lanes (LaneSchedule::PushHeld); ReadyAll then makes the whole batch
  // ready at once, before the caller lets go of what the records need.
  napi_status QueueHeld(Lane* lane, ChannelItem* item,
                        LaneSchedule::Batch* batch) noexcept {
    return lanes_.PushHeld(lane, item, batch) == LaneSchedule::Pushed::kClosed
               ? napi_closing
               : napi_ok;
  }
  void ReadyAll(LaneSchedule::Batch* batch) noexcept;

  // Any thread: one group of a FanEvent onto the channel's fan lane, whose
  // turn appends the event to the lanes of the group's subscribers here.
  // Answers as Queue.
  napi_status QueueFan(ChannelItem* group) noexcept {
    if (TornDown()) return napi_closing;
    return Queue(&fan_, group);
  }

  // Script thread, while a group or a target's end is taken off the fan
  // lane: `entry` at the end of `target`'s lane (LaneOf::kFanned). False
  // when there was no memory for it (the entry stays the caller's).
  bool AppendFanned(ChannelTarget* target, ChannelItem* entry, napi_env env) noexcept;

  // Script thread. The first Hold makes the channel keep the event loop
  // alive, the Unhold matching the last Hold lets it go again.
  void Hold(napi_env env);
  void Unhold(napi_env env);

  // Any thread. A further owner that keeps the channel object (not its
  // functions) alive: each Share is matched by one Unshare.
  void Share() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Unshare() noexcept { Unref(); }

  // Script thread, on demand (diagnostics): whether live targets keep the
  // event loop alive now, and `visit(target)` for each of them.
  bool HoldsLoop() const noexcept { return holds_ > 0; }
  template <class Visit>
  void ForEachLiveTarget(Visit&& visit) const {
    for (const ChannelTarget* t = live_targets_; t != nullptr; t = NextLive(t)) {
      visit(t);
    }
  }

  // Test builds: the live targets on this channel, and the runs of its
  // wake-up (empty otherwise).
  test_tallies::ChannelTally target_tally;
  test_tallies::TurnTally turn_tally;

 private:
  explicit Channel(napi_env env);
  ~Channel() = default;

  friend class ChannelTarget;

  void Wake() noexcept;
  // Script thread, at the end of one delivery with more waiting.
  void Continue() noexcept;
  // Script thread: the live targets' list (see "Callback references at the
  // close"). Delist is a no-op for a target no longer listed.
  void Enlist(ChannelTarget* t) noexcept;
  void Delist(ChannelTarget* t) noexcept;
  // Script thread: deletes the callback reference of every listed target
  // and empties the list, then closes the lanes.
  void Close(napi_env env) noexcept;
  void DeliverOne(napi_env env);
  // Script thread, the fan lane's turn: `item` and more, up to a batch.
  void FanOut(napi_env env, ChannelItem* item);
  // Script thread (diagnostics): what the fan lane still owes `target`.
  size_t FanWaitingFor(const ChannelTarget* target) const noexcept;
  void Unref() noexcept;
  static const ChannelTarget* NextLive(const ChannelTarget* t) noexcept;
  static void RunWakeup(napi_env env, void* self);
  static void RunRelay(napi_env env, void* self);
  static void OnTeardown(void* self);

  LaneSchedule lanes_;
  Lane tasks_;
  Lane calls_;
  Lane end_;  // the holder's release: a mark that takes its turn last
  // Events for several subscribers, one group per event (FanEvent), and
  // the ends of the targets whose lanes they feed; closed last.
  Lane fan_;
  HandleSlot<WakeupFunction> wakeup_;
  HandleSlot<WakeupFunction> relay_;
  napi_env env_;
  // Script thread: work since the loop's last turn, steps since then, and
  // when the clock was last read while a run of the wake-up is under way.
  std::chrono::nanoseconds spent_{0};
  uint32_t steps_ = 0;
  std::chrono::steady_clock::time_point measured_at_;
  bool measuring_ = false;
  uint32_t holds_ = 0;                 // script thread only
  ChannelTarget* live_targets_ = nullptr;  // script thread only
  std::atomic<bool> torn_down_{false};
  std::atomic<bool> dropping_{false};
  std::atomic<uint32_t> refs_{3};  // holder + the two functions' runtime sides
};

// One script callback reached through its environment's channel, in the
// lane it was made for. Reference counted: the creator holds one reference,
// every record queued for it another. While it lives it holds the channel
// (keeps the event loop alive), and the script object its work was asked
// for through, when that object lives in the same environment (counted
// once on the object's keeper, object_keeper.h). When the last reference
// goes, its callback reference is deleted and both holds ended on its own
// script thread: at once when the last Unref names the environment (a
// script-thread call there) and the target has no lane of its own,
// otherwise through its lane, behind everything queued there. A target that
// outlives the channel's close had its callback reference deleted by the
// close (see Channel, "Callback references at the close"); its last
// reference, on any thread, then frees the target alone (leaving the object
// to its own teardown release).
//
// Borrowing: an event (SoloEvent, FanEvent) names targets without counting
// them. That is sound because a lender (the subscriber list) holds its
// reference until the event is queued and gives its last reference back
// without an environment, i.e. through the target's lane: the target is then
// freed behind every event that borrows it, and an event discarded at
// teardown never touches its targets.
class ChannelTarget : private ChannelItem {
 public:
  // Script thread of `channel`'s environment. `keeper`, when given, is the
  // keeper (in this environment) of the object whose work the target
  // carries. Throws "Invalid argument" for a callback that is not a
  // function, Napi::Error when the runtime refuses a hold.
  static ChannelTarget* New(napi_env env, Channel* channel, napi_value callback,
                            LaneOf lane, ObjectKeeper* keeper = nullptr);

  void Ref() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  // Any thread; `env` only on the channel's own script thread.
  void Unref(napi_env env = nullptr) noexcept;
  // The holder's release, so that a HandleSlot<ChannelTarget> owns a target.
  // Any thread.
  void Release() noexcept { Unref(); }
  // Unref of a record's target, if it has one; empties `target`.
  static void GiveBack(ChannelTarget*& target, napi_env env) noexcept {
    if (ChannelTarget* t = target) {
      target = nullptr;
      t->Unref(env);
    }
  }
  // Any thread: a record for this target onto its lane. napi_ok: it now
  // belongs to the lane; napi_closing: the environment is torn down and the
  // caller still owns it.
  napi_status Queue(void* item) noexcept;
  // Any thread: the same for one subscriber's share of a FanEvent, its lane
  // joining `batch` when found empty (Channel::QueueHeld).
  napi_status QueueHeld(ChannelItem* item, LaneSchedule::Batch* batch) noexcept {
    if (channel_->TornDown()) return napi_closing;
    return channel_->QueueHeld(lane_, item, batch);
  }
  bool TornDown() const noexcept { return channel_->TornDown(); }
  Channel* channel() const { return channel_; }
  // The keeper it counts on, or null (fixed at creation).
  ObjectKeeper* keeper() const { return keeper_; }
  // Script thread of the channel, on demand (diagnostics): the records
  // waiting in the target's own lane (a subscription's events); 0 for a
  // target of a shared lane.
  size_t QueuedOwn() const noexcept {
    if (lane_ != &own_) return 0;
    return own_.fed() ? own_.Waiting() + channel_->FanWaitingFor(this) : own_.Waiting();
  }
  // Fixed at creation: whether the target's lane is fed from the channel's
  // fan lane (LaneOf::kFanned).
  bool Fanned() const noexcept { return own_.fed(); }
  // Script thread of the channel.
  napi_value Callback(napi_env env) const;

 private:
  friend class Channel;  // its list of live targets

  ChannelTarget(Channel* channel, napi_ref callback, LaneOf lane,
                ObjectKeeper* keeper);
  ~ChannelTarget() = default;
  static void GoneDeliver(napi_env env, ChannelItem* item);
 public:
  // Script thread: the end of a fanned target taken off the fan lane.
  static bool IsEnd(const ChannelItem* item) noexcept { return item->kind == &kGoneKind; }
 private:
  static void GoneDiscard(ChannelItem* item, napi_env env) noexcept;
  static void Free(ChannelTarget* t, napi_env env, bool alive) noexcept;
  static const ChannelItemKind kGoneKind;

  Channel* const channel_;
  Lane* const lane_;
  Lane own_;  // the lane of a kOwn target; unused otherwise
  // Deleted, and emptied, by the channel's close when the target outlives
  // it. Script thread of the channel only.
  napi_ref callback_;
  ObjectKeeper* const keeper_;  // counted on; null when it holds no object
  std::atomic<uint32_t> refs_{1};
  // The channel's list of live targets; script thread of the channel only.
  ChannelTarget* live_prev_ = nullptr;
  ChannelTarget* live_next_ = nullptr;
};

// A roster names the targets a producer pushes links for first, then the
// fanned ones, each channel's together (FanEvent).
template <>
struct RosterKey<ChannelTarget> {
  static uintptr_t Of(const ChannelTarget* t) noexcept {
    return t->Fanned() ? reinterpret_cast<uintptr_t>(t->channel()) : 0;
  }
};

// Where a pending task, a pending call or a subscription holds its script
// callback: a target on its environment's channel, taken out exactly once.
using TargetSlot = HandleSlot<ChannelTarget>;

// Script thread of a channel, while one record is delivered: the callback it
// goes to. The target is taken out of the record and its reference given back
// (on this thread) when the delivery ends, also when the callback throws.
class TargetInUse {
 public:
  TargetInUse(napi_env env, ChannelTarget*& target)
      : env_(env), target_(target) {
    target = nullptr;
  }
  TargetInUse(const TargetInUse&) = delete;
  TargetInUse& operator=(const TargetInUse&) = delete;
  ~TargetInUse() {
    if (target_ != nullptr) target_->Unref(env_);
  }
  napi_value callback() const { return target_->Callback(env_); }

 private:
  napi_env env_;
  ChannelTarget* target_;
};

// Base of a record type R queued on a lane:
//   struct R : ChannelRecord<R> {
//     static void Deliver(Napi::Env env, Napi::Function callback, R& r);
//   };
// `callback` is the record's `target`'s (the record holds one reference on
// it, given up after delivery or with the record). A record that is dropped
// undelivered (refused, or discarded at teardown) gives its target
// reference back with it.
template <class R>
struct ChannelRecord : ChannelItem {
  ChannelRecord() : ChannelItem(&kind) {}
  ~ChannelRecord() {
    if (target != nullptr) target->Unref();
  }
  ChannelTarget* target = nullptr;
  static void DeliverErased(napi_env env, ChannelItem* p);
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
  static void DeliverErased(napi_env env, ChannelItem* p);
  static void DiscardErased(ChannelItem* p, napi_env) noexcept {
    Destroy(static_cast<SoloEvent*>(p));
  }
  static constexpr ChannelItemKind kind{&DeliverErased, &DiscardErased};

  ChannelTarget* const target_;  // borrowed
  const R payload_;
  const size_t size_;
};

// One event for several subscribers: the payload and text once, in one
// allocation, shared by every subscriber of the roster (targets borrowed).
// A subscriber's lane gets the event in one of two ways, fixed when its
// target is made:
//  - LaneOf::kOwn (a stream's first subscriber, the usual one-subscriber
//    case): a link of its own in the event, pushed onto its lane by the
//    producer; the lanes found empty are made ready together, one batch
//    per run of such subscribers on one channel;
//  - LaneOf::kFanned (further subscribers): one group per channel, pushed
//    onto that channel's fan lane; its turn, on the script thread, appends
//    the event to the lane of every fanned subscriber of the group there
//    (a pointer each, no allocation). So a further subscriber costs the
//    producer nothing but a look at its target, and the push of a group
//    covers them all. A fanned target's end travels on the fan lane too,
//    behind every group that names it, and so lands on its lane last.
// The groups hold the roster (one reference per event) until they are fanned
// out. The producer, inside the read section in which the roster's targets
// are alive:
//   FanEvent<InfoRecord>::Send(roster, {...}, text);
// R needs the Deliver of SoloEvent. The event goes with the last of its
// links, groups and entries delivered or discarded (any thread); a lane
// that refuses (its environment is gone) simply does not deliver.
template <class R>
class FanEvent {
 public:
  using Roster = SubscriberRoster<ChannelTarget>;

  // Any thread. Throws std::bad_alloc (nothing is queued then).
  static void Send(const Roster* roster, const R& payload,
                   std::string_view text);

 private:
  // A kOwn subscriber's share of the event.
  struct Link : ChannelItem {
    Link(FanEvent* e, ChannelTarget* t) : ChannelItem(&kLinkKind), event(e), target(t) {}
    FanEvent* const event;
    ChannelTarget* const target;  // borrowed
  };
  // The fanned subscribers on one channel: a run of the roster (which
  // keeps them together, RosterKey<ChannelTarget>).
  struct Group : ChannelItem {
    Group(FanEvent* e, Channel* c, uint32_t f, uint32_t n)
        : ChannelItem(&kGroupKind), event(e), channel(c), first(f), count(n) {}
    FanEvent* const event;
    Channel* const channel;
    const uint32_t first;
    const uint32_t count;
  };
  // What a fanned subscriber's lane holds: the same entry on every lane.
  struct Entry : ChannelItem {
    explicit Entry(FanEvent* e) : ChannelItem(&kEntryKind), event(e) {}
    FanEvent* const event;
  };

  FanEvent(const R& payload, size_t size, uint32_t links, uint32_t groups)
      : payload_(payload), size_(size), links_(links), groups_(groups) {}
  ~FanEvent() {
    if (roster_ != nullptr) roster_->Unref();
  }

  Link* Links() { return reinterpret_cast<Link*>(this + 1); }
  Group* Groups() { return reinterpret_cast<Group*>(Links() + links_); }
  const char* Text() { return reinterpret_cast<const char*>(Groups() + groups_); }
  void Unref() noexcept;
  void DeliverTo(napi_env env, ChannelTarget* target);
  static void LinkDeliver(napi_env env, ChannelItem* p);
  static void LinkDiscard(ChannelItem* p, napi_env env) noexcept;
  static void GroupDiscard(ChannelItem* p, napi_env env) noexcept;
  static uint32_t GroupDistribute(ChannelItem* p, Channel* channel, napi_env env);
  static bool GroupNames(const ChannelItem* p, const ChannelTarget* target);
  static void EntryDeliverTo(napi_env env, ChannelItem* p, ChannelTarget* target);
  static void EntryDiscard(ChannelItem* p, napi_env env) noexcept;
  static constexpr ChannelItemKind kLinkKind{&LinkDeliver, &LinkDiscard};
  static constexpr FanItemOps kFanOps{&GroupDistribute, &EntryDeliverTo, &GroupNames};
  static constexpr ChannelItemKind kGroupKind{nullptr, &GroupDiscard, &kFanOps};
  static constexpr ChannelItemKind kEntryKind{nullptr, &EntryDiscard, &kFanOps};

  const R payload_;
  const size_t size_;               // of the text
  const uint32_t links_;
  const uint32_t groups_;
  Roster* roster_ = nullptr;        // held while groups wait
  Entry entry_{this};
  // The producer's hold, links and groups queued, entries on lanes.
  std::atomic<uint32_t> refs_{1};
};

}  // namespace kovren_js

#include "channel_inl.h"
