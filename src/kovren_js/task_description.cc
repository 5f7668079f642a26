#include "task_description.h"

#include <cstdint>
#include <string>

namespace kovren_js {
namespace {

int Int32(const Napi::Object& from, const char* key) {
  return from.Get(key).As<Napi::Number>().Int32Value();
}

std::string Text(const Napi::Object& from, const char* key) {
  return from.Get(key).As<Napi::String>().Utf8Value();
}

void Fill(const Napi::Object& task, kovren::Tasker& out) {
  out.tasker_id = Int32(task, "tasker_id");
  out.method_id = Int32(task, "method_id");
  out.plugin_id = Text(task, "plugin_id");
  out.grain_size = Int32(task, "grain_size");
  out.split_size = Int32(task, "split_size");
  out.timeout_wait = Int32(task, "timeout_wait");
  out.serialize_type = Int32(task, "serialize_type");
  out.distribute_type = Int32(task, "distribute_type");
  out.common_args = Text(task, "common_args");
  // The length read refuses anything but a true array; array-likes with a
  // length property do not pass.
  Napi::Array args = task.Get("custom_args").As<Napi::Array>();
  const uint32_t count = args.Length();
  for (uint32_t i = 0; i < count; ++i) {
    out.custom_args.push_back(args.Get(i).As<Napi::String>().Utf8Value());
  }
}

}  // namespace

int ReadTasker(Napi::Object task, kovren::Tasker& out) noexcept {
  try {
    Fill(task, out);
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
