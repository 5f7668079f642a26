// Entry points the baseline module's source files give to its init in
// bench/baseline.cc.
#pragma once

#include <node_api.h>

namespace bench {

napi_value Handoff(napi_env env, napi_callback_info info);      // handoff.cc
napi_value HandoffSpin(napi_env env, napi_callback_info info);  // handoff.cc
napi_value DefineBatchFloor(napi_env env);                      // batch_floor.cc

}  // namespace bench
