// Script values the addon reuses on every call, made once per script
// environment: the object factories of shapes.cc, the property keys the
// task reader looks up, and the environment's shared delivery channel. Held
// as the addon's instance data of the environment and freed with it.
#pragma once

#include <node_api.h>

#include <cstdint>

namespace kovren_js {

class Channel;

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

// A fixed text (one of the catalogue's texts without placeholders) as a
// script string, made once per environment: `slot` < kTextSlots names it,
// `text` is what it holds. Throws Napi::Error.
inline constexpr int kTextSlots = 8;
napi_value FixedText(napi_env env, int slot, const char* text);

// The function compiled from `source` and kept in slot `slot` (one slot per
// distinct source; shapes.cc owns the numbering). Throws Napi::Error.
inline constexpr int kFunctionSlots = 12;
napi_value Function(napi_env env, int slot, const char* source);

// The environment's task reader (see task_description.cc): a script
// function and the Int32Array it writes the task's numbers into, with the
// array's memory. Only one call at a time may use it: Acquire answers false
// while an outer call on this thread still does (a property getter that
// assigns a task itself), and the caller then reads property by property.
struct TaskReader {
  napi_value fn;
  napi_value numbers;
  const int32_t* slots;
};
bool AcquireTaskReader(napi_env env, const char* source, TaskReader* out);
void ReleaseTaskReader(napi_env env);

// Per-environment marks for work done once per environment (script thread):
// MarkOnce answers true the first time only.
enum Mark { kTaskTeardownWatched, kMarkCount };
bool MarkOnce(napi_env env, Mark mark);

// The environment's one delivery channel for results and events whose
// records name their callback (ChannelTarget, channel.h). Made on first use
// (script thread), released with the environment; it keeps the event loop
// alive only while a target holds it. Throws Napi::Error.
Channel* SharedChannel(napi_env env);

}  // namespace env_cache
}  // namespace kovren_js
