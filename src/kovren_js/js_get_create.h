// Script class "GetCreate": a second handle on a registered Create, possibly
// from another script environment of the process. It shares the Create's
// core (create_core.h) and forwards the five methods to it, in the calling
// environment; once the Create is gone every method throws.
#pragma once

#include <napi.h>

#include <memory>

#include "create_core.h"
#include "object_keeper.h"
#include "teardown_release.h"

namespace kovren_js {

class JS_GetCreate : public Napi::ObjectWrap<JS_GetCreate>,
                     private TeardownRelease {
 public:
  static Napi::Function Define(Napi::Env env);
  explicit JS_GetCreate(const Napi::CallbackInfo& info);
  ~JS_GetCreate() override { Delist(); }

 private:
  Napi::Value DirectCall(const Napi::CallbackInfo& info);
  Napi::Value SubscribeInfo(const Napi::CallbackInfo& info);
  void UnsubscribeInfo(const Napi::CallbackInfo& info);
  Napi::Value SubscribeData(const Napi::CallbackInfo& info);
  void UnsubscribeData(const Napi::CallbackInfo& info);

  CreateCore& Core(Napi::Env env);
  // The core may hold the last kernel reference: it goes with the
  // environment, not only with this object.
  void ReleaseAtTeardown() noexcept override {
    keeper_.RetireAtTeardown();
    core_.reset();
  }

  // Holds this object (never the Create, possibly of another environment)
  // while calls and subscriptions made through it last.
  KeeperOwner keeper_;
  // Set once by the constructor; keeps the core (not the Create) alive.
  std::shared_ptr<CreateCore> core_;
};

}  // namespace kovren_js
