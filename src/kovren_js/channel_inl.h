// Template part of channel.h; needs node-addon-api.
#pragma once

#include <napi.h>

#include <cstring>

namespace kovren_js {

template <class R>
void ChannelRecord<R>::DeliverErased(napi_env env, ChannelItem* p) {
  std::unique_ptr<R> r(static_cast<R*>(p));
  TargetInUse use(env, r->target);
  R::Deliver(Napi::Env(env), Napi::Function(env, use.callback()), *r);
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
void SoloEvent<R>::DeliverErased(napi_env env, ChannelItem* p) {
  Ptr e(static_cast<SoloEvent*>(p));
  R::Deliver(Napi::Env(env), Napi::Function(env, e->target_->Callback(env)),
             e->payload_, std::string_view(e->Text(), e->size_));
}

template <class R>
void FanEvent<R>::Send(const Roster* roster, const R& payload,
                       std::string_view text) {
  const uint32_t links = roster->size();
  void* block = ::operator new(sizeof(FanEvent) + links * sizeof(Link) + text.size());
  auto* ev = new (block) FanEvent(payload, text.size(), links);
  if (!text.empty()) std::memcpy(const_cast<char*>(ev->Text()), text.data(), text.size());
  for (uint32_t i = 0; i < links; ++i) new (ev->Links() + i) Link(ev, roster->at(i));
  // Counted before any is queued: a lane may deliver its link (and let go of
  // it) at once, while the producer's hold keeps the event meanwhile.
  ev->refs_.fetch_add(links, std::memory_order_relaxed);
  // Lanes found empty wait in the batch of their channel until the run of
  // links on that channel ends; until then no consumer reaches them, and the
  // read section keeps their targets (and so the channel) alive.
  LaneSchedule::Batch batch;
  Channel* batch_channel = nullptr;
  for (uint32_t i = 0; i < links; ++i) {
    Link* link = ev->Links() + i;
    Channel* channel = link->target->channel();
    if (channel != batch_channel) {
      if (batch_channel != nullptr) batch_channel->ReadyAll(&batch);
      batch_channel = channel;
    }
    if (link->target->QueueHeld(static_cast<ChannelItem*>(link), &batch) != napi_ok) {
      ev->Unref();
    }
  }
  if (batch_channel != nullptr) batch_channel->ReadyAll(&batch);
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
void FanEvent<R>::LinkDeliver(napi_env env, ChannelItem* p) {
  Link* link = static_cast<Link*>(p);
  FanEvent* ev = link->event;
  // The subscriber's share of the event goes after this delivery, also when
  // the callback throws.
  struct Share {
    FanEvent* ev;
    ~Share() { ev->Unref(); }
  } share{ev};
  R::Deliver(Napi::Env(env), Napi::Function(env, link->target->Callback(env)),
             ev->payload_, std::string_view(ev->Text(), ev->size_));
}

template <class R>
void FanEvent<R>::LinkDiscard(ChannelItem* p, napi_env) noexcept {
  static_cast<Link*>(p)->event->Unref();
}

}  // namespace kovren_js
