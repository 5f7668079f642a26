// Script class "Create": binds one named plugin and registers it, under that
// name, in the process-wide instance registry.
//
// The per-binding state lives in a shared CreateCore (create_core.h), so that
// GetCreate objects in other environments can keep it beyond this object. The plugin is handed a receiver of its own that
// lives for the process (plugin_receiver.h), not this object: the receiver
// routes the plugin's reports to this object's core from the registration in
// the constructor until the destructor takes the core out again.
#pragma once

#include <napi.h>

#include <memory>
#include <string>

#include "Plugin.h"
#include "create_core.h"
#include "object_keeper.h"
#include "plugin_receiver.h"
#include "teardown_release.h"

namespace kovren_js {

class JS_Create : public Napi::ObjectWrap<JS_Create>, private TeardownRelease {
 public:
  static Napi::Function Define(Napi::Env env);

  explicit JS_Create(const Napi::CallbackInfo& info);
  ~JS_Create() override;

 private:
  Napi::Value DirectCall(const Napi::CallbackInfo& info);
  Napi::Value SubscribeInfo(const Napi::CallbackInfo& info);
  void UnsubscribeInfo(const Napi::CallbackInfo& info);
  Napi::Value SubscribeData(const Napi::CallbackInfo& info);
  void UnsubscribeData(const Napi::CallbackInfo& info);

  // Steps after the argument checks; returns the failure text, or empty.
  std::string Construct(const std::string& name);
  // The destructor's work, or the environment's teardown's if that is first.
  void Release() noexcept;
  void ReleaseAtTeardown() noexcept override {
    keeper_.RetireAtTeardown();
    Release();
  }

  // Holds this object while calls and subscriptions made through it last.
  KeeperOwner keeper_;
  // Empty only once released, when no script code calls in any more.
  std::shared_ptr<CreateCore> core_;
  // The receiver that routes to core_, once registered; null otherwise.
  PluginReceiver* receiver_ = nullptr;
};

}  // namespace kovren_js
