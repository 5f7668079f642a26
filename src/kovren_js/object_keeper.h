// ObjectKeeper: a Kernel, Create or GetCreate script object held alive while
// work asked for through it is outstanding.
//
// What counts. Every delivery target (ChannelTarget, channel.h) of an
// accepted task, a dispatched call, a subscription or a registered
// TestAsync that was asked for through the object in the object's own
// environment counts once on its keeper, from the target's creation until
// the target is freed on that script thread (after its last delivery, or
// when its work is dropped). Work asked for from another environment (a
// worker's GetKernel().AssignTask) cannot hold the object: a script
// reference does not cross environments.
//
// How it holds. The count's 0->1 makes the object's wrapper reference (the
// ObjectWrap's own, which the object deletes itself when it goes) strong,
// its 1->0 weak again: one counted reference per object however much work
// is outstanding, and the collector never takes an object whose work is
// still owed, so its destructor runs only once that work is done.
//
// Threads and teardown. The count and every Node-API call belong to the
// object's script thread while its environment runs. A target freed at its
// environment's teardown (its channel closed, possibly on another thread)
// gives back only its share of the keeper's memory. The owner retires the
// keeper in its destructor, or at the environment's teardown
// (TeardownRelease) if that comes first; a retired keeper makes no Node-API
// call any more. At the teardown the strong reference is dropped (the
// runtime is still running clean-up hooks), so a runtime that finalises only
// unreferenced objects there finalises this one too; in a destructor it is
// not touched, since the runtime is deleting it with the object.
//
// Memory: shared by the owner, each counting target and each KeeperRef
// (KernelCore's, for GetKernel().AssignTask), and freed with the last share,
// on any thread, without Node-API.
#pragma once

#include <node_api.h>

#include <atomic>
#include <cstdint>
#include <utility>

namespace kovren_js {

class ObjectKeeper {
 public:
  // Script thread of `env`, in the owner's constructor once the object is
  // wrapped; `wrapper` is the ObjectWrap's reference, weak. The caller owns
  // the one share of the result. Throws std::bad_alloc.
  static ObjectKeeper* New(napi_env env, napi_ref wrapper);

  ObjectKeeper(const ObjectKeeper&) = delete;
  ObjectKeeper& operator=(const ObjectKeeper&) = delete;

  // Any thread: the keeper that work asked for in `env` counts on, this one
  // when the object lives in `env`, null otherwise.
  ObjectKeeper* In(napi_env env) noexcept { return env == env_ ? this : nullptr; }

  // Script thread of the object's environment, by a target being made:
  // counts one more piece of work and takes a share. Throws Napi::Error when
  // the runtime refuses to hold the object (nothing is counted then).
  void Hold();
  // Script thread, environment running, by the target that held: counts
  // its work done and gives its share back.
  void Unhold() noexcept;
  // Any thread, at the environment's teardown, by a target that held: gives
  // its share back only (the count and the reference are the teardown's).
  void Abandon() noexcept { Unshare(); }

  // The owner, once, from its destructor (no Node-API call: the runtime is
  // deleting the object) or from its teardown release (lets go of the
  // object first, if held). Gives the owner's share back.
  void RetireInDestructor() noexcept { Retire(false); }
  void RetireAtTeardown() noexcept { Retire(true); }

  // Script thread of the object's environment, on demand (diagnostics): the
  // object, or null once it was collected or the keeper retired.
  napi_value Object() const noexcept;

  // Any thread: a further share of the memory, matched by one Unshare.
  void Share() noexcept { shares_.fetch_add(1, std::memory_order_relaxed); }
  void Unshare() noexcept;

 private:
  ObjectKeeper(napi_env env, napi_ref wrapper) : env_(env), wrapper_(wrapper) {}
  ~ObjectKeeper() = default;
  void Retire(bool let_go) noexcept;

  const napi_env env_;
  napi_ref wrapper_;    // script thread; null once retired
  uint32_t holds_ = 0;  // script thread
  std::atomic<uint32_t> shares_{1};
};

// The owner's handle on its keeper: makes it, and retires it exactly once,
// at the environment's teardown or else in the owner's destructor.
class KeeperOwner {
 public:
  // See ObjectKeeper::New.
  KeeperOwner(napi_env env, napi_ref wrapper)
      : keeper_(ObjectKeeper::New(env, wrapper)) {}
  KeeperOwner(const KeeperOwner&) = delete;
  KeeperOwner& operator=(const KeeperOwner&) = delete;
  ~KeeperOwner() {
    if (keeper_ != nullptr) keeper_->RetireInDestructor();
  }
  // Script thread, from the owner's teardown release.
  void RetireAtTeardown() noexcept {
    if (ObjectKeeper* k = keeper_) {
      keeper_ = nullptr;
      k->RetireAtTeardown();
    }
  }
  // Null once retired at the teardown, after which no script code calls in.
  ObjectKeeper* get() const noexcept { return keeper_; }

 private:
  ObjectKeeper* keeper_;
};

// A share of a keeper, for a holder that is neither the owner nor a target.
class KeeperRef {
 public:
  KeeperRef() = default;
  explicit KeeperRef(ObjectKeeper* keeper) noexcept : keeper_(keeper) {
    if (keeper_ != nullptr) keeper_->Share();
  }
  KeeperRef(const KeeperRef& other) noexcept : KeeperRef(other.keeper_) {}
  KeeperRef& operator=(KeeperRef other) noexcept {
    std::swap(keeper_, other.keeper_);
    return *this;
  }
  ~KeeperRef() {
    if (keeper_ != nullptr) keeper_->Unshare();
  }
  // As ObjectKeeper::In; null for an empty ref.
  ObjectKeeper* In(napi_env env) const noexcept {
    return keeper_ != nullptr ? keeper_->In(env) : nullptr;
  }
  ObjectKeeper* get() const noexcept { return keeper_; }

 private:
  ObjectKeeper* keeper_ = nullptr;
};

}  // namespace kovren_js
