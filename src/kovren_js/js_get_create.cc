#include "js_get_create.h"

namespace kovren_js {

Napi::Function JS_GetCreate::Define(Napi::Env env) { return DefineClass(env, "GetCreate", {}); }
JS_GetCreate::JS_GetCreate(const Napi::CallbackInfo& info) : Napi::ObjectWrap<JS_GetCreate>(info) {}

}  // namespace kovren_js
