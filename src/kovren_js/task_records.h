// The records of one task between AssignTask and its result: the pending-task
// record shared by the assigning script thread and the reporting kernel
// thread, and the two event records that carry results to the script thread.
#pragma once

#include <napi.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "Kernel.h"
#include "channel.h"

namespace kovren_js {

// A script callback held on its environment's channel (channel.h).
using TargetSlot = HandleSlot<ChannelTarget>;

// One task handed to the kernel. Shared: the pending-task map holds one
// reference, and every thread that looked the record up (ReturnTask,
// CancelTask, a synchronous waiter) holds another while it uses the record or
// its Tasker. The record goes with the last one; its Tasker goes with it
// unless the kernel may still use it (see kernel_state::ReleaseTasker).
struct PendingTask {
  explicit PendingTask(std::unique_ptr<kovren::Tasker> t)
      : tasker(std::move(t)) {}
  PendingTask(const PendingTask&) = delete;
  PendingTask& operator=(const PendingTask&) = delete;
  ~PendingTask();

  int TaskerId() const { return tasker->tasker_id; }

  std::unique_ptr<kovren::Tasker> tasker;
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
  // destructor does so.
  TargetSlot callback;
  // The environment that assigned an asynchronous task (compared only, to
  // drop its tasks when it is torn down).
  napi_env env = nullptr;
  std::atomic<bool> done{false};
  // Taken by the report that hands this task's result on (task_receiver), so
  // that a later report for a reused id skips an entry still waiting for its
  // waiter or its removal. Given back when handing on failed and the entry
  // stays for another try.
  std::atomic<bool> claimed{false};
  // Set when the Tasker is handed to the kernel; cleared once no task with
  // its id is outstanding, so the usual record frees its Tasker without
  // asking the process-wide count.
  std::atomic<bool> tasker_in_use{false};
  std::mutex mutex;
  std::condition_variable cv;
};

// {return_code, return_info, tasker_id, serialize_type, result_data}.
Napi::Value TaskResultObject(Napi::Env env, int return_code,
                             const std::string& return_info, int tasker_id,
                             int serialize_type,
                             const std::string& result_data);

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
