// Script values the addon reuses on every call, made once per script
// environment: the object factories of shapes.cc and the environment's
// shared delivery channel; and the environment's teardown (env_teardown.h),
// which frees them. Held as the addon's instance data of the environment;
// its memory goes with the runtime's finaliser of it.
#pragma once

#include <node_api.h>

#include <cstdint>

namespace kovren_js {

class Channel;
class EnvTeardown;

namespace env_instance_data {

// The function compiled from `source` and kept in slot `slot` (one slot per
// distinct source: shapes.cc numbers its kShapeSlots from 0, the task
// reader of task_description.cc has the one after). Throws Napi::Error.
inline constexpr int kShapeSlots = 7;
inline constexpr int kTaskReaderSlot = kShapeSlots;
inline constexpr int kFunctionSlots = kShapeSlots + 1;
napi_value Function(napi_env env, int slot, const char* source);

// The function `make` returns, kept in slot `slot` as a compiled one is: for
// a function that script code and a native part make together (the task
// reader). `make` runs on first use. Throws Napi::Error.
napi_value MadeFunction(napi_env env, int slot, napi_value (*make)(napi_env));

// The function compiled from `source`, kept nowhere. Throws Napi::Error.
napi_value CompileFunction(napi_env env, const char* source);

// The environment's slot for the task read in progress (task_description.cc
// owns what it points to). Throws Napi::Error.
void*& TaskReading(napi_env env);

// A function specialised on a fixed text (one of the catalogue's texts
// without placeholders), kept in slot `slot` < kTextSlots: made on first use
// by calling the function `factory` returns with the text as a script
// string. Throws Napi::Error.
inline constexpr int kTextSlots = 8;
napi_value TextFunction(napi_env env, int slot, const char* text,
                        napi_value (*factory)(napi_env));

// The environment's one delivery channel for results and events, each lane
// of it a stream of records naming their callback (ChannelTarget,
// channel.h). Made on first use (script thread), released with the
// environment; it keeps the event loop alive only while a target holds it.
// Throws Napi::Error.
Channel* SharedChannel(napi_env env);
// The same, or null when none was made or the cache was freed; makes
// nothing (for teardown). Throws Napi::Error.
Channel* SharedChannelIfMade(napi_env env);

// The environment's teardown, made with the instance data. Throws
// Napi::Error.
EnvTeardown& Teardown(napi_env env);

// The teardown's freeing of the cache (script thread): the kept functions
// and the holder's reference on the channel go. Afterwards nothing made here
// may be asked for again.
void FreeCache(napi_env env) noexcept;

}  // namespace env_instance_data
}  // namespace kovren_js
