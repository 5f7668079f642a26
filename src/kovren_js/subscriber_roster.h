// An immutable snapshot of a subscriber list's active functions, grouped by
// a key (the delivery channel in the addon) and in list order within each
// group, shared by every event published while it is the list's current one.
//
// Made by the list on every change, under the list's lock; read by plugin
// threads inside the list's read section, where the functions it names are
// alive (see SubscriberList). An event that keeps the roster past that
// section holds a reference on it; the functions it names are then
// borrowed, which the addon's delivery makes sound (ChannelTarget).
//
// Ownership: reference counted; the list holds one reference while the
// roster is current, every event that keeps it one more. Freed by whoever
// drops the last (any thread). One allocation: header, groups, functions.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

namespace kovren_js {

template <class Fn>
class alignas(alignof(void*) * 2) SubscriberRoster {
 public:
  struct Group {
    const void* key;
    uint32_t first;  // index of its first function
    uint32_t count;
  };

  // `entries` in list order: each function with the key of its group.
  // Throws std::bad_alloc.
  static SubscriberRoster* Make(const std::vector<std::pair<Fn*, const void*>>& entries) {
    std::vector<Group> groups;
    std::vector<uint32_t> group_of(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      const void* key = entries[i].second;
      uint32_t g = 0;
      while (g < groups.size() && groups[g].key != key) ++g;
      if (g == groups.size()) groups.push_back(Group{key, 0, 0});
      ++groups[g].count;
      group_of[i] = g;
    }
    uint32_t next = 0;
    for (Group& g : groups) {
      g.first = next;
      next += g.count;
    }
    void* block = ::operator new(sizeof(SubscriberRoster) +
                                 groups.size() * sizeof(Group) +
                                 entries.size() * sizeof(Fn*));
    auto* r = new (block) SubscriberRoster(static_cast<uint32_t>(entries.size()),
                                           static_cast<uint32_t>(groups.size()));
    std::vector<uint32_t> filled(groups.size(), 0);
    for (size_t g = 0; g < groups.size(); ++g) r->Groups()[g] = groups[g];
    for (size_t i = 0; i < entries.size(); ++i) {
      const uint32_t g = group_of[i];
      r->Fns()[groups[g].first + filled[g]++] = entries[i].first;
    }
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
  uint32_t groups() const { return groups_; }
  const Group& group(uint32_t g) const { return Groups()[g]; }
  Fn* at(uint32_t i) const { return Fns()[i]; }

 private:
  SubscriberRoster(uint32_t size, uint32_t groups) : size_(size), groups_(groups) {}
  ~SubscriberRoster() = default;

  Group* Groups() const {
    return reinterpret_cast<Group*>(const_cast<SubscriberRoster*>(this) + 1);
  }
  Fn** Fns() const { return reinterpret_cast<Fn**>(Groups() + groups_); }

  std::atomic<uint32_t> refs_{1};
  const uint32_t size_;
  const uint32_t groups_;
};

}  // namespace kovren_js
