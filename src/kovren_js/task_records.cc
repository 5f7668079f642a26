// The pending-task record's end of life and the delivery of the two event
// records to script callbacks.
#include "task_records.h"

#include "kernel_state.h"
#include "report.h"
#include "shapes.h"

namespace kovren_js {

void PendingTask::LastRefGone(PendingTask* record) noexcept {
  // Nobody can be waiting on it: a waiter holds a reference.
  if (!record->tasker_in_use.load(std::memory_order_acquire)) {
    delete record;
    return;
  }
  // Kept for its Tasker alone: the callback and any result go now.
  record->callback.ReleaseIfSet();
  std::string().swap(record->return_info);
  std::string().swap(record->result_data);
  kernel_state::KeepOrFree(record);
}

Napi::Value TaskResultObject(Napi::Env env, int return_code,
                             const std::string& return_info, int tasker_id,
                             int serialize_type,
                             const std::string& result_data) {
  return shapes::TaskResult(env, return_code, return_info, tasker_id,
                            serialize_type, result_data);
}

void TaskResultRecord::Deliver(Napi::Env env, Napi::Function callback,
                               TaskResultRecord& r) {
  // The callback comes from the target's own reference: an ordinary
  // function on every runtime.
  shapes::CallWithTaskResult(env, callback, r.return_code, r.return_info,
                             r.tasker_id, r.serialize_type, r.result_data,
                             shapes::Callee::kHeld);
}

void TestEventRecord::Deliver(Napi::Env env, Napi::Function callback,
                              TestEventRecord& r) {
  callback.Call(env.Undefined(),
                {Napi::Number::New(env, r.values[0]),
                 Napi::Number::New(env, r.values[1]),
                 Napi::Number::New(env, r.values[2]),
                 Napi::Number::New(env, r.values[3]),
                 Napi::Number::New(env, r.values[4]),
                 Napi::Number::New(env, r.values[5]), Utf8(env, r.info),
                 Utf8(env, r.data)});
}

}  // namespace kovren_js
