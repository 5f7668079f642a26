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
  if (!text.empty()) std::memcpy(e + 1, text.data(), text.size());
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
FanEvent<R>* FanEvent<R>::New(uint64_t capacity, const R& payload,
                              std::string_view text) {
  const uint32_t cap = capacity >= UINT32_MAX ? UINT32_MAX
                                              : static_cast<uint32_t>(capacity);
  const uint32_t inline_slots = cap < kInlineSlots ? cap : kInlineSlots;
  const size_t slots_bytes = inline_slots * sizeof(Slot);
  auto* block = static_cast<char*>(
      ::operator new(sizeof(FanEvent) + slots_bytes + text.size()));
  char* text_at = block + sizeof(FanEvent) + slots_bytes;
  if (!text.empty()) std::memcpy(text_at, text.data(), text.size());
  return new (block) FanEvent(cap, inline_slots, payload, text_at, text.size());
}

template <class R>
FanEvent<R>::~FanEvent() {
  SlotBlock* block = inline_block_.next;
  while (block != nullptr) {
    SlotBlock* next = block->next;
    ::operator delete(static_cast<void*>(block));
    block = next;
  }
  delete[] extra_fans_;
}

template <class R>
typename FanEvent<R>::Slot* FanEvent<R>::NewSlot() {
  SlotBlock* block = tail_block_;
  if (block->used == block->capacity) {
    const uint32_t left = capacity_ - slots_used_;
    const uint32_t size = left < kBlockSlots ? left : kBlockSlots;
    void* memory = ::operator new(sizeof(SlotBlock) + size * sizeof(Slot));
    auto* fresh = new (memory) SlotBlock;
    fresh->slots = reinterpret_cast<Slot*>(fresh + 1);
    fresh->capacity = size;
    block->next = fresh;
    tail_block_ = block = fresh;
  }
  ++slots_used_;
  return &block->slots[block->used++];
}

template <class R>
typename FanEvent<R>::Fan* FanEvent<R>::FanFor(Channel* channel) {
  // Subscribers of one environment mostly come one after another.
  if (fans_used_ > 0 && FanAt(last_fan_)->channel == channel) {
    return FanAt(last_fan_);
  }
  for (uint32_t i = 0; i < fans_used_; ++i) {
    if (FanAt(i)->channel == channel) {
      last_fan_ = i;
      return FanAt(i);
    }
  }
  // At most one fan per slot, so capacity_ fans are always enough.
  if (fans_used_ == kInlineFans) extra_fans_ = new Fan[capacity_ - kInlineFans];
  Fan* fan = FanAt(fans_used_);
  fan->event = this;
  fan->channel = channel;
  last_fan_ = fans_used_++;
  return fan;
}

template <class R>
void FanEvent<R>::Add(Channel* channel, ChannelTarget* target) {
  if (slots_used_ >= capacity_) return;
  Fan* fan = FanFor(channel);
  Slot* slot = NewSlot();
  *slot = Slot{target, nullptr};
  if (fan->first == nullptr) {
    fan->first = slot;
  } else {
    fan->last->next = slot;
  }
  fan->last = slot;
}

template <class R>
void FanEvent<R>::Send() noexcept {
  const uint32_t fans = fans_used_;
  // Counted before any is queued: a channel may deliver its item (and let
  // go of it) at once, while the producer's hold keeps the event meanwhile.
  refs_.fetch_add(fans, std::memory_order_relaxed);
  for (uint32_t i = 0; i < fans; ++i) {
    Fan* fan = FanAt(i);
    if (fan->channel->Queue(static_cast<ChannelItem*>(fan)) != napi_ok) Unref();
  }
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
  const Slot* slot = fan->first;
  fan->first = slot->next;
  napi_value cb = CallbackOf(env, slot->target, callback);
  if (fan->first != nullptr) {
    // More subscribers on this channel: the item stays in front.
    *again = true;
    R::Deliver(Napi::Env(env), Napi::Function(env, cb), ev->payload_,
               std::string_view(ev->text_, ev->size_));
    return;
  }
  // The channel's last subscriber: its share of the event goes after this
  // delivery, also when the callback throws.
  Hold share(ev);
  R::Deliver(Napi::Env(env), Napi::Function(env, cb), ev->payload_,
             std::string_view(ev->text_, ev->size_));
}

template <class R>
void FanEvent<R>::FanDiscard(ChannelItem* p, napi_env) noexcept {
  static_cast<Fan*>(p)->event->Unref();
}

}  // namespace kovren_js
