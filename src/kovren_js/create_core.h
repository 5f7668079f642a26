// The state of one plugin binding, shared by its Create object, every
// GetCreate attached to it (possibly in other script environments).
//
// Lifetime: held by std::shared_ptr. The Create holds one reference for its
// whole life; a GetCreate holds one from its attachment to its collection.
// Both drop it on a script thread, so the last drop, which gives the kernel
// reference back, happens on a script thread too.
//
// Callbacks: every subscriber and every pending asynchronous call holds a
// ChannelTarget (channel.h) on the shared channel of the environment that
// subscribed or called, which keeps that environment's event loop alive,
// and the Create or GetCreate object it was asked for through, while the
// target lives. Events and results travel there as records that
// name the target; an environment torn down meanwhile refuses them. The
// subscriber list or the pending call owns the creator's reference on the
// target until the subscription ends or the result is queued.
//
// Reports: the plugin's receiver (plugin_receiver.h) calls ReturnInfo,
// ReturnData and ReturnCall from plugin threads while the core is its
// target; the Create's destructor takes the core out of the receiver, which
// waits for those calls to leave, and only then closes the core.
//
// Closing gives back every pending call's and subscription's target and
// refuses new ones; a GetCreate that outlives its Create then
// throws on every method.
#pragma once

#include <napi.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "Kernel.h"
#include "Plugin.h"
#include "channel.h"
#include "handle_slot.h"
#include "id_map.h"
#include "kernel_ref.h"
#include "object_keeper.h"
#include "work_entry.h"
#include "subscriber_list.h"

namespace kovren_js {

class CreateCore : public std::enable_shared_from_this<CreateCore> {
 public:
  using Subscribers = SubscriberList<ChannelTarget, TargetSlot>;

  CreateCore() = default;
  CreateCore(const CreateCore&) = delete;
  CreateCore& operator=(const CreateCore&) = delete;
  ~CreateCore();  // script thread: gives the kernel reference back

  // Construction (Create's constructor, before the core is shared).
  // Keeps `kernel` until DropKernel or destruction.
  void AdoptKernel(KernelRef kernel) { kernel_ = std::move(kernel); }
  void DropKernel() noexcept;
  void SetPlugin(lutami::Plugin_X* plugin) { plugin_ = plugin; }
  // Before the core is routed to: reports reach it only inside the
  // sections of `gate` (its plugin's receiver's), which its subscriber
  // lists then rely on instead of sections of their own.
  void ReadInside(EpochGate* gate) noexcept {
    info_subscribers_.ReadInside(gate);
    data_subscribers_.ReadInside(gate);
  }
  lutami::Plugin_X* Plugin() const { return plugin_; }
  void SetName(const std::string& name) { name_ = name; }
  const std::string& Name() const { return name_; }

  // Script methods, for Create and GetCreate alike. `attached` names a call
  // through a GetCreate, which is refused once the core is closed.
  // `keeper` is the keeper of the object called (object_keeper.h): a
  // pending call or a subscription holds that object, not the Create
  // behind a GetCreate, which may live in another environment.
  Napi::Value DirectCall(const Napi::CallbackInfo& info, bool attached,
                         ObjectKeeper* keeper);
  Napi::Value SubscribeInfo(const Napi::CallbackInfo& info, bool attached,
                            ObjectKeeper* keeper);
  void UnsubscribeInfo(const Napi::CallbackInfo& info, bool attached);
  Napi::Value SubscribeData(const Napi::CallbackInfo& info, bool attached,
                            ObjectKeeper* keeper);
  void UnsubscribeData(const Napi::CallbackInfo& info, bool attached);

  // Plugin threads, through the plugin's receiver while this core is its
  // target.
  void ReturnInfo(int call, int func, int form, int type,
                  const std::string& info);
  void ReturnData(int call, int func, int form, int type, unsigned size,
                  const void* data);
  void ReturnCall(int caller_id, int func, int serialize_type,
                  int return_code, const std::string& return_info,
                  const std::string& result_data);

