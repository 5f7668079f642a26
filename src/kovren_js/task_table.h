// TaskTable: every task handed to the kernel, by tasker id, for the whole
// process: the pending-task entry each Kernel object's state has for an id,
// the kernel's holds on the Taskers of that id, and the holds kept for their
// Taskers once nobody else has a use for them. One record per id, changed
// only under that id's lock, so every decision about an id (which entry a
// report is for, whether a Tasker is free) is taken and acted on in one
// critical section.
//
// What rests on the kernel's promise alone: a task it accepts is reported
// exactly once, and its Tasker stays valid until then. A report names the id
// only, so while several tasks with one id are outstanding (an entry replaced
// by a later task, the same id in two objects, tasks dropped at teardown) any
// of their Taskers may still be in use after one report: per id, the tasks
// handed to the kernel and not settled yet are counted, and a Tasker of the
// id is free only once that count is 0.
//
// A report (ReturnTask entered for an id) takes, in one step under the id's
// lock: the entry it is for (of the newest owner that has one, as the object
// registered last has the first claim on its reports), out of the table; a
// pass into that owner (so the owner outlives the report's work); and one
// task off the id's count. A task assigned with that id afterwards, by the
// script or with an id the kernel handed out again, is a new entry with its
// own count and its own result.
//
// Nothing a report took is let go of inside ReturnTask: a kernel may read a
// Tasker until the call returns. What the report would free (the entry's
// hold, the holds its settled id no longer keeps) waits in its thread's
// slot until that thread enters ReturnTask again, or ends; by then the call
// has returned, and whatever the kernel did with the Tasker on that thread
// (or on threads it waited for) is over. At most one report's worth waits
// per thread.
//
// The states of one hold (a TaskerHold, reference counted by the table's
// entry, a report at work, a CancelTask, a synchronous waiter):
//
//   state        event                                    next state
//   new          Enter (counted for its id)               with kernel
//   new          last holder gone                         freed
//   with kernel  a report takes its entry, and PutBack    with kernel (its
//                after a failed hand-on                   owner's entry again)
//   with kernel  its entry swept out (Retire, DropIf)     swept
//   with kernel  NotAccepted, or its id settled           free to go
//   with kernel  last holder gone, id still outstanding   kept
//   with kernel  last holder gone, id settled meanwhile   freed
//   swept        its id settled                           free to go (the
//                                                         id's reference goes
//                                                         after the settling
//                                                         report)
//   kept         its id settled                           freed (after the
//                                                         settling report)
//   free to go   last holder gone                         freed
//
// Swept: out of the table, its task still with the kernel; its id's record
// keeps the table's reference, so it counts as kept. Refused: Enter into a
// retired owner (the hold stays new), and PutBack into a retired owner, or
// one with a newer entry for the id (the report lets go of it as of any
// reported task).
//
// Each task entered settles its id once: Kernel::AssignTask refused it or
// threw (NotAccepted), or a report for the id came (Report). Nothing else
// frees a Tasker the kernel has: not the last DelRef nor the kernel's
// disposal, not the collection of its Kernel object, not the end of the
// environment that assigned it. A task never reported keeps its Tasker until
// the process exits (the table is leaked: kernel threads may still report
// while static destructors run).
//
// Locks: one per id shard, taken alone, never around a call into the kernel
// or Node-API and never while a hold is let go (that may take it again).
#pragma once

#include <node_api.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "Kernel.h"
#include "epoch_gate.h"

namespace kovren_js {

class TaskerHold;
class TaskOwner;

namespace task_table {
struct Access;
// The last reference to `hold` went: frees it, or keeps it while the kernel
// may still use its Tasker. Any thread, no shard lock held.
void LastHolderGone(TaskerHold* hold) noexcept;
}  // namespace task_table

// A Tasker handed to the kernel, with the count of its holders; the pending-
// task record derives from it.
class TaskerHold {
 public:
  TaskerHold(const TaskerHold&) = delete;
  TaskerHold& operator=(const TaskerHold&) = delete;

  int TaskerId() const { return tasker.tasker_id; }

  kovren::Tasker tasker;
  // The environment that assigned the task (counted per environment, and
  // compared to drop an environment's tasks at its teardown).
  napi_env env = nullptr;

  void AddRef() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void DropRef() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      task_table::LastHolderGone(this);
    }
  }

 protected:
  TaskerHold() = default;
  virtual ~TaskerHold() = default;
  // Lets go of everything but the Tasker, before the hold is kept for it.
  virtual void ShedForKeeping() noexcept {}

 private:
  friend struct task_table::Access;
  std::atomic<int> refs_{1};
  // Counted for its id and not settled yet. Changed under the id's lock by
  // one of its holders, so its last holder reads it ordered after that.
  std::atomic<bool> with_kernel_{false};
  // The list of kept holds of one id (its shard lock), or of holds to free
  // once a report's call has returned.
  TaskerHold* kept_next_ = nullptr;
};

// A counted reference to a hold of type T (a TaskerHold); empty, or one of
// its references. Any thread.
template <class T>
class HoldRef {
 public:
  HoldRef() noexcept = default;
  HoldRef(std::nullptr_t) noexcept {}  // NOLINT: as empty as HoldRef()
  // Takes over the reference a new T starts with, or one released before.
  static HoldRef Adopt(T* hold) noexcept { return HoldRef(hold); }
  HoldRef(const HoldRef& other) noexcept : hold_(other.hold_) {
    if (hold_) hold_->AddRef();
  }
  HoldRef(HoldRef&& other) noexcept : hold_(other.hold_) {
    other.hold_ = nullptr;
  }
  // A reference to a hold of a derived type, as one to its base.
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  HoldRef(const HoldRef<U>& other) noexcept : hold_(other.get()) {  // NOLINT
    if (hold_) hold_->AddRef();
  }
  // A reference to a base, as one to the derived type it is known to be.
  template <class U>
  static HoldRef Downcast(HoldRef<U> other) noexcept {
    return HoldRef(static_cast<T*>(other.release()));
  }
  HoldRef& operator=(HoldRef other) noexcept {
    std::swap(hold_, other.hold_);
    return *this;
  }
  ~HoldRef() { reset(); }

