// Process-wide state of the kernel binding, shared by every script
// environment that loaded the addon. All of it lives in leaked storage: kernel
// threads may still look at it while static destructors run at exit.
//
// Locks, and what each one guards:
//  - the creation lock: the kernel instance's find-or-create sequence, every
//    AddRef/DelRef, the receiver registration (SetCallback_Task) and the
//    directory's membership. Held across those library calls on purpose; only
//    script threads take it, never ReturnTask, so the library's quiescence
//    wait inside SetCallback_Task cannot wait for us.
//  - the directory mutex: the list of kernel-holding cores as ReturnTask sees
//    it, and their lookup counts. Taken inside the creation lock for changes,
//    alone for lookups; never around a call.
//  - the current mutex: the current core.
//  - the Tasker-use shard mutexes: per tasker id, the tasks the kernel has
//    accepted and not reported yet, and the Taskers kept for them. Taken
//    alone, never around a call.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "Kernel.h"

namespace kovren_js {

class KernelCore;
struct PendingTask;

namespace kernel_state {

std::mutex& CreationLock();

// Directory of the live kernel-holding objects. `object` is the Kernel_T
// part registered (or registrable) as receiver. Both need the creation lock.
void Enlist(kovren::Kernel_T* object, KernelCore* core);
// Removes `object`. When it was the registered receiver, returns true and
// sets `*next` to the receiver to register instead (the most recently
// enlisted remaining object, or null).
bool Delist(kovren::Kernel_T* object, kovren::Kernel_T** next);
void SetReceiver(kovren::Kernel_T* object);

// Waits until no ReturnTask still looks into `core` through the directory.
// Call after Delist, without the creation lock.
void WaitUnused(KernelCore* core);

// A ReturnTask's look into the other objects' maps. While it lives, every
// core it saw stays alive (see WaitUnused).
class Lookup {
 public:
  explicit Lookup(const KernelCore* skip);
  ~Lookup();
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;

  // The first core, in enlisting order, whose map has `tasker_id`.
  KernelCore* Find(int tasker_id, std::shared_ptr<PendingTask>* record);

 private:
  std::vector<KernelCore*> cores_;
};

// Kernel references held by cores; both need the creation lock.
void HolderAdded();
// Returns the Taskers to free once the last reference went back (the kernel
// is then gone with all its threads and uses none of them); the caller drops
// them outside the lock.
std::vector<std::unique_ptr<kovren::Tasker>> HolderGone();

// Tasker lifetime. The kernel reports every accepted task exactly once, but
// by tasker id only: while several tasks with one id are outstanding (in one
// object's map, an entry replaced by a later task, or in several objects),
// a report does not say which Tasker it was for, and the kernel may still
// use any of the others. So per id the accepted, not yet reported tasks are
// counted, process-wide (all objects share the one kernel), and a Tasker the
// kernel was given is freed only while its id's count is 0; otherwise it is
// kept until the count drops to 0 or the kernel is gone.
//
// Right before Kernel::AssignTask is called with a Tasker of that id (a
// report may come from inside the call).
void TaskAccepted(int tasker_id);
// The task was refused (or the call threw: never reported), or a report for
// the id has started. Returns true when no task with that id is outstanding
// any more: every Tasker with that id is then free to go.
bool TaskSettled(int tasker_id);
// The last owner of a Tasker the kernel was given lets go of it.
void ReleaseTasker(std::unique_ptr<kovren::Tasker> tasker);

// The current core, read by GetKernel().AssignTask.
void SetCurrent(std::shared_ptr<KernelCore> core);
void ClearCurrent();
std::shared_ptr<KernelCore> Current();

}  // namespace kernel_state
}  // namespace kovren_js
