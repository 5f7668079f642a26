// Script values the addon reuses on every call, made once per script
// environment: the object factories of shapes.cc and the property keys the
// task reader looks up. Held as the addon's instance data of the
// environment and freed with it.
#pragma once

#include <node_api.h>

namespace kovren_js {
namespace env_cache {

enum Key {
  kTaskerId, kMethodId, kPluginId, kGrainSize, kSplitSize, kTimeoutWait,
  kSerializeType, kDistributeType, kCommonArgs, kCustomArgs, kKeyCount
};

// The property keys, as a script array indexed by Key (this runtime only
// keeps references to objects, so the strings live in one). Throws
// Napi::Error when the runtime refuses.
napi_value PropertyKeys(napi_env env);

// Element `key` of PropertyKeys().
napi_value PropertyKey(napi_env env, napi_value keys, Key key);

// The function compiled from `source` and kept in slot `slot` (one slot per
// distinct source; shapes.cc owns the numbering). Throws Napi::Error.
inline constexpr int kFunctionSlots = 8;
napi_value Function(napi_env env, int slot, const char* source);

}  // namespace env_cache
}  // namespace kovren_js
