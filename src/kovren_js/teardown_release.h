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
// Ownership: each environment's list of the objects enlisted there is part
// of its teardown (EnvTeardown::ReleaseObjects, env_teardown.h); only that
// environment's thread touches it. An enlisted object is on the
// list until its destructor delists it or the teardown releases it,
// whichever comes first; the other then does nothing.
#pragma once

#include <node_api.h>

#include <unordered_set>

namespace kovren_js {

class TeardownRelease {
 public:
  TeardownRelease(const TeardownRelease&) = delete;
  TeardownRelease& operator=(const TeardownRelease&) = delete;

  // One environment's enlisted objects, kept by its EnvTeardown.
  using List = std::unordered_set<TeardownRelease*>;

  // The environment's teardown, on its thread, once: releases every object
  // still on `list` and empties it. No script code runs any more.
  static void ReleaseAll(List& list) noexcept;

 protected:
  TeardownRelease() = default;
  // Also delists: a derived constructor that throws after Enlist leaves no
  // derived destructor to do it.
  ~TeardownRelease() { Delist(); }

  // Script thread of `env`, before the object holds anything it must let go
  // of. When it cannot be listed (allocation) only the destructor releases
  // it.
  void Enlist(napi_env env) noexcept;
  // Script thread, first in the owner's destructor: true when the teardown
  // has released the object already, and the destructor must do no more.
  bool Delist() noexcept;

 private:
  // Script thread, at the teardown, at most once, in place of the
  // destructor's work. No script code runs any more.
  virtual void ReleaseAtTeardown() noexcept = 0;

  List* list_ = nullptr;
  bool released_ = false;
};

}  // namespace kovren_js
