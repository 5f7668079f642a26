// The queue of a delivery channel: many producer threads, one consumer
// (the channel's script thread), no lock anywhere, and one word that tells
// the one producer whose push found the consumer idle to wake it. A channel
// keeps one per lane (the records of one lane) and one for the lanes that
// wait for their turn (channel.h).
//
// The word is the newest item's address with an "armed" bit: armed means a
// wake-up is outstanding or the consumer is working through what it took.
// A producer pushes with one compare-exchange, which also arms the word; the
// push that armed it is the one that wakes the consumer. The consumer takes
// the whole stack at once (leaving the word armed), turns it around into its
// own list and hands the items out oldest first; items of one producer come
// out in the order it pushed them, items of different producers in the
// order their pushes took effect. Only when its own list and the stack are
// both empty does it disarm the word, so exactly one wake-up is outstanding
// while items wait.
//
// Bounded steps. A stack taken whole may hold any backlog, and turning it
// around touches every item once. So one Pop turns at most kTurnBatch items:
// while a taken stack is longer, Pop hands nothing out and Done says more
// waits, and the consumer comes back for the next batch when its turn comes
// again. No single step of the consumer costs more than one batch, however
// much was queued (the channel counts steps and their time, channel.h).
//
// Ownership: an item belongs to its producer until Push returns kQueued or
// kFirst, then to the queue; the consumer owns what Pop hands out. Close (on
// the consumer's thread, or on a thread whose push armed the queue and so
// keeps the consumer away) discards what is queued and leaves a closed word
// behind, so every later push is refused and the caller keeps its item.
//
// Memory orders on `head_` (every other field is plain):
//
//   release                        acquire it pairs with       what it hands over
//   Push, PushChain: CAS (acq_rel) Pop: CAS taking the stack;  the items' fields and their `next`
//                                  Close: exchange             links (a chain's own links too),
//                                                              written before the CAS
//   Done: CAS disarming (acq_rel)  Push: the CAS that re-arms  the consumer's last touch of the
//                                  (acq_rel)                   items it handed out and of its lists
//                                                              (now empty), so the arming producer
//                                                              may write an item's `next` again
//                                                              (a lane re-entering the queue of
//                                                              lanes) or close the queue itself
//
// Why each pair holds on a weakly ordered CPU: every hand-over is a read-
// modify-write on the one word, so the acquiring side reads the value the
// releasing side wrote, or a later one in the same modification order made
// only by further read-modify-writes (a release sequence): a push that comes
// between keeps the earlier producer's release in force for the consumer.
// Plain loads of the word (the first look in Push and Pop, a CAS that fails)
// are relaxed: what they read is only a guess, checked again by a CAS.
#pragma once

#include <js_native_api_types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "schedule_points.h"

namespace kovren_js {

struct ChannelItem;
struct FanItemOps;  // channel.h

// What a channel does with one kind of item. Lives in static storage.
struct ChannelItemKind {
  // Script thread of the channel: builds the arguments, calls the callback
  // the item names and frees the item. May throw Napi::Error; the item is
  // freed either way.
  void (*deliver)(napi_env env, ChannelItem* item);
  // Frees an item that will never be delivered. `env` is the channel's
  // environment when this runs on its script thread while the environment
  // is being torn down (an item may delete references it holds then); it is
  // null on any other thread, which happens only after the channel's close
  // deleted every reference its targets still held (channel.h).
  void (*discard)(ChannelItem* item, napi_env env) noexcept;
  // The parts of an event for several subscribers that the channel fans
  // out on its script thread (FanEvent, channel.h); null for other items.
  const FanItemOps* fan = nullptr;
};

// The head of every queued record; embed it (or derive from it).
struct ChannelItem {
  explicit ChannelItem(const ChannelItemKind* k) : kind(k) {}
  const ChannelItemKind* kind;
  ChannelItem* next = nullptr;  // the queue's link
};

class ChannelQueue {
 public:
  enum class Pushed {
    kQueued,  // queued behind others, or while the consumer works
    kFirst,   // queued and armed the queue: wake the consumer
    kClosed,  // refused: the queue was closed; the caller still owns it
  };

