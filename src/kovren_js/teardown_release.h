// TeardownRelease: script objects that let go of what they hold by their
// environment's teardown at the latest, whether or not the runtime
// finalises them then.
//
// Node and Bun finalise a worker's objects when they end the worker. Deno
// runs the worker's clean-up hooks but never finalises its objects: without
// this a worker's Create would keep its name taken, and its Kernel object
// its kernel reference, for the rest of the process. The release also
// retires the object's keeper (object_keeper.h), letting go of an object
// that work dropped with the environment still held.
//
// Ownership: each environment has one list of the objects enlisted there,
// owned by the environment's clean-up hook; only that environment's thread
// touches it. An enlisted object is on the list until its destructor delists
// it or the teardown releases it, whichever comes first; the other then
// does nothing.
#pragma once

#include <node_api.h>

namespace kovren_js {

class TeardownRelease {
 public:
  // Module initialisation, once per environment (its script thread). The
  // hook is the addon's first in the environment, so the runtime, which runs
  // clean-up hooks in reverse order, runs it after the addon's other
  // clean-up work (ending subscriptions, closing the delivery channel), as
  // it would run finalisers.
  static void WatchEnvironment(napi_env env) noexcept;

  TeardownRelease(const TeardownRelease&) = delete;
  TeardownRelease& operator=(const TeardownRelease&) = delete;

  // One environment's enlisted objects.
  struct List;

 protected:
  TeardownRelease() = default;
  // Also delists: a derived constructor that throws after Enlist leaves no
  // derived destructor to do it.
  ~TeardownRelease() { Delist(); }

  // Script thread of `env`, before the object holds anything it must let go
  // of. Without a list (the runtime refused the hook) only the destructor
  // releases it.
  void Enlist(napi_env env) noexcept;
  // Script thread, first in the owner's destructor: true when the teardown
  // has released the object already, and the destructor must do no more.
  bool Delist() noexcept;

 private:
  static void RunTeardown(void* list) noexcept;

  // Script thread, at the teardown, at most once, in place of the
  // destructor's work. No script code runs any more.
  virtual void ReleaseAtTeardown() noexcept = 0;

  List* list_ = nullptr;
  bool released_ = false;
};

}  // namespace kovren_js
