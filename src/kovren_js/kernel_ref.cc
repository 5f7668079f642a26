// KernelRef: the process-wide creation lock, the count of references the
// library may hold, and what happens when the last of them goes.
#include "kernel_ref.h"

#include <mutex>

#include "kernel_state.h"

namespace kovren_js {
namespace {

// Leaked: a kernel thread may still report while static destructors run.
struct References {
  std::mutex lock;  // the creation lock; guards the count
  int held = 0;     // KernelRefs holding the instance
};

References& Refs() {
  static References* r = new References;
  return *r;
}

// Under the lock, with no reference held. The library disposes of the kernel
// when it sees fit; only once GetInstance finds none is the kernel gone with
// every thread that could still use a kept Tasker. The caller frees them
// after the lock. A GetInstance that throws proves nothing: they stay.
void FreeIfGone(kovren::Kernel* instance, KeptRecords* gone) {
  if (instance == nullptr) *gone = kernel_state::ForgetOutstanding();
}

// Under the lock.
kovren::Kernel* Find(References& r, KeptRecords* gone) {
  kovren::Kernel* kernel = kovren::Kernel::GetInstance();
  if (r.held == 0) FreeIfGone(kernel, gone);
  return kernel;
}

// A throwing AddRef may or may not have counted: the reference is not held,
// and GetInstance alone decides when its kernel is gone.
void AddRef(References& r, kovren::Kernel* kernel) {
  kernel->AddRef();
  ++r.held;
}

void DelRef(References& r, kovren::Kernel* kernel, KeptRecords* gone) noexcept {
  --r.held;
  try {
    kernel->DelRef();
  } catch (...) {
    // Given back or not, it is not held any more; GetInstance tells below.
  }
  if (r.held != 0) return;
  try {
    FreeIfGone(kovren::Kernel::GetInstance(), gone);
  } catch (...) {
    // Unknown: the Taskers stay until a later look finds no kernel.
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
  References& r = Refs();
  KeptRecords gone;  // freed after the lock
  std::lock_guard<std::mutex> lock(r.lock);
  kovren::Kernel* kernel = Find(r, &gone);
  if (kernel == nullptr) return KernelRef();
  AddRef(r, kernel);
  return KernelRef(kernel);
}

KernelRef KernelRef::JoinOrCreate(kovren::CfgKernel& cfg,
                                  kovren::Kernel_T* receiver) {
  References& r = Refs();
  KeptRecords gone;  // freed after the lock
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
  KeptRecords gone;  // freed after the lock
  {
    std::lock_guard<std::mutex> lock(r.lock);
    DelRef(r, kernel_, &gone);
  }
  kernel_ = nullptr;
}

}  // namespace kovren_js