  // Teardown of the environment whose shared channel is `channel`, on its
  // thread: the subscriptions made there end (their numbers are free
  // again). Its pending calls stay: the plugin's report for each finds the
  // channel closed, is told so, and removes the entry.
  void DropSubscriptionsOn(const Channel* channel);

  // Test counts: the pending asynchronous calls, those whose results go to
  // `channel` and all.
  void CountPendingCalls(const Channel* channel, int64_t* here, int64_t* total);
  // Test counts: the active subscriptions whose callbacks are on `channel`.
  int64_t CountSubscriptions(const Channel* channel);

  // On demand (diagnostics), on the script thread of `channel`: the pending
  // calls and the subscriptions whose callbacks are on `channel` go into
  // `out` as entries, the others are counted as elsewhere. Each structure
  // is walked under its own lock. Throws std::bad_alloc.
  void ListOutstanding(const Channel* channel, OutstandingWork* out);

  // Script thread, once, from the Create's destructor.
  void Close();
  bool Closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  // One asynchronous direct call waiting for its result. Shared between the
  // map and a ReturnCall working on it, so a concurrent removal never frees
  // it under that ReturnCall.
  struct PendingCall {
    int32_t caller_id = 0;
    TargetSlot target;  // emptied by the one report that queues the result
    WorkClock::time_point since = WorkClock::now();  // diagnostics
  };

  // A direct call's three values, as the plugin is handed them.
  struct CallArgs {
    int first = 0;
    int second = 0;
    std::string text;
  };

  // DirectCall's two forms, once the arguments are checked and read.
  Napi::Value DirectCallSync(Napi::Env env, const CallArgs& args);
  Napi::Value DirectCallAsync(Napi::Env env, const CallArgs& args,
                              Napi::Value callback, ObjectKeeper* keeper);
  // The asynchronous form's steps, in their order. The pending call for
  // `callback`, its target made (throws "Invalid argument" for a callback
  // that is not a function) and its caller id drawn; nothing registered.
  std::shared_ptr<PendingCall> NewPendingCall(Napi::Env env,
                                              Napi::Value callback,
                                              ObjectKeeper* keeper);
  // Enters the call under its id before the plugin sees it (its result may
  // arrive during the plugin call); throws, giving its target back, once
  // the core is closed.
  void RegisterPending(Napi::Env env, const std::shared_ptr<PendingCall>& rec);
  // Plugin_X::CallAsync for the registered call, answering its code; a
  // negative code or a throw takes the call out again and gives its target
  // back.
  int Dispatch(Napi::Env env, const std::shared_ptr<PendingCall>& rec,
               const CallArgs& args);

  void ListSubscriptions(const Channel* channel, Subscribers& list, bool data,
                         OutstandingWork* out);

  Napi::Value Subscribe(const Napi::CallbackInfo& info, bool attached,
                        ObjectKeeper* keeper, Subscribers& list);
  void Unsubscribe(const Napi::CallbackInfo& info, bool attached,
                   Subscribers& list);
  void CheckAttached(Napi::Env env, bool attached) const;
  [[noreturn]] void ThrowClosed(Napi::Env env) const;
  void ErasePending(int32_t caller_id, const std::shared_ptr<PendingCall>& rec);
  // A report that handed nothing on puts its call back (any thread).
  void RestorePending(int32_t caller_id, const std::shared_ptr<PendingCall>& rec);

  std::mutex pending_lock_;
  IdMap<std::shared_ptr<PendingCall>> pending_;  // pending_lock_
  bool pending_closed_ = false;                   // pending_lock_
  Subscribers info_subscribers_;  // read inside the receiver's gate (ReadInside)
  Subscribers data_subscribers_;
  KernelRef kernel_;
  std::string name_;
  lutami::Plugin_X* plugin_ = nullptr;
  std::atomic<bool> closed_{false};
};

}  // namespace kovren_js
