// The script values the baseline makes once per environment and reuses on
// every call, as a careful hand-written binding would: object factories
// (small compiled functions returning an object literal, so V8 builds each
// object from a boilerplate in one step) and the task's property keys.
#pragma once

#include <node_api.h>

namespace bench {

enum Factory {
  kStatusFactory,     // (a, b, c) -> {return_code, return_info, tasker_id}
  kTaskCall,          // (f, a, b, c, d, e) -> f({return_code, ..., result_data})
  kCallCall,          // (f, a, b, c, d, e) -> f({return_code, ..., caller_id, ...})
  kInfoCall,          // (f, a, b, c, d, e) -> f({call, func, form, type, info})
  kDataCall,          // (f, a, b, c, d, e, g) -> f({call, ..., size, data})
  kFactoryCount
};

enum TaskKey {
  kTaskerId, kMethodId, kPluginId, kGrainSize, kSplitSize, kTimeoutWait,
  kSerializeType, kDistributeType, kCommonArgs, kCustomArgs, kTaskKeyCount
};

// Sets up the cache as the module's instance data; false on failure.
bool InitScriptCache(napi_env env);

// The compiled factory, or nullptr with an exception pending.
napi_value FactoryFunction(napi_env env, Factory which);

// Fills keys[kTaskKeyCount] with the cached key strings; false on failure.
bool TaskKeys(napi_env env, napi_value* keys);

// Calls factory `which` with `this` undefined; the result or nullptr.
napi_value CallFactory(napi_env env, Factory which, size_t argc, const napi_value* argv);

}  // namespace bench
