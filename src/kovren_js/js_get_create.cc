// The GetCreate constructor (the registry look-up and its failure texts)
// and the five methods it forwards to the attached core.
#include "js_get_create.h"

#include <string>

#include "create_registry.h"
#include "report.h"

namespace kovren_js {

Napi::Function JS_GetCreate::Define(Napi::Env env) {
  return DefineClass(
      env, "GetCreate",
      {
          InstanceMethod("DirectCall", &JS_GetCreate::DirectCall),
          InstanceMethod("SubscribeInfo", &JS_GetCreate::SubscribeInfo),
          InstanceMethod("UnsubscribeInfo", &JS_GetCreate::UnsubscribeInfo),
          InstanceMethod("SubscribeData", &JS_GetCreate::SubscribeData),
          InstanceMethod("UnsubscribeData", &JS_GetCreate::UnsubscribeData),
      });
}

JS_GetCreate::JS_GetCreate(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<JS_GetCreate>(RequireConstructCall(info)),
      keeper_(info.Env(), static_cast<napi_ref>(*this)) {
  Napi::Env env = info.Env();
  Enlist(env);
  if (info.Length() != 1) {
    ThrowReport(env, Format(msg::kCountWrong, "JS_GetCreate"));
    return;
  }
  // No type test: a non-string fails here with the runtime's own error.
  const std::string name = info[0].As<Napi::String>().Utf8Value();
  std::string failure;
  std::shared_ptr<CreateCore> found;
  try {
    found = create_registry::Find(name);
    // A Create being destroyed right now may still be listed.
    if (!found || found->Closed()) {
      failure = Format(msg::kAttachMissing, "JS_GetCreate", name);
    }
  } catch (const std::exception& e) {
    failure = Format(msg::kAttachFailed, "JS_GetCreate", name, e.what());
  } catch (...) {
    failure = Format(msg::kAttachUnknown, "JS_GetCreate", name);
  }
  if (!failure.empty()) {
    ThrowReport(env, failure);
    return;
  }
  core_ = std::move(found);
}

CreateCore& JS_GetCreate::Core(Napi::Env env) {
  // Only a constructor that threw leaves this empty, and the script never
  // holds such an object, or the environment's teardown, after which no
  // script code calls in; keep it safe anyway.
  if (!core_) throw Napi::Error::New(env, "GetCreate is not attached");
  return *core_;
}

Napi::Value JS_GetCreate::DirectCall(const Napi::CallbackInfo& info) {
  return Core(info.Env()).DirectCall(info, true, keeper_.get());
}
Napi::Value JS_GetCreate::SubscribeInfo(const Napi::CallbackInfo& info) {
  create_registry::WatchEnvironment(info.Env());
  return Core(info.Env()).SubscribeInfo(info, true, keeper_.get());
}
void JS_GetCreate::UnsubscribeInfo(const Napi::CallbackInfo& info) {
  Core(info.Env()).UnsubscribeInfo(info, true);
}
Napi::Value JS_GetCreate::SubscribeData(const Napi::CallbackInfo& info) {
  create_registry::WatchEnvironment(info.Env());
  return Core(info.Env()).SubscribeData(info, true, keeper_.get());
}
void JS_GetCreate::UnsubscribeData(const Napi::CallbackInfo& info) {
  Core(info.Env()).UnsubscribeData(info, true);
}

}  // namespace kovren_js
