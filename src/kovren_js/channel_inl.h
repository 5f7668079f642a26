// Template part of channel.h; needs node-addon-api.
#pragma once

#include <napi.h>

#include <cstring>

namespace kovren_js {

// The record is owned before `use` is made from its target, so on return or a throw `use` ends
// first and the record is freed after it.
template <class R>
void ChannelRecord<R>::DeliverErased(napi_env env, ChannelItem* p) {
  std::unique_ptr<R> r(static_cast<R*>(p));
  TargetInUse use(env, r->target);
  R::Deliver(Napi::Env(env), Napi::Function(env, use.callback()), *r);
}

template <class R>
void ChannelRecord<R>::DiscardErased(ChannelItem* p, napi_env env) noexcept {
  R* r = static_cast<R*>(p);
  // Comes before R::Discard, which is handed the record that this line still reads.
  ChannelTarget::GiveBack(r->target, env);
  R::Discard(r, env);
}

template <class R>
typename SoloEvent<R>::Ptr SoloEvent<R>::New(ChannelTarget* target,
                                             const R& payload,
                                             std::string_view text) {
  // One block holds the event and its text: 5 bytes of text ask for sizeof(SoloEvent) + 5, with no
  // terminator, so readers need size_.
  void* block = ::operator new(sizeof(SoloEvent) + text.size());
  auto* e = new (block) SoloEvent(target, payload, text.size());
  // An empty view may have a null data pointer, which memcpy must not get even for zero bytes.
  if (!text.empty()) std::memcpy(const_cast<char*>(e->Text()), text.data(), text.size());
  return Ptr(e);
}

template <class R>
void SoloEvent<R>::Destroy(SoloEvent* e) noexcept {
  // Undoes New's two steps by hand, since the block is larger than the type.
  e->~SoloEvent();
  ::operator delete(static_cast<void*>(e));
}

template <class R>
void SoloEvent<R>::DeliverErased(napi_env env, ChannelItem* p) {
  // Frees the event also when the callback throws; the text view passed below points into it.
  Ptr e(static_cast<SoloEvent*>(p));
  R::Deliver(Napi::Env(env), Napi::Function(env, e->target_->Callback(env)),
             e->payload_, std::string_view(e->Text(), e->size_));
}

template <class R>
void FanEvent<R>::Send(const Roster* roster, const R& payload,
                       std::string_view text) {
  const uint32_t subscribers = roster->size();
  // The roster names the kOwn subscribers first (a link each), then the
  // fanned ones, each channel's in one run (a group each).
  uint32_t links = 0;
  while (links < subscribers && !roster->at(links)->Fanned()) ++links;
  uint32_t groups = 0;
  for (uint32_t i = links; i < subscribers; ++groups) {
    const Channel* c = roster->at(i)->channel();
    while (i < subscribers && roster->at(i)->channel() == c) ++i;
  }
  void* block = ::operator new(sizeof(FanEvent) + links * sizeof(Link) +
                               groups * sizeof(Group) + text.size());
  auto* ev = new (block) FanEvent(payload, text.size(), links, groups);
  if (!text.empty()) std::memcpy(const_cast<char*>(ev->Text()), text.data(), text.size());
  for (uint32_t i = 0; i < links; ++i) new (ev->Links() + i) Link(ev, roster->at(i));
  for (uint32_t i = links, k = 0; i < subscribers; ++k) {
    Channel* c = roster->at(i)->channel();
    const uint32_t first = i;
    while (i < subscribers && roster->at(i)->channel() == c) ++i;
    new (ev->Groups() + k) Group(ev, c, first, i - first);
  }
  if (groups != 0) {
    // The groups name their subscribers through the roster until they are
    // fanned out, after this read section.
    const_cast<Roster*>(roster)->Ref();
    ev->roster_ = const_cast<Roster*>(roster);
  }
  // Counted before any is queued: a lane may deliver its share (and let go
  // of it) at once, while the producer's hold keeps the event meanwhile.
  ev->refs_.fetch_add(links + groups, std::memory_order_relaxed);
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
  for (uint32_t k = 0; k < groups; ++k) {
    Group* group = ev->Groups() + k;
    if (group->channel->QueueFan(static_cast<ChannelItem*>(group)) != napi_ok) ev->Unref();
  }
  ev->Unref();
}

template <class R>
void FanEvent<R>::Unref() noexcept {
  // fetch_sub returns the old count, so 1 means the last holder; acq_rel makes the other holders'
  // accesses happen before the destructor.
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    this->~FanEvent();
    ::operator delete(static_cast<void*>(this));
  }
}

template <class R>
void FanEvent<R>::DeliverTo(napi_env env, ChannelTarget* target) {
  // The subscriber's share of the event goes after this delivery, also when
  // the callback throws.
  struct Share {
    FanEvent* ev;
    ~Share() { ev->Unref(); }
  } share{this};
  R::Deliver(Napi::Env(env), Napi::Function(env, target->Callback(env)),
             payload_, std::string_view(Text(), size_));
}

template <class R>
void FanEvent<R>::LinkDeliver(napi_env env, ChannelItem* p) {
  Link* link = static_cast<Link*>(p);
  link->event->DeliverTo(env, link->target);
}

// Only the event's share goes: the link borrows its target, so unlike DiscardErased nothing is
// given back.
template <class R>
void FanEvent<R>::LinkDiscard(ChannelItem* p, napi_env) noexcept {
  static_cast<Link*>(p)->event->Unref();
}

template <class R>
void FanEvent<R>::GroupDiscard(ChannelItem* p, napi_env) noexcept {
  static_cast<Group*>(p)->event->Unref();
}

template <class R>
uint32_t FanEvent<R>::GroupDistribute(ChannelItem* p, Channel* channel, napi_env env) {
  FanEvent* ev = static_cast<Group*>(p)->event;
  const Group* g = static_cast<Group*>(p);
  // Only the group's own run: other targets of the roster may be gone.
  uint32_t took = 0;
  for (uint32_t i = g->first; i < g->first + g->count; ++i) {
    if (channel->AppendFanned(ev->roster_->at(i), &ev->entry_, env)) ++took;
  }
  // One share per entry; the group's own goes. Its share keeps the event
  // until then (entries are delivered on this thread only later).
  ev->refs_.fetch_add(took, std::memory_order_relaxed);
  ev->Unref();
  return took;
}

template <class R>
bool FanEvent<R>::GroupNames(const ChannelItem* p, const ChannelTarget* target) {
  const Group* g = static_cast<const Group*>(p);
  for (uint32_t i = g->first; i < g->first + g->count; ++i) {
    if (g->event->roster_->at(i) == target) return true;
  }
  return false;
}

template <class R>
void FanEvent<R>::EntryDeliverTo(napi_env env, ChannelItem* p, ChannelTarget* target) {
  static_cast<Entry*>(p)->event->DeliverTo(env, target);
}

template <class R>
void FanEvent<R>::EntryDiscard(ChannelItem* p, napi_env) noexcept {
  static_cast<Entry*>(p)->event->Unref();
}

}  // namespace kovren_js
