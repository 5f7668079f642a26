// The process-wide table of tasks handed to the kernel, one record per
// tasker id, sharded by id.
#include "task_table.h"

#include <pthread.h>

#include <mutex>
#include <new>
#include <utility>

#include "id_map.h"
#include "schedule_points.h"

namespace kovren_js {
namespace task_table {

struct Access {
  static std::atomic<bool>& WithKernel(TaskerHold& h) { return h.with_kernel_; }
  static TaskerHold*& Next(TaskerHold& h) { return h.kept_next_; }
  static void Shed(TaskerHold& h) noexcept { h.ShedForKeeping(); }
  static void Free(TaskerHold* h) noexcept { delete h; }
  static uint64_t Order(const TaskOwner& o) { return o.order_; }
  static std::atomic<bool>& Retired(TaskOwner& o) { return o.retired_; }
  static EpochGate& Reports(TaskOwner& o) { return o.reports_; }
};

namespace {

// Frees a list of holds linked through themselves.
void FreeList(TaskerHold* head) noexcept {
  while (TaskerHold* h = head) {
    head = Access::Next(*h);
    Access::Free(h);
  }
}

// One owner's entry for an id; `hold` is the table's reference.
struct Entry {
  TaskOwner* owner = nullptr;
  TaskerHold* hold = nullptr;
};

// Everything about one tasker id. Exists exactly while `outstanding` > 0;
// its entries are among the outstanding tasks (each entry was counted when
// it was entered, and leaves the count only with its report or refusal).
struct IdUse {
  int outstanding = 0;
  // Usually one owner has the id: its entry inline, others after it.
  Entry first;
  std::vector<Entry> more;
  // Holds kept for their Taskers (nobody else holds them any more).
  TaskerHold* kept = nullptr;
  // Entries swept out of the table (their object retired, their environment
  // torn down) while their tasks are still with the kernel: the table's
  // reference stays here until the id settles, so that whoever else holds
  // one cannot free the Tasker while the report that settles the id is
  // still inside its call.
  std::vector<TaskerHold*> swept;

  Entry* Of(const TaskOwner* owner) {
    if (first.owner == owner) return &first;
    for (Entry& e : more) {
      if (e.owner == owner) return &e;
    }
    return nullptr;
  }
  // The entry of the newest owner, or null.
  Entry* Newest() {
    Entry* best = first.owner != nullptr ? &first : nullptr;
    for (Entry& e : more) {
      if (best == nullptr || Access::Order(*e.owner) > Access::Order(*best->owner)) {
        best = &e;
      }
    }
    return best;
  }
  // Takes `e` (one of this id's entries) out; returns its hold.
  TaskerHold* Remove(Entry* e) noexcept {
    TaskerHold* hold = e->hold;
    if (e == &first) {
      if (more.empty()) {
        first = Entry();
      } else {
        first = more.back();
        more.pop_back();
      }
    } else {
      *e = more.back();
      more.pop_back();
    }
    return hold;
  }
  // May throw std::bad_alloc (nothing changed then).
  void Add(TaskOwner* owner, TaskerHold* hold) {
    if (first.owner == nullptr) {
      first = Entry{owner, hold};
    } else {
      more.push_back(Entry{owner, hold});
    }
  }
  bool HasEntries() const { return first.owner != nullptr; }
};

struct Shards {
  struct Shard {
    std::mutex mutex;
    IdMap<IdUse> ids;
  };
  // Reports of different ids on several kernel threads, and the script
  // threads assigning, rarely meet on one mutex.
  static constexpr unsigned kCount = 32;
  Shard shards[kCount];

