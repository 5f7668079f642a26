// The shape functions behind shapes.h, compiled once per environment from
// the script files of js/, and the calls through them.
#include "shapes.h"

#include "embedded_scripts.h"
#include "env_instance_data.h"
#include "values.h"

namespace kovren_js {
namespace shapes {
namespace {

enum Shape { kStatus, kTaskResult, kCallTaskResult, kCallCallResult,
             kCallInfo, kCallData, kFixedStatusFactory, kShapeCount };

// The script files of js/ (embedded_scripts.h), one per shape. The first
// two only build their object; the kCall ones also call `f` with it, one
// crossing for both. The last makes a status function specialised on one
// fixed text.
constexpr const char* kSources[kShapeCount] = {
    scripts::kStatus,
    scripts::kTaskResult,
    scripts::kCallWithTaskResult,
    scripts::kCallWithCallResult,
    scripts::kCallWithInfoEvent,
    scripts::kCallWithDataEvent,
    scripts::kFixedStatus,
};

static_assert(kShapeCount == env_instance_data::kShapeSlots,
              "one function slot per shape, none left over");

napi_value ShapeFunction(napi_env env, Shape shape) {
  return env_instance_data::Function(env, shape, kSources[shape]);
}

napi_value Int(napi_env env, int32_t v) {
  napi_value out;
  NAPI_THROW_IF_FAILED(env, napi_create_int32(env, v, &out), nullptr);
  return out;
}

napi_value Text(napi_env env, std::string_view s) {
  napi_value out;
  NAPI_THROW_IF_FAILED(
      env, napi_create_string_utf8(env, s.data(), s.size(), &out), nullptr);
  return out;
}

napi_value Invoke(napi_env env, Shape shape, size_t argc,
                  const napi_value* argv) {
  return CallPlain(env, ShapeFunction(env, shape), argc, argv);
}

// Calls the held `callback` through the shape's trampoline, which builds the
// object from argv[1..argc) and calls it; argv[0] is left for the callback.
void CallWithShape(napi_env env, napi_value callback, Shape trampoline,
                   size_t argc, napi_value* argv) {
  argv[0] = callback;
  Invoke(env, trampoline, argc, argv);
}

// Task and call results: the same five values, the id under its own key.
void CallWithResult(napi_env env, napi_value callback, Shape trampoline,
                    int code,
                    const std::string& info, int id, int serialize_type,
                    const std::string& data) {
  napi_value argv[] = {nullptr,     Int(env, code), Text(env, info),
                       Int(env, id), Int(env, serialize_type), Text(env, data)};
  CallWithShape(env, callback, trampoline, 6, argv);
}

}  // namespace

Napi::Value Status(Napi::Env env, int code, const std::string& info,
                   int tasker_id) {
  napi_value argv[] = {Int(env, code), Text(env, info), Int(env, tasker_id)};
  return Napi::Value(env, Invoke(env, kStatus, 3, argv));
}

napi_value FixedStatusFunction(Napi::Env env, int slot, const char* text) {
  return env_instance_data::TextFunction(env, slot, text, [](napi_env e) {
    return ShapeFunction(e, kFixedStatusFactory);
  });
}

Napi::Value FixedStatus(Napi::Env env, int slot, const char* text, int code,
                        int tasker_id) {
  napi_value argv[] = {Int(env, code), Int(env, tasker_id)};
  return Napi::Value(
      env, CallPlain(env, FixedStatusFunction(env, slot, text), 2, argv));
}

Napi::Value TaskResult(Napi::Env env, int code, const std::string& info,
                       int tasker_id, int serialize_type,
                       const std::string& data) {
  napi_value argv[] = {Int(env, code), Text(env, info), Int(env, tasker_id),
                       Int(env, serialize_type), Text(env, data)};
  return Napi::Value(env, Invoke(env, kTaskResult, 5, argv));
}

void CallWithTaskResult(Napi::Env env, Napi::Function callback, int code,
                        const std::string& info, int tasker_id,
                        int serialize_type, const std::string& data) {
  CallWithResult(env, callback, kCallTaskResult, code,
                 info, tasker_id, serialize_type, data);
}

void CallWithCallResult(Napi::Env env, Napi::Function callback, int code,
                        const std::string& info, int caller_id,
                        int serialize_type, const std::string& data) {
  CallWithResult(env, callback, kCallCallResult, code,
                 info, caller_id, serialize_type, data);
}

void CallWithInfo(Napi::Env env, Napi::Function callback, int call, int func,
                  int form, int type, std::string_view info) {
  napi_value argv[] = {nullptr,        Int(env, call), Int(env, func),
                       Int(env, form), Int(env, type), Text(env, info)};
  CallWithShape(env, callback, kCallInfo, 6, argv);
}

void CallWithData(Napi::Env env, Napi::Function callback, int call, int func,
                  int form, int type, uint32_t size, int64_t data) {
  napi_value size_value, data_value;
  NAPI_THROW_IF_FAILED_VOID(env, napi_create_uint32(env, size, &size_value));
  NAPI_THROW_IF_FAILED_VOID(env,
                            napi_create_bigint_int64(env, data, &data_value));
  napi_value argv[] = {nullptr,        Int(env, call), Int(env, func),
                       Int(env, form), Int(env, type), size_value,
                       data_value};
  CallWithShape(env, callback, kCallData, 7, argv);
}

}  // namespace shapes
}  // namespace kovren_js
