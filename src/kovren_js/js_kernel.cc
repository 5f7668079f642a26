// Script class "Kernel": construction, destruction and the method table.
#include "js_kernel.h"

#include <exception>
#include <string>
#include <utility>

#include "kernel_config.h"
#include "kernel_directory.h"
#include "kernel_ref.h"
#include "kernel_state.h"
#include "report.h"
#include "task_receiver.h"

namespace kovren_js {

Napi::Function JS_Kernel::Define(Napi::Env env) {
  return DefineClass(
      env, "Kernel",
      {
          InstanceMethod("StartRemote", &JS_Kernel::StartRemote),
          InstanceMethod("StopRemote", &JS_Kernel::StopRemote),
          InstanceMethod("CheckConnect", &JS_Kernel::CheckConnect),
          InstanceMethod("GetTaskerID", &JS_Kernel::GetTaskerID),
          InstanceMethod("CancelTask", &JS_Kernel::CancelTask),
          InstanceMethod("AssignTask", &JS_Kernel::AssignTask),
          InstanceMethod("Test", &JS_Kernel::Test),
          InstanceMethod("TestJson", &JS_Kernel::TestJson),
          InstanceMethod("TestAsync", &JS_Kernel::TestAsync),
      });
}

Napi::Value JS_Kernel::AssignTaskOnCurrent(const Napi::CallbackInfo& info) {
  // A copy: the object may be collected in another environment meanwhile,
  // and its core then refuses the task instead of vanishing under us.
  std::shared_ptr<KernelCore> core = kernel_state::Current();
  if (!core) {
    return StatusFailure(info.Env(), -1,
                         Format(msg::kNoKernelNamed, "AssignTask"));
  }
  return core->AssignTask(info);
}

JS_Kernel::JS_Kernel(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<JS_Kernel>(RequireConstructCall(info)),
      kovren::Kernel_T(),
      keeper_(info.Env(), static_cast<napi_ref>(*this)),
      core_(std::make_shared<KernelCore>()) {
  Napi::Env env = info.Env();
  Enlist(env);
  // Also for GetKernel().AssignTask, which reaches the core, not this object.
  core_->SetKeeper(KeeperRef(keeper_.get()));
  // Delisted by the core's destructor.
  kernel_directory::List(core_.get(), env);
  // Reports return normally: the object stays wrapped, so the destructor
  // still runs when it is collected.
  if (info.Length() < 1) {
    ThrowReport(env, Format(msg::kCountWrong, "JS_Kernel"));
    return;
  }
  if (!IsObjectLike(info[0])) {
    ThrowReport(env, Format(msg::kTypeWrong, "JS_Kernel"));
    return;
  }
  kovren::CfgKernel cfg;
  std::string key_path;
  try {
    ReadKernelConfig(info[0], cfg, &key_path);
  } catch (const std::exception& e) {
    ThrowReportAbout(env, Format(msg::kExtractFailed, "JS_Kernel", e.what()),
                     msg::kKeyPath, key_path);
    return;
  } catch (...) {
    ThrowReportAbout(env, Format(msg::kExtractUnknown, "JS_Kernel"),
                     msg::kKeyPath, key_path);
    return;
  }

  bool failed = false;
  std::string failure;
  KernelRef kernel;
  try {
    // The library reports to the process-lived receiver, not to this object:
    // it may go on calling a receiver after any SetCallback_Task, and this
    // object does not live that long.
    kernel = KernelRef::JoinOrCreate(cfg, task_receiver::Receiver());
  } catch (...) {
    failed = true;
    failure = LibraryFailureText(msg::kKernelCallUnknown, "JS_Kernel");
  }
  if (kernel) {
    core_->AttachKernel(std::move(kernel));
  }
  // Current also without a kernel, after a failure too.
  kernel_state::SetCurrent(core_);
  if (failed) ThrowReport(env, failure);
}

JS_Kernel::~JS_Kernel() {
  if (!Delist()) Release();
}

void JS_Kernel::Release() noexcept {
  // Whichever object is current: collecting any Kernel object ends
  // GetKernel()'s reach until the next construction.
  kernel_state::ClearCurrent();
  // Returns once no report is inside the core, and none can reach it.
  core_->Retire();
  // Usually the last share: the kernel reference goes back here.
  core_.reset();
}

void JS_Kernel::ReturnTask(int a, int tasker_id, int c, int d,
                           int serialize_type, int return_code,
                           std::string& return_info,
                           std::string& result_data) {
  task_receiver::Route(a, tasker_id, c, d, serialize_type, return_code,
                       return_info, result_data);
}

Napi::Value JS_Kernel::StartRemote(const Napi::CallbackInfo& info) {
  return core_->StartRemote(info);
}
Napi::Value JS_Kernel::StopRemote(const Napi::CallbackInfo& info) {
  return core_->StopRemote(info);
}
Napi::Value JS_Kernel::CheckConnect(const Napi::CallbackInfo& info) {
  return core_->CheckConnect(info);
}
Napi::Value JS_Kernel::GetTaskerID(const Napi::CallbackInfo& info) {
  return core_->GetTaskerID(info);
}
Napi::Value JS_Kernel::CancelTask(const Napi::CallbackInfo& info) {
  return core_->CancelTask(info);
}
Napi::Value JS_Kernel::Test(const Napi::CallbackInfo& info) {
  return core_->Test(info);
}
Napi::Value JS_Kernel::TestJson(const Napi::CallbackInfo& info) {
  return core_->TestJson(info);
}
Napi::Value JS_Kernel::AssignTask(const Napi::CallbackInfo& info) {
  return core_->AssignTask(info);
}
Napi::Value JS_Kernel::TestAsync(const Napi::CallbackInfo& info) {
  return core_->TestAsync(info);
}

}  // namespace kovren_js
