// The state behind one script Kernel object: its kernel reference, its
// pending-task map and its TestAsync callback, and the work of every method.
//
// Shared: the JS_Kernel holds one reference for its whole life; the current
// pointer holds one while the object is current; a GetKernel().AssignTask
// call holds one for its duration. All of these are dropped on script
// threads, so the kernel reference, given back when the core goes, always
// goes back on a script thread. Task callbacks do not hold it: each is a
// target on the shared channel of the environment that assigned the task
// (task_records.h), and an environment's teardown takes its tasks out of
// every core. ReturnTask reaches a core without owning it, through the task
// receiver's directory, which the JS_Kernel leaves (waiting for reports
// inside) before it retires the core.
#pragma once

#include <napi.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "Kernel.h"
#include "env_teardown.h"
#include "id_map.h"
#include "kernel_ref.h"
#include "object_keeper.h"
#include "task_records.h"

namespace kovren_js {

class KernelCore : public std::enable_shared_from_this<KernelCore> {
 public:
  KernelCore() = default;
  KernelCore(const KernelCore&) = delete;
  KernelCore& operator=(const KernelCore&) = delete;
  ~KernelCore();

  // Set once, before the core is shared.
  void AttachKernel(KernelRef kernel) { kernel_ = std::move(kernel); }
  // Set once, by the task receiver as it lists the core, before the core is
  // shared: the teardown work an environment's first asynchronous task here
  // asks for, which drops that environment's tasks from every listed core.
  void SetTeardownWork(env_teardown::Work work) { teardown_work_ = work; }
  kovren::Kernel* kernel() const { return kernel_.get(); }
  // Set once, before the core is shared: the keeper of the JS_Kernel, which
  // the core's tasks and TestAsync callback hold in its environment.
  void SetKeeper(KeeperRef keeper) { keeper_ = std::move(keeper); }

  // The script methods (script thread; any environment for AssignTask).
  Napi::Value StartRemote(const Napi::CallbackInfo& info);
  Napi::Value StopRemote(const Napi::CallbackInfo& info);
  Napi::Value CheckConnect(const Napi::CallbackInfo& info);
  Napi::Value GetTaskerID(const Napi::CallbackInfo& info);
  Napi::Value CancelTask(const Napi::CallbackInfo& info);
  Napi::Value AssignTask(const Napi::CallbackInfo& info);
  Napi::Value Test(const Napi::CallbackInfo& info);
  Napi::Value TestJson(const Napi::CallbackInfo& info);
  Napi::Value TestAsync(const Napi::CallbackInfo& info);

  // ReturnTask's work on a record found in this core's map (any thread).
  // HandOn may throw; the caller guards it. FeedTestAsync throws its own
  // report directly.
  void HandOn(const PendingRef& record, int tasker_id,
              int serialize_type, int return_code,
              const std::string& return_info, const std::string& result_data);
  void FeedTestAsync(int a, int tasker_id, int c, int d, int e,
                     const std::string& result_data);

  // Pending-task map, each call under the pending lock alone.
  // The entry for `tasker_id` once the kernel has accepted its task.
  PendingRef FindAccepted(int tasker_id);
  // The entry for `tasker_id` when no report has claimed it yet; claims it.
  PendingRef Claim(int tasker_id);
  // Removes the entry only while it still designates `record`: a later task
  // with the same id keeps its own entry.
  void RemoveIf(int tasker_id, const PendingTask* record);

  // The owning JS_Kernel is being destroyed (script thread): gives back the
  // TestAsync callback and the callbacks of tasks still pending, and keeps
  // their Taskers for as long as the kernel may use them. Later AssignTask
  // calls on this core are refused.
  //
  // An environment torn down with tasks of its own still pending leaves
  // their entries here (its channel closed, their callbacks never called);
  // the kernel's report for each then finds the channel closed and removes
  // the entry, or retirement does.
  void Retire();

  // Test counts: entries of the map, those assigned in `env` and all.
  void CountPending(napi_env env, int64_t* here, int64_t* total);

  // Teardown of environment `env` (its thread): its asynchronous tasks leave
  // the map and give their callbacks back; their reports then find nothing.
  void DropTasksOf(napi_env env);

 private:
  // Returns false when the core is retired; `*replaced` is the record whose
  // entry the new one took over.
  bool Insert(int tasker_id, PendingRef record,
              PendingRef* replaced);
  Napi::Value Remote(const Napi::CallbackInfo& info, bool start);
  // AssignTask from a read Tasker with its final id on: `callback` empty for
  // the synchronous form; `accepted_status` is what the asynchronous form
  // returns once the kernel has accepted the task.
  Napi::Value Assign(Napi::Env env, PendingRef record, Napi::Value callback,
                     Napi::Value accepted_status);
  // Script thread of `env`: makes sure its teardown drops its tasks.
  void WatchEnvironment(napi_env env);

  KernelRef kernel_;
  KeeperRef keeper_;
  env_teardown::Work teardown_work_ = nullptr;
  std::mutex pending_lock_;
  IdMap<PendingRef> pending_;
  bool retired_ = false;
  TargetSlot test_async_;
};

}  // namespace kovren_js
