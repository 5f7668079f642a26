// Process-wide state of the kernel binding, shared by every script
// environment that loaded the addon: the Taskers the kernel may still use
// (kept in the pending-task records that hold them), and
// the current Kernel object's state. All of it lives in leaked storage: kernel
// threads may still look at it while static destructors run at exit.
//
// Locks: the Tasker-use shard mutexes (per tasker id, the tasks the kernel
// has accepted and not reported yet, and the records kept for their Taskers)
// and the current mutex. Each is taken alone, never around a call.
#pragma once

#include <memory>
#include <mutex>

#include "Kernel.h"
#include "task_records.h"

namespace kovren_js {

class KernelCore;

namespace kernel_state {

// Tasker lifetime. The kernel reports every accepted task exactly once, but
// by tasker id only: while several tasks with one id are outstanding (in one
// object's map, an entry replaced by a later task, or in several objects),
// a report does not say which Tasker it was for, and the kernel may still
// use any of the others. So per id the accepted, not yet reported tasks are
// counted, process-wide (all objects share the one kernel), and a Tasker the
// kernel was given is freed only while its id's count is 0; otherwise its
// record is kept until the count drops to 0. Never because the kernel looks
// gone: the library may dispose of it after the last DelRef, and GetInstance
// stop finding it, while its threads still report (and read) every task
// accepted before.
//
// Right before Kernel::AssignTask is called with a Tasker of that id (a
// report may come from inside the call).
void TaskAccepted(int tasker_id);
// The task was refused (or the call threw: never reported), or a report for
// the id has started. Returns true when no task with that id is outstanding
// any more: every Tasker with that id is then free to go.
bool TaskSettled(int tasker_id);
// The last reference to a record whose Tasker the kernel was given is gone:
// the record is kept while a task with its id is outstanding, freed
// otherwise.
void KeepOrFree(PendingTask* record) noexcept;

// The current core, read by GetKernel().AssignTask.
void SetCurrent(std::shared_ptr<KernelCore> core);
void ClearCurrent();
std::shared_ptr<KernelCore> Current();

}  // namespace kernel_state
}  // namespace kovren_js
