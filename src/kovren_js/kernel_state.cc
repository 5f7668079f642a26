#include "kernel_state.h"

#include <algorithm>
#include <condition_variable>
#include <map>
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

struct Orphans {
  std::mutex mutex;
  std::multimap<int, std::shared_ptr<PendingTask>> records;
};

Orphans& Lost() {
  static Orphans* o = new Orphans;
  return *o;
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

std::vector<std::shared_ptr<PendingTask>> HolderGone() {
  std::vector<std::shared_ptr<PendingTask>> gone;
  if (--Dir().holders != 0) return gone;
  Orphans& o = Lost();
  std::lock_guard<std::mutex> lock(o.mutex);
  for (auto& entry : o.records) gone.push_back(std::move(entry.second));
  o.records.clear();
  return gone;
}

void Orphan(std::shared_ptr<PendingTask> record) {
  const int id = record->TaskerId();
  Orphans& o = Lost();
  std::lock_guard<std::mutex> lock(o.mutex);
  o.records.emplace(id, std::move(record));
}

void ForgetOrphan(int tasker_id) {
  std::shared_ptr<PendingTask> gone;
  Orphans& o = Lost();
  {
    std::lock_guard<std::mutex> lock(o.mutex);
    auto it = o.records.find(tasker_id);
    if (it == o.records.end()) return;
    gone = std::move(it->second);
    o.records.erase(it);
  }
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
