#include "js_create.h"

#include "Kernel.h"
#include "kernel_ref.h"
#include "create_registry.h"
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
    : Napi::ObjectWrap<JS_Create>(info),
      core_(std::make_shared<CreateCore>()) {
  Napi::Env env = info.Env();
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
    ThrowReport(env, failure);
  }
}

std::string JS_Create::Construct(const std::string& name) {
  if (create_registry::Contains(name)) {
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
  create_registry::Register(plugin, this);
  registered_with_ = plugin;
  create_registry::Put(name, core_);
  in_registry_ = true;
  return {};
}

JS_Create::~JS_Create() {
  // First make sure the plugin no longer reports here; after this no plugin
  // thread is inside this object or its core's lists.
  if (registered_with_ != nullptr) {
    create_registry::Withdraw(registered_with_, this);
  }
  if (in_registry_) create_registry::Remove(core_->Name(), core_.get());
  core_->Close();
}

Napi::Value JS_Create::DirectCall(const Napi::CallbackInfo& info) {
  return core_->DirectCall(info, false);
}
Napi::Value JS_Create::SubscribeInfo(const Napi::CallbackInfo& info) {
  return core_->SubscribeInfo(info, false);
}
void JS_Create::UnsubscribeInfo(const Napi::CallbackInfo& info) {
  core_->UnsubscribeInfo(info, false);
}
Napi::Value JS_Create::SubscribeData(const Napi::CallbackInfo& info) {
  return core_->SubscribeData(info, false);
}
void JS_Create::UnsubscribeData(const Napi::CallbackInfo& info) {
  core_->UnsubscribeData(info, false);
}

void JS_Create::ReturnInfo(int call, int func, int form, int type,
                           const std::string& info) {
  core_->ReturnInfo(call, func, form, type, info);
}

void JS_Create::ReturnData(int call, int func, int form, int type,
                           unsigned size, const void* data) {
  core_->ReturnData(call, func, form, type, size, data);
}

void JS_Create::ReturnCall(int caller_id, int func, int serialize_type,
                           int /*reserved*/, int return_code,
                           const std::string& return_info,
                           const std::string& result_data) {
  core_->ReturnCall(caller_id, func, serialize_type, return_code, return_info,
                    result_data);
}

}  // namespace kovren_js
