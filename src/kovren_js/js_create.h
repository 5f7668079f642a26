// Script class "Create": binds one named plugin, registers itself with it
// and under that name in the process-wide instance registry.
//
// The per-binding state lives in a shared CreateCore (create_core.h), so that
// GetCreate objects and thread-safe functions in other environments can keep
// it beyond this object. This object is the plugin's receiver: the plugin
// calls the Plugin_C operations on its own threads from the registration in
// the constructor until the destructor has withdrawn it.
#pragma once

#include <napi.h>

#include <memory>
#include <string>

#include "Plugin.h"
#include "create_core.h"

namespace kovren_js {

class JS_Create : public Napi::ObjectWrap<JS_Create>, public lutami::Plugin_C {
 public:
  static Napi::Function Define(Napi::Env env);

  explicit JS_Create(const Napi::CallbackInfo& info);
  ~JS_Create() override;

  void ReturnInfo(int call, int func, int form, int type,
                  const std::string& info) override;
  void ReturnData(int call, int func, int form, int type, unsigned size,
                  const void* data) override;
  void ReturnCall(int caller_id, int func, int serialize_type, int reserved,
                  int return_code, const std::string& return_info,
                  const std::string& result_data) override;

 private:
  Napi::Value DirectCall(const Napi::CallbackInfo& info);
  Napi::Value SubscribeInfo(const Napi::CallbackInfo& info);
  void UnsubscribeInfo(const Napi::CallbackInfo& info);
  Napi::Value SubscribeData(const Napi::CallbackInfo& info);
  void UnsubscribeData(const Napi::CallbackInfo& info);

  // Steps after the argument checks; returns the failure text, or empty.
  std::string Construct(const std::string& name);

  std::shared_ptr<CreateCore> core_;
  // The plugin this object registered with, once SetCallback returned.
  lutami::Plugin_X* registered_with_ = nullptr;
  bool in_registry_ = false;
};

}  // namespace kovren_js
