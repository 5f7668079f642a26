// Per-environment cache of the baseline's object factories and task keys.
#include "script_cache.h"

namespace bench {
namespace {

// Indexed by Factory, so the order must follow that enum. The parentheses make each source an
// expression whose value, when run as a script, is the function itself. All but the first take a
// callback `f` and hand it the new object, so building and delivering cost one call into script;
// they return undefined.
constexpr const char* kFactorySources[kFactoryCount] = {
    "(function (a, b, c) { 'use strict';"
    " return { return_code: a, return_info: b, tasker_id: c }; })",
    "(function (f, a, b, c, d, e) { 'use strict';"
    " f({ return_code: a, return_info: b, tasker_id: c, serialize_type: d, result_data: e }); })",
    "(function (f, a, b, c, d, e) { 'use strict';"
    " f({ return_code: a, return_info: b, caller_id: c, serialize_type: d, result_data: e }); })",
    "(function (f, a, b, c, d, e) { 'use strict';"
    " f({ call: a, func: b, form: c, type: d, info: e }); })",
    "(function (f, a, b, c, d, e, g) { 'use strict';"
    " f({ call: a, func: b, form: c, type: d, size: e, data: g }); })",
};

// Indexed by TaskKey, so both lists must change together: kGrainSize is 3 and entry 3 is
// "grain_size".
constexpr const char* kKeyNames[kTaskKeyCount] = {
    "tasker_id", "method_id", "plugin_id", "grain_size", "split_size",
    "timeout_wait", "serialize_type", "distribute_type", "common_args",
    "custom_args"};

// One per environment, owned by its instance data and freed by FreeCache. Members start null so
// that a partly filled cache can still be released.
struct Cache {
  napi_ref factories[kFactoryCount] = {};
  // Strings cannot be referenced under this Node-API version; they live in
  // one array that is.
  napi_ref keys = nullptr;
};

void FreeCache(napi_env env, void* data, void*) {
  auto* c = static_cast<Cache*>(data);
  // A slot is still null when InitScriptCache failed before reaching it.
  for (napi_ref r : c->factories)
    if (r) napi_delete_reference(env, r);
  if (c->keys) napi_delete_reference(env, c->keys);
  delete c;
}

Cache* Get(napi_env env) {
  void* data = nullptr;
  napi_get_instance_data(env, &data);
  return static_cast<Cache*>(data);
}

}  // namespace

bool InitScriptCache(napi_env env) {
  auto* c = new Cache();
  // From here on the environment owns `c`, so the later failure paths return without deleting it;
  // a delete there would make FreeCache free it twice.
  if (napi_set_instance_data(env, c, FreeCache, nullptr) != napi_ok) {
    delete c;
    return false;
  }
  // The initial count of 1 makes each reference strong, which keeps the function alive after the
  // current handle scope closes.
  for (int i = 0; i < kFactoryCount; ++i) {
    napi_value src, fn;
    if (napi_create_string_utf8(env, kFactorySources[i], NAPI_AUTO_LENGTH, &src) != napi_ok ||
        napi_run_script(env, src, &fn) != napi_ok ||
        napi_create_reference(env, fn, 1, &c->factories[i]) != napi_ok)
      return false;
  }
  napi_value arr;
  if (napi_create_array_with_length(env, kTaskKeyCount, &arr) != napi_ok) return false;
  for (uint32_t i = 0; i < kTaskKeyCount; ++i) {
    napi_value k;
    if (napi_create_string_utf8(env, kKeyNames[i], NAPI_AUTO_LENGTH, &k) != napi_ok ||
        napi_set_element(env, arr, i, k) != napi_ok)
      return false;
  }
  // One strong reference to the array keeps all its strings alive.
  return napi_create_reference(env, arr, 1, &c->keys) == napi_ok;
}

// The handle belongs to the caller's current handle scope; fetch it again on each call rather than
// storing it.
napi_value FactoryFunction(napi_env env, Factory which) {
  napi_value fn = nullptr;
  Cache* c = Get(env);
  if (!c || napi_get_reference_value(env, c->factories[which], &fn) != napi_ok) return nullptr;
  return fn;
}

// `keys` needs room for kTaskKeyCount handles, in TaskKey order. After a failure midway, the
// earlier entries have already been written.
bool TaskKeys(napi_env env, napi_value* keys) {
  Cache* c = Get(env);
  napi_value arr;
  if (!c || napi_get_reference_value(env, c->keys, &arr) != napi_ok) return false;
  for (uint32_t i = 0; i < kTaskKeyCount; ++i)
    if (napi_get_element(env, arr, i, &keys[i]) != napi_ok) return false;
  return true;
}

// For the factories that take a callback, argv[0] is `f`, so kTaskCall needs 6 arguments and
// kDataCall 7. `f` runs before this returns, and if it throws the result is nullptr with that
// exception pending.
napi_value CallFactory(napi_env env, Factory which, size_t argc, const napi_value* argv) {
  napi_value fn = FactoryFunction(env, which);
  if (!fn) return nullptr;
  napi_value undefined, result = nullptr;
  napi_get_undefined(env, &undefined);
  if (napi_call_function(env, undefined, fn, argc, argv, &result) != napi_ok) return nullptr;
  return result;
}

}  // namespace bench
