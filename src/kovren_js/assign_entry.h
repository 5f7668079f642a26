// The Kernel class's AssignTask as script code: it reads the task and
// builds the answer itself, so the common call crosses into the addon once.
#pragma once

#include <node_api.h>

namespace kovren_js {

// Makes the entry for this environment (script thread). `whole` is the
// native AssignTask that takes any call as it was made: every argument
// count, a task that is not an object, a callback that is not a function,
// and a call made while the task reader is busy all go there unchanged.
// `read` is the native half of the common asynchronous call, made as
// read.call(this, callback, what the reader returned) with the reader's
// arrays held: it answers an assigned task's id as a number, otherwise the
// status object to return. Throws Napi::Error.
napi_value MakeAssignEntry(napi_env env, napi_value whole, napi_value read);

}  // namespace kovren_js
