// The Create constructor (its checks in their fixed order, and the one
// registry step), its destructor and its method table.
#include "js_create.h"

#include "Kernel.h"
#include "create_registry.h"
#include "kernel_ref.h"
#include "report.h"

namespace kovren_js {

Napi::Function JS_Create::Define(Napi::Env env) {
  return DefineClass(
      env, "Create",
      {
          InstanceMethod("DirectCall", &JS_Create::DirectCall),
          InstanceMethod("SubscribeInfo", &JS_Create::SubscribeInfo),
          InstanceMethod("UnsubscribeInfo", &JS_Create::UnsubscribeInfo),
          InstanceMethod("SubscribeData", &JS_Create::SubscribeData),
          InstanceMethod("UnsubscribeData", &JS_Create::UnsubscribeData),
      });
}

JS_Create::JS_Create(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<JS_Create>(RequireConstructCall(info)),
      keeper_(info.Env(), static_cast<napi_ref>(*this)),
      core_(std::make_shared<CreateCore>()) {
  Napi::Env env = info.Env();
  Enlist(env);
  if (info.Length() != 1) {
    ThrowReport(env, Format(msg::kCountWrong, "JS_Create"));
    return;
  }
  if (info[0].Type() != napi_string) {
    ThrowReport(env, Format(msg::kTypeWrong, "JS_Create"));
    return;
  }
  const std::string name = info[0].As<Napi::String>().Utf8Value();
  std::string failure;
  try {
    failure = Construct(name);
  } catch (const std::exception& e) {
    failure = Format(msg::kCreateFailed, "JS_Create", name, e.what());
  } catch (...) {
    failure = Format(msg::kCreateUnknown, "JS_Create", name);
  }
  if (!failure.empty()) {
    // The script never gets hold of this object: it needs no kernel.
    core_->DropKernel();
    ThrowReportAbout(env, failure, msg::kPluginName, name);
  }
}

std::string JS_Create::Construct(const std::string& name) {
  // Held from the name check to the entry: one Create per name, however
  // many environments construct it at once.
  create_registry::Registration registration;
  if (registration.Taken(name)) {
    return Format(msg::kInstanceExists, "JS_Create", name);
  }
  KernelRef kernel = KernelRef::Join();
  if (!kernel) return Format(msg::kNoKernelNamed, "JS_Create");
  // Held by the core so the kernel outlives every asynchronous call made
  // through this binding.
  core_->AdoptKernel(std::move(kernel));
  lutami::Plugin_S* service = lutami::Plugin_S::GetInstance();
  if (service == nullptr) return Format(msg::kPluginServiceOff, "JS_Create");
  core_->SetName(name);
  lutami::Plugin_X* plugin = service->GetPluginX(core_->Name());
  if (plugin == nullptr) return Format(msg::kPluginMissing, "JS_Create");
  core_->SetPlugin(plugin);
  receiver_ = registration.Register(name, core_, plugin);
  return {};
}

JS_Create::~JS_Create() {
  if (!Delist()) Release();
}

void JS_Create::Release() noexcept {
  // First make sure no report reaches the core any more; then end what it
  // holds.
  if (receiver_ != nullptr) {
    create_registry::Unregister(core_->Name(), core_.get(), receiver_,
                                core_->Plugin());
  }
  core_->Close();
  // This object's share, and with the last one the kernel reference: at the
  // teardown no later destructor may come to give it back.
  core_.reset();
}

Napi::Value JS_Create::DirectCall(const Napi::CallbackInfo& info) {
  return core_->DirectCall(info, false, keeper_.get());
}
Napi::Value JS_Create::SubscribeInfo(const Napi::CallbackInfo& info) {
  create_registry::WatchEnvironment(info.Env());
  return core_->SubscribeInfo(info, false, keeper_.get());
}
void JS_Create::UnsubscribeInfo(const Napi::CallbackInfo& info) {
  core_->UnsubscribeInfo(info, false);
}
Napi::Value JS_Create::SubscribeData(const Napi::CallbackInfo& info) {
  create_registry::WatchEnvironment(info.Env());
  return core_->SubscribeData(info, false, keeper_.get());
}
void JS_Create::UnsubscribeData(const Napi::CallbackInfo& info) {
  core_->UnsubscribeData(info, false);
}

}  // namespace kovren_js
