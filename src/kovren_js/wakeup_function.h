// The runtime's thread-safe function as the wake-up of a delivery channel
// (channel.h), and the one place where a delivery's failure is handled.
//
// A WakeupFunction is one Node-API thread-safe function without a script
// callback of its own: queueing to it makes the runtime call `run(env,
// target)` on the script thread, in a callback scope of its own. A gate makes
// it safe to queue to from any thread for as long as the holder keeps it,
// even across the teardown of the script environment that created it. At
// teardown the runtime frees thread-safe functions while other threads may
// still hold them; it always calls the function's finaliser first, on the
// environment's thread, and the finaliser closes the gate (waiting for queue
// calls under way), so nothing touches a freed function afterwards. Until
// then the runtime itself answers napi_closing.
//
// Ownership: the object is reference counted. The holder (the channel) owns
// one reference, dropped by Release(); the runtime side owns one, dropped
// when the runtime finalises the function. Whoever drops the last reference
// frees the object; by then the runtime is done with it and no thread can
// still be inside Queue().
#pragma once

#include <node_api.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace kovren_js {

// Script thread. Throws the Error Node's thread-safe function creation gives
// for a callback that is not a function ("Invalid argument"), whatever the
// runtime: every creation path checks with this first.
void RequireFunction(napi_env env, napi_value callback);

// Script thread: runs `deliver(env, arg)`, one delivery into script code.
// What it throws becomes an uncaught exception of the runtime's own, and the
// caller goes on with the next record.
void DeliverReportingFailure(napi_env env, void (*deliver)(napi_env, void*),
                             void* arg) noexcept;

class WakeupFunction {
 public:
  // Script thread, inside the runtime's call for one queued `target`.
  using Run = void (*)(napi_env env, void* target);
  // Called on the dying environment's thread, once, when the environment is
  // torn down before the holder released the function. It must not call
  // into script code. `owner` is the object given at creation, kept alive
  // until the runtime finalises the function.
  using TeardownHook = void (*)(void* owner);

  // Script thread. Creates the function with an unlimited queue, one
  // initial thread and the empty resource name; it keeps the event loop
  // alive until KeepLoopAlive says otherwise. Throws Napi::Error when the
  // runtime refuses.
  static WakeupFunction* New(napi_env env, Run run, TeardownHook on_teardown,
                             std::shared_ptr<void> owner);

  // Script thread. Whether the function keeps the event loop alive.
  void KeepLoopAlive(napi_env env, bool keep);

  // Any thread. Queues `target` in blocking mode (never waits: the queue has
  // no limit). napi_ok: `run` will get it. napi_closing once the function
  // was released or its environment torn down.
  napi_status Queue(void* target) noexcept;

  // Script thread, where the function cannot be finalised under the caller
  // (inside a delivery of the same environment): queues without the gate.
  // Same answers as Queue.
  napi_status QueueOnScriptThread(void* target) noexcept;

  // Any thread, exactly once per holder; afterwards the holder must forget
  // the pointer. Items queued before still run. Waits only for queue calls
  // already under way on other threads.
  void Release() noexcept;

  // True once the environment is being torn down under the holder: nothing
  // queued from now on is ever delivered. Set before the teardown hook runs
  // and before queue calls are shut out, so a caller refused at teardown
  // always sees it (sequentially consistent).
  bool TornDown() const noexcept { return torn_down_.load(); }

 private:
  WakeupFunction(TeardownHook hook, std::shared_ptr<void> owner);
  ~WakeupFunction() = default;

  napi_status Call(void* target) noexcept;  // the runtime's call, mapped
  bool Close() noexcept;
  void Unref() noexcept;
  static void CallJs(napi_env env, napi_value callback, void* context,
                     void* data);
  static void Finalize(napi_env env, void* data, void* hint);

  static constexpr uint32_t kClosed = 1u << 31;

  napi_threadsafe_function tsfn_ = nullptr;
  TeardownHook on_teardown_;
  std::shared_ptr<void> owner_;  // touched on the script thread only
  std::atomic<uint32_t> gate_{0};  // kClosed | callers inside Queue()
  std::atomic<uint32_t> refs_{2};  // holder + runtime
  std::atomic<bool> released_{false};
  std::atomic<bool> torn_down_{false};
};

}  // namespace kovren_js
