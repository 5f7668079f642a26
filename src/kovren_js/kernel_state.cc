// Where the Taskers the kernel may still use are kept, and the current core.
#include "kernel_state.h"

#include <unordered_map>
#include <utility>

#include "kernel_core.h"

namespace kovren_js {
namespace kernel_state {
namespace {

// Sharded by id so that reports of different tasks on several kernel
// threads, and the script threads assigning, rarely meet on one mutex.
struct TaskerUse {
  struct Id {
    int outstanding = 0;
    std::vector<std::unique_ptr<kovren::Tasker>> kept;
  };
  struct Shard {
    std::mutex mutex;
    std::unordered_map<int, Id> ids;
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

std::vector<std::unique_ptr<kovren::Tasker>> ForgetOutstanding() {
  std::vector<std::unique_ptr<kovren::Tasker>> gone;
  for (TaskerUse::Shard& shard : Use().shards) {
    std::lock_guard<std::mutex> lock(shard.mutex);
    for (auto& entry : shard.ids) {
      for (auto& t : entry.second.kept) gone.push_back(std::move(t));
    }
    shard.ids.clear();
  }
  return gone;
}

void TaskAccepted(int tasker_id) {
  TaskerUse::Shard& shard = Use().For(tasker_id);
  std::lock_guard<std::mutex> lock(shard.mutex);
  ++shard.ids[tasker_id].outstanding;
}

bool TaskSettled(int tasker_id) {
  std::vector<std::unique_ptr<kovren::Tasker>> gone;
  TaskerUse::Shard& shard = Use().For(tasker_id);
  {
    std::lock_guard<std::mutex> lock(shard.mutex);
    auto it = shard.ids.find(tasker_id);
    // No count: a report for an id nothing was accepted under (or one that
    // came after the kernel was declared gone).
    if (it == shard.ids.end()) return true;
    if (--it->second.outstanding > 0) return false;
    gone.swap(it->second.kept);
    shard.ids.erase(it);
  }
  return true;  // `gone` is freed here, unlocked
}

void ReleaseTasker(std::unique_ptr<kovren::Tasker> tasker) {
  if (!tasker) return;
  const int id = tasker->tasker_id;
  TaskerUse::Shard& shard = Use().For(id);
  {
    std::lock_guard<std::mutex> lock(shard.mutex);
    auto it = shard.ids.find(id);
    if (it != shard.ids.end() && it->second.outstanding > 0) {
      it->second.kept.push_back(std::move(tasker));
      return;
    }
  }
  // Freed here, unlocked.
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
