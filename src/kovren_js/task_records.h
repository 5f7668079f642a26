// The records of one task between AssignTask and its result: the pending-task
// record shared by the assigning script thread and the reporting kernel
// thread, and the two event records that carry results to the script thread.
#pragma once

#include <napi.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "Kernel.h"
#include "channel.h"
#include "task_table.h"
#include "work_clock.h"

namespace kovren_js {

// One task handed to the kernel, with the Tasker the kernel is given (one
// allocation for both). Shared through PendingRef: the task table's entry
// holds one reference, and every thread that took or looked the record up
// (ReturnTask, CancelTask, a synchronous waiter) holds another while it uses
// the record or its Tasker. When the last reference goes, the task table
// decides whether the record goes too or is kept for its Tasker.
struct PendingTask final : TaskerHold {
  PendingTask() = default;

  // When AssignTask entered it (diagnostics): set on the assigning script
  // thread before the entry goes into the task table, read under its lock.
  WorkClock::time_point assigned_at;

  // Result of a synchronous task; written by ReturnTask before it sets
  // `done` under `mutex`, read by the waiter after it saw `done` there.
  int return_code = 0;
  std::string return_info;
  int serialize_type = 0;
  std::string result_data;
  std::atomic<bool> abandoned{false};
  // The script callback of an asynchronous task, on the shared channel of
  // the environment that assigned it; while it is held the task keeps that
  // environment's event loop alive. Empty for a synchronous task, and once
  // an asynchronous one's result was queued (the result record then holds
  // it until delivered). Whoever takes it out gives it back, so only one of
  // ReturnTask, a refusal, a replacement, the owner's retirement or the
  // record's end does so.
  TargetSlot callback;
  std::atomic<bool> done{false};
  // Set once Kernel::AssignTask has accepted the task: only then may
  // CancelTask hand its Tasker to the kernel. The entry is in the table
  // earlier (a report from inside the call must find it), and another
  // environment's CancelTask must not meet a Tasker the kernel may not have
  // seen yet.
  std::atomic<bool> accepted{false};
  std::mutex mutex;
  std::condition_variable cv;

 private:
  ~PendingTask() override = default;
  // Kept for its Tasker alone: the callback and any result go now.
  void ShedForKeeping() noexcept override {
    callback.ReleaseIfSet();
    std::string().swap(return_info);
    std::string().swap(result_data);
  }
};

// A counted reference to a PendingTask. Any thread.
using PendingRef = HoldRef<PendingTask>;

inline PendingRef NewPendingTask() {
  return PendingRef::Adopt(new PendingTask);
}

// What ReturnTask copies for an asynchronous task's callback.
// Travels on the assigning environment's shared channel, naming the task's
// callback as its target, so results of several tasks are delivered in the
// order the kernel reported them.
struct TaskResultRecord : ChannelRecord<TaskResultRecord> {
  TaskResultRecord(int code, const std::string& info, int id, int type,
                   const std::string& data)
      : return_code(code), return_info(info), tasker_id(id),
        serialize_type(type), result_data(data) {}
  int return_code;
  std::string return_info;
  int tasker_id;
  int serialize_type;
  std::string result_data;

  static void Deliver(Napi::Env env, Napi::Function callback,
                      TaskResultRecord& r);
};

// One call of the TestAsync callback: six numbers, then two strings.
struct TestEventRecord : ChannelRecord<TestEventRecord> {
  int values[6];
  std::string info;
  std::string data;

  static void Deliver(Napi::Env env, Napi::Function callback,
                      TestEventRecord& r);
};

}  // namespace kovren_js
