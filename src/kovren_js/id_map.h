// IdMap: a map from int ids to values in one flat array (open addressing), so
// that inserting, finding and erasing an id allocates nothing per entry.
//
// Why not std::map / std::unordered_map: with tens of thousands of ids live at
// once, every insert there allocates a node and every look-up walks pointers
// that miss the cache. Here an id, its "used" mark and its value sit side by
// side in one slot, and a look-up reads a few neighbouring slots.
//
// Layout and rules:
// - Capacity is a power of two; an id's home slot is a Fibonacci
//   (multiplicative) hash of its 32 bits, so sequential ids and strided ids
//   both spread over the array instead of piling up in one run.
// - Collisions probe linearly. Erasing shifts the following entries of the run
//   back (no tombstones), so a look-up stops at the first unused slot and long
//   insert/erase churn never slows it down.
// - Every int is a valid id: a slot says it is used with its own mark rather
//   than by holding a reserved id.
// - The array doubles when more than 5/8 of it would be used, and after an
//   erase leaves it less than 1/8 used it is rebuilt at the smallest size at
//   most a quarter full (at least kMinCapacity slots), so a burst of entries
//   does not keep its memory.
//   The gap between those two loads keeps a size that sways around one border
//   from rebuilding on every call.
// - Only used slots hold a live V; V needs a default constructor and nothrow
//   moves (rebuilding the array and shifting entries move values and must not
//   fail halfway).
// - No locking: the owner serialises calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

namespace kovren_js {

template <class V>
class IdMap {
  static_assert(std::is_default_constructible_v<V>, "IdMap values are default-constructed on insert");
  static_assert(std::is_nothrow_move_constructible_v<V> && std::is_nothrow_move_assignable_v<V>,
                "IdMap moves values while rebuilding and shifting, which must not throw");

 public:
  // The smallest array the map keeps once it has one (only clear() frees it).
  static constexpr size_t kMinCapacity = 16;

  IdMap() noexcept = default;
  IdMap(IdMap&& other) noexcept { swap(other); }
  IdMap& operator=(IdMap&& other) noexcept {
    IdMap(std::move(other)).swap(*this);
    return *this;
  }
  IdMap(const IdMap&) = delete;
  IdMap& operator=(const IdMap&) = delete;
  ~IdMap() { clear(); }

  void swap(IdMap& other) noexcept {
    std::swap(slots_, other.slots_);
    std::swap(capacity_, other.capacity_);
    std::swap(shift_, other.shift_);
    std::swap(size_, other.size_);
  }

  // The pointer is valid until the next insert or erase, either of which may
  // move entries.
  V* Find(int id) noexcept {
    Slot* slot = FindSlot(id);
    return slot ? slot->value() : nullptr;
  }
  const V* Find(int id) const noexcept { return const_cast<IdMap*>(this)->Find(id); }

  // Growth may throw std::bad_alloc; it happens before anything is changed, so
  // the map is then as it was.
  V& FindOrInsert(int id) {
    if (Slot* slot = FindSlot(id)) return *slot->value();
    if (OverMaxLoad(size_ + 1, capacity_)) {
      size_t cap = capacity_ ? capacity_ * 2 : kMinCapacity;
      Slot* bigger = new Slot[cap]();  // throws with the map untouched
      MoveInto(bigger, cap);
    }
    size_t i = Home(id);
    while (slots_[i].used) i = (i + 1) & (capacity_ - 1);
    Slot& slot = slots_[i];
    ::new (static_cast<void*>(slot.storage)) V();  // a throwing V() leaves the slot unused
    slot.id = id;
    slot.used = true;
    ++size_;
    return *slot.value();
  }

  bool Erase(int id) noexcept {
    Slot* slot = FindSlot(id);
    if (!slot) return false;
    RemoveAt(static_cast<size_t>(slot - slots_));
    ShrinkIfSparse();
    return true;
  }

  // f(int id, V& v) for each entry once. f must not insert or erase.
  template <class F>
  void ForEach(F&& f) {
    for (size_t i = 0; i < capacity_; ++i) {
      if (slots_[i].used) f(slots_[i].id, *slots_[i].value());
    }
  }

  // Removes the entries for which pred(int id, V& v) is true and returns how
  // many; pred may move the value out before answering true. pred sees each
  // entry exactly once, although each removal shifts later entries of its run
  // back into the slot just looked at.
  //
  // Why that holds: the scan starts just after an unused slot and goes round
  // once. Only erasing happens meanwhile, so that slot stays unused, and a
  // shift never crosses an unused slot; in scan order entries therefore only
  // ever move from slots not yet reached into the slot being looked at (or
  // into later holes of the same shift), never over the scan's start. After a
  // removal the same slot is looked at again, since it may hold an entry
  // shifted in from ahead; every other slot is passed once.
  template <class P>
  size_t EraseIf(P&& pred) {
    if (size_ == 0) return 0;
    const size_t mask = capacity_ - 1;
    size_t start = 0;
    while (slots_[start].used) ++start;  // some slot is unused: the load stays below 5/8
    size_t removed = 0;
    // The unused start slot itself is not looked at: capacity - 1 steps.
    for (size_t step = 1; step < capacity_;) {
      size_t i = (start + step) & mask;
      Slot& slot = slots_[i];
      if (slot.used && pred(slot.id, *slot.value())) {
        RemoveAt(i);
        ++removed;
      } else {
        ++step;
      }
    }
    // Rebuilding only after the scan: a smaller array would reorder entries
    // under it.
    ShrinkIfSparse();
    return removed;
  }

  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // Slots in the array (0 before the first insert and after clear()); tells
  // the tests and benchmarks that memory follows the number of entries.
  size_t capacity() const noexcept { return capacity_; }
  // The farthest any entry sits from its home slot: what a look-up may have
  // to walk. Tells the tests that the hash keeps runs short for the id
  // patterns callers produce. Walks the whole array.
  size_t LongestProbe() const noexcept {
    size_t longest = 0;
    for (size_t i = 0; i < capacity_; ++i) {
      if (!slots_[i].used) continue;
      const size_t distance = (i - Home(slots_[i].id)) & (capacity_ - 1);
      if (distance > longest) longest = distance;
    }
    return longest;
  }