  ChannelQueue() = default;
  ChannelQueue(const ChannelQueue&) = delete;
  ChannelQueue& operator=(const ChannelQueue&) = delete;
  ~ChannelQueue() { Close(nullptr); }

  // Any thread. `before_arming()` runs (at most once) before the attempt
  // that would arm the queue, so a caller can make sure it may still touch
  // what the wake-up needs after its item has become the queue's.
  template <class BeforeArming>
  Pushed Push(ChannelItem* item, BeforeArming&& before_arming) noexcept {
    return PushChain(item, item, before_arming);
  }
  Pushed Push(ChannelItem* item) noexcept {
    return Push(item, [] {});
  }

  // Any thread: several items at once, linked through their `next` from
  // `newest` to `oldest` (whose `next` is the queue's); they come out
  // oldest first, after what was queued before. One compare-exchange for
  // all of them; answers and `before_arming` as for Push.
  template <class BeforeArming>
  Pushed PushChain(ChannelItem* newest, ChannelItem* oldest,
                   BeforeArming&& before_arming) noexcept {
    uintptr_t word = head_.load(std::memory_order_relaxed);
    bool warned = false;
    for (;;) {
      if (word == kClosedWord) {
        // Paired with Close: the refused caller may go on to free what the
        // closing thread still touched before it closed (channel.h).
        (void)head_.load(std::memory_order_acquire);
        return Pushed::kClosed;
      }
      if (!(word & kArmed) && !warned) {
        before_arming();
        warned = true;
      }
      oldest->next = reinterpret_cast<ChannelItem*>(word & ~kArmed);
      if (head_.compare_exchange_weak(word,
                                      reinterpret_cast<uintptr_t>(newest) | kArmed,
                                      std::memory_order_acq_rel,
                                      std::memory_order_relaxed)) {
        return (word & kArmed) ? Pushed::kQueued : Pushed::kFirst;
      }
    }
  }

  // At most this many items are turned around in one Pop.
  static constexpr uint32_t kTurnBatch = 1024;

