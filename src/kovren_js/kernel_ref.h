// KernelRef: one counted reference on the process's kernel instance, the only
// way the addon finds, builds, joins and lets go of the kernel.
//
// Every holder (a Kernel object's state, a Create's state) keeps one
// KernelRef. Finding or building the instance, AddRef, the receiver
// registration of a Kernel object and DelRef all run under one process-wide
// lock, so no holder can see the instance between another's last DelRef and
// the library's clearing of it.
//
// Giving the last reference back says nothing about the Taskers the kernel
// was given: the library may dispose of the kernel whenever it likes, and
// reports each accepted task even then. So nothing here frees them; they go
// with their reports alone (task_table.h).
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
