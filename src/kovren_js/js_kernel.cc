#include "js_kernel.h"

namespace kovren_js {

Napi::Function JS_Kernel::Define(Napi::Env env) { return DefineClass(env, "Kernel", {}); }
Napi::Value JS_Kernel::AssignTaskOnCurrent(const Napi::CallbackInfo& info) { return info.Env().Undefined(); }
JS_Kernel::JS_Kernel(const Napi::CallbackInfo& info) : Napi::ObjectWrap<JS_Kernel>(info) {}

}  // namespace kovren_js
