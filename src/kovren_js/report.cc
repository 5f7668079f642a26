#include "report.h"

#include <stdexcept>

namespace kovren_js {

void ThrowReport(Napi::Env env, const std::string& text) {
  // Error messages end at the first zero byte.
  Napi::Error::New(env, text.c_str()).ThrowAsJavaScriptException();
}

namespace {
Napi::Object Status(Napi::Env env, int code, const std::string& text,
                    int tasker_id) {
  Napi::Object o = Napi::Object::New(env);
  o.Set("return_code", Napi::Number::New(env, code));
  o.Set("return_info", Utf8(env, text));
  o.Set("tasker_id", Napi::Number::New(env, tasker_id));
  return o;
}
}  // namespace

Napi::Object StatusFailure(Napi::Env env, int code, const std::string& text) {
  return Status(env, code, text, 0);
}

Napi::Object StatusSuccess(Napi::Env env, const std::string& text,
                           int tasker_id) {
  return Status(env, 0, text, tasker_id);
}

void ThrowBack(const std::string& text) { throw std::runtime_error(text); }

}  // namespace kovren_js
