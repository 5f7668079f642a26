// Script values the addon reuses on every call, made once per script
// environment: the object factories of shapes.cc, the task reader and the
// property keys of its fallback, and the environment's shared delivery
// channel. Held as the addon's instance data of the environment and freed
// with it.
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

// The function compiled from `source` and kept in slot `slot` (one slot per
// distinct source; shapes.cc owns the numbering). Throws Napi::Error.
inline constexpr int kFunctionSlots = 12;
napi_value Function(napi_env env, int slot, const char* source);

// A function specialised on a fixed text (one of the catalogue's texts
// without placeholders), kept in slot `slot` < kTextSlots: made on first use
// by calling the function `factory` returns with the text as a script
// string. Throws Napi::Error.
inline constexpr int kTextSlots = 8;
napi_value TextFunction(napi_env env, int slot, const char* text,
                        napi_value (*factory)(napi_env));

// The environment's task reader (see task_description.cc): a script
// function made by calling the function compiled from `factory_source` with
// an Int32Array of `numbers` elements, a Uint16Array of `units` elements
// (both over memory of the addon's own that stays where it is while the
// reader lives) and the number `units`. Only one call at a time may use its
// arrays; element `busy_slot` of the numbers is 1 while one does, and script
// code that runs the reader itself (the Kernel class's AssignTask) sets and
// checks it as well.
struct TaskReaderSpec {
  const char* factory_source;
  uint32_t numbers;
  uint32_t units;
  uint32_t busy_slot;
};
struct TaskReader {
  napi_value fn;
  int32_t* numbers;
  const uint16_t* units;
};
// The reader, made on first use, and when `numbers_array` is given the
// Int32Array itself. Throws Napi::Error.
TaskReader TaskReaderOf(napi_env env, const TaskReaderSpec& spec,
                        napi_value* numbers_array);
// The arrays of the reader TaskReaderOf made before (fn left null), without
// a look at the reader itself.
TaskReader MadeTaskReaderArrays(napi_env env);
// Takes the arrays for one read: false while an outer call on this thread
// still has them (a property getter that assigns a task itself), and the
// caller then reads property by property; otherwise the busy element is set
// until the caller clears it.
bool AcquireTaskReader(napi_env env, const TaskReaderSpec& spec,
                       TaskReader* out);

// Per-environment marks for work done once per environment (script thread):
// MarkOnce answers true the first time only.
enum Mark { kTaskTeardownWatched, kMarkCount };
bool MarkOnce(napi_env env, Mark mark);

// The environment's one delivery channel for results and events, each lane
// of it a stream of records naming their callback (ChannelTarget,
// channel.h). Made on first use (script thread), released with the
// environment; it keeps the event loop alive only while a target holds it.
// Throws Napi::Error.
Channel* SharedChannel(napi_env env);

}  // namespace env_cache
}  // namespace kovren_js
