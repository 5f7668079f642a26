// Script class "GetCreate" (placeholder until the plugin binding lands).
#pragma once

#include <napi.h>

namespace kovren_js {

class JS_GetCreate : public Napi::ObjectWrap<JS_GetCreate> {
 public:
  static Napi::Function Define(Napi::Env env);
  explicit JS_GetCreate(const Napi::CallbackInfo& info);
};

}  // namespace kovren_js