  // Consumer only. The oldest item, or null: nothing is queued, or this
  // call was one step of turning a long backlog around (then Done answers
  // true and a later Pop goes on with it). Once a wake-up arrived, an item
  // or such a step is always there for it.
  ChannelItem* Pop() noexcept {
    if (out_ == nullptr) {
      if (taken_ == nullptr) {
        uintptr_t word = head_.load(std::memory_order_relaxed);
        // Taken while armed, and left armed: the consumer is at work.
        while (word != kClosedWord && (word & ~kArmed) != 0 &&
               !head_.compare_exchange_weak(word, kArmed,
                                            std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
        }
        if (word == kClosedWord) return nullptr;
        taken_ = reinterpret_cast<ChannelItem*>(word & ~kArmed);
      }
      for (uint32_t n = 0; taken_ != nullptr && n < kTurnBatch; ++n) {
        ChannelItem* next = taken_->next;
        taken_->next = turned_;
        turned_ = taken_;
        taken_ = next;
      }
      if (taken_ != nullptr) return nullptr;  // more of the backlog to turn
      out_ = turned_;
      turned_ = nullptr;
    }
    ChannelItem* item = out_;
    if (item != nullptr) {
      out_ = item->next;
      // The next Pop reads that item's link: fetched while this one is
      // delivered, a long backlog costs one cache miss per item less.
      if (out_ != nullptr) __builtin_prefetch(out_);
    }
    return item;
  }

  // Consumer only: whether a taken backlog is still being turned around
  // (the last Pop was such a step).
  bool Turning() const noexcept { return taken_ != nullptr; }

  // Consumer only: whether an item waits, without disarming. A guess only
  // for items pushed meanwhile; what it reports as waiting does wait.
  bool Waiting() const noexcept {
    if (out_ != nullptr || taken_ != nullptr) return true;
    const uintptr_t word = head_.load(std::memory_order_relaxed);
    return word != kClosedWord && (word & ~kArmed) != 0;
  }

  // Consumer only, once per Pop when it is done with what it got. True when
  // more items wait: the consumer must wake itself again. False when the
  // queue is empty (it is disarmed then: the next push wakes the consumer)
  // or closed.
  bool Done() noexcept {
    if (out_ != nullptr || taken_ != nullptr) return true;
    uintptr_t word = kArmed;
    if (head_.compare_exchange_strong(word, 0, std::memory_order_acq_rel,
                                      std::memory_order_relaxed)) {
      return false;
    }
    return word != kClosedWord && (word & ~kArmed) != 0;
  }

  // Consumer only, on demand (diagnostics): how many items wait, its own
  // lists (ready, and a backlog half turned around) and what was pushed
  // since. The pushed items' links were written before the compare-exchange
  // that made each one the head, and every change of the word is a
  // read-modify-write, so the acquire load sees them all; nobody but this
  // consumer takes an item out.
  size_t CountWaiting() const noexcept {
    size_t count = 0;
    for (const ChannelItem* i = out_; i != nullptr; i = i->next) ++count;
    for (const ChannelItem* i = turned_; i != nullptr; i = i->next) ++count;
    for (const ChannelItem* i = taken_; i != nullptr; i = i->next) ++count;
    const uintptr_t word = head_.load(std::memory_order_acquire);
    if (word == kClosedWord) return count;
    const auto* pushed = reinterpret_cast<const ChannelItem*>(word & ~kArmed);
    for (const ChannelItem* i = pushed; i != nullptr; i = i->next) ++count;
    return count;
  }

  // Consumer only, on demand (diagnostics): `visit(item)` for every item
  // waiting, in no particular order (as CountWaiting reads them).
  template <class Visit>
  void ForEachWaiting(Visit&& visit) const {
    for (const ChannelItem* i = out_; i != nullptr; i = i->next) visit(i);
    for (const ChannelItem* i = turned_; i != nullptr; i = i->next) visit(i);
    for (const ChannelItem* i = taken_; i != nullptr; i = i->next) visit(i);
    const uintptr_t word = head_.load(std::memory_order_acquire);
    if (word == kClosedWord) return;
    for (const ChannelItem* i = reinterpret_cast<const ChannelItem*>(word & ~kArmed);
         i != nullptr; i = i->next) {
      visit(i);
    }
  }

  // The consumer's thread, or the thread whose push armed the queue (no
  // consumer can reach it then). Discards everything queued; later pushes
  // are refused, and see everything this thread did before closing.
  // `env` as for discard. Touches nothing of the queue after the exchange:
  // a push refused from then on may free the queue's owner at once (and
  // with it the queue), and so may an item's discard.
  void Close(napi_env env) noexcept {
    ChannelItem* out = out_;
    ChannelItem* turned = turned_;
    ChannelItem* taken = taken_;
    out_ = turned_ = taken_ = nullptr;
    const uintptr_t word = head_.exchange(kClosedWord, std::memory_order_acq_rel);
    KOVREN_JS_SCHEDULE_POINT(kQueueClosed, this);
    DiscardList(out, env);
    DiscardList(turned, env);
    DiscardList(taken, env);
    if (word != kClosedWord) {
      DiscardList(reinterpret_cast<ChannelItem*>(word & ~kArmed), env);
    }
  }

 private:
  // Items are at least pointer-aligned, so the low bit is free; the closed
  // word is no item's address.
  static constexpr uintptr_t kArmed = 1;
  static constexpr uintptr_t kClosedWord = ~uintptr_t{0};

  static void DiscardList(ChannelItem* item, napi_env env) noexcept {
    while (item != nullptr) {
      ChannelItem* next = item->next;
      item->kind->discard(item, env);
      item = next;
    }
  }

  std::atomic<uintptr_t> head_{0};  // newest item | kArmed, or kClosedWord
  // The consumer's: what it hands out (oldest first), and a taken stack
  // being turned around: the part turned so far (turned_, the newest items,
  // oldest first) and the rest (taken_, newest first). turned_ is empty
  // whenever taken_ is.
  ChannelItem* out_ = nullptr;
  ChannelItem* turned_ = nullptr;
  ChannelItem* taken_ = nullptr;
};

}  // namespace kovren_js
