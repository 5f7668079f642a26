// Reading a script task object into a Tasker, property by property.
#include "task_description.h"

#include <cstdint>
#include <string>

#include "values.h"

namespace kovren_js {
namespace {

// Every read goes through Node-API itself (a property get, then a
// conversion that takes exactly one type, the length of a true array): no
// script code runs but the task's own getters, so nothing script code can
// replace (String or Array methods, iteration, Reflect,
// Function.prototype.call) comes between the task and the Tasker.
//
// A failed read only ends the conversion with its code, so it is answered
// by status alone: neither a script error (with its stack) nor a C++
// exception is made for it, either of which would cost more than the whole
// read. The exception of a throwing getter stays pending for ReadTasker.

// The first nine properties in their reading order, each with its field.
// Keys are looked up by name: interning a short key costs about what
// fetching a cached one would, and keeps nothing per environment.
struct Field {
  const char* key;
  int32_t kovren::Tasker::*number;  // or
  std::string kovren::Tasker::*text;
};
constexpr Field kFields[] = {
    {"tasker_id", &kovren::Tasker::tasker_id, nullptr},
    {"method_id", &kovren::Tasker::method_id, nullptr},
    {"plugin_id", nullptr, &kovren::Tasker::plugin_id},
    {"grain_size", &kovren::Tasker::grain_size, nullptr},
    {"split_size", &kovren::Tasker::split_size, nullptr},
    {"timeout_wait", &kovren::Tasker::timeout_wait, nullptr},
    {"serialize_type", &kovren::Tasker::serialize_type, nullptr},
    {"distribute_type", &kovren::Tasker::distribute_type, nullptr},
    {"common_args", nullptr, &kovren::Tasker::common_args},
};

// Read last, once the nine are in.
bool ReadCustomArgs(napi_env env, napi_value task, kovren::Tasker& out) {
  napi_value args;
  if (napi_get_named_property(env, task, "custom_args", &args) != napi_ok) {
    return false;
  }
  // The length read refuses anything but a true array; array-likes with a
  // length property do not pass.
  uint32_t count = 0;
  if (napi_get_array_length(env, args, &count) != napi_ok) return false;
  out.custom_args.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    napi_value element;
    if (napi_get_element(env, args, i, &element) != napi_ok) return false;
    out.custom_args.emplace_back();
    if (TryReadUtf8(env, element, &out.custom_args.back()) != napi_ok) {
      return false;
    }
  }
  return true;
}

// Each value is converted before the next property is read, so reading
// stops at the first one that fails and later getters never run.
bool Fill(napi_env env, napi_value task, kovren::Tasker& out) {
  for (const Field& field : kFields) {
    napi_value value;
    if (napi_get_named_property(env, task, field.key, &value) != napi_ok) {
      return false;
    }
    const napi_status converted =
        field.number != nullptr
            ? napi_get_value_int32(env, value, &(out.*field.number))
            : TryReadUtf8(env, value, &(out.*field.text));
    if (converted != napi_ok) return false;
  }
  return ReadCustomArgs(env, task, out);
}

int Consistent(const kovren::Tasker& out) {
  if (out.split_size >= 2 &&
      out.custom_args.size() != static_cast<size_t>(out.split_size)) {
    return kTaskerInconsistent;
  }
  return kTaskerOk;
}

// A getter's exception, or one the runtime raised for a failed call, is
// dropped: the script caller sees only the returned code.
void DropPendingException(napi_env env) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value ignored;
    napi_get_and_clear_last_exception(env, &ignored);
  }
}

}  // namespace

int ReadTasker(Napi::Object task, kovren::Tasker& out) noexcept {
  const napi_env env = task.Env();
  bool filled = false;
  try {
    filled = Fill(env, task, out);
  } catch (...) {
    // Memory ran out for a text or the list.
  }
  if (!filled) {
    DropPendingException(env);
    return kTaskerUnreadable;
  }
  return Consistent(out);
}

}  // namespace kovren_js
