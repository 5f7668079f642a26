// WakeupFunction: the gated thread-safe function, queueing to it from any
// thread and its teardown; and how a failed delivery is reported.
#include "wakeup_function.h"

#include <napi.h>

#include <thread>

#include "uncaught.h"

namespace kovren_js {

WakeupFunction::WakeupFunction(TeardownHook hook, std::shared_ptr<void> owner)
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

WakeupFunction* WakeupFunction::New(napi_env env, Run run, TeardownHook hook,
                                    std::shared_ptr<void> owner) {
  napi_value name;
  napi_status status = napi_create_string_utf8(env, "", 0, &name);
  NAPI_THROW_IF_FAILED(env, status, nullptr);
  auto* fn = new WakeupFunction(hook, std::move(owner));
  // The context is the run function, not the object: the runtime hands
  // queued items to CallJs even after the finaliser has run.
  status = napi_create_threadsafe_function(
      env, nullptr, nullptr, name, 0, 1, fn, &WakeupFunction::Finalize,
      reinterpret_cast<void*>(run), &WakeupFunction::CallJs, &fn->tsfn_);
  if (status != napi_ok) {
    delete fn;
    NAPI_THROW_IF_FAILED(env, status, nullptr);
  }
  return fn;
}

napi_status WakeupFunction::Queue(void* target) noexcept {
  uint32_t seen = gate_.fetch_add(1, std::memory_order_acquire);
  if (seen & kClosed) {
    gate_.fetch_sub(1, std::memory_order_release);
    return napi_closing;
  }
  const napi_status status = Call(target);
  gate_.fetch_sub(1, std::memory_order_release);
  return status;
}

napi_status WakeupFunction::QueueOnScriptThread(void* target) noexcept {
  return Call(target);
}

napi_status WakeupFunction::Call(void* target) noexcept {
  const napi_status status =
      napi_call_threadsafe_function(tsfn_, target, napi_tsfn_blocking);
  // Only teardown makes the runtime refuse a function nobody released: the
  // first refusal says napi_closing and uses up the function's one thread,
  // later ones say napi_invalid_arg. Both mean the same here.
  if (status == napi_closing || status == napi_invalid_arg) {
    torn_down_.store(true);
    return napi_closing;
  }
  return status;
}

bool WakeupFunction::Close() noexcept {
  uint32_t seen = gate_.fetch_or(kClosed, std::memory_order_acq_rel);
  if (seen & kClosed) return false;
  while ((gate_.load(std::memory_order_acquire) & ~kClosed) != 0) {
    std::this_thread::yield();
  }
  return true;
}

void WakeupFunction::KeepLoopAlive(napi_env env, bool keep) {
  napi_status status = keep ? napi_ref_threadsafe_function(env, tsfn_)
                            : napi_unref_threadsafe_function(env, tsfn_);
  NAPI_THROW_IF_FAILED_VOID(env, status);
}

void WakeupFunction::Release() noexcept {
  if (Close()) {
    napi_release_threadsafe_function(tsfn_, napi_tsfn_release);
    released_.store(true, std::memory_order_release);
  }
  Unref();
}

void WakeupFunction::Finalize(napi_env, void* data, void*) {
  auto* fn = static_cast<WakeupFunction*>(data);
  // Marked before the gate closes: a queue call shut out by the closed gate
  // must already see why.
  fn->torn_down_.store(true);
  // The runtime frees the function as soon as this returns.
  if (fn->Close()) {
    // Nobody released it: the environment is being torn down under the
    // holder. Queue calls answer napi_closing from now on without touching
    // the function.
    if (fn->on_teardown_) fn->on_teardown_(fn->owner_.get());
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

void WakeupFunction::Unref() noexcept {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void WakeupFunction::CallJs(napi_env env, napi_value, void* context,
                            void* data) {
  // Items the runtime drops at teardown (env null) own nothing.
  if (env == nullptr) return;
  reinterpret_cast<Run>(context)(env, data);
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

void DeliverReportingFailure(napi_env env, void (*deliver)(napi_env, void*),
                             void* arg) noexcept {
  try {
    deliver(env, arg);
  } catch (const Napi::Error& e) {
    // Nothing in script code waits for this call to return: the callback's
    // exception (the very value it threw) goes to the runtime's handling of
    // uncaught exceptions. Left pending it would only become a warning on
    // Node.
    ThrowUncaught(env, [&] { return e.Value(); });
  } catch (const std::exception& e) {
    ThrowUncaught(env, [&] { return Napi::Error::New(env, e.what()).Value(); });
  } catch (...) {
    // Nothing of the addon's throws anything else; keep the thread alive.
  }
}

}  // namespace kovren_js
