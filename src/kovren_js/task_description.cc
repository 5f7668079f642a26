#include "task_description.h"

#include <cstdint>
#include <string>

#include "env_cache.h"
#include "values.h"

namespace kovren_js {
namespace {

using env_cache::Key;

// The keys come from the environment's cache: looking a key up by its C
// text would make the runtime hash and intern it on every call.
struct Reader {
  napi_env env;
  napi_value task;
  napi_value keys;

  napi_value Property(Key key) const {
    napi_value value;
    NAPI_THROW_IF_FAILED(
        env,
        napi_get_property(env, task, env_cache::PropertyKey(env, keys, key),
                          &value),
        nullptr);
    return value;
  }
  int Int32(Key key) const { return ReadInt32(env, Property(key)); }
  std::string Text(Key key) const { return ReadUtf8(env, Property(key)); }
};

void Fill(napi_env env, napi_value task, kovren::Tasker& out) {
  const Reader r{env, task, env_cache::PropertyKeys(env)};
  out.tasker_id = r.Int32(env_cache::kTaskerId);
  out.method_id = r.Int32(env_cache::kMethodId);
  out.plugin_id = r.Text(env_cache::kPluginId);
  out.grain_size = r.Int32(env_cache::kGrainSize);
  out.split_size = r.Int32(env_cache::kSplitSize);
  out.timeout_wait = r.Int32(env_cache::kTimeoutWait);
  out.serialize_type = r.Int32(env_cache::kSerializeType);
  out.distribute_type = r.Int32(env_cache::kDistributeType);
  out.common_args = r.Text(env_cache::kCommonArgs);
  // The length read refuses anything but a true array; array-likes with a
  // length property do not pass.
  napi_value args = r.Property(env_cache::kCustomArgs);
  uint32_t count = 0;
  NAPI_THROW_IF_FAILED_VOID(env, napi_get_array_length(env, args, &count));
  out.custom_args.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    napi_value element;
    NAPI_THROW_IF_FAILED_VOID(env, napi_get_element(env, args, i, &element));
    out.custom_args.push_back(ReadUtf8(env, element));
  }
}

}  // namespace

int ReadTasker(Napi::Object task, kovren::Tasker& out) noexcept {
  try {
    Fill(task.Env(), task, out);
  } catch (...) {
    // Napi::Error has already cleared a getter's pending exception when it
    // was built, so the script caller sees only the returned code.
    return kTaskerUnreadable;
  }
  if (out.split_size >= 2 &&
      out.custom_args.size() != static_cast<size_t>(out.split_size)) {
    return kTaskerInconsistent;
  }
  return kTaskerOk;
}

}  // namespace kovren_js
