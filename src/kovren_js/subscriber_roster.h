// An immutable snapshot of a subscriber list's active functions, in list
// order within each RosterKey, shared by every event published while it is
// the list's current one.
//
// Made by the list on every change, under the list's lock; read by plugin
// threads inside the list's read section, where the functions it names are
// alive (see SubscriberList). An event that keeps the roster past that
// section holds a reference on it; the functions it names are then
// borrowed, which the addon's delivery makes sound (ChannelTarget).
//
// Ownership: reference counted; the list holds one reference while the
// roster is current, every event that keeps it one more. Freed by whoever
// drops the last (any thread). One allocation: header, functions.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
#include <vector>

namespace kovren_js {

// Where a function goes in a roster: functions of one key stay together, in
// list order, smaller keys first. The key of a function never changes. By
// default every function has the same key (list order); the addon's
// targets group the ones its delivery fans out per channel (channel.h).
template <class Fn>
struct RosterKey {
  static uintptr_t Of(const Fn*) noexcept { return 0; }
};

template <class Fn>
class alignas(alignof(void*) * 2) SubscriberRoster {
 public:
  // `fns` in list order; the roster keeps them in that order within each
  // RosterKey. Throws std::bad_alloc.
  static SubscriberRoster* Make(const std::vector<Fn*>& fns) {
    void* block = ::operator new(sizeof(SubscriberRoster) + fns.size() * sizeof(Fn*));
    auto* r = new (block) SubscriberRoster(static_cast<uint32_t>(fns.size()));
    Fn** out = r->Fns();
    for (size_t i = 0; i < fns.size(); ++i) out[i] = fns[i];
    std::stable_sort(out, out + fns.size(), [](const Fn* a, const Fn* b) {
      return RosterKey<Fn>::Of(a) < RosterKey<Fn>::Of(b);
    });
    return r;
  }

  void Ref() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Unref() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      this->~SubscriberRoster();
      ::operator delete(static_cast<void*>(this));
    }
  }

  uint32_t size() const { return size_; }
  Fn* at(uint32_t i) const { return Fns()[i]; }

 private:
  explicit SubscriberRoster(uint32_t size) : size_(size) {}
  ~SubscriberRoster() = default;

  Fn** Fns() const {
    return reinterpret_cast<Fn**>(const_cast<SubscriberRoster*>(this) + 1);
  }

  std::atomic<uint32_t> refs_{1};
  const uint32_t size_;
};

}  // namespace kovren_js
