// Template part of channel.h; needs node-addon-api.
#pragma once

#include <napi.h>

namespace kovren_js {

template <class R>
void ChannelRecord<R>::DeliverErased(napi_env env, napi_value callback,
                                     ChannelItem* p) {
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
SharedEvent<R>* SharedEvent<R>::New(uint64_t capacity, R payload) {
  // Bounded so that a huge published count cannot make a huge block; links
  // past it are allocated one by one.
  const uint32_t cap = capacity > 1024 ? 1024 : static_cast<uint32_t>(capacity);
  void* block = ::operator new(sizeof(SharedEvent) + cap * sizeof(Link));
  return new (block) SharedEvent(cap, std::move(payload));
}

template <class R>
typename SharedEvent<R>::LinkPtr SharedEvent<R>::NextLink(ChannelTarget* target) {
  Link* link;
  if (used_ < capacity_) {
    link = new (Links() + used_++) Link();
  } else {
    link = new Link();
    link->inline_storage = false;
  }
  link->event = this;
  if (target != nullptr) {
    target->Ref();
    link->target = target;
  }
  // The producer's own hold keeps the event alive meanwhile.
  refs_.fetch_add(1, std::memory_order_relaxed);
  return LinkPtr(link);
}

template <class R>
void SharedEvent<R>::Unref() noexcept {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    this->~SharedEvent();
    ::operator delete(static_cast<void*>(this));
  }
}

template <class R>
void SharedEvent<R>::DropLink(Link* l) noexcept {
  SharedEvent* ev = l->event;
  if (l->target != nullptr) l->target->Unref();
  if (!l->inline_storage) delete l;
  ev->Unref();
}

template <class R>
void SharedEvent<R>::LinkDiscard(ChannelItem* p, napi_env env) noexcept {
  auto* l = static_cast<Link*>(p);
  ChannelTarget::GiveBack(l->target, env);
  DropLink(l);
}

template <class R>
void SharedEvent<R>::LinkDeliver(napi_env env, napi_value callback,
                                 ChannelItem* p) {
  LinkPtr link(static_cast<Link*>(p));
  TargetInUse use(env, link->target, callback);
  R::Deliver(Napi::Env(env), Napi::Function(env, use.callback()),
             link->event->payload_);
}

}  // namespace kovren_js
