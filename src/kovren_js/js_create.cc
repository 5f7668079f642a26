#include "js_create.h"

namespace kovren_js {

Napi::Function JS_Create::Define(Napi::Env env) { return DefineClass(env, "Create", {}); }
JS_Create::JS_Create(const Napi::CallbackInfo& info) : Napi::ObjectWrap<JS_Create>(info) {}

}  // namespace kovren_js
