// Reading a script task object into a Tasker, property by property.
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

// Reads the ten properties in one call into script code, where
// property access is fast: numbers are checked and stored into an Int32Array
// (whose stores convert exactly as napi_get_value_int32 does: truncated
// toward zero, modulo 2^32, NaN and the infinities to 0), strings are checked
// and returned. Reading stops at the first value of the wrong type, as the
// property-by-property read does, so later getters never run.
constexpr const char kReaderSource[] =
    "(function (t, n) { 'use strict'; var v, p, c;"
    " v = t.tasker_id; if (typeof v !== 'number') return 0; n[0] = v;"
    " v = t.method_id; if (typeof v !== 'number') return 0; n[1] = v;"
    " p = t.plugin_id; if (typeof p !== 'string') return 0;"
    " v = t.grain_size; if (typeof v !== 'number') return 0; n[2] = v;"
    " v = t.split_size; if (typeof v !== 'number') return 0; n[3] = v;"
    " v = t.timeout_wait; if (typeof v !== 'number') return 0; n[4] = v;"
    " v = t.serialize_type; if (typeof v !== 'number') return 0; n[5] = v;"
    " v = t.distribute_type; if (typeof v !== 'number') return 0; n[6] = v;"
    " c = t.common_args; if (typeof c !== 'string') return 0;"
    " return [p, c, t.custom_args]; })";

// Thrown when a property has the wrong type; only the code reaches the
// caller, so no script error is built for it.
struct WrongType {};

class ReaderUse {
 public:
  explicit ReaderUse(napi_env env) : env_(env) {
    held_ = env_cache::AcquireTaskReader(env, kReaderSource, &reader_);
  }
  ~ReaderUse() {
    if (held_) env_cache::ReleaseTaskReader(env_);
  }
  bool Held() const { return held_; }
  const env_cache::TaskReader& Get() const { return reader_; }

 private:
  napi_env env_;
  env_cache::TaskReader reader_{};
  bool held_ = false;
};

// Fills the first nine fields through the task reader and hands back the
// value of custom_args (read last, by the reader too); false when the reader
// is in use by an outer call on this thread.
bool FillFast(napi_env env, napi_value task, kovren::Tasker& out,
              napi_value* custom_args) {
  ReaderUse use(env);
  if (!use.Held()) return false;
  const env_cache::TaskReader& r = use.Get();
  napi_value undefined, result;
  NAPI_THROW_IF_FAILED(env, napi_get_undefined(env, &undefined), false);
  napi_value argv[] = {task, r.numbers};
  NAPI_THROW_IF_FAILED(
      env, napi_call_function(env, undefined, r.fn, 2, argv, &result), false);
  bool is_array = false;
  NAPI_THROW_IF_FAILED(env, napi_is_array(env, result, &is_array), false);
  if (!is_array) throw WrongType{};
  napi_value plugin_id, common_args;
  NAPI_THROW_IF_FAILED(env, napi_get_element(env, result, 0, &plugin_id),
                       false);
  NAPI_THROW_IF_FAILED(env, napi_get_element(env, result, 1, &common_args),
                       false);
  out.tasker_id = r.slots[0];
  out.method_id = r.slots[1];
  out.plugin_id = ReadUtf8(env, plugin_id);
  out.grain_size = r.slots[2];
  out.split_size = r.slots[3];
  out.timeout_wait = r.slots[4];
  out.serialize_type = r.slots[5];
  out.distribute_type = r.slots[6];
  out.common_args = ReadUtf8(env, common_args);
  NAPI_THROW_IF_FAILED(env, napi_get_element(env, result, 2, custom_args),
                       false);
  return true;
}

void FillSlow(const Reader& r, kovren::Tasker& out) {
  out.tasker_id = r.Int32(env_cache::kTaskerId);
  out.method_id = r.Int32(env_cache::kMethodId);
  out.plugin_id = r.Text(env_cache::kPluginId);
  out.grain_size = r.Int32(env_cache::kGrainSize);
  out.split_size = r.Int32(env_cache::kSplitSize);
  out.timeout_wait = r.Int32(env_cache::kTimeoutWait);
  out.serialize_type = r.Int32(env_cache::kSerializeType);
  out.distribute_type = r.Int32(env_cache::kDistributeType);
  out.common_args = r.Text(env_cache::kCommonArgs);
}

void Fill(napi_env env, napi_value task, kovren::Tasker& out) {
  napi_value args;
  if (!FillFast(env, task, out, &args)) {
    const Reader r{env, task, env_cache::PropertyKeys(env)};
    FillSlow(r, out);
    args = r.Property(env_cache::kCustomArgs);
  }
  // The length read refuses anything but a true array; array-likes with a
  // length property do not pass.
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
