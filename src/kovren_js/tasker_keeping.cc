// The per-id counts of tasks the kernel has not settled, and the holds kept
// for their Taskers.
#include "tasker_keeping.h"

#include <mutex>
#include <utility>

#include "id_map.h"

namespace kovren_js {
namespace tasker_keeping {

struct Access {
  static std::atomic<bool>& WithKernel(TaskerHold& h) { return h.with_kernel_; }
  static TaskerHold*& Next(TaskerHold& h) { return h.kept_next_; }
  static void Shed(TaskerHold& h) noexcept { h.ShedForKeeping(); }
  static void Free(TaskerHold* h) noexcept { delete h; }
};

namespace {

// Holds kept for their Taskers, linked through themselves; frees what it
// holds when it goes (after the shard lock).
class KeptList {
 public:
  KeptList() = default;
  KeptList(const KeptList&) = delete;
  KeptList& operator=(const KeptList&) = delete;
  KeptList(KeptList&& other) noexcept : head_(other.head_) {
    other.head_ = nullptr;
  }
  KeptList& operator=(KeptList&& other) noexcept {
    std::swap(head_, other.head_);
    return *this;
  }
  ~KeptList() {
    while (TaskerHold* h = head_) {
      head_ = Access::Next(*h);
      Access::Free(h);
    }
  }

  void Push(TaskerHold* h) noexcept {
    Access::Next(*h) = head_;
    head_ = h;
  }
  template <class F>
  void ForEach(F&& f) const {
    for (TaskerHold* h = head_; h != nullptr; h = Access::Next(*h)) f(*h);
  }

 private:
  TaskerHold* head_ = nullptr;
};

// Per id: the tasks handed to the kernel and not settled yet, and the holds
// kept for their Taskers.
struct IdUse {
  int outstanding = 0;
  KeptList kept;
};

// Sharded by id so that reports of different tasks on several kernel
// threads, and the script threads assigning, rarely meet on one mutex.
// Leaked: kernel threads may still report while static destructors run.
struct Shards {
  struct Shard {
    std::mutex mutex;
    IdMap<IdUse> ids;
  };
  static constexpr unsigned kCount = 16;
  Shard shards[kCount];

  Shard& For(int tasker_id) {
    return shards[static_cast<unsigned>(tasker_id) % kCount];
  }
};

Shards& Use() {
  static Shards* s = new Shards;
  return *s;
}

// One task of `tasker_id` settled. True when none is outstanding any more;
// the holds kept for the id then go into `*freed`.
bool Settle(int tasker_id, KeptList* freed) {
  Shards::Shard& shard = Use().For(tasker_id);
  std::lock_guard<std::mutex> lock(shard.mutex);
  IdUse* id = shard.ids.Find(tasker_id);
  // No count: a report for an id nothing was handed over under.
  if (id == nullptr) return true;
  if (--id->outstanding > 0) return false;
  *freed = std::move(id->kept);
  shard.ids.Erase(tasker_id);
  return true;
}

}  // namespace

void HandingToKernel(TaskerHold& hold) {
  Access::WithKernel(hold).store(true, std::memory_order_release);
  Shards::Shard& shard = Use().For(hold.TaskerId());
  std::lock_guard<std::mutex> lock(shard.mutex);
  ++shard.ids.FindOrInsert(hold.TaskerId()).outstanding;
}

void NotAccepted(TaskerHold& hold) {
  KeptList freed;  // freed after the lock
  if (Settle(hold.TaskerId(), &freed)) {
    Access::WithKernel(hold).store(false, std::memory_order_release);
  }
}

ReportEntry::ReportEntry(int tasker_id) {
  KeptList freed;  // freed after the lock
  settled_ = Settle(tasker_id, &freed);
}

void ReportEntry::Found(TaskerHold& hold) const {
  if (settled_) Access::WithKernel(hold).store(false, std::memory_order_release);
}

void LastHolderGone(TaskerHold* hold) noexcept {
  // Nobody can be waiting on it: a waiter is a holder.
  if (!Access::WithKernel(*hold).load(std::memory_order_acquire)) {
    Access::Free(hold);
    return;
  }
  Access::Shed(*hold);
  const int tasker_id = hold->TaskerId();
  Shards::Shard& shard = Use().For(tasker_id);
  {
    std::lock_guard<std::mutex> lock(shard.mutex);
    IdUse* id = shard.ids.Find(tasker_id);
    if (id != nullptr && id->outstanding > 0) {
      id->kept.Push(hold);
      return;
    }
  }
  // Settled since the flag was read.
  Access::Free(hold);
}

KeptCount CountKept(napi_env env) {
  KeptCount count;
  for (Shards::Shard& shard : Use().shards) {
    std::lock_guard<std::mutex> lock(shard.mutex);
    shard.ids.ForEach([&](int, IdUse& id) {
      id.kept.ForEach([&](const TaskerHold& h) {
        ++count.total;
        if (h.env == env) ++count.here;
      });
    });
  }
  return count;
}

}  // namespace tasker_keeping
}  // namespace kovren_js