  void reset() noexcept {
    T* hold = hold_;
    hold_ = nullptr;
    if (hold) hold->DropRef();
  }
  // Hands the reference over as a raw pointer (for the table's storage).
  T* release() noexcept {
    T* hold = hold_;
    hold_ = nullptr;
    return hold;
  }
  T* get() const noexcept { return hold_; }
  T* operator->() const noexcept { return hold_; }
  T& operator*() const noexcept { return *hold_; }
  explicit operator bool() const noexcept { return hold_ != nullptr; }

 private:
  explicit HoldRef(T* hold) noexcept : hold_(hold) {}
  T* hold_ = nullptr;
};

using AnyHold = HoldRef<TaskerHold>;

// What the table knows of one Kernel object's state: the order it was made
// in (newer owners get the first claim on a report), whether it still takes
// tasks, and the sections of the reports working inside it.
class TaskOwner {
 public:
  TaskOwner();
  TaskOwner(const TaskOwner&) = delete;
  TaskOwner& operator=(const TaskOwner&) = delete;

 protected:
  ~TaskOwner() = default;

 private:
  friend struct task_table::Access;
  const uint64_t order_;
  // Set by Retire before it sweeps the shards; read under a shard's lock.
  std::atomic<bool> retired_{false};
  EpochGate reports_;
};

namespace task_table {

// Script thread, before Kernel::AssignTask(&hold->tasker): `hold` becomes
// `owner`'s entry for its id and is counted for the id (a report may come
// from inside the call). False, and nothing changed, once the owner is
// retired. `*replaced` is the entry it took over: still outstanding, it can
// never be answered now.
bool Enter(TaskOwner& owner, const AnyHold& hold, AnyHold* replaced);

// Script thread: Kernel::AssignTask refused the task or threw. Its entry
// goes (if a report has not taken it) and it no longer counts for its id.
void NotAccepted(TaskOwner& owner, TaskerHold& hold);

// `owner`'s entry for `tasker_id`, or empty.
AnyHold Find(TaskOwner& owner, int tasker_id);

// One report: what ReturnTask for `tasker_id` took when it was entered.
class Report {
 public:
  explicit Report(int tasker_id);
  // Gives back the pass; the entry's hold and the holds the report settled
  // go once the call has returned (see above).
  ~Report();
  Report(const Report&) = delete;
  Report& operator=(const Report&) = delete;

  // The owner whose entry the report took, or null when none had one.
  TaskOwner* owner() const { return owner_; }
  const AnyHold& hold() const { return hold_; }

  // Handing the result on failed: the entry goes back for another report,
  // counted again, unless its owner retired or has a newer entry for the id,
  // or `may_wait(hold)`, asked under the id's lock, says no (then it stays
  // out and its holder lets go of it).
  bool PutBack(bool (*may_wait)(const TaskerHold&));

 private:
  // The one step under the id's lock.
  void Take();

  const int tasker_id_;
  TaskOwner* owner_ = nullptr;
  AnyHold hold_;
  TaskerHold* freed_ = nullptr;  // holds the settled id freed, linked
  std::vector<TaskerHold*> swept_;  // references the settled id let go of
  std::optional<EpochGate::Section> pass_;  // into owner_, while it is set
};

// Script thread, as the owner's object goes: no entry is added any more, and
// those it has leave into `*out`. Then WaitForReports.
void Retire(TaskOwner& owner, std::vector<AnyHold>* out);
// Script thread, after Retire: returns once no report works inside `owner`.
void WaitForReports(TaskOwner& owner);

// Every entry for which `drop(hold)` answers true leaves into `*out` (still
// outstanding: the kernel owes their reports). An environment's teardown
// drops its asynchronous tasks so.
template <class Pred>
void DropIf(Pred&& drop, std::vector<AnyHold>* out);

// On demand (diagnostics): `visit(owner, hold)` for every entry, shard by
// shard under its lock, so it must not take a shard lock or let go of a
// hold; a hold it wants to keep it references itself. Any thread.
template <class Visit>
void ForEachEntry(Visit&& visit);

// Test counts: entries (of `env` and all) and holds kept (of `env` and all).
struct Counts {
  int64_t pending_here = 0;
  int64_t pending_total = 0;
  int64_t kept_here = 0;
  int64_t kept_total = 0;
};
Counts Count(napi_env env);

// Internal: one pass over every entry, shard by shard under its lock;
// `visit(owner, hold)` answers whether the entry leaves into `*out`.
using EntryVisitor = bool (*)(void* context, TaskOwner* owner,
                              TaskerHold* hold);
void Sweep(EntryVisitor visit, void* context, std::vector<AnyHold>* out);

template <class Visit>
void ForEachEntry(Visit&& visit) {
  using V = std::remove_reference_t<Visit>;
  std::vector<AnyHold> none;  // nothing leaves
  Sweep(
      [](void* context, TaskOwner* owner, TaskerHold* hold) {
        (*static_cast<V*>(context))(owner, *hold);
        return false;
      },
      &visit, &none);
}

template <class Pred>
void DropIf(Pred&& drop, std::vector<AnyHold>* out) {
  Sweep(
      [](void* context, TaskOwner*, TaskerHold* hold) {
        return (*static_cast<Pred*>(context))(*hold);
      },
      &drop, out);
}

}  // namespace task_table
}  // namespace kovren_js