  // Destroys every value and frees the array.
  void clear() noexcept {
    if (!slots_) return;
    for (size_t i = 0; i < capacity_; ++i) {
      if (slots_[i].used) slots_[i].value()->~V();
    }
    delete[] slots_;
    slots_ = nullptr;
    capacity_ = 0;
    shift_ = 0;
    size_ = 0;
  }

 private:
  // Trivially constructible, so `new Slot[n]()` zeroes the marks and nothing
  // else runs; the value lives in `storage` only while `used` is set.
  struct Slot {
    int id;
    bool used;
    alignas(V) unsigned char storage[sizeof(V)];
    V* value() noexcept { return std::launder(reinterpret_cast<V*>(storage)); }
  };

  // More than 5/8 used: linear probing's expected run lengths climb quickly
  // past that.
  static bool OverMaxLoad(size_t count, size_t capacity) noexcept { return count * 8 > capacity * 5; }

  // The top bits of the id times 2^64 / golden ratio: every bit of the id
  // reaches the slot index, and consecutive ids land far apart.
  size_t Home(int id) const noexcept {
    uint64_t h = static_cast<uint64_t>(static_cast<uint32_t>(id)) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h >> shift_);
  }

  Slot* FindSlot(int id) noexcept {
    if (size_ == 0) return nullptr;
    for (size_t i = Home(id);; i = (i + 1) & (capacity_ - 1)) {
      Slot& slot = slots_[i];
      if (!slot.used) return nullptr;
      if (slot.id == id) return &slot;
    }
  }

  // Destroys the entry at `hole` and pulls back the later entries of its run
  // whose home is not between the hole and where they sit, so that every
  // entry stays reachable from its home without passing an unused slot.
  void RemoveAt(size_t hole) noexcept {
    const size_t mask = capacity_ - 1;
    slots_[hole].value()->~V();
    slots_[hole].used = false;
    --size_;
    for (size_t j = (hole + 1) & mask; slots_[j].used; j = (j + 1) & mask) {
      size_t home = Home(slots_[j].id);
      // Distances going forward round the array: the entry may move to the
      // hole when the hole is at least as far from where it sits as its home.
      if (((j - home) & mask) < ((j - hole) & mask)) continue;
      Slot& from = slots_[j];
      Slot& to = slots_[hole];
      ::new (static_cast<void*>(to.storage)) V(std::move(*from.value()));
      from.value()->~V();
      to.id = from.id;
      to.used = true;
      from.used = false;
      hole = j;
    }
  }

  // After an erase: once less than 1/8 is used, rebuild at the smallest size
  // that is at most a quarter full.
  // Erasing must not throw, so a failed allocation keeps the bigger array.
  void ShrinkIfSparse() noexcept {
    if (capacity_ <= kMinCapacity || size_ * 8 >= capacity_) return;
    size_t cap = capacity_ / 2;
    while (cap > kMinCapacity && size_ * 4 <= cap / 2) cap /= 2;
    Slot* smaller = new (std::nothrow) Slot[cap]();
    if (smaller) MoveInto(smaller, cap);
  }

  // Moves every entry into `fresh` (zeroed, `cap` slots, a power of two)
  // and makes it the map's array.
  void MoveInto(Slot* fresh, size_t cap) noexcept {
    Slot* old = slots_;
    size_t old_cap = capacity_;
    slots_ = fresh;
    capacity_ = cap;
    shift_ = 64 - Log2(cap);
    for (size_t k = 0; k < old_cap; ++k) {
      Slot& from = old[k];
      if (!from.used) continue;
      size_t i = Home(from.id);
      while (slots_[i].used) i = (i + 1) & (cap - 1);
      ::new (static_cast<void*>(slots_[i].storage)) V(std::move(*from.value()));
      from.value()->~V();
      slots_[i].id = from.id;
      slots_[i].used = true;
    }
    delete[] old;
  }

  static unsigned Log2(size_t power_of_two) noexcept {
    unsigned n = 0;
    while ((size_t{1} << n) < power_of_two) ++n;
    return n;
  }

  Slot* slots_ = nullptr;
  size_t capacity_ = 0;
  unsigned shift_ = 0;  // 64 - log2(capacity_): Home() keeps the hash's top bits
  size_t size_ = 0;
};

}  // namespace kovren_js