  Shard& For(int tasker_id) {
    return shards[static_cast<unsigned>(tasker_id) % kCount];
  }
};

// Leaked: kernel threads may still report while static destructors run.
Shards& Table() {
  static Shards* s = new Shards;
  return *s;
}

std::atomic<uint64_t> next_owner_order{1};

// What a thread's last report let go of, to go once that call returned: the
// references it held and the holds its settled id freed. Reached through a
// pthread key (no thread_local: the addon must not need the dynamic loader's
// TLS), freed with its thread.
struct AfterReturn {
  // References: a hold may wait in several threads' slots at once (a report
  // that put its entry back, and the next report that took it), so they are
  // not linked through the hold. The capacity stays, so a thread's reports
  // allocate nothing after its first.
  std::vector<TaskerHold*> refs;
  TaskerHold* frees = nullptr;  // nobody else's: linked through kept_next_

  void Run() noexcept {
    TaskerHold* frees_now = frees;
    frees = nullptr;
    // Dropping may free a hold, which touches no other slot.
    for (TaskerHold* h : refs) h->DropRef();
    refs.clear();
    FreeList(frees_now);
  }
  static void AtThreadExit(void* self) noexcept {
    auto* after = static_cast<AfterReturn*>(self);
    after->Run();
    delete after;
  }
};

pthread_key_t AfterReturnKey() {
  static const pthread_key_t key = [] {
    pthread_key_t k;
    pthread_key_create(&k, &AfterReturn::AtThreadExit);
    return k;
  }();
  return key;
}

// This thread's slot, made on its first report; null when that failed.
AfterReturn* ThisThreadsAfterReturn() noexcept {
  const pthread_key_t key = AfterReturnKey();
  auto* after = static_cast<AfterReturn*>(pthread_getspecific(key));
  if (after == nullptr) {
    after = new (std::nothrow) AfterReturn;
    if (after != nullptr && pthread_setspecific(key, after) != 0) {
      delete after;
      after = nullptr;
    }
  }
  return after;
}

// One task of `use`'s id settled, under its shard's lock. When none is
// outstanding any more the id's record goes and its kept holds are handed
// to `*freed` (to be freed after the lock); answers whether it settled.
// The references of its swept entries go into `*swept`, to be let go of as
// the freed holds are.
bool SettleOne(Shards::Shard& shard, int tasker_id, IdUse& use,
               TaskerHold** freed, std::vector<TaskerHold*>* swept) {
  if (--use.outstanding > 0) return false;
  *freed = use.kept;
  use.kept = nullptr;
  for (TaskerHold* h : use.swept) {
    Access::WithKernel(*h).store(false, std::memory_order_release);
  }
  swept->swap(use.swept);
  shard.ids.Erase(tasker_id);
  return true;
}

}  // namespace

void LastHolderGone(TaskerHold* hold) noexcept {
  // Nobody can be waiting on it: a waiter is a holder.
  if (!Access::WithKernel(*hold).load(std::memory_order_acquire)) {
    Access::Free(hold);
    return;
  }
  Access::Shed(*hold);
  // Read while the hold is still this thread's alone.
  const int tasker_id = hold->TaskerId();
  Shards::Shard& shard = Table().For(tasker_id);
  {
    std::lock_guard<std::mutex> lock(shard.mutex);
    if (IdUse* use = shard.ids.Find(tasker_id)) {
      Access::Next(*hold) = use->kept;
      use->kept = hold;
      return;
    }
  }
  // Settled since the flag was set.
  Access::Free(hold);
}

}  // namespace task_table

TaskOwner::TaskOwner()
    : order_(task_table::next_owner_order.fetch_add(1, std::memory_order_relaxed)) {}

namespace task_table {

bool Enter(TaskOwner& owner, const AnyHold& hold, AnyHold* replaced) {
  const int tasker_id = hold->TaskerId();
  Shards::Shard& shard = Table().For(tasker_id);
  std::lock_guard<std::mutex> lock(shard.mutex);
  if (Access::Retired(owner).load(std::memory_order_seq_cst)) return false;
  IdUse& use = shard.ids.FindOrInsert(tasker_id);
  if (Entry* e = use.Of(&owner)) {
    *replaced = AnyHold::Adopt(e->hold);
    e->hold = hold.get();
  } else {
    try {
      use.Add(&owner, hold.get());
    } catch (...) {
      if (use.outstanding == 0) shard.ids.Erase(tasker_id);
      throw;
    }
  }
  hold->AddRef();  // the table's
  ++use.outstanding;
  Access::WithKernel(*hold).store(true, std::memory_order_release);
  return true;
}

void NotAccepted(TaskOwner& owner, TaskerHold& hold) {
  const int tasker_id = hold.TaskerId();
  Shards::Shard& shard = Table().For(tasker_id);
  AnyHold removed;                // let go of after the lock
  TaskerHold* freed = nullptr;    // freed after the lock
  std::vector<TaskerHold*> swept;  // let go of after the lock
  {
    std::lock_guard<std::mutex> lock(shard.mutex);
    if (IdUse* use = shard.ids.Find(tasker_id)) {
      Entry* e = use->Of(&owner);
      if (e != nullptr && e->hold == &hold) {
        removed = AnyHold::Adopt(use->Remove(e));
      }
      SettleOne(shard, tasker_id, *use, &freed, &swept);
    }
    // Never reported: the kernel is done with it either way.
    Access::WithKernel(hold).store(false, std::memory_order_release);
  }
  removed.reset();
  for (TaskerHold* h : swept) h->DropRef();
  FreeList(freed);
}

AnyHold Find(TaskOwner& owner, int tasker_id) {
  Shards::Shard& shard = Table().For(tasker_id);
  std::lock_guard<std::mutex> lock(shard.mutex);
  IdUse* use = shard.ids.Find(tasker_id);
  if (use == nullptr) return nullptr;
  Entry* e = use->Of(&owner);
  if (e == nullptr) return nullptr;
  e->hold->AddRef();
  return AnyHold::Adopt(e->hold);
}

Report::Report(int tasker_id) : tasker_id_(tasker_id) {
  Take();
  // The pass was taken with the claim, under the id's lock: a Retire of the
  // owner from here on waits for this report.
  if (owner_ != nullptr) KOVREN_JS_SCHEDULE_POINT(kTaskReportClaimed, this);
  // This thread's previous ReturnTask call has returned: what it let go of
  // goes now, after the decision (which comes first of all) and with no
  // lock held.
  if (AfterReturn* after = ThisThreadsAfterReturn()) after->Run();
  if (owner_ != nullptr) KOVREN_JS_SCHEDULE_POINT(kTaskRouteEntered, this);
}

void Report::Take() {
  Shards::Shard& shard = Table().For(tasker_id_);
  std::lock_guard<std::mutex> lock(shard.mutex);
  IdUse* use = shard.ids.Find(tasker_id_);
  // No record: nothing was handed over under this id, or all of it has been
  // reported.
  if (use == nullptr) return;
  if (Entry* e = use->Newest()) {
    owner_ = e->owner;
    // The owner stays until this pass is given back: it leaves the table
    // (under this lock) before it waits for the passes into it.
    pass_.emplace(Access::Reports(*owner_));
    hold_ = AnyHold::Adopt(use->Remove(e));
  }
  if (SettleOne(shard, tasker_id_, *use, &freed_, &swept_) && hold_) {
    Access::WithKernel(*hold_).store(false, std::memory_order_release);
  }
}

Report::~Report() {
  // The owner may go as soon as the pass is given back: not touched after.
  pass_.reset();
  AfterReturn* after = ThisThreadsAfterReturn();
  if (after == nullptr) {
    // No slot to wait in (out of memory): let go now.
    hold_.reset();
    FreeList(freed_);
    for (TaskerHold* h : swept_) h->DropRef();
    return;
  }
  if (hold_) {
    try {
      after->refs.push_back(hold_.get());
      static_cast<void>(hold_.release());
    } catch (const std::bad_alloc&) {
      hold_.reset();  // no room to wait in: let go now
    }
  }
  while (TaskerHold* h = freed_) {
    freed_ = Access::Next(*h);
    Access::Next(*h) = after->frees;
    after->frees = h;
  }
  for (TaskerHold* h : swept_) {
    try {
      after->refs.push_back(h);
    } catch (const std::bad_alloc&) {
      h->DropRef();  // no room to wait in: let go now
    }
  }
}

bool Report::PutBack(bool (*may_wait)(const TaskerHold&)) {
  if (!hold_) return false;
  Shards::Shard& shard = Table().For(tasker_id_);
  std::lock_guard<std::mutex> lock(shard.mutex);
  if (Access::Retired(*owner_).load(std::memory_order_seq_cst)) return false;
  // Asked under the lock, as Retire's flag: a sweep that takes this lock
  // later finds the entry; one that took it before set what this reads.
  if (!may_wait(*hold_)) return false;
  IdUse& use = shard.ids.FindOrInsert(tasker_id_);
  if (use.Of(owner_) != nullptr) return false;
  try {
    use.Add(owner_, hold_.get());
  } catch (...) {
    if (use.outstanding == 0) shard.ids.Erase(tasker_id_);
    return false;
  }
  hold_->AddRef();  // the table's again; the report's own still waits
  ++use.outstanding;
  Access::WithKernel(*hold_).store(true, std::memory_order_release);
  return true;
}

namespace {
// Under the shard's lock: `e` leaves the table. Its task is still with the
// kernel, so the table's reference moves to the id's swept list and the
// caller gets one of its own.
void Leave(IdUse& use, Entry* e, std::vector<AnyHold>* out) {
  TaskerHold* hold = e->hold;
  hold->AddRef();  // the caller's
  AnyHold caller = AnyHold::Adopt(hold);
  try {
    use.swept.push_back(hold);
  } catch (const std::bad_alloc&) {
    hold->DropRef();  // no room: the caller's reference is the table's
  }
  use.Remove(e);
  out->push_back(std::move(caller));
}
}  // namespace

void Sweep(EntryVisitor visit, void* context, std::vector<AnyHold>* out) {
  for (Shards::Shard& shard : Table().shards) {
    std::lock_guard<std::mutex> lock(shard.mutex);
    shard.ids.ForEach([&](int, IdUse& use) {
      // Back to front, so that removing one moves only visited entries.
      for (size_t i = use.more.size(); i-- > 0;) {
        Entry* e = &use.more[i];
        if (visit(context, e->owner, e->hold)) Leave(use, e, out);
      }
      if (use.HasEntries() && visit(context, use.first.owner, use.first.hold)) {
        Leave(use, &use.first, out);
      }
    });
  }
}

void Retire(TaskOwner& owner, std::vector<AnyHold>* out) {
  // Before the sweep: an Enter that takes a shard's lock after the sweep
  // let go of it sees the flag.
  Access::Retired(owner).store(true, std::memory_order_seq_cst);
  Sweep([](void* context, TaskOwner* o, TaskerHold*) { return o == context; },
        &owner, out);
}

void WaitForReports(TaskOwner& owner) { Access::Reports(owner).Drain(); }

Counts Count(napi_env env) {
  Counts count;
  for (Shards::Shard& shard : Table().shards) {
    std::lock_guard<std::mutex> lock(shard.mutex);
    shard.ids.ForEach([&](int, IdUse& use) {
      auto pending = [&](const Entry& e) {
        ++count.pending_total;
        if (e.hold->env == env) ++count.pending_here;
      };
      if (use.HasEntries()) pending(use.first);
      for (const Entry& e : use.more) pending(e);
      // Swept entries are kept for their Taskers as well.
      auto kept = [&](const TaskerHold* h) {
        ++count.kept_total;
        if (h->env == env) ++count.kept_here;
      };
      for (TaskerHold* h = use.kept; h != nullptr; h = Access::Next(*h)) kept(h);
      for (const TaskerHold* h : use.swept) kept(h);
    });
  }
  return count;
}

}  // namespace task_table
}  // namespace kovren_js
