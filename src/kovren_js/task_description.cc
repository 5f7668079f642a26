// Reading a script task object into a Tasker, in the properties' order.
#include "task_description.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "embedded_scripts.h"
#include "env_instance_data.h"
#include "values.h"

namespace kovren_js {
namespace {

// The first nine properties are read by js/read_task.js, in one call into
// script code where property access is fast, and come back as one text (see
// there for its form); custom_args is read after them here. Only operators
// run in that script and only Node-API here, so nothing script code can
// replace (String or Array methods, iteration, Reflect,
// Function.prototype.call) comes between the task and the Tasker, and the
// read keeps no state between calls: a getter may assign a task of its own.
//
// A failed read only ends the conversion with its code, so it is answered
// by status alone: neither a script error (with its stack) nor a C++
// exception is made for it, either of which would cost more than the whole
// read. The exception of a throwing getter stays pending for ReadTasker.

// Parses a decimal int32 ending at `end` from `text` at `*at`, and steps
// past `end`.
bool TakeInt32(std::string_view text, size_t* at, char end, int32_t* out) {
  size_t i = *at;
  const bool negative = i < text.size() && text[i] == '-';
  if (negative) ++i;
  const size_t digits = i;
  int64_t value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9' &&
         i - digits < 10) {
    value = value * 10 + (text[i] - '0');
    ++i;
  }
  if (i == digits || i >= text.size() || text[i] != end) return false;
  value = negative ? -value : value;
  if (value < INT32_MIN || value > INT32_MAX) return false;
  *out = static_cast<int32_t>(value);
  *at = i + 1;
  return true;
}

// Bytes of the runtime's UTF-8 from `at` that hold `units` UTF-16 units: a
// 4-byte character is two units, every other character (a lone surrogate's
// replacement too) one.
bool TakeUnits(std::string_view text, size_t at, uint32_t units,
               size_t* bytes) {
  size_t i = at;
  uint32_t seen = 0;
  while (seen < units) {
    if (i >= text.size()) return false;
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    const size_t width = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    seen += width == 4 ? 2 : 1;
    i += width;
  }
  if (seen != units || i > text.size()) return false;
  *bytes = i - at;
  return true;
}

bool TakeFirstNine(std::string_view text, kovren::Tasker& out) {
  int32_t plugin_units = 0;
  size_t at = 0;
  if (!TakeInt32(text, &at, ',', &out.tasker_id) ||
      !TakeInt32(text, &at, ',', &out.method_id) ||
      !TakeInt32(text, &at, ',', &out.grain_size) ||
      !TakeInt32(text, &at, ',', &out.split_size) ||
      !TakeInt32(text, &at, ',', &out.timeout_wait) ||
      !TakeInt32(text, &at, ',', &out.serialize_type) ||
      !TakeInt32(text, &at, ',', &out.distribute_type) ||
      !TakeInt32(text, &at, ':', &plugin_units) || plugin_units < 0) {
    return false;
  }
  size_t plugin_bytes = 0;
  if (!TakeUnits(text, at, static_cast<uint32_t>(plugin_units),
                 &plugin_bytes)) {
    return false;
  }
  const size_t common_at = at + plugin_bytes + 1;
  if (common_at > text.size() || text[common_at - 1] != ':') return false;
  out.plugin_id.assign(text.data() + at, plugin_bytes);
  out.common_args.assign(text.data() + common_at, text.size() - common_at);
  return true;
}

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

bool Fill(napi_env env, napi_value task, kovren::Tasker& out) {
  const napi_value reader =
      env_instance_data::Function(env, env_instance_data::kTaskReaderSlot, scripts::kReadTask);
  napi_value undefined, first_nine;
  if (napi_get_undefined(env, &undefined) != napi_ok ||
      napi_call_function(env, undefined, reader, 1, &task, &first_nine) !=
          napi_ok) {
    return false;
  }
  std::string text;
  if (TryReadUtf8(env, first_nine, &text) != napi_ok ||
      !TakeFirstNine(text, out)) {
    return false;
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
    // The reader could not be made, or memory ran out for a text or the
    // list.
  }
  if (!filled) {
    DropPendingException(env);
    return kTaskerUnreadable;
  }
  return Consistent(out);
}

}  // namespace kovren_js
