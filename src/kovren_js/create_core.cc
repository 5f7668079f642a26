// The work of a plugin binding's methods and reports: direct calls and their
// results, subscriptions and their events, and closing.
#include "create_core.h"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <utility>
#include <vector>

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
                                   bool attached) {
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

  if (argc == 3) {
    const std::string text = ReadUtf8(env, info[2]);
    const int second = ReadInt32(env, info[1]);
    const int first = ReadInt32(env, info[0]);
    std::string answer;
    try {
      answer = plugin_->CallSync(first, second, text);
    } catch (...) {
      RethrowToScript(env);
    }
    return Utf8(env, answer);
  }

  auto rec = std::make_shared<PendingCall>();
  // Throws the runtime's error when argument 4 is not a function; nothing
  // has been drawn or registered yet.
  SafeFunction* fn = SafeFunction::New(
      env, info[3], "", &RecordKindOf<CallResultRecord>::kind,
      &CreateCore::OnCallTeardown, shared_from_this());

  int caller_id = 0;
  try {
    caller_id = kernel_->GetCallerID();
  } catch (...) {
    fn->Release();
    RethrowToScript(env);
  }
  rec->caller_id = caller_id;
  rec->fn.Put(fn);

  // Registered before the plugin call: the result may arrive during it.
  std::shared_ptr<PendingCall> replaced;
  bool refused = false;
  {
    std::lock_guard<std::mutex> lock(pending_lock_);
    if (pending_closed_) {
      refused = true;
    } else {
      std::shared_ptr<PendingCall>& slot = pending_[caller_id];
      replaced = std::move(slot);
      slot = rec;
    }
  }
  if (refused) {
    rec->fn.ReleaseIfSet();
    ThrowClosed(env);
  }
  // Ids never repeat while pending; should one, the older call can no
  // longer be answered, so its callback goes.
  if (replaced) replaced->fn.ReleaseIfSet();

  const std::string text = ReadUtf8(env, info[2]);
  const int second = ReadInt32(env, info[1]);
  const int first = ReadInt32(env, info[0]);
  int code = 0;
  try {
    code = plugin_->CallAsync(caller_id, first, second, text);
  } catch (...) {
    // The plugin will not report a call it threw on.
    ErasePending(caller_id, rec);
    rec->fn.ReleaseIfSet();
    RethrowToScript(env);
  }
  if (code < 0) {
    ErasePending(caller_id, rec);
    rec->fn.ReleaseIfSet();
    return Reply(env, 0, code, Format(msg::kDispatchFailed, kDirectCall));
  }
  return Reply(env, caller_id, code, Format(msg::kDispatchDone, kDirectCall));
}

void CreateCore::ErasePending(int32_t caller_id,
                              const std::shared_ptr<PendingCall>& rec) {
  std::lock_guard<std::mutex> lock(pending_lock_);
  auto it = pending_.find(caller_id);
  if (it != pending_.end() && it->second == rec) pending_.erase(it);
}

void CreateCore::ReturnCall(int caller_id, int func, int serialize_type,
                            int return_code, const std::string& return_info,
                            const std::string& result_data) {
  std::shared_ptr<PendingCall> rec;
  {
    std::lock_guard<std::mutex> lock(pending_lock_);
    auto it = pending_.find(caller_id);
    if (it != pending_.end()) rec = it->second;
  }
  if (!rec) {
    ThrowBack(Format(msg::kCallNotFound, "ReturnCall", func, caller_id));
  }
  GuardCallback(msg::kCallFailed, msg::kCallUnknown, "ReturnCall", func,
                caller_id, [&] {
    auto record = std::make_unique<CallResultRecord>(CallResultRecord{
        return_code, return_info, caller_id, serialize_type, result_data});
    const QueueOutcome out = QueueLast(rec->fn, record);
    if (out.what == Queued::kNoFunction) {
      // Either another report of this id is being delivered right now, or
      // the caller's environment is gone and this is the report it waited
      // for: tell the plugin, and forget the call.
      if (!rec->env_gone.load(std::memory_order_acquire)) return;
      ErasePending(caller_id, rec);
      throw std::runtime_error(Format(msg::kCallQueueFailed, "ReturnCall",
                                      static_cast<int>(napi_closing)));
    }
    if (out.what == Queued::kGone) rec->env_gone.store(true, std::memory_order_release);
    if (out.what != Queued::kRefused) ErasePending(caller_id, rec);
    if (!out.ok()) {
      throw std::runtime_error(Format(msg::kCallQueueFailed, "ReturnCall",
                                      static_cast<int>(out.status)));
    }
  });
}

