// Where the Taskers the kernel may still use are kept, and the current core.
#include "kernel_state.h"

#include <utility>

#include "id_map.h"
#include "kernel_core.h"

namespace kovren_js {
namespace kernel_state {
namespace {

// Sharded by id so that reports of different tasks on several kernel
// threads, and the script threads assigning, rarely meet on one mutex.
// Per id: its accepted, not yet reported tasks, and the records kept for
// their Taskers.
struct IdUse {
  int outstanding = 0;
  KeptRecords kept;
};

struct TaskerUse {
  struct Shard {
    std::mutex mutex;
    IdMap<IdUse> ids;
  };
  static constexpr unsigned kShards = 16;
  Shard shards[kShards];

  Shard& For(int tasker_id) {
    return shards[static_cast<unsigned>(tasker_id) % kShards];
  }
};

TaskerUse& Use() {
  static TaskerUse* u = new TaskerUse;
  return *u;
}

struct CurrentCore {
  std::mutex mutex;
  std::shared_ptr<KernelCore> core;
};

CurrentCore& Cur() {
  static CurrentCore* c = new CurrentCore;
  return *c;
}

}  // namespace

void TaskAccepted(int tasker_id) {
  TaskerUse::Shard& shard = Use().For(tasker_id);
  std::lock_guard<std::mutex> lock(shard.mutex);
  ++shard.ids.FindOrInsert(tasker_id).outstanding;
}

bool TaskSettled(int tasker_id) {
  KeptRecords gone;  // freed after the lock
  TaskerUse::Shard& shard = Use().For(tasker_id);
  std::lock_guard<std::mutex> lock(shard.mutex);
  IdUse* id = shard.ids.Find(tasker_id);
  // No count: a report for an id nothing was accepted under.
  if (id == nullptr) return true;
  if (--id->outstanding > 0) return false;
  gone = std::move(id->kept);
  shard.ids.Erase(tasker_id);
  return true;
}

void KeepOrFree(PendingTask* record) noexcept {
  KeptRecords gone;  // freed after the lock
  const int tasker_id = record->TaskerId();
  TaskerUse::Shard& shard = Use().For(tasker_id);
  {
    std::lock_guard<std::mutex> lock(shard.mutex);
    IdUse* id = shard.ids.Find(tasker_id);
    if (id != nullptr && id->outstanding > 0) {
      id->kept.Push(record);
      return;
    }
  }
  gone.Push(record);
}

void SetCurrent(std::shared_ptr<KernelCore> core) {
  CurrentCore& c = Cur();
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    c.core.swap(core);
  }
  // The previous core, if this was its last holder, goes here, unlocked.
}

void ClearCurrent() { SetCurrent(nullptr); }

std::shared_ptr<KernelCore> Current() {
  CurrentCore& c = Cur();
  std::lock_guard<std::mutex> lock(c.mutex);
  return c.core;
}

}  // namespace kernel_state
}  // namespace kovren_js
