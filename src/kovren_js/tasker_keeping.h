// The Tasker-keeping rules: when a Tasker handed to the kernel is kept, by
// whom, and when it is freed. Every such decision is made here.
//
// The kernel's promise is the only thing these rules rest on: a task it
// accepts is reported exactly once, and its Tasker must stay valid until
// then. "Reported" is read as the moment ReturnTask for the task's id is
// entered. A report names the id only, so while several tasks with one id
// are outstanding (a map entry replaced by a later task, the same id in two
// objects, an id handed out again) any of their Taskers may still be in use
// after one report: per id, the tasks handed to the kernel and not yet
// settled are counted, process-wide, and a Tasker of that id is free only
// while the count is 0.
//
// A Tasker lives inside its TaskerHold (the pending-task record), which is
// reference counted by its users (the pending-task map, a report at work, a
// CancelTask, a synchronous waiter). The states of one hold, and what moves
// it on:
//
//   state        event                                    next state
//   new          HandingToKernel                          with kernel
//   new          last holder gone                         freed
//   with kernel  its id settled                           free to go
//   with kernel  last holder gone, id still outstanding   kept
//   with kernel  last holder gone, id settled meanwhile   freed
//   kept         its id settled                           freed
//   free to go   last holder gone                         freed
//
//   new          the Tasker is being filled; the kernel has never seen it.
//   with kernel  counted for its id before Kernel::AssignTask is called (a
//                report may come from inside the call); its holders own it.
//   kept         the last holder let go while its id still has tasks
//                outstanding: this unit owns it, with nothing but the
//                Tasker (its callback and result were let go first).
//   free to go   no task with its id is outstanding: the last holder to let
//                go frees it.
//
// Each task handed over settles its id once, by one of three events:
// Kernel::AssignTask refused the task (negative code) or threw, both never
// reported (NotAccepted); or ReturnTask for the id was entered (ReportEntry).
// Nothing else frees a Tasker the kernel has: not the last DelRef nor the
// kernel's disposal (a library may dispose of it later and still report
// every task), not the collection of its Kernel object, not the end of the
// environment that assigned it. A task that is never reported keeps its
// Tasker until the process exits (kept holds live in leaked storage, since
// kernel threads may still report while static destructors run).
//
// After the moment of its report the addon reads a Tasker only while it
// still owns it: the report path works from the id ReturnTask was given; a
// synchronous waiter reads the id for its result object, and this unit the
// id when the hold goes, each while holding the hold. A CancelTask racing
// with the report on another thread may still hand the kernel that Tasker;
// it is then allocated (the canceller holds it) and the kernel answers for a
// task it no longer has.
//
// Locks: per id shard, taken alone, never around a call.
#pragma once

#include <node_api.h>

#include <atomic>
#include <cstdint>

#include "Kernel.h"

namespace kovren_js {

namespace tasker_keeping {
struct Access;
}

// The part of a pending-task record these rules look after.
class TaskerHold {
 public:
  TaskerHold(const TaskerHold&) = delete;
  TaskerHold& operator=(const TaskerHold&) = delete;

  int TaskerId() const { return tasker.tasker_id; }

  kovren::Tasker tasker;
  // The environment that assigned the task (counted per environment, and
  // compared to drop an environment's tasks at its teardown).
  napi_env env = nullptr;

 protected:
  TaskerHold() = default;
  virtual ~TaskerHold() = default;
  // Lets go of everything but the Tasker, before the hold is kept for it.
  virtual void ShedForKeeping() noexcept {}

 private:
  friend struct tasker_keeping::Access;
  // Set by HandingToKernel; cleared once its id is settled, so the usual
  // hold goes without asking the id's count.
  std::atomic<bool> with_kernel_{false};
  // The list of kept holds of one id (its shard lock).
  TaskerHold* kept_next_ = nullptr;
};

namespace tasker_keeping {

// Script thread, right before Kernel::AssignTask(&hold.tasker).
void HandingToKernel(TaskerHold& hold);

// Script thread: that Kernel::AssignTask refused the task or threw.
void NotAccepted(TaskerHold& hold);

// Any thread: ReturnTask for `tasker_id` has been entered. Made first thing,
// before the report looks anything up.
class ReportEntry {
 public:
  explicit ReportEntry(int tasker_id);
  ReportEntry(const ReportEntry&) = delete;
  ReportEntry& operator=(const ReportEntry&) = delete;
  // The hold the report found for its id: once no task with the id is
  // outstanding, it is free to go with its last holder.
  void Found(TaskerHold& hold) const;

 private:
  bool settled_;
};

// Any thread: the last holder of `hold` let go. Frees it, or keeps it while
// the kernel may still use its Tasker.
void LastHolderGone(TaskerHold* hold) noexcept;

// Test counts: kept holds whose environment is `env`, and in all.
struct KeptCount {
  int64_t here = 0;
  int64_t total = 0;
};
KeptCount CountKept(napi_env env);

}  // namespace tasker_keeping
}  // namespace kovren_js
