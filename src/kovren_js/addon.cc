// Module entry: registers the Node-API module "addon" while the library is
// loaded, and sets the five exports for every script environment that
// requires it.
#include <napi.h>

#include "diagnostics_hook.h"
#include "js_create.h"
#include "js_get_create.h"
#include "js_kernel.h"
#include "env_teardown.h"
#include "test_hooks.h"

namespace kovren_js {
namespace {

constexpr const char kVersion[] = "V0.3.1-Beta Build 20240925";

Napi::Value Version(const Napi::CallbackInfo& info) {
  return Napi::String::New(info.Env(), kVersion);
}

Napi::Value GetKernel(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Object handle = Napi::Object::New(env);
  handle.Set("AssignTask",
             Napi::Function::New(env, &JS_Kernel::AssignTaskOnCurrent));
  return handle;
}

// Node hands in the module's fresh, empty exports object. Bun hands the
// register function of a napi_module_register module an object that already
// carries an "exports" key and takes the returned object as the module; so a
// non-empty object is left alone and the five go on a new one, and the module
// is exactly the five everywhere.
Napi::Object Init(Napi::Env env, Napi::Object given) {
  // The environment's one clean-up hook, before anything needs it.
  EnvTeardown::Install(env);
  Napi::Object exports =
      given.GetPropertyNames().Length() == 0 ? given : Napi::Object::New(env);
  exports.Set("Version", Napi::Function::New(env, &Version));
  exports.Set("GetKernel", Napi::Function::New(env, &GetKernel));
  exports.Set("GetCreate", JS_GetCreate::Define(env));
  exports.Set("Kernel", JS_Kernel::Define(env));
  exports.Set("Create", JS_Create::Define(env));
  diagnostics_hook::Install(env);
  test_hooks::Install(env);
  return exports;
}

napi_value RegisterInit(napi_env env, napi_value exports) {
  return Napi::RegisterModule(env, exports, &Init);
}

napi_module module_record = {
    1,             // module version
    0,             // flags
    __FILE__,      // file name
    &RegisterInit, // register function
    "addon",       // module name
    nullptr,       // private data
    {nullptr, nullptr, nullptr, nullptr},
};

__attribute__((constructor)) void RegisterModule() {
  napi_module_register(&module_record);
}

}  // namespace
}  // namespace kovren_js
