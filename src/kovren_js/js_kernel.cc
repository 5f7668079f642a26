#include "js_kernel.h"

#include <exception>
#include <optional>
#include <vector>

#include "kernel_config.h"
#include "kernel_state.h"
#include "report.h"

namespace kovren_js {
namespace {

constexpr const char kLibraryUnknown[] = "{0} 内核调用异常！未知！";

}  // namespace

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
    : Napi::ObjectWrap<JS_Kernel>(info),
      kovren::Kernel_T(),
      core_(std::make_shared<KernelCore>()) {
  Napi::Env env = info.Env();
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
  try {
    ReadKernelConfig(info[0], cfg);
  } catch (const std::exception& e) {
    ThrowReport(env, Format(msg::kExtractFailed, "JS_Kernel", e.what()));
    return;
  } catch (...) {
    ThrowReport(env, Format(msg::kExtractUnknown, "JS_Kernel"));
    return;
  }

  bool failed = false;
  bool withdrawn = false;
  std::string failure;
  std::vector<std::unique_ptr<kovren::Tasker>> gone;
  {
    // One kernel per process: constructions in several environments at once
    // must not each find no instance and build their own.
    std::lock_guard<std::mutex> lock(kernel_state::CreationLock());
    try {
      kovren::Kernel* kernel = kovren::Kernel::GetInstance();
      if (kernel == nullptr) {
        try {
          kernel = new kovren::Kernel(cfg);
        } catch (...) {
          // The object becomes current without a kernel; its methods say so.
          kernel = nullptr;
        }
      }
      if (kernel != nullptr) {
        // A throwing AddRef took no reference: nothing to undo.
        kernel->AddRef();
        core_->AttachKernel(kernel);
        kernel_state::HolderAdded();
        kernel_state::Enlist(this, core_.get());
        kernel_state::SetReceiver(this);
        try {
          kernel->SetCallback_Task(this);
        } catch (...) {
          // The registration did not take place, so the kernel still
          // reports to the receiver before us. Holding on would leave the
          // directory naming us as receiver (the real one would then never
          // be withdrawn when it goes) and our tasks reported to nobody:
          // undo everything and end like a construction without kernel.
          kovren::Kernel_T* next = nullptr;
          kernel_state::Delist(this, &next);
          core_->AttachKernel(nullptr);
          try {
            kernel->DelRef();
          } catch (...) {
            // Counted as given back either way, as in the destructor.
          }
          gone = kernel_state::HolderGone();
          withdrawn = true;
          throw;
        }
      }
    } catch (const std::exception& e) {
      failed = true;
      failure = e.what();
    } catch (...) {
      failed = true;
      failure = Format(kLibraryUnknown, "JS_Kernel");
    }
  }
  // A report that reached another object may have looked into this core
  // while it was listed.
  if (withdrawn) kernel_state::WaitUnused(core_.get());
  gone.clear();
  kernel_state::SetCurrent(core_);
  if (failed) ThrowReport(env, failure);
}

JS_Kernel::~JS_Kernel() {
  // Whichever object is current: collecting any Kernel object ends
  // GetKernel()'s reach until the next construction.
  kernel_state::ClearCurrent();
  if (core_->kernel() != nullptr) {
    {
      std::lock_guard<std::mutex> lock(kernel_state::CreationLock());
      kovren::Kernel_T* next = nullptr;
      if (kernel_state::Delist(this, &next)) {
        // When this returns no call into this object runs or will start.
        try {
          core_->kernel()->SetCallback_Task(next);
        } catch (...) {
        }
      }
    }
    // A report that reached another object may still be looking into this
    // one's map.
    kernel_state::WaitUnused(core_.get());
  }
  core_->Retire();
  // Usually the last share: the kernel reference goes back here.
  core_.reset();
}

void JS_Kernel::ReturnTask(int a, int tasker_id, int c, int d,
                           int serialize_type, int return_code,
                           std::string& return_info,
                           std::string& result_data) {
  // The kernel is done with the reported Tasker from here on; which of
  // several tasks with this id it was is unknown, so only when none is left
  // outstanding may their Taskers go (kernel_state::TaskSettled).
  const bool id_settled = kernel_state::TaskSettled(tasker_id);
  KernelCore* owner = core_.get();
  std::shared_ptr<PendingTask> record = owner->Find(tasker_id);
  // Only one object is registered, but every object gets its own results:
  // on a miss, the other live objects' maps.
  std::optional<kernel_state::Lookup> elsewhere;
  if (!record) {
    elsewhere.emplace(owner);
    owner = elsewhere->Find(tasker_id, &record);
  }
  if (!record) {
    ThrowBack(Format(msg::kResultNotFound, "ReturnTask", d, tasker_id));
  }
  if (id_settled) record->tasker_in_use.store(false, std::memory_order_release);
  GuardCallback(msg::kResultFailed, msg::kResultUnknown, "ReturnTask", d,
                tasker_id, [&] {
                  owner->HandOn(record, tasker_id, serialize_type, return_code,
                                return_info, result_data);
                });
  owner->FeedTestAsync(a, tasker_id, c, d, serialize_type, result_data);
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
Napi::Value JS_Kernel::AssignTask(const Napi::CallbackInfo& info) {
  return core_->AssignTask(info);
}
Napi::Value JS_Kernel::Test(const Napi::CallbackInfo& info) {
  return core_->Test(info);
}
Napi::Value JS_Kernel::TestJson(const Napi::CallbackInfo& info) {
  return core_->TestJson(info);
}
Napi::Value JS_Kernel::TestAsync(const Napi::CallbackInfo& info) {
  return core_->TestAsync(info);
}

}  // namespace kovren_js
