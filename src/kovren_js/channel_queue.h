// The queue inside a delivery channel: many producer threads, one consumer
// (the channel's script thread), no lock anywhere, and a count that tells
// the one producer whose push made the queue non-empty to wake the consumer.
//
// Producers push onto a lock-free stack (one compare-exchange) and raise the
// count (one add). The consumer takes the whole stack at once with an
// exchange, turns it around into its own list and hands the items out
// oldest first; items of one producer come out in the order it pushed them,
// items of different producers in the order their pushes took effect. After
// each item it lowers the count; while the count stays above zero it wakes
// itself again, so exactly one wake-up is outstanding while items wait.
//
// Ownership: an item belongs to its producer until Push returns, then to the
// queue; the consumer owns what Pop hands out. Close (on the consumer's
// thread, or once no consumer can run) discards what is queued, and every
// push from then on is refused or discards what it finds.
#pragma once

#include <js_native_api_types.h>

#include <atomic>
#include <cstdint>

namespace kovren_js {

struct ChannelItem;

// What a channel does with one kind of item. Lives in static storage.
struct ChannelItemKind {
  // Script thread of the channel: builds the arguments, calls the callback
  // (the channel's own, or one the item carries) and frees the item. May
  // throw Napi::Error; the item is freed either way.
  void (*deliver)(napi_env env, napi_value callback, ChannelItem* item);
  // Frees an item that will never be delivered. `env` is the channel's
  // environment when this runs on its script thread while the environment
  // is being torn down (an item may delete references it holds then); it is
  // null on any other thread, where the environment frees what is left.
  void (*discard)(ChannelItem* item, napi_env env) noexcept;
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
    kQueued,  // queued behind others (or dropped with a closed queue)
    kFirst,   // queued and made the queue non-empty: wake the consumer
    kClosed,  // refused: the queue was closed; the caller still owns it
  };

  ChannelQueue() = default;
  ChannelQueue(const ChannelQueue&) = delete;
  ChannelQueue& operator=(const ChannelQueue&) = delete;
  ~ChannelQueue() { Close(nullptr); }

  // Any thread.
  Pushed Push(ChannelItem* item) noexcept {
    if (count_.load(std::memory_order_acquire) & kClosed) return Pushed::kClosed;
    ChannelItem* head = head_.load(std::memory_order_relaxed);
    do {
      item->next = head;
    } while (!head_.compare_exchange_weak(head, item, std::memory_order_release,
                                          std::memory_order_relaxed));
    const uint64_t before = count_.fetch_add(1, std::memory_order_acq_rel);
    if (before & kClosed) {
      // Closed while this push was under way: nobody will take the stack
      // any more, so whoever finds items on it discards them.
      DiscardStack(nullptr);
      return Pushed::kQueued;
    }
    return before == 0 ? Pushed::kFirst : Pushed::kQueued;
  }

  // Consumer only. The oldest item, or null when nothing is queued. Once a
  // wake-up arrived, an item is always there for it.
  ChannelItem* Pop() noexcept {
    if (out_ == nullptr) {
      ChannelItem* stack = head_.exchange(nullptr, std::memory_order_acquire);
      ChannelItem* reversed = nullptr;
      while (stack != nullptr) {
        ChannelItem* next = stack->next;
        stack->next = reversed;
        reversed = stack;
        stack = next;
      }
      out_ = reversed;
    }
    ChannelItem* item = out_;
    if (item != nullptr) out_ = item->next;
    return item;
  }

  // Consumer only, once per popped item when it is done with it. True when
  // more items wait: the consumer must wake itself again.
  bool Done() noexcept {
    return (count_.fetch_sub(1, std::memory_order_acq_rel) & ~kClosed) > 1;
  }

  // The consumer's thread, or any thread once no consumer can run. Discards
  // everything queued; later pushes are refused. `env` as for discard.
  void Close(napi_env env) noexcept {
    count_.fetch_or(kClosed, std::memory_order_acq_rel);
    ChannelItem* item = out_;
    out_ = nullptr;
    DiscardList(item, env);
    DiscardStack(env);
  }

  bool Closed() const noexcept {
    return (count_.load(std::memory_order_acquire) & kClosed) != 0;
  }

 private:
  static constexpr uint64_t kClosed = uint64_t{1} << 63;

  void DiscardStack(napi_env env) noexcept {
    DiscardList(head_.exchange(nullptr, std::memory_order_acquire), env);
  }
  static void DiscardList(ChannelItem* item, napi_env env) noexcept {
    while (item != nullptr) {
      ChannelItem* next = item->next;
      item->kind->discard(item, env);
      item = next;
    }
  }

  std::atomic<ChannelItem*> head_{nullptr};  // newest first
  std::atomic<uint64_t> count_{0};           // kClosed | items not yet done
  ChannelItem* out_ = nullptr;               // consumer's, oldest first
};

}  // namespace kovren_js
