// KernelRef: the process-wide creation lock, the count of references the
// library may hold, and what happens when the last of them goes.
#include "kernel_ref.h"

#include <memory>
#include <mutex>
#include <vector>

#include "kernel_state.h"

namespace kovren_js {
namespace {

using Taskers = std::vector<std::unique_ptr<kovren::Tasker>>;

// Leaked: a kernel thread may still report while static destructors run.
struct References {
  std::mutex lock;   // the creation lock; guards both counts
  int held = 0;      // KernelRefs holding the instance
  int doubtful = 0;  // references whose AddRef or DelRef threw
};

References& Refs() {
  static References* r = new References;
  return *r;
}

// Under the lock, once no reference the library may count is left: the
// kernel is gone with every thread that could still use a kept Tasker. The
// caller frees them after the lock.
void KernelGone(References& r, Taskers* gone) {
  r.doubtful = 0;
  *gone = kernel_state::ForgetOutstanding();
}

// Under the lock. No instance while nobody holds one also proves that a
// kernel a doubtful reference may have kept is gone.
kovren::Kernel* Find(References& r, Taskers* gone) {
  kovren::Kernel* kernel = kovren::Kernel::GetInstance();
  if (kernel == nullptr && r.held == 0 && r.doubtful != 0) KernelGone(r, gone);
  return kernel;
}

void AddRef(References& r, kovren::Kernel* kernel) {
  try {
    kernel->AddRef();
  } catch (...) {
    ++r.doubtful;
    throw;
  }
  ++r.held;
}

void DelRef(References& r, kovren::Kernel* kernel, Taskers* gone) noexcept {
  --r.held;
  try {
    kernel->DelRef();
  } catch (...) {
    ++r.doubtful;
  }
  if (r.held == 0 && r.doubtful == 0) KernelGone(r, gone);
}

}  // namespace

KernelRef& KernelRef::operator=(KernelRef&& other) noexcept {
  if (this != &other) {
    Reset();
    kernel_ = other.kernel_;
    other.kernel_ = nullptr;
  }
  return *this;
}

KernelRef KernelRef::Join() {
  References& r = Refs();
  Taskers gone;  // freed after the lock
  std::lock_guard<std::mutex> lock(r.lock);
  kovren::Kernel* kernel = Find(r, &gone);
  if (kernel == nullptr) return KernelRef();
  AddRef(r, kernel);
  return KernelRef(kernel);
}

KernelRef KernelRef::JoinOrCreate(kovren::CfgKernel& cfg,
                                  kovren::Kernel_T* receiver) {
  References& r = Refs();
  Taskers gone;  // freed after the lock
  std::lock_guard<std::mutex> lock(r.lock);
  // One kernel per process: constructions in several environments at once
  // must not each find no instance and build their own.
  kovren::Kernel* kernel = Find(r, &gone);
  if (kernel == nullptr) {
    try {
      kernel = new kovren::Kernel(cfg);
    } catch (...) {
      // The Kernel object goes on without a kernel; its methods say so.
      return KernelRef();
    }
  }
  AddRef(r, kernel);
  try {
    kernel->SetCallback_Task(receiver);
  } catch (...) {
    // The registration may or may not have taken place; the receiver lives
    // for the process either way. The object goes on without a kernel.
    DelRef(r, kernel, &gone);
    throw;
  }
  return KernelRef(kernel);
}

void KernelRef::Reset() noexcept {
  if (kernel_ == nullptr) return;
  References& r = Refs();
  Taskers gone;  // freed after the lock
  {
    std::lock_guard<std::mutex> lock(r.lock);
    DelRef(r, kernel_, &gone);
  }
  kernel_ = nullptr;
}

}  // namespace kovren_js
