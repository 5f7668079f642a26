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
  // Once the item is on the queue it is no longer the producer's: a teardown
  // closing the queue may discard it at once, and with it the target share
  // that kept this channel alive. A push that did not arm the queue touches
  // nothing of the channel afterwards; the one that armed it still has to
  // signal, so it holds a share of its own from before that push.
  bool shared = false;
  const ChannelQueue::Pushed pushed =
      queue_.Push(static_cast<ChannelItem*>(item), [&] {
        Share();
        shared = true;
      });
  if (pushed == ChannelQueue::Pushed::kFirst) Signal();
  if (shared) Unshare();
  return pushed == ChannelQueue::Pushed::kClosed ? napi_closing : napi_ok;
}

void Channel::Signal(bool from_delivery) noexcept {
  // The channel owns the function until it goes itself, so the pointer
  // stays valid; once the runtime closes it, its gate answers napi_closing
  // and the finaliser closes the queue, discarding what this wake-up was
  // for. Inside one of its own deliveries the function cannot be finalised,
  // so the gate is skipped there.
  SafeFunction* fn = wakeup_.Get();
  if (fn == nullptr) return;  // released after the holder's end mark
  // The record is the channel itself; the runtime holds it only while
  // the channel's runtime reference lasts.
  const napi_status status =
      from_delivery ? fn->QueueFromDelivery(this) : fn->Queue(this);
  if (status != napi_ok) torn_down_.store(true);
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
  if (item == nullptr) {
    if (queue_.Done()) Signal(/*from_delivery=*/true);
    return;
  }
  if (item == &end_) {
    // Everything the holder queued before its release has been delivered.
    queue_.Close(env);
    if (SafeFunction* fn = wakeup_.Take()) fn->Release();
    return;
  }
  // Runs after the delivery, also when the callback throws: an item with
  // deliveries left goes back in front, and the next delivery gets a
  // dispatch (and so a callback scope) of its own.
  struct Next {
    Channel* ch;
    napi_env env;
    ChannelItem* item;
    bool again = false;
    ~Next() {
      if (again) {
        if (ch->queue_.Closed()) {
          item->kind->discard(item, env);
        } else {
          ch->queue_.Unpop(item);
        }
      }
      if (ch->queue_.Done()) ch->Signal(/*from_delivery=*/true);
    }
  } next{this, env, item};
  item->kind->deliver(env, callback, item, &next.again);
}

// The environment is torn down under the holder (its thread, once).
void Channel::OnFunctionTeardown(void* self, SafeFunction*) {
  auto* ch = static_cast<Channel*>(self);
  ch->torn_down_.store(true);
  ch->queue_.Close(ch->env_);
  if (ch->on_teardown_) ch->on_teardown_(ch->owner_.get(), ch);
  ch->owner_.reset();
}

const ChannelItemKind ChannelTarget::kGoneKind{&ChannelTarget::GoneDeliver,
                                              &ChannelTarget::GoneDiscard};

ChannelTarget::ChannelTarget(Channel* channel, napi_ref callback, bool held)
    : ChannelItem(&kGoneKind), channel_(channel), callback_(callback), held_(held) {
  channel_->Share();
}

ChannelTarget* ChannelTarget::New(napi_env env, Channel* channel,
                                  napi_value callback, bool keep_alive) {
  RequireFunction(env, callback);
  napi_ref ref = nullptr;
  napi_status status = napi_create_reference(env, callback, 1, &ref);
  NAPI_THROW_IF_FAILED(env, status, nullptr);
  if (keep_alive) {
    try {
      channel->Hold(env);
    } catch (...) {
      napi_delete_reference(env, ref);
      throw;
    }
  }
  return new ChannelTarget(channel, ref, keep_alive);
}

napi_value ChannelTarget::Callback(napi_env env) const {
  napi_value cb = nullptr;
  napi_get_reference_value(env, callback_, &cb);
  return cb;
}

void ChannelTarget::Unref(napi_env env) noexcept {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (env != nullptr) {
    Free(this, env, !channel_->TornDown());
    return;
  }
  // The reference can only be deleted on its own script thread: let the
  // channel carry the target there. A closed channel means the environment
  // is gone or going; its own clean-up frees the reference then.
  if (channel_->Queue(static_cast<ChannelItem*>(this)) != napi_ok) {
    Free(this, nullptr, false);
  }
}

void ChannelTarget::GoneDeliver(napi_env env, napi_value, ChannelItem* item,
                                bool*) {
  Free(static_cast<ChannelTarget*>(item), env, true);
}

void ChannelTarget::GoneDiscard(ChannelItem* item, napi_env env) noexcept {
  Free(static_cast<ChannelTarget*>(item), env, false);
}

// `alive`: on the channel's script thread with the environment running, so
// the hold can be ended too (at teardown the channel is going anyway).
void ChannelTarget::Free(ChannelTarget* t, napi_env env, bool alive) noexcept {
  Channel* ch = t->channel_;
  if (env != nullptr) napi_delete_reference(env, t->callback_);
  if (alive && t->held_) {
    try {
      ch->Unhold(env);
    } catch (...) {
      // The runtime refused to let the loop go; nothing to undo here.
    }
  }
  delete t;
  ch->Unshare();
}

void Channel::Unref() noexcept {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

}  // namespace kovren_js
