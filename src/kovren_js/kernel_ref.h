// KernelRef: one counted reference on the process's kernel instance, the only
// way the addon finds, builds, joins and lets go of the kernel.
//
// Every holder (a Kernel object's state, a Create's state) keeps one
// KernelRef. Finding or building the instance, AddRef, the receiver
// registration of a Kernel object, DelRef and the count of references the
// library may still hold all run under one process-wide lock, so no holder can
// see the instance between another's last DelRef and its disposal.
//
// Taskers the kernel may still use are kept (kernel_state) until the last
// reference of any holder has gone back and GetInstance finds no kernel any
// more: only then is the kernel gone with every thread that could use them.
// So a DelRef or AddRef that threw, whether the library counted it or not,
// never frees them early.
//
// Script threads only: the kernel library's members are called there.
#pragma once

#include "Kernel.h"

namespace kovren_js {

class KernelRef {
 public:
  KernelRef() = default;
  KernelRef(KernelRef&& other) noexcept : kernel_(other.kernel_) {
    other.kernel_ = nullptr;
  }
  KernelRef& operator=(KernelRef&& other) noexcept;
  KernelRef(const KernelRef&) = delete;
  KernelRef& operator=(const KernelRef&) = delete;
  ~KernelRef() { Reset(); }

  // Joins the instance that exists: GetInstance, then AddRef. Empty when
  // there is none. A throwing library call leaves it empty and propagates.
  static KernelRef Join();

  // A Kernel object's sequence: GetInstance, or a new Kernel built from
  // `cfg` when there is none (a throwing construction is swallowed and the
  // result is empty), then AddRef and SetCallback_Task(receiver). When
  // SetCallback_Task throws, the reference is given back and the exception
  // propagates.
  static KernelRef JoinOrCreate(kovren::CfgKernel& cfg,
                                kovren::Kernel_T* receiver);

  kovren::Kernel* get() const { return kernel_; }
  kovren::Kernel* operator->() const { return kernel_; }
  explicit operator bool() const { return kernel_ != nullptr; }

  // Gives the reference back (DelRef), if one is held. A throwing DelRef is
  // swallowed; the reference counts as given back.
  void Reset() noexcept;

 private:
  explicit KernelRef(kovren::Kernel* kernel) : kernel_(kernel) {}

  kovren::Kernel* kernel_ = nullptr;
};

}  // namespace kovren_js
