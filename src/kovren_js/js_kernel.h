// Script class "Kernel" (placeholder until the kernel binding lands).
#pragma once

#include <napi.h>

#include "Kernel.h"

namespace kovren_js {

class JS_Kernel : public Napi::ObjectWrap<JS_Kernel>, public kovren::Kernel_T {
 public:
  static Napi::Function Define(Napi::Env env);
  static Napi::Value AssignTaskOnCurrent(const Napi::CallbackInfo& info);
  explicit JS_Kernel(const Napi::CallbackInfo& info);
  void ReturnTask(int, int, int, int, int, int, std::string&, std::string&) override {}
};

}  // namespace kovren_js
