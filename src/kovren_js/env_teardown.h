// EnvTeardown: the addon's work at the end of one script environment (main
// thread or worker), kept in the environment's instance data and run once,
// on the environment's thread, by its one clean-up hook, as four phases:
// ending the work asked for here, closing the environment's delivery
// channel, releasing its objects and freeing its cache. Their order, and
// why, is stated once, where Run keeps it (teardown_phases.cc).
#pragma once

#include <node_api.h>

#include <unordered_set>

namespace kovren_js {

class TeardownRelease;

class EnvTeardown {
 public:
  EnvTeardown() = default;
  EnvTeardown(const EnvTeardown&) = delete;
  EnvTeardown& operator=(const EnvTeardown&) = delete;

  // Module initialisation (script thread of `env`), once per environment:
  // the environment's clean-up hook runs its teardown. Throws Napi::Error
  // when the runtime refuses the hook.
  static void Install(napi_env env);


  // Script thread, from the work that needs it: this environment subscribed
  // on some binding / assigned an asynchronous task, so phase 1 ends its
  // subscriptions / drops its tasks.
  void NoteSubscribed() noexcept { subscribed_ = true; }
  void NoteAssigned() noexcept { assigned_ = true; }

  // The objects phase 3 releases (TeardownRelease enlists and delists them).
  std::unordered_set<TeardownRelease*>& objects() noexcept { return objects_; }

  // Whether the phases ran: the instance data's finaliser frees the cache
  // itself when they did not (no hook).
  bool Ran() const noexcept { return ran_; }

  // Test builds: record the phases of this environment's teardown under
  // `record` (test_hooks.h); 0, the default, records nothing.
  void RecordAs(int record) noexcept { record_ = record; }

 private:
  static void RunHook(void* self) noexcept;
  void Run() noexcept;

  // The subscriptions this environment made on any binding end (their
  // numbers are free again) and the asynchronous tasks it assigned leave the
  // task table, whichever binding or Kernel object they went through.
  void EndWork() noexcept;
  // The channel refuses every record from now on and discards what it holds.
  void CloseChannel() noexcept;
  // Every Kernel, Create and GetCreate object of the environment lets go of
  // what it holds (TeardownRelease), whether or not the runtime finalises
  // it later.
  void ReleaseObjects() noexcept;
  // The functions kept for the environment, and its hold on the channel.
  void FreeCache() noexcept;
  // Test builds: the state each phase starts from (nothing otherwise).
  void Record(const char* phase) noexcept;

  napi_env env_ = nullptr;
  bool subscribed_ = false;  // script thread
  bool assigned_ = false;    // script thread
  bool ran_ = false;
  std::unordered_set<TeardownRelease*> objects_;
  int record_ = 0;
};

}  // namespace kovren_js
