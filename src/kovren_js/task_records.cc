// The delivery of the two event records to script callbacks.
#include "task_records.h"

#include "report.h"
#include "shapes.h"

namespace kovren_js {

void TaskResultRecord::Deliver(Napi::Env env, Napi::Function callback,
                               TaskResultRecord& r) {
  // The callback comes from the target's own reference: an ordinary
  // function on every runtime.
  shapes::CallWithTaskResult(env, callback, r.return_code, r.return_info,
                             r.tasker_id, r.serialize_type, r.result_data);
}

// The values array has no default initialiser, so all six numbers must be set before the record is
// delivered.
void TestEventRecord::Deliver(Napi::Env env, Napi::Function callback,
                              TestEventRecord& r) {
  // Arguments are positional: values[5] arrives sixth, info seventh and data eighth. The
  // callback's return value is ignored.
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
