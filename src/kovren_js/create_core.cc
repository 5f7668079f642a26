// The work of a plugin binding's methods and reports: direct calls and their
// results, subscriptions and their events, and closing.
#include "create_core.h"

#include <nlohmann/json.hpp>

#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "env_instance_data.h"
#include "plugin_records.h"
#include "report.h"
#include "values.h"

namespace kovren_js {

namespace {

constexpr const char kDirectCall[] = "DirectCall";

// The dispatch reply; nlohmann's default object keeps the keys sorted.
Napi::Value Reply(Napi::Env env, int caller_id, int code,
                  const std::string& text) {
  nlohmann::json j;
  j["caller_id"] = caller_id;
  j["result_data"] = nullptr;
  j["return_code"] = code;
  j["return_info"] = text;
  return Utf8(env, j.dump());
}

// A library operation called from a script method threw: hand the script
// caller an Error instead of letting a foreign exception cross the wrapper.
[[noreturn]] void RethrowToScript(Napi::Env env) {
  RethrowAsScriptError(env, msg::kDispatchFailed, kDirectCall);
}

// Script thread of the target's environment: gives the pending call's
// target back at once.
void DropTarget(HandleSlot<ChannelTarget>& slot, napi_env env) {
  if (ChannelTarget* target = slot.Take()) target->Unref(env);
}

}  // namespace

CreateCore::~CreateCore() { DropKernel(); }

void CreateCore::DropKernel() noexcept { kernel_.Reset(); }

void CreateCore::CheckAttached(Napi::Env env, bool attached) const {
  if (attached && Closed()) ThrowClosed(env);
}

void CreateCore::ThrowClosed(Napi::Env env) const {
  throw Napi::Error::New(env,
                         Format(msg::kAttachMissing, "JS_GetCreate", name_));
}

// ---------------------------------------------------------------------------
// Direct calls

Napi::Value CreateCore::DirectCall(const Napi::CallbackInfo& info,
                                   bool attached, ObjectKeeper* keeper) {
  Napi::Env env = info.Env();
  CheckAttached(env, attached);
  const size_t argc = info.Length();
  if (argc != 3 && argc != 4) {
    return Reply(env, 0, -1, Format(msg::kCountWrong, kDirectCall));
  }
  if (info[0].Type() != napi_number || info[1].Type() != napi_number ||
      info[2].Type() != napi_string) {
    return Reply(env, 0, -1, Format(msg::kTypeWrong, kDirectCall));
  }

  // Read before anything is drawn or registered, so a failing read leaves
  // no pending call behind.
  CallArgs args;
  args.text = ReadUtf8(env, info[2]);
  args.second = ReadInt32(env, info[1]);
  args.first = ReadInt32(env, info[0]);
  if (argc == 3) return DirectCallSync(env, args);
  return DirectCallAsync(env, args, info[3], keeper);
}

Napi::Value CreateCore::DirectCallSync(Napi::Env env, const CallArgs& args) {
  std::string answer;
  try {
    answer = plugin_->CallSync(args.first, args.second, args.text);
  } catch (...) {
    RethrowToScript(env);
  }
  return Utf8(env, answer);
}

Napi::Value CreateCore::DirectCallAsync(Napi::Env env, const CallArgs& args,
                                        Napi::Value callback,
                                        ObjectKeeper* keeper) {
  const std::shared_ptr<PendingCall> rec =
      NewPendingCall(env, callback, keeper);
  const int32_t caller_id = rec->caller_id;
  // Registered before the plugin call: the result may arrive during it.
  RegisterPending(env, rec);
  const int code = Dispatch(env, rec, args);
  if (code < 0) {
    return Reply(env, 0, code, Format(msg::kDispatchFailed, kDirectCall));
  }
  return Reply(env, caller_id, code, Format(msg::kDispatchDone, kDirectCall));
}

std::shared_ptr<CreateCore::PendingCall> CreateCore::NewPendingCall(
    Napi::Env env, Napi::Value callback, ObjectKeeper* keeper) {
  auto rec = std::make_shared<PendingCall>();
  // Throws "Invalid argument" when the callback is not a function; nothing
  // has been drawn or registered yet.
  ChannelTarget* target =
      ChannelTarget::New(env, env_instance_data::SharedChannel(env), callback,
                         LaneOf::kCalls, keeper->In(env));
  int caller_id = 0;
  try {
    caller_id = kernel_->GetCallerID();
  } catch (...) {
    target->Unref(env);
    RethrowToScript(env);
  }
  rec->caller_id = caller_id;
  rec->target.Put(target);
  return rec;
}

void CreateCore::RegisterPending(Napi::Env env,
                                 const std::shared_ptr<PendingCall>& rec) {
  std::shared_ptr<PendingCall> replaced;
  bool refused = false;
  {
    std::lock_guard<std::mutex> lock(pending_lock_);
    if (pending_closed_) {
      refused = true;
    } else {
      std::shared_ptr<PendingCall>& slot =
          pending_.FindOrInsert(rec->caller_id);
      replaced = std::move(slot);
      slot = rec;
    }
  }
  if (refused) {
    DropTarget(rec->target, env);
    ThrowClosed(env);
  }
  // Ids never repeat while pending; should one, the older call can no
  // longer be answered, so its callback goes (it may belong to another
  // environment: the target gets there by itself).
  if (replaced) replaced->target.ReleaseIfSet();
}

int CreateCore::Dispatch(Napi::Env env, const std::shared_ptr<PendingCall>& rec,
                         const CallArgs& args) {
  int code = 0;
  try {
    code = plugin_->CallAsync(rec->caller_id, args.first, args.second,
                              args.text);
  } catch (...) {
    // The plugin will not report a call it threw on.
    ErasePending(rec->caller_id, rec);
    DropTarget(rec->target, env);
    RethrowToScript(env);
  }
  if (code < 0) {
    // Nor one it refused.
    ErasePending(rec->caller_id, rec);
    DropTarget(rec->target, env);
  }
  return code;
}

void CreateCore::RestorePending(int32_t caller_id,
                                const std::shared_ptr<PendingCall>& rec) {
  {
    std::lock_guard<std::mutex> lock(pending_lock_);
    if (!pending_closed_ && pending_.Find(caller_id) == nullptr) {
      try {
        pending_.FindOrInsert(caller_id) = rec;
        return;
      } catch (const std::bad_alloc&) {
        // No room to wait in: the call goes unanswered, as below.
      }
    }
  }
  rec->target.ReleaseIfSet();
}

void CreateCore::ErasePending(int32_t caller_id,
                              const std::shared_ptr<PendingCall>& rec) {
  std::lock_guard<std::mutex> lock(pending_lock_);
  const std::shared_ptr<PendingCall>* entry = pending_.Find(caller_id);
  if (entry != nullptr && *entry == rec) pending_.Erase(caller_id);
}

void CreateCore::ReturnCall(int caller_id, int func, int serialize_type,
                            int return_code, const std::string& return_info,
                            const std::string& result_data) {
  // The moment of the report decides which call it is for: the entry is
  // taken out at once, so a call dispatched meanwhile under the same id (one
  // the plugin handed out again as soon as this report began) is a new entry
  // with its own report.
  std::shared_ptr<PendingCall> rec;
  {
    std::lock_guard<std::mutex> lock(pending_lock_);
    if (std::shared_ptr<PendingCall>* entry = pending_.Find(caller_id)) {
      rec = std::move(*entry);
      pending_.Erase(caller_id);
    }
  }
  test_tallies::ReportTookEntry();
  if (!rec) {
    ThrowBack(Format(msg::kCallNotFound, "ReturnCall", func, caller_id));
  }
  bool taken = false;
  try {
    GuardCallback(msg::kCallFailed, msg::kCallUnknown, "ReturnCall", func,
                  caller_id, [&] {
      auto record = std::make_unique<CallResultRecord>(
          return_code, return_info, caller_id, serialize_type, result_data);
      ChannelTarget* target = rec->target.Take();
      if (target == nullptr) return;
      // The pending call's reference moves into the record; a record that is
      // refused gives it back as it goes.
      record->target = target;
      const QueueOutcome out = QueueOrGiveUp(target, record);
      // Queued, or the caller's environment is gone (the only refusal a
      // channel gives): either way nothing is owed any more.
      taken = true;
      if (!out.ok()) {
        throw std::runtime_error(Format(msg::kCallQueueFailed, "ReturnCall",
                                        static_cast<int>(out.status)));
      }
    });
  } catch (...) {
    // Nothing was handed on: the call waits for another report, unless its
    // place was taken meanwhile or the core closed.
    if (!taken) RestorePending(caller_id, rec);
    throw;
  }
}

// ---------------------------------------------------------------------------
// Subscriptions

Napi::Value CreateCore::SubscribeInfo(const Napi::CallbackInfo& info,
                                      bool attached, ObjectKeeper* keeper) {
  return Subscribe(info, attached, keeper, info_subscribers_);
}

Napi::Value CreateCore::SubscribeData(const Napi::CallbackInfo& info,
                                      bool attached, ObjectKeeper* keeper) {
  return Subscribe(info, attached, keeper, data_subscribers_);
}

void CreateCore::UnsubscribeInfo(const Napi::CallbackInfo& info,
                                 bool attached) {
  Unsubscribe(info, attached, info_subscribers_);
}

void CreateCore::UnsubscribeData(const Napi::CallbackInfo& info,
                                 bool attached) {
  Unsubscribe(info, attached, data_subscribers_);
}

Napi::Value CreateCore::Subscribe(const Napi::CallbackInfo& info,
                                  bool attached, ObjectKeeper* keeper,
                                  Subscribers& list) {
  Napi::Env env = info.Env();
  CheckAttached(env, attached);
  // Throws "Invalid argument" for a callback that is not a function.
  // Each subscription is a lane of its own, served in turn with the others.
  // A stream's first subscriber gets each event pushed onto its lane by the
  // plugin's thread; further ones are fed by their channel, so that a
  // subscriber more costs the plugin's thread next to nothing (FanEvent).
  // Which one a subscription is only changes how fast, never what is
  // delivered, so a count that is stale by a moment does no harm.
  const LaneOf lane = list.ActiveCount() == 0 ? LaneOf::kOwn : LaneOf::kFanned;
  ChannelTarget* target =
      ChannelTarget::New(env, env_instance_data::SharedChannel(env), info[0],
                         lane, keeper->In(env));
  int32_t number = 0;
  try {
    number = list.Add(target);
  } catch (...) {
    target->Unref(env);
    throw;
  }
  if (number == 0) {  // closed meanwhile by the Create's destructor
    target->Unref(env);
    ThrowClosed(env);
  }
  return Napi::Number::New(env, number);
}

void CreateCore::Unsubscribe(const Napi::CallbackInfo& info, bool attached,
                             Subscribers& list) {
  CheckAttached(info.Env(), attached);
  // The list gives the target back through its channel, behind the events
  // already queued for it: those are still delivered, then the loop may go.
  list.Remove(ReadNumberInt32(info.Env(), info[0]));
}

namespace {

// One event for every active subscriber of `list`: a record of its own when
// the roster has one subscriber whose lane the producer feeds, else one
// shared payload for all (FanEvent). The event borrows the roster's targets (see
// ChannelTarget), so it is queued inside the list's read section. A
// subscriber whose environment is gone (the only refusal a lane gives) is
// skipped: the event is not for it any more. Nothing is made when nobody
// listens.
template <class Payload, class List>
void Publish(List& list, const Payload& payload, std::string_view text = {}) {
  list.WithRoster([&](const typename List::Roster* roster) {
    if (roster == nullptr) return;
    if (roster->size() == 1 && !roster->at(0)->Fanned()) {
      ChannelTarget* target = roster->at(0);
      if (target->TornDown()) return;
      auto record = SoloEvent<Payload>::New(target, payload, text);
      QueueOrGiveUp(target, record);
      return;
    }
    FanEvent<Payload>::Send(roster, payload, text);
  });
}

}  // namespace

void CreateCore::DropSubscriptionsOn(const Channel* channel) {
  auto on = [channel](const ChannelTarget* t) { return t->channel() == channel; };
  info_subscribers_.RemoveIf(on);
  data_subscribers_.RemoveIf(on);
}

void CreateCore::ReturnInfo(int call, int func, int form, int type,
                            const std::string& info) {
  GuardCallback(msg::kInfoFailed, msg::kInfoUnknown, "ReturnInfo", func, call,
                [&] {
    Publish(info_subscribers_, InfoRecord{call, func, form, type}, info);
  });
}

void CreateCore::ReturnData(int call, int func, int form, int type,
                            unsigned size, const void* data) {
  const uint64_t address =
      static_cast<uint64_t>(reinterpret_cast<uintptr_t>(data));
  GuardCallback(msg::kDataFailed, msg::kDataUnknown, "ReturnData", func, call,
                [&] {
    Publish(data_subscribers_, DataRecord{call, func, form, type, size, address});
  });
}

// ---------------------------------------------------------------------------

void CreateCore::CountPendingCalls(const Channel* channel, int64_t* here,
                                   int64_t* total) {
  std::lock_guard<std::mutex> lock(pending_lock_);
  pending_.ForEach([&](int, std::shared_ptr<PendingCall>& call) {
    ++*total;
    const ChannelTarget* target = call->target.Get();
    if (target != nullptr && target->channel() == channel) ++*here;
  });
}

int64_t CreateCore::CountSubscriptions(const Channel* channel) {
  int64_t n = 0;
  auto count = [&](int32_t, const ChannelTarget* target, WorkClock::time_point) {
    if (target->channel() == channel) ++n;
  };
  info_subscribers_.ForEachActive(count);
  data_subscribers_.ForEachActive(count);
  return n;
}

namespace {

// An entry for work whose callback is `target`, on the calling thread's
// channel.
WorkEntry EntryFor(const ChannelTarget* target, int32_t id,
                   WorkClock::time_point since, const std::string& plugin) {
  WorkEntry e;
  e.id = id;
  e.since = since;
  e.plugin = plugin;
  DescribeTarget(*target, &e);
  return e;
}

}  // namespace

void CreateCore::ListOutstanding(const Channel* channel, OutstandingWork* out) {
  {
    std::lock_guard<std::mutex> lock(pending_lock_);
    pending_.ForEach([&](int, std::shared_ptr<PendingCall>& call) {
      // A call in the map holds its target until its report takes the
      // entry out, under this lock.
      const ChannelTarget* target = call->target.Get();
      if (target == nullptr || target->channel() != channel) {
        ++out->elsewhere.calls;
        return;
      }
      out->calls.push_back(
          EntryFor(target, call->caller_id, call->since, name_));
    });
  }
  ListSubscriptions(channel, info_subscribers_, false, out);
  ListSubscriptions(channel, data_subscribers_, true, out);
}

void CreateCore::ListSubscriptions(const Channel* channel, Subscribers& list,
                                   bool data, OutstandingWork* out) {
  list.ForEachActive([&](int32_t number, const ChannelTarget* target,
                         WorkClock::time_point since) {
    if (target->channel() != channel) {
      ++out->elsewhere.subscriptions;
      return;
    }
    WorkEntry e = EntryFor(target, number, since, name_);
    e.data = data;
    // This thread is the lane's consumer.
    e.queued_events = target->QueuedOwn();
    out->subscriptions.push_back(std::move(e));
  });
}

void CreateCore::Close() {
  // Set first: whoever is refused by a closed map or list below reports
  // through this flag.
  closed_.store(true, std::memory_order_release);
  IdMap<std::shared_ptr<PendingCall>> calls;
  {
    std::lock_guard<std::mutex> lock(pending_lock_);
    pending_closed_ = true;
    calls.swap(pending_);
  }
  // A caller's target may belong to another environment: it gets back to
  // its own thread through its channel.
  calls.ForEach([](int, std::shared_ptr<PendingCall>& call) {
    call->target.ReleaseIfSet();
  });
  data_subscribers_.Close();
  info_subscribers_.Close();
}

}  // namespace kovren_js
