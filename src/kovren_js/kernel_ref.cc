// KernelRef: the process-wide creation lock and the library's reference
// calls.
#include "kernel_ref.h"

#include <mutex>

namespace kovren_js {
namespace {

// The creation lock. Leaked: a kernel thread may still report while static
// destructors run.
std::mutex& CreationLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

void DelRef(kovren::Kernel* kernel) noexcept {
  try {
    kernel->DelRef();
  } catch (...) {
    // Given back or not, it is not held any more.
  }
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
  std::lock_guard<std::mutex> lock(CreationLock());
  kovren::Kernel* kernel = kovren::Kernel::GetInstance();
  if (kernel == nullptr) return KernelRef();
  // A throwing AddRef may or may not have counted: no reference is held.
  kernel->AddRef();
  return KernelRef(kernel);
}

KernelRef KernelRef::JoinOrCreate(kovren::CfgKernel& cfg,
                                  kovren::Kernel_T* receiver) {
  std::lock_guard<std::mutex> lock(CreationLock());
  // One kernel per process: constructions in several environments at once
  // must not each find no instance and build their own.
  kovren::Kernel* kernel = kovren::Kernel::GetInstance();
  if (kernel == nullptr) {
    try {
      kernel = new kovren::Kernel(cfg);
    } catch (...) {
      // The Kernel object goes on without a kernel; its methods say so.
      return KernelRef();
    }
  }
  kernel->AddRef();
  try {
    kernel->SetCallback_Task(receiver);
  } catch (...) {
    // The registration may or may not have taken place; the receiver lives
    // for the process either way. The object goes on without a kernel.
    DelRef(kernel);
    throw;
  }
  return KernelRef(kernel);
}

void KernelRef::Reset() noexcept {
  if (kernel_ == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(CreationLock());
    DelRef(kernel_);
  }
  kernel_ = nullptr;
}

}  // namespace kovren_js
