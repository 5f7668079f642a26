// Template part of channel.h; needs node-addon-api.
#pragma once

#include <napi.h>

#include <cstring>

namespace kovren_js {

template <class R>
void ChannelRecord<R>::DeliverErased(napi_env env, napi_value callback,
                                     ChannelItem* p, bool*) {
  R* r = static_cast<R*>(p);
  TargetInUse use(env, r->target, callback);
  DeliverOwned(env, use.callback(), r);
}

template <class R>
void ChannelRecord<R>::DiscardErased(ChannelItem* p, napi_env env) noexcept {
  R* r = static_cast<R*>(p);
  ChannelTarget::GiveBack(r->target, env);
  R::Discard(r, env);
}

template <class R>
typename SoloEvent<R>::Ptr SoloEvent<R>::New(ChannelTarget* target,
                                             const R& payload,
                                             std::string_view text) {
  void* block = ::operator new(sizeof(SoloEvent) + text.size());
  auto* e = new (block) SoloEvent(target, payload, text.size());
  if (!text.empty()) std::memcpy(const_cast<char*>(e->Text()), text.data(), text.size());
  return Ptr(e);
}

template <class R>
void SoloEvent<R>::Destroy(SoloEvent* e) noexcept {
  e->~SoloEvent();
  ::operator delete(static_cast<void*>(e));
}

template <class R>
void SoloEvent<R>::DeliverErased(napi_env env, napi_value callback,
                                 ChannelItem* p, bool*) {
  Ptr e(static_cast<SoloEvent*>(p));
  R::Deliver(Napi::Env(env),
             Napi::Function(env, CallbackOf(env, e->target_, callback)),
             e->payload_, std::string_view(e->Text(), e->size_));
}

template <class R>
void FanEvent<R>::Send(const Roster* roster, const R& payload,
                       std::string_view text) {
  // Room for one fan per group (usually one); a group whose channel is torn
  // down gets none.
  const uint32_t groups = roster->groups();
  void* block = ::operator new(sizeof(FanEvent) + groups * sizeof(Fan) + text.size());
  const_cast<Roster*>(roster)->Ref();
  auto* ev = new (block) FanEvent(roster, payload, text.size(), groups);
  if (!text.empty()) std::memcpy(const_cast<char*>(ev->Text()), text.data(), text.size());
  uint32_t made = 0;
  for (uint32_t g = 0; g < groups; ++g) {
    const typename Roster::Group& group = roster->group(g);
    auto* channel = static_cast<Channel*>(const_cast<void*>(group.key));
    if (channel->TornDown()) continue;
    Fan* fan = new (ev->Fans() + made++) Fan();
    fan->event = ev;
    fan->channel = channel;
    fan->next = group.first;
    fan->end = group.first + group.count;
  }
  // Counted before any is queued: a channel may deliver its item (and let
  // go of it) at once, while the producer's hold keeps the event meanwhile.
  ev->refs_.fetch_add(made, std::memory_order_relaxed);
  for (uint32_t i = 0; i < made; ++i) {
    Fan* fan = ev->Fans() + i;
    if (fan->channel->Queue(static_cast<ChannelItem*>(fan)) != napi_ok) ev->Unref();
  }
  ev->Unref();
}

template <class R>
void FanEvent<R>::Unref() noexcept {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    this->~FanEvent();
    ::operator delete(static_cast<void*>(this));
  }
}

template <class R>
void FanEvent<R>::FanDeliver(napi_env env, napi_value callback, ChannelItem* p,
                             bool* again) {
  Fan* fan = static_cast<Fan*>(p);
  FanEvent* ev = fan->event;
  ChannelTarget* target = ev->roster_->at(fan->next++);
  napi_value cb = CallbackOf(env, target, callback);
  const std::string_view text(ev->Text(), ev->size_);
  if (fan->next != fan->end) {
    // More subscribers on this channel: the item stays in front.
    *again = true;
    R::Deliver(Napi::Env(env), Napi::Function(env, cb), ev->payload_, text);
    return;
  }
  // The channel's last subscriber: its share of the event goes after this
  // delivery, also when the callback throws.
  struct Share {
    FanEvent* ev;
    ~Share() { ev->Unref(); }
  } share{ev};
  R::Deliver(Napi::Env(env), Napi::Function(env, cb), ev->payload_, text);
}

template <class R>
void FanEvent<R>::FanDiscard(ChannelItem* p, napi_env) noexcept {
  static_cast<Fan*>(p)->event->Unref();
}

}  // namespace kovren_js
