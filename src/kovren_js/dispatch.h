// Carrying events from native threads to script callbacks.
//
// A SafeFunction is one Node-API thread-safe function over a script callback,
// plus a gate that makes it safe to queue to from any thread for as long as
// the holder keeps it, even across the teardown of the script environment
// that created it. At teardown the runtime frees thread-safe functions while
// other threads may still hold them; it always calls the function's
// finaliser first, on the environment's thread, and the finaliser closes the
// gate (waiting for queue calls under way), so nothing touches a freed
// function afterwards. Until then the runtime itself answers napi_closing.
//
// Ownership: the object is reference counted. The holder (the record or
// entry that keeps the handle) owns one reference, dropped by Release(); the
// runtime side owns one, dropped when the runtime finalises the function.
// Whoever drops the last reference frees the object; by then the runtime is
// done with it and no thread can still be inside Queue().
#pragma once

#include <node_api.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "handle_slot.h"

namespace kovren_js {

// How one kind of event record reaches script code. Lives in static storage:
// the runtime may hand queued records to `discard` after the function they
// were queued on has gone.
struct RecordKind {
  // Builds the arguments from the record, calls `callback` with `this`
  // undefined and frees the record. Script thread; may throw Napi::Error.
  void (*deliver)(napi_env env, napi_value callback, void* record);
  // Frees a record that will never be delivered. Any thread.
  void (*discard)(void* record) noexcept;
};

// RecordKindOf<R>::kind for a record type R with
//   static void Deliver(Napi::Env env, Napi::Function callback, R& record);
template <class R>
struct RecordKindOf {
  static void DeliverErased(napi_env env, napi_value callback, void* p);
  static void DiscardErased(void* p) noexcept { delete static_cast<R*>(p); }
  static constexpr RecordKind kind{&DeliverErased, &DiscardErased};
};

// Script thread. Throws the Error Node's thread-safe function creation gives
// for a callback that is not a function ("Invalid argument"), whatever the
// runtime: every creation path checks with this first.
void RequireFunction(napi_env env, napi_value callback);

class SafeFunction {
 public:
  // Called on the dying environment's thread, once, when the environment is
  // torn down before the holder released the function. It must not call
  // into script code. `owner` is the
  // object given at creation, kept alive until the runtime finalises the
  // function. The hook typically takes the handle out of its slot and calls
  // Release() on it, plus whatever bookkeeping ends the binding.
  using TeardownHook = void (*)(void* owner, SafeFunction* fn);

  // Script thread. Creates the function over `callback` with an unlimited
  // queue and one initial thread. Throws Napi::Error when `callback` is not a
  // function (RequireFunction) or the runtime refuses. A null `callback`
  // makes a function without one (the records' delivery gets undefined).
  static SafeFunction* New(napi_env env, napi_value callback,
                           const char* resource_name, const RecordKind* kind,
                           TeardownHook on_teardown = nullptr,
                           std::shared_ptr<void> owner = nullptr);

  // Script thread. Whether the function keeps the event loop alive (it does
  // from creation on).
  void KeepLoopAlive(napi_env env, bool keep);

  // Any thread. Queues `record` in blocking mode (never waits: the queue has
  // no limit). napi_ok: the record now belongs to the queue. Any other status
  // (napi_closing once the function was released or its environment torn
  // down): nothing was queued and the caller still owns the record.
  napi_status Queue(void* record) noexcept;

  // Script thread, inside one of this function's own deliveries: queues
  // without the gate, since the function cannot be finalised while its own
  // call into script code runs. Same answers as Queue.
  napi_status QueueFromDelivery(void* record) noexcept;

  // Any thread, exactly once per holder; afterwards the holder must forget
  // the pointer. Items queued before still run. Waits only for queue calls
  // already under way on other threads.
  void Release() noexcept;

  // True once the environment is being torn down under the holder: nothing
  // queued from now on is ever delivered. Set before the teardown hook runs
  // and before queue calls are shut out, so a caller refused at teardown
  // always sees it (sequentially consistent: see handle_slot.h).
  bool TornDown() const noexcept { return torn_down_.load(); }

 private:
  SafeFunction(TeardownHook hook, std::shared_ptr<void> owner);
  ~SafeFunction() = default;

  napi_status Call(void* record) noexcept;  // the runtime's call, mapped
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

// The slot every record and entry keeps its function in (handle_slot.h).
using SafeFunctionSlot = HandleSlot<SafeFunction>;

// Queues a typed record on a function the caller keeps; on success the
// pointer is handed over. Same as QueueOrGiveUp(fn, record).status.
template <class R>
inline napi_status QueueRecord(SafeFunction* fn, std::unique_ptr<R>& record) {
  return QueueOrGiveUp(fn, record).status;
}

}  // namespace kovren_js

#include "dispatch_inl.h"
