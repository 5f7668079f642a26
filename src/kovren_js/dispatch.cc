// SafeFunction: the gated thread-safe function, queueing to it from any
// thread, and its teardown.
#include "dispatch.h"

#include <napi.h>

#include <thread>

#include "uncaught.h"

namespace kovren_js {

SafeFunction::SafeFunction(TeardownHook hook, std::shared_ptr<void> owner)
    : on_teardown_(hook), owner_(std::move(owner)) {}

void RequireFunction(napi_env env, napi_value callback) {
  napi_valuetype type = napi_undefined;
  napi_status status = napi_typeof(env, callback, &type);
  NAPI_THROW_IF_FAILED_VOID(env, status);
  // Node's own creation refuses with napi_invalid_arg, which node-addon-api
  // turns into a plain Error with the runtime's text for that status; other
  // runtimes accept anything and fail only at delivery.
  if (type != napi_function) throw Napi::Error::New(env, "Invalid argument");
}

SafeFunction* SafeFunction::New(napi_env env, napi_value callback,
                                const char* resource_name,
                                const RecordKind* kind, TeardownHook hook,
                                std::shared_ptr<void> owner) {
  if (callback != nullptr) RequireFunction(env, callback);
  napi_value name;
  napi_status status =
      napi_create_string_utf8(env, resource_name, NAPI_AUTO_LENGTH, &name);
  NAPI_THROW_IF_FAILED(env, status, nullptr);
  auto* fn = new SafeFunction(hook, std::move(owner));
  // The context is the record kind, not the object: the runtime hands queued
  // records to CallJs even after the finaliser has run.
  status = napi_create_threadsafe_function(
      env, callback, nullptr, name, 0, 1, fn, &SafeFunction::Finalize,
      const_cast<RecordKind*>(kind), &SafeFunction::CallJs, &fn->tsfn_);
  if (status != napi_ok) {
    delete fn;
    NAPI_THROW_IF_FAILED(env, status, nullptr);
  }
  return fn;
}

napi_status SafeFunction::Queue(void* record) noexcept {
  uint32_t seen = gate_.fetch_add(1, std::memory_order_acquire);
  if (seen & kClosed) {
    gate_.fetch_sub(1, std::memory_order_release);
    return napi_closing;
  }
  const napi_status status = Call(record);
  gate_.fetch_sub(1, std::memory_order_release);
  return status;
}

napi_status SafeFunction::QueueFromDelivery(void* record) noexcept {
  return Call(record);
}

napi_status SafeFunction::Call(void* record) noexcept {
  const napi_status status =
      napi_call_threadsafe_function(tsfn_, record, napi_tsfn_blocking);
  // Only teardown makes the runtime refuse a function nobody released: the
  // first refusal says napi_closing and uses up the function's one thread,
  // later ones say napi_invalid_arg. Both mean the same here.
  if (status == napi_closing || status == napi_invalid_arg) {
    torn_down_.store(true);
    return napi_closing;
  }
  return status;
}

bool SafeFunction::Close() noexcept {
  uint32_t seen = gate_.fetch_or(kClosed, std::memory_order_acq_rel);
  if (seen & kClosed) return false;
  while ((gate_.load(std::memory_order_acquire) & ~kClosed) != 0) {
    std::this_thread::yield();
  }
  return true;
}

void SafeFunction::KeepLoopAlive(napi_env env, bool keep) {
  napi_status status = keep ? napi_ref_threadsafe_function(env, tsfn_)
                            : napi_unref_threadsafe_function(env, tsfn_);
  NAPI_THROW_IF_FAILED_VOID(env, status);
}

void SafeFunction::Release() noexcept {
  if (Close()) {
    napi_release_threadsafe_function(tsfn_, napi_tsfn_release);
    released_.store(true, std::memory_order_release);
  }
  Unref();
}

void SafeFunction::Finalize(napi_env, void* data, void*) {
  auto* fn = static_cast<SafeFunction*>(data);
  // Marked before the gate closes: a queue call shut out by the closed gate
  // must already see why, or it would keep the function for a later report
  // that can never be delivered (and that nothing would release). When the
  // holder released the function itself nobody queues any more, so the mark
  // is harmless then.
  fn->torn_down_.store(true);
  // The runtime frees the function as soon as this returns.
  if (fn->Close()) {
    // Nobody released it: the environment is being torn down under the
    // holder. Queue calls answer napi_closing from now on without touching
    // the function.
    if (fn->on_teardown_) fn->on_teardown_(fn->owner_.get(), fn);
  } else {
    // A release on another thread may still be inside the runtime's release
    // call: let it finish first.
    while (!fn->released_.load(std::memory_order_acquire)) {
      std::this_thread::yield();
    }
  }
  fn->owner_.reset();
  fn->Unref();
}

void SafeFunction::Unref() noexcept {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

namespace {
// `error` makes the script value to report; making it may fail as well.
template <class MakeError>
void ThrowUncaught(napi_env env, MakeError&& error) noexcept {
  try {
    ReportUncaught(env, error());
  } catch (...) {
    // The environment is going away; there is nobody left to tell.
  }
}
}  // namespace

void SafeFunction::CallJs(napi_env env, napi_value callback, void* context,
                          void* data) {
  const auto* kind = static_cast<const RecordKind*>(context);
  if (env == nullptr) {
    kind->discard(data);
    return;
  }
  if (callback == nullptr) napi_get_undefined(env, &callback);
  try {
    kind->deliver(env, callback, data);
  } catch (const Napi::Error& e) {
    // Nothing in script code waits for this call to return: the callback's
    // exception (the very value it threw) goes to the runtime's handling of
    // uncaught exceptions. Left pending it would only become a warning on
    // Node. Later items of this function are still delivered.
    ThrowUncaught(env, [&] { return e.Value(); });
  } catch (const std::exception& e) {
    ThrowUncaught(env, [&] { return Napi::Error::New(env, e.what()).Value(); });
  }
}

}  // namespace kovren_js
