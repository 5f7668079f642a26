// Script class "Kernel": the addon's handle on the process's kernel instance.
#pragma once

#include <napi.h>

#include <memory>
#include <string>

#include "Kernel.h"
#include "kernel_core.h"
#include "object_keeper.h"
#include "teardown_release.h"

namespace kovren_js {

class JS_Kernel : public Napi::ObjectWrap<JS_Kernel>, public kovren::Kernel_T,
                  private TeardownRelease {
 public:
  static Napi::Function Define(Napi::Env env);
  // GetKernel().AssignTask: AssignTask on the current Kernel object.
  static Napi::Value AssignTaskOnCurrent(const Napi::CallbackInfo& info);

  explicit JS_Kernel(const Napi::CallbackInfo& info);
  ~JS_Kernel() override;

  // Not what the library is given (see task_receiver.h); a call here is
  // routed the same way.
  void ReturnTask(int a, int tasker_id, int c, int d, int serialize_type,
                  int return_code, std::string& return_info,
                  std::string& result_data) override;

 private:
  Napi::Value StartRemote(const Napi::CallbackInfo& info);
  Napi::Value StopRemote(const Napi::CallbackInfo& info);
  Napi::Value CheckConnect(const Napi::CallbackInfo& info);
  Napi::Value GetTaskerID(const Napi::CallbackInfo& info);
  Napi::Value CancelTask(const Napi::CallbackInfo& info);
  Napi::Value AssignTask(const Napi::CallbackInfo& info);
  Napi::Value Test(const Napi::CallbackInfo& info);
  Napi::Value TestJson(const Napi::CallbackInfo& info);
  Napi::Value TestAsync(const Napi::CallbackInfo& info);

  // The destructor's work, or the environment's teardown's if that is first.
  void Release() noexcept;
  void ReleaseAtTeardown() noexcept override {
    keeper_.RetireAtTeardown();
    Release();
  }

  // Holds this object while its tasks and TestAsync callback are owed.
  KeeperOwner keeper_;
  // The object's share of its state (see kernel_core.h); empty only once
  // released, when no script code calls in any more.
  std::shared_ptr<KernelCore> core_;
};

}  // namespace kovren_js
