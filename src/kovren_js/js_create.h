// Script class "Create" (placeholder until the plugin binding lands).
#pragma once

#include <napi.h>

namespace kovren_js {

class JS_Create : public Napi::ObjectWrap<JS_Create> {
 public:
  static Napi::Function Define(Napi::Env env);
  explicit JS_Create(const Napi::CallbackInfo& info);
};

}  // namespace kovren_js
