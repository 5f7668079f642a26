// Delivery channels: the wake-up function, one record per dispatch, the
// holder's release and the environment's teardown (see channel.h).
#include "channel.h"

#include <napi.h>

namespace kovren_js {

Channel::Channel(napi_env env, TeardownHook hook, std::shared_ptr<void> owner)
    : env_(env), on_teardown_(hook), owner_(std::move(owner)) {}

Channel* Channel::New(napi_env env, napi_value callback,
                      const char* resource_name, TeardownHook on_teardown,
                      std::shared_ptr<void> owner, bool keep_alive) {
  auto* ch = new Channel(env, on_teardown, std::move(owner));
  // The runtime's reference: given up when the wake-up function is
  // finalised, which is also when the runtime stops handing us wake-ups.
  std::shared_ptr<void> runtime_ref(ch, [](void* p) {
    static_cast<Channel*>(p)->Unref();
  });
  SafeFunction* fn = nullptr;
  try {
    fn = SafeFunction::New(env, callback, resource_name, &Wakeup::kind,
                           &Channel::OnFunctionTeardown, runtime_ref);
  } catch (...) {
    ch->refs_.store(1);  // only the runtime's, in `runtime_ref`
    ch->owner_.reset();
    throw;
  }
  ch->wakeup_.Put(fn);
  if (!keep_alive) {
    try {
      fn->KeepLoopAlive(env, false);
    } catch (...) {
      ch->Release();
      throw;
    }
  }
  return ch;
}

napi_status Channel::Queue(void* item) noexcept {
  switch (queue_.Push(static_cast<ChannelItem*>(item))) {
    case ChannelQueue::Pushed::kClosed:
      return napi_closing;
    case ChannelQueue::Pushed::kFirst:
      Signal();
      return napi_ok;
    case ChannelQueue::Pushed::kQueued:
      break;
  }
  return napi_ok;
}

void Channel::Signal() noexcept {
  // The channel owns the function until it goes itself, so the pointer
  // stays valid; once the runtime closes it, its gate answers napi_closing
  // and the finaliser closes the queue, discarding what this wake-up was
  // for.
  SafeFunction* fn = wakeup_.Get();
  if (fn == nullptr) return;  // released after the holder's end mark
  // The record is the channel itself; the runtime holds it only while
  // the channel's runtime reference lasts.
  if (fn->Queue(this) != napi_ok) torn_down_.store(true);
}

void Channel::Release() noexcept {
  if (queue_.Push(&end_) == ChannelQueue::Pushed::kFirst) Signal();
  Unref();
}

void Channel::Hold(napi_env env) {
  if (holds_++ == 0) {
    if (SafeFunction* fn = wakeup_.Get()) fn->KeepLoopAlive(env, true);
  }
}

void Channel::Unhold(napi_env env) {
  if (holds_ == 0) return;
  if (--holds_ == 0) {
    if (SafeFunction* fn = wakeup_.Get()) fn->KeepLoopAlive(env, false);
  }
}

void Channel::Wakeup::Deliver(napi_env env, napi_value callback, void* self) {
  static_cast<Channel*>(self)->DeliverOne(env, callback);
}

void Channel::DeliverOne(napi_env env, napi_value callback) {
  ChannelItem* item = queue_.Pop();
  if (item == nullptr) return;
  if (item == &end_) {
    // Everything the holder queued before its release has been delivered.
    queue_.Done();
    queue_.Close(env);
    if (SafeFunction* fn = wakeup_.Take()) fn->Release();
    return;
  }
  // Lowered after the delivery, also when the callback throws: the next
  // record then gets a dispatch (and so a callback scope) of its own.
  struct Next {
    Channel* ch;
    ~Next() {
      if (ch->queue_.Done()) ch->Signal();
    }
  } next{this};
  item->kind->deliver(env, callback, item);
}

// The environment is torn down under the holder (its thread, once).
void Channel::OnFunctionTeardown(void* self, SafeFunction*) {
  auto* ch = static_cast<Channel*>(self);
  ch->torn_down_.store(true);
  ch->queue_.Close(ch->env_);
  if (ch->on_teardown_) ch->on_teardown_(ch->owner_.get(), ch);
  ch->owner_.reset();
}

void Channel::Unref() noexcept {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

}  // namespace kovren_js
