// The process-lived task receiver, and a report's way to the core whose
// entry it took.
#include "task_receiver.h"

#include <atomic>
#include <string>
#include <vector>

#include "env_instance_data.h"
#include "kernel_core.h"
#include "report.h"
#include "task_records.h"
#include "task_table.h"
#include "test_tallies.h"

namespace kovren_js {
namespace task_receiver {
namespace {

// Under the id's lock: whether a task whose report failed may wait for
// another one. Not once its environment's teardown has begun dropping tasks.
bool MayWaitAgain(const TaskerHold& hold) {
  const ChannelTarget* target =
      static_cast<const PendingTask&>(hold).callback.Get();
  return target == nullptr || !target->channel()->Dropping();
}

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
  // The moment of the report: which entry it is for, and one task of the id
  // settled, decided at once (task_table.h). What it took waits, when
  // `report` goes, until this thread reports again or ends: the kernel may
  // read a Tasker until this call has returned.
  task_table::Report report(tasker_id);
  test_tallies::ReportTookEntry();
  // Every owner is a KernelCore (only KernelCore enters tasks).
  KernelCore* core = static_cast<KernelCore*>(report.owner());
  if (core == nullptr) {
    ThrowBack(Format(msg::kResultNotFound, "ReturnTask", d, tasker_id));
  }
  const PendingRef record = PendingRef::Downcast(report.hold());
  bool taken = false;
  try {
    GuardCallback(msg::kResultFailed, msg::kResultUnknown, "ReturnTask", d,
                  tasker_id, [&] {
                    core->HandOn(record, tasker_id, serialize_type,
                                 return_code, return_info, result_data,
                                 &taken);
                  });
  } catch (...) {
    // Nothing was handed on: the entry waits for another report, unless
    // its environment is being torn down (its drop may have passed already).
    if (!taken && !report.PutBack(&MayWaitAgain)) {
      record->callback.ReleaseIfSet();
    }
    throw;
  }
  // The object that had the task gets the test events.
  core->FeedTestAsync(a, tasker_id, c, d, serialize_type, result_data);
}

void DropEnvironment(napi_env env) {
  // First: a report that failed to hand its result on and would put its
  // task back after the sweep below passed it sees this.
  if (Channel* channel = env_instance_data::SharedChannelIfMade(env)) {
    channel->MarkDropping();
  }
  std::vector<AnyHold> dropped;
  task_table::DropIf(
      [env](TaskerHold& hold) {
        auto& record = static_cast<PendingTask&>(hold);
        return record.env == env && record.callback.Get() != nullptr;
      },
      &dropped);
  // The kernel still owes a report for each; the task table keeps the
  // record, for its Tasker, until then. Given back after the table's locks.
  for (AnyHold& hold : dropped) {
    static_cast<PendingTask&>(*hold).callback.ReleaseIfSet();
  }
}

task_table::Counts CountPending(napi_env env) { return task_table::Count(env); }

void ListPending(napi_env env, OutstandingWork* out) {
  task_table::ForEachEntry([env, out](TaskOwner* owner, TaskerHold& hold) {
    const auto& task = static_cast<const PendingTask&>(hold);
    if (task.env != env) {
      ++out->elsewhere.tasks;
      return;
    }
    WorkEntry e;
    e.id = task.TaskerId();
    e.since = task.assigned_at;
    // An entry in the table holds its callback (an asynchronous task's)
    // until its report takes the entry out, under this lock.
    if (const ChannelTarget* target = task.callback.Get()) {
      DescribeTarget(*target, &e);
    } else {
      // A synchronous task whose waiter gave up: the object it was assigned
      // through, which nothing holds for it.
      e.object = KeeperRef(static_cast<KernelCore*>(owner)->keeper().In(env));
    }
    out->tasks.push_back(std::move(e));
  });
}

}  // namespace task_receiver
}  // namespace kovren_js
