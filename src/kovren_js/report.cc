#include "report.h"

#include <stdexcept>

#include "shapes.h"

namespace kovren_js {

void ThrowReport(Napi::Env env, const std::string& text) {
  // Error messages end at the first zero byte.
  Napi::Error::New(env, text.c_str()).ThrowAsJavaScriptException();
}

Napi::Object StatusFailure(Napi::Env env, int code, const std::string& text) {
  return shapes::Status(env, code, text, 0).As<Napi::Object>();
}

Napi::Object StatusSuccess(Napi::Env env, const std::string& text,
                           int tasker_id) {
  return shapes::Status(env, 0, text, tasker_id).As<Napi::Object>();
}

void ThrowBack(const std::string& text) { throw std::runtime_error(text); }

}  // namespace kovren_js
