#include "kernel_state.h"

#include <algorithm>
#include <condition_variable>
#include <unordered_map>
#include <utility>

#include "kernel_core.h"
#include "task_records.h"

namespace kovren_js {
namespace kernel_state {
namespace {

struct Directory {
  struct Entry {
    kovren::Kernel_T* object;
    KernelCore* core;
  };
  std::mutex mutex;
  std::condition_variable unused;
  std::vector<Entry> entries;           // enlisting order
  kovren::Kernel_T* receiver = nullptr;  // creation lock only
  int holders = 0;                        // creation lock only
};

Directory& Dir() {
  static Directory* d = new Directory;
  return *d;
}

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

std::mutex& CreationLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}

void Enlist(kovren::Kernel_T* object, KernelCore* core) {
  Directory& d = Dir();
  std::lock_guard<std::mutex> lock(d.mutex);
  d.entries.push_back({object, core});
}

bool Delist(kovren::Kernel_T* object, kovren::Kernel_T** next) {
  Directory& d = Dir();
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    d.entries.erase(std::remove_if(d.entries.begin(), d.entries.end(),
                                   [&](const Directory::Entry& e) {
                                     return e.object == object;
                                   }),
                    d.entries.end());
    if (d.receiver != object) return false;
    *next = d.entries.empty() ? nullptr : d.entries.back().object;
  }
  d.receiver = *next;
  return true;
}

void SetReceiver(kovren::Kernel_T* object) { Dir().receiver = object; }

void WaitUnused(KernelCore* core) {
  Directory& d = Dir();
  std::unique_lock<std::mutex> lock(d.mutex);
  d.unused.wait(lock, [&] { return core->directory_users == 0; });
}

Lookup::Lookup(const KernelCore* skip) {
  Directory& d = Dir();
  std::lock_guard<std::mutex> lock(d.mutex);
  cores_.reserve(d.entries.size());
  for (const Directory::Entry& e : d.entries) {
    if (e.core == skip) continue;
    ++e.core->directory_users;
    cores_.push_back(e.core);
  }
}

Lookup::~Lookup() {
  if (cores_.empty()) return;
  Directory& d = Dir();
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    for (KernelCore* core : cores_) --core->directory_users;
  }
  d.unused.notify_all();
}

KernelCore* Lookup::Find(int tasker_id, std::shared_ptr<PendingTask>* record) {
  // One object's pending lock at a time; the directory mutex is not held.
  for (KernelCore* core : cores_) {
    if (auto found = core->Find(tasker_id)) {
      *record = std::move(found);
      return core;
    }
  }
  return nullptr;
}

void HolderAdded() { ++Dir().holders; }

std::vector<std::unique_ptr<kovren::Tasker>> HolderGone() {
  std::vector<std::unique_ptr<kovren::Tasker>> gone;
  if (--Dir().holders != 0) return gone;
  // The kernel will report nothing more: the counts are void, and a later
  // kernel starts from none outstanding.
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
