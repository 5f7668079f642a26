#include "task_records.h"

#include "report.h"

namespace kovren_js {

PendingTask::~PendingTask() {
  // Mirrors the end of a task's life for anybody still asleep on it; with
  // shared ownership nobody can be, but the wake-up costs nothing.
  tasker.reset();
  {
    std::lock_guard<std::mutex> lock(mutex);
    done.store(true, std::memory_order_release);
  }
  cv.notify_all();
}

Napi::Object TaskResultObject(Napi::Env env, int return_code,
                              const std::string& return_info, int tasker_id,
                              int serialize_type,
                              const std::string& result_data) {
  Napi::Object o = Napi::Object::New(env);
  o.Set("return_code", Napi::Number::New(env, return_code));
  o.Set("return_info", Utf8(env, return_info));
  o.Set("tasker_id", Napi::Number::New(env, tasker_id));
  o.Set("serialize_type", Napi::Number::New(env, serialize_type));
  o.Set("result_data", Utf8(env, result_data));
  return o;
}

void TaskResultRecord::Deliver(Napi::Env env, Napi::Function callback,
                               TaskResultRecord& r) {
  Napi::Object result =
      TaskResultObject(env, r.return_code, r.return_info, r.tasker_id,
                       r.serialize_type, r.result_data);
  callback.Call(env.Undefined(), {result});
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