// Runs on the thread of the environment being torn down, before the runtime
// frees the function: the callback can never be called now.
void CreateCore::OnCallTeardown(void* owner, SafeFunction* fn) {
  auto* core = static_cast<CreateCore*>(owner);
  std::shared_ptr<PendingCall> rec;
  {
    std::lock_guard<std::mutex> lock(core->pending_lock_);
    for (auto& kv : core->pending_) {
      if (kv.second->fn.Get() == fn) {
        rec = kv.second;
        break;
      }
    }
  }
  if (!rec) return;  // a ReturnCall holds it and sees the teardown itself
  rec->env_gone.store(true, std::memory_order_release);
  rec->fn.ReleaseIfSet();
}

// ---------------------------------------------------------------------------
// Subscriptions

Napi::Value CreateCore::SubscribeInfo(const Napi::CallbackInfo& info,
                                      bool attached) {
  return Subscribe(info, attached, info_subscribers_,
                   &RecordKindOf<InfoRecord>::kind, &CreateCore::OnInfoTeardown);
}

Napi::Value CreateCore::SubscribeData(const Napi::CallbackInfo& info,
                                      bool attached) {
  return Subscribe(info, attached, data_subscribers_,
                   &RecordKindOf<DataRecord>::kind, &CreateCore::OnDataTeardown);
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
                                  bool attached, Subscribers& list,
                                  const RecordKind* kind,
                                  SafeFunction::TeardownHook hook) {
  Napi::Env env = info.Env();
  CheckAttached(env, attached);
  SafeFunction* fn =
      SafeFunction::New(env, info[0], "", kind, hook, shared_from_this());
  int32_t number = 0;
  try {
    number = list.Add(fn);
  } catch (...) {
    fn->Release();
    throw;
  }
  if (number == 0) {  // closed meanwhile by the Create's destructor
    fn->Release();
    ThrowClosed(env);
  }
  return Napi::Number::New(env, number);
}

void CreateCore::Unsubscribe(const Napi::CallbackInfo& info, bool attached,
                             Subscribers& list) {
  CheckAttached(info.Env(), attached);
  list.Remove(info[0].As<Napi::Number>().Int32Value());
}

void CreateCore::OnInfoTeardown(void* owner, SafeFunction* fn) {
  static_cast<CreateCore*>(owner)->info_subscribers_.RemoveFunction(fn);
}

void CreateCore::OnDataTeardown(void* owner, SafeFunction* fn) {
  static_cast<CreateCore*>(owner)->data_subscribers_.RemoveFunction(fn);
}

// A subscriber whose function reports napi_closing is going away with its
// environment (the list itself never queues to a released function), so the
// event is simply not for it any more.
void CreateCore::ReturnInfo(int call, int func, int form, int type,
                            const std::string& info) {
  GuardCallback(msg::kInfoFailed, msg::kInfoUnknown, "ReturnInfo", func, call,
                [&] {
    info_subscribers_.ForEachActive([&](SafeFunction* fn) {
      auto record = std::make_unique<InfoRecord>(
          InfoRecord{call, func, form, type, info});
      const QueueOutcome out = QueueOrGiveUp(fn, record);
      if (out.what != Queued::kRefused) return;
      const napi_status status = out.status;
      throw std::runtime_error(Format(msg::kInfoQueueFailed, "ReturnInfo",
                                      static_cast<int>(status)));
    });
  });
}

void CreateCore::ReturnData(int call, int func, int form, int type,
                            unsigned size, const void* data) {
  const uint64_t address =
      static_cast<uint64_t>(reinterpret_cast<uintptr_t>(data));
  GuardCallback(msg::kDataFailed, msg::kDataUnknown, "ReturnData", func, call,
                [&] {
    data_subscribers_.ForEachActive([&](SafeFunction* fn) {
      auto record = std::make_unique<DataRecord>(
          DataRecord{call, func, form, type, size, address});
      const QueueOutcome out = QueueOrGiveUp(fn, record);
      if (out.what != Queued::kRefused) return;
      const napi_status status = out.status;
      // The inner text keeps the info wording.
      throw std::runtime_error(Format(msg::kInfoQueueFailed, "ReturnData",
                                      static_cast<int>(status)));
    });
  });
}

// ---------------------------------------------------------------------------

void CreateCore::Close() {
  // Set first: whoever is refused by a closed map or list below reports
  // through this flag.
  closed_.store(true, std::memory_order_release);
  std::map<int32_t, std::shared_ptr<PendingCall>> calls;
  {
    std::lock_guard<std::mutex> lock(pending_lock_);
    pending_closed_ = true;
    calls.swap(pending_);
  }
  for (auto& kv : calls) kv.second->fn.ReleaseIfSet();
  data_subscribers_.Close();
  info_subscribers_.Close();
}

}  // namespace kovren_js
