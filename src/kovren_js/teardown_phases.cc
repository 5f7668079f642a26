// The environment's clean-up hook and the four phases of its teardown, in
// their order: the one place that calls into every part whose work an
// environment's end must finish, so it stands above them all.
#include <napi.h>

#include "channel.h"
#include "create_registry.h"
#include "env_instance_data.h"
#include "env_teardown.h"
#include "task_receiver.h"
#include "teardown_release.h"
#include "test_hooks.h"

namespace kovren_js {

void EnvTeardown::Install(napi_env env) {
  EnvTeardown& teardown = env_instance_data::Teardown(env);
  if (teardown.env_ != nullptr) return;  // a second load in the same environment
  NAPI_THROW_IF_FAILED_VOID(
      env, napi_add_env_cleanup_hook(env, &EnvTeardown::RunHook, &teardown));
  teardown.env_ = env;
}

void EnvTeardown::RunHook(void* self) noexcept {
  static_cast<EnvTeardown*>(self)->Run();
}

// The one place the order is kept. Every phase runs on this thread with no
// script code running any more, and each relies on the ones before it:
//
// 1 before 2: ending a subscription or dropping a task gives its delivery
//   target back through the channel, behind the records already queued for
//   it (channel.h), so the close that follows frees those targets here, on
//   their own thread, with their lanes; and once the subscriptions are off
//   the bindings' lists, plugin threads stop queueing to this environment
//   before its lanes close.
// 2 before 3: from the close on, every target of this environment that
//   goes, given back by the objects' release or by another thread, goes
//   without touching the object it held (its keeper is abandoned, not
//   unheld), so the release below is the only one to let go of the objects,
//   as finalisers would after the clean-up hooks. Closing here, not only in
//   the wake-up function's finaliser, matters where the runtime does not
//   finalise thread-safe functions at the teardown (Deno's workers keep
//   them, accepting calls that never run): the channel refuses them instead
//   of losing them.
// 3 before 4: the phases before find the channel through the cache, whose
//   hold on it is the holder's: let go of before the close, it would end
//   the channel's wake-up functions while lanes still wait to be discarded.
//   Nothing the objects' release does needs the cache, but nothing of it
//   may find the cache half freed either: the cache goes last, as it did
//   when the runtime's finaliser of the instance data freed it, after every
//   clean-up hook.
void EnvTeardown::Run() noexcept {
  if (ran_) return;
  ran_ = true;
  Record("endWork");
  EndWork();
  Record("closeChannel");
  CloseChannel();
  Record("releaseObjects");
  ReleaseObjects();
  Record("freeCache");
  FreeCache();
}

void EnvTeardown::EndWork() noexcept {
  Channel* channel = nullptr;
  try {
    channel = env_instance_data::SharedChannelIfMade(env_);
  } catch (...) {
    return;  // nothing to reach: what waits finds the channel closed
  }
  if (subscribed_ && channel != nullptr) {
    create_registry::EndSubscriptionsOn(channel);
  }
  if (assigned_) task_receiver::DropEnvironment(env_);
}

void EnvTeardown::CloseChannel() noexcept {
  try {
    if (Channel* channel = env_instance_data::SharedChannelIfMade(env_)) {
      channel->CloseAtTeardown();
    }
  } catch (...) {
    // The instance data cannot be read: the wake-up function's finaliser,
    // where the runtime calls it, closes the channel.
  }
}

void EnvTeardown::ReleaseObjects() noexcept { TeardownRelease::ReleaseAll(objects_); }

void EnvTeardown::FreeCache() noexcept { env_instance_data::FreeCache(env_); }

void EnvTeardown::Record(const char* phase) noexcept {
  test_hooks::RecordTeardownPhase(env_, record_, phase, objects_.size());
}

}  // namespace kovren_js
