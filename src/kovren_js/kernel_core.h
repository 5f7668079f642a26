// The state behind one script Kernel object: its kernel reference, its
// entries in the task table (task_table.h) and its TestAsync callback, and
// the work of every method.
//
// Shared: the JS_Kernel holds one reference for its whole life; the current
// pointer holds one while the object is current; a GetKernel().AssignTask
// call holds one for its duration. All of these are dropped on script
// threads, so the kernel reference, given back when the core goes, always
// goes back on a script thread. Task callbacks do not hold it: each is a
// target on the shared channel of the environment that assigned the task
// (task_records.h), and an environment's teardown takes its tasks out of
// the task table, whichever core entered them. ReturnTask reaches a core without owning it: the task table
// (task_table.h) gives a report a pass into the core whose entry it took,
// and the core, as it retires, leaves the table and waits for those passes.
#pragma once

#include <napi.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>

#include "Kernel.h"
#include "kernel_ref.h"
#include "object_keeper.h"
#include "work_entry.h"
#include "task_records.h"
#include "task_table.h"

namespace kovren_js {

class KernelCore : public TaskOwner {
 public:
  KernelCore() = default;
  KernelCore(const KernelCore&) = delete;
  KernelCore& operator=(const KernelCore&) = delete;
  ~KernelCore();

  // Set once, before the core is shared.
  void AttachKernel(KernelRef kernel) { kernel_ = std::move(kernel); }
  kovren::Kernel* kernel() const { return kernel_.get(); }
  // Set once, before the core is shared: the keeper of the JS_Kernel, which
  // the core's tasks and TestAsync callback hold in its environment.
  void SetKeeper(KeeperRef keeper) { keeper_ = std::move(keeper); }
  const KeeperRef& keeper() const { return keeper_; }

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

  // ReturnTask's work on the entry a report took from this core (any
  // thread). HandOn may throw; the caller guards it, and puts the entry back
  // when nothing was handed on. FeedTestAsync throws its own report
  // directly.
  // `*taken` is set once the result went to the task's waiter or callback
  // (or the callback's environment is gone), also when HandOn then throws.
  void HandOn(const PendingRef& record, int tasker_id,
              int serialize_type, int return_code,
              const std::string& return_info, const std::string& result_data,
              bool* taken);
  void FeedTestAsync(int a, int tasker_id, int c, int d, int e,
                     const std::string& result_data);

  // This core's entry for `tasker_id` once the kernel has accepted its task.
  PendingRef FindAccepted(int tasker_id);

  // On demand (diagnostics), while the core is listed (kernel_directory.h):
  // from any script thread, whether a TestAsync callback is registered; on
  // the thread of the object's own environment (the only one that registers
  // one, and where its target is freed), the entry describing it, if any.
  bool TestAsyncRegistered() const { return test_async_.Get() != nullptr; }
  bool DescribeTestAsync(WorkEntry* entry) const;

  // The owning JS_Kernel is being destroyed (script thread): gives back the
  // TestAsync callback and the callbacks of tasks still pending, keeps their
  // Taskers for as long as the kernel may use them (task_table.h), and
  // returns once no report works inside the core. Later AssignTask calls on
  // this core are refused.
  void Retire();

 private:
  Napi::Value Remote(const Napi::CallbackInfo& info, bool start);
  // AssignTask from a read Tasker with its final id on: `callback` empty for
  // the synchronous form; `accepted_status` is what the asynchronous form
  // returns once the kernel has accepted the task.
  Napi::Value Assign(Napi::Env env, PendingRef record, Napi::Value callback,
                     Napi::Value accepted_status);
  // Assign's steps, in their order. Readies the record for the table: its
  // environment and time, and the asynchronous form's callback target
  // (throws "Invalid argument" for a callback that is not a function).
  void PrepareRecord(Napi::Env env, PendingTask& record, Napi::Value callback);
  // Enters the record in the task table, replacing the entry of its id;
  // false when the core has left the table (retired).
  bool Register(const PendingRef& record);
  // Kernel::AssignTask with the record's Tasker: a refusal (negative code)
  // or a throw takes the record out of the kernel's debt and gives its
  // callback back; an acceptance makes it visible to CancelTask.
  std::tuple<int, std::string> HandToKernel(Napi::Env env, PendingTask& record);
  // A synchronous task that timed out: Kernel::CancelTask and its status.
  Napi::Value CancelAbandoned(Napi::Env env, PendingTask& record);
  // Script thread of `env`: makes sure its teardown drops its tasks, from
  // every core (env_teardown.h). Throws Napi::Error.
  void WatchEnvironment(napi_env env);

  KernelRef kernel_;
  KeeperRef keeper_;
  TargetSlot test_async_;
  // When test_async_ was filled; the object's script thread only.
  WorkClock::time_point test_async_since_;
};

}  // namespace kovren_js
