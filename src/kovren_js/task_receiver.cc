// The process-lived task receiver and its directory of cores.
#include "task_receiver.h"

#include <atomic>
#include <string>

#include "env_teardown.h"
#include "kernel_core.h"
#include "report.h"
#include "task_directory.h"
#include "task_records.h"
#include "tasker_keeping.h"

namespace kovren_js {
namespace task_receiver {
namespace {

using Directory = TaskDirectory<KernelCore>;

// Leaked, like the receiver: kernel threads may still report while static
// destructors run at exit.
Directory& Dir() {
  static Directory* d = new Directory;
  return *d;
}

// An environment's teardown drops the asynchronous tasks it assigned; a
// listed core asks for this work with the environment's first such task
// (env_teardown.h).
void DropTasksAtTeardown(napi_env env, void*) { DropEnvironment(env); }

class TaskReceiver final : public kovren::Kernel_T {
 public:
  void ReturnTask(int a, int tasker_id, int c, int d, int serialize_type,
                  int return_code, std::string& return_info,
                  std::string& result_data) override {
    Route(a, tasker_id, c, d, serialize_type, return_code, return_info,
          result_data);
  }
};

}  // namespace

kovren::Kernel_T* Receiver() {
  static TaskReceiver* receiver = new TaskReceiver;
  return receiver;
}

void Route(int a, int tasker_id, int c, int d, int serialize_type,
           int return_code, const std::string& return_info,
           const std::string& result_data) {
  // The moment of the report: the kernel is done with one Tasker of this id
  // from here on (tasker_keeping).
  const tasker_keeping::ReportEntry entry(tasker_id);
  Directory::Visit visit(Dir(), tasker_id);
  KernelCore* core = visit.core();
  if (core == nullptr) {
    ThrowBack(Format(msg::kResultNotFound, "ReturnTask", d, tasker_id));
  }
  const PendingRef& record = visit.record();
  entry.Found(*record);
  try {
    GuardCallback(msg::kResultFailed, msg::kResultUnknown, "ReturnTask", d,
                  tasker_id, [&] {
                    core->HandOn(record, tasker_id, serialize_type,
                                 return_code, return_info, result_data);
                  });
  } catch (...) {
    // Nothing was handed on; an entry still listed waits for another report.
    record->claimed.store(false, std::memory_order_release);
    throw;
  }
  // The object that had the task gets the test events.
  core->FeedTestAsync(a, tasker_id, c, d, serialize_type, result_data);
}

void DropEnvironment(napi_env env) {
  // Each core's pending lock inside the directory mutex, as a report takes
  // them; targets are given back after the core's lock is let go.
  Dir().ForEach([&](KernelCore* core) { core->DropTasksOf(env); });
}

PendingCount CountPending(napi_env env) {
  PendingCount count;
  Dir().ForEach([&](KernelCore* core) {
    core->CountPending(env, &count.here, &count.total);
  });
  return count;
}

void Enlist(KernelCore* core) {
  // Before the core is listed or shared: it asks for this work with the
  // first asynchronous task of each environment.
  core->SetTeardownWork(&DropTasksAtTeardown);
  Dir().Enlist(core);
}

void Delist(KernelCore* core) { Dir().Delist(core); }

}  // namespace task_receiver
}  // namespace kovren_js
