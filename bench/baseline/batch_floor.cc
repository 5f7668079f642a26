// The batched-delivery floor: what the runtime allows for events from a
// native thread to one script callback.
//
// The producer pushes each event onto a lock-free stack and signals one
// thread-safe function only when the stack goes from empty to non-empty
// (while the script side is not already working through a batch). On the
// script thread the batch is taken whole and turned back into arrival order.
//
// perItem = true: each call of the function delivers one event; on taking a
// batch the script side queues one item per event of it, in one go. The runtime
// gives every queued item a callback scope of its own, so ticks and
// microtasks run between two events, as they do for the addon's per-event
// delivery. perItem = false: one call delivers the whole batch in a single
// scope (no ticks or microtasks in between): an information figure only.
//
//   new BatchFloor(callback, kind, perItem)   kind 'info' or 'data'
//   new BatchFloor([cb1, ..., cbS], kind, perItem)
//                                  S subscribers of every event: the
//                                  producer still pushes each event once;
//                                  with perItem every (event, subscriber)
//                                  is one call of the function (its own
//                                  callback scope), subscribers of one
//                                  event in turn, events in arrival order
//   floor.publish(n, text | size)  producer thread: n events; joins; returns
//                                  producer ns
//   floor.attach(plugin)           registers a Plugin_C with the named
//                                  plugin that pushes each event it is
//                                  given: the floor then pays the plugin
//                                  library's publish path, as the addon does
//                                  (the harness's publish() drives it)
//   floor.detach(plugin)           unregisters it
//   floor.close()                  releases the function
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "Plugin.h"
#include "napi_util.h"
#include "parts.h"
#include "script_cache.h"

namespace bench {
namespace {

struct FloorEvent {
  FloorEvent* next;
  int32_t call, func, form, type;
  uint32_t size;
  int64_t data;
  std::string info;
};

unsigned char g_floor_payload[4096];

class BatchFloor {
 public:
  BatchFloor(bool data, bool per_item) : data_(data), per_item_(per_item) {}

  napi_threadsafe_function tsfn = nullptr;
  // The subscribers' functions when there are several (the function's own
  // callback is the one subscriber otherwise). Script thread only.
  std::vector<napi_ref> subscribers;

  // Producer thread.
  void Push(FloorEvent* e) {
    FloorEvent* old = head_.load(std::memory_order_relaxed);
    do {
      e->next = old;
    } while (!head_.compare_exchange_weak(old, e, std::memory_order_seq_cst,
                                          std::memory_order_relaxed));
    if (old == nullptr && !armed_.exchange(true, std::memory_order_seq_cst)) Signal();
  }

  // Script thread: one queued item of the function.
  void Run(napi_env env, napi_value callback) {
    if (per_item_) {
      RunOne(env, callback);
      return;
    }
    while ((local_ = TakeAll(nullptr)) != nullptr) {
      while (local_) {
        FloorEvent* e = local_;
        local_ = e->next;
        for (size_t s = 0; s < Subscribers(); ++s) Deliver(env, CallbackOf(env, callback, s), e);
        delete e;
      }
    }
    Disarm();
  }

  void DropQueued() {
    FreeList(local_);
    local_ = nullptr;
    FreeList(head_.exchange(nullptr));
  }

  bool data() const { return data_; }

 private:
  // Delivers one event. When the items queued for the current batch are
  // used up, takes the next batch and queues one item per event in it, in
  // one go (the producer's signal started the first of them).
  void RunOne(napi_env env, napi_value callback) {
    if (queued_ > 0) --queued_;
    if (!local_) local_ = TakeAll(nullptr);
    if (local_) {
      FloorEvent* e = local_;
      Deliver(env, CallbackOf(env, callback, sub_), e);
      if (++sub_ == Subscribers()) {
        sub_ = 0;
        local_ = e->next;
        delete e;
      }
    }
    if (queued_ > 0) return;
    size_t count = 0;
    for (FloorEvent* e = local_; e; e = e->next) ++count;
    if (count == 0 && (local_ = TakeAll(&count)) == nullptr) {
      Disarm();
      return;
    }
    const size_t items = count * Subscribers() - sub_;
    for (size_t i = 0; i < items; ++i) Signal();
    queued_ = items;
  }

  size_t Subscribers() const { return subscribers.empty() ? 1 : subscribers.size(); }

  napi_value CallbackOf(napi_env env, napi_value own, size_t s) {
    if (subscribers.empty()) return own;
    napi_value fn = nullptr;
    napi_get_reference_value(env, subscribers[s], &fn);
    return fn;
  }

  void Signal() { napi_call_threadsafe_function(tsfn, nullptr, napi_tsfn_nonblocking); }

  void Disarm() {
    armed_.store(false, std::memory_order_seq_cst);
    if (head_.load(std::memory_order_seq_cst) != nullptr &&
        !armed_.exchange(true, std::memory_order_seq_cst))
      Signal();
  }

  // The stack holds the newest event first; reversed, it is arrival order.
  FloorEvent* TakeAll(size_t* count) {
    FloorEvent* e = head_.exchange(nullptr, std::memory_order_acquire);
    FloorEvent* ordered = nullptr;
    while (e) {
      if (count) ++*count;
      FloorEvent* next = e->next;
      e->next = ordered;
      ordered = e;
      e = next;
    }
    return ordered;
  }

  void Deliver(napi_env env, napi_value callback, FloorEvent* e) {
    napi_handle_scope scope;
    napi_open_handle_scope(env, &scope);
    if (data_) {
      napi_value size, address;
      napi_create_uint32(env, e->size, &size);
      napi_create_bigint_int64(env, e->data, &address);
      napi_value argv[] = {callback, Int(env, e->call), Int(env, e->func), Int(env, e->form),
                           Int(env, e->type), size, address};
      CallFactory(env, kDataCall, 7, argv);
    } else {
      napi_value argv[] = {callback, Int(env, e->call), Int(env, e->func), Int(env, e->form),
                           Int(env, e->type), Text(env, e->info)};
      CallFactory(env, kInfoCall, 6, argv);
    }
    napi_close_handle_scope(env, scope);
  }

  static void FreeList(FloorEvent* e) {
    while (e) {
      FloorEvent* next = e->next;
      delete e;
      e = next;
    }
  }

  const bool data_;
  const bool per_item_;
  std::atomic<FloorEvent*> head_{nullptr};
  std::atomic<bool> armed_{false};
  FloorEvent* local_ = nullptr;  // script thread only
  size_t sub_ = 0;               // the subscriber of local_ next, script thread only
  size_t queued_ = 0;            // items queued for local_, script thread only
};

// What a plugin reports to an attached floor: each event is pushed as the
// floor's own producer pushes it (the info text copied, as the addon copies
// it). Leaked once made: the library may still be inside a call after
// SetCallback(nullptr) returns; the floor it names lives for the process.
struct FloorReceiver : lutami::Plugin_C {
  explicit FloorReceiver(BatchFloor* f) : floor(f) {}
  void ReturnInfo(int call, int func, int form, int type, const std::string& info) override {
    floor->Push(new FloorEvent{nullptr, call, func, form, type, 0, 0, info});
  }
  void ReturnData(int call, int func, int form, int type, unsigned size,
                  const void* data) override {
    const int64_t address = static_cast<int64_t>(reinterpret_cast<uintptr_t>(data));
    floor->Push(new FloorEvent{nullptr, call, func, form, type, size, address, {}});
  }
  void ReturnCall(int, int, int, int, int, const std::string&, const std::string&) override {}
  BatchFloor* const floor;
};

void CallFloorJs(napi_env env, napi_value callback, void* context, void*) {
  if (env == nullptr) return;
  if (callback == nullptr && static_cast<BatchFloor*>(context)->subscribers.empty()) return;
  static_cast<BatchFloor*>(context)->Run(env, callback);
}

// The wrapper owns the floor; the bench keeps it for the whole process, so
// the function is finalised first.
void FinalizeFloor(napi_env, void* data, void*) { delete static_cast<BatchFloor*>(data); }

BatchFloor* ThisFloor(napi_env env, napi_callback_info info, size_t* argc, napi_value* argv) {
  napi_value self;
  if (napi_get_cb_info(env, info, argc, argv, &self, nullptr) != napi_ok) return nullptr;
  void* p = nullptr;
  if (napi_unwrap(env, self, &p) != napi_ok) return nullptr;
  return static_cast<BatchFloor*>(p);
}

napi_value FloorNew(napi_env env, napi_callback_info info) {
  size_t argc = 3;
  napi_value argv[3], self;
  BENCH_CHECK(env, napi_get_cb_info(env, info, &argc, argv, &self, nullptr));
  if (argc != 3) return Fail(env, "BatchFloor(callback, kind, perItem)");
  std::string kind;
  bool per_item = true;
  if (!ReadString(env, argv[1], &kind)) return Fail(env, "kind");
  BENCH_CHECK(env, napi_get_value_bool(env, argv[2], &per_item));
  bool several = false;
  BENCH_CHECK(env, napi_is_array(env, argv[0], &several));
  auto* f = new BatchFloor(kind == "data", per_item);
  if (several) {
    uint32_t count = 0;
    BENCH_CHECK(env, napi_get_array_length(env, argv[0], &count));
    for (uint32_t i = 0; i < count; ++i) {
      napi_value fn;
      napi_ref ref;
      BENCH_CHECK(env, napi_get_element(env, argv[0], i, &fn));
      BENCH_CHECK(env, napi_create_reference(env, fn, 1, &ref));
      f->subscribers.push_back(ref);
    }
  }
  napi_value name;
  BENCH_CHECK(env, napi_create_string_utf8(env, "bench_batch_floor", NAPI_AUTO_LENGTH, &name));
  if (napi_create_threadsafe_function(env, several ? nullptr : argv[0], nullptr, name, 0, 1,
                                      nullptr, nullptr, f, CallFloorJs, &f->tsfn) != napi_ok) {
    delete f;
    return Fail(env, "napi_create_threadsafe_function");
  }
  if (napi_wrap(env, self, f, FinalizeFloor, nullptr, nullptr) != napi_ok) {
    napi_release_threadsafe_function(f->tsfn, napi_tsfn_abort);
    return Fail(env, "napi_wrap");
  }
  return self;
}

napi_value FloorPublish(napi_env env, napi_callback_info info) {
  size_t argc = 2;
  napi_value argv[2];
  BatchFloor* f = ThisFloor(env, info, &argc, argv);
  if (!f || argc != 2 || !f->tsfn) return Fail(env, "publish(n, text | size)");
  int64_t n = 0;
  BENCH_CHECK(env, napi_get_value_int64(env, argv[0], &n));
  std::string text;
  uint32_t size = 0;
  if (f->data()) {
    BENCH_CHECK(env, napi_get_value_uint32(env, argv[1], &size));
    if (size > sizeof(g_floor_payload)) size = sizeof(g_floor_payload);
  } else if (!ReadString(env, argv[1], &text)) {
    return Fail(env, "text");
  }
  double ns = 0;
  std::thread producer([&] {
    const int64_t address = static_cast<int64_t>(reinterpret_cast<uintptr_t>(g_floor_payload));
    auto t0 = Clock::now();
    for (int64_t i = 0; i < n; ++i) {
      auto* e = f->data()
                    ? new FloorEvent{nullptr, static_cast<int32_t>(i), 0, 0, 2, size, address, {}}
                    : new FloorEvent{nullptr, static_cast<int32_t>(i), 0, 0, 1, 0, 0, text};
      f->Push(e);
    }
    ns = NsSince(t0, Clock::now());
  });
  producer.join();
  return Number(env, ns);
}

napi_value FloorClose(napi_env env, napi_callback_info info) {
  size_t argc = 0;
  BatchFloor* f = ThisFloor(env, info, &argc, nullptr);
  if (!f) return Fail(env, "close()");
  if (f->tsfn) {
    napi_release_threadsafe_function(f->tsfn, napi_tsfn_release);
    f->tsfn = nullptr;
    f->DropQueued();
    for (napi_ref ref : f->subscribers) napi_delete_reference(env, ref);
    f->subscribers.clear();
  }
  return Undefined(env);
}

lutami::Plugin_X* PluginNamed(napi_env env, napi_value name_value) {
  std::string name;
  if (!ReadString(env, name_value, &name)) return nullptr;
  lutami::Plugin_S* service = lutami::Plugin_S::GetInstance();
  return service ? service->GetPluginX(name) : nullptr;
}

napi_value FloorAttach(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value argv[1];
  BatchFloor* f = ThisFloor(env, info, &argc, argv);
  if (!f || argc != 1 || !f->tsfn) return Fail(env, "attach(plugin)");
  lutami::Plugin_X* plugin = PluginNamed(env, argv[0]);
  if (!plugin) return Fail(env, "plugin not found (the addon's Kernel makes the plugins)");
  plugin->SetCallback(new FloorReceiver(f));
  return Undefined(env);
}

napi_value FloorDetach(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value argv[1];
  BatchFloor* f = ThisFloor(env, info, &argc, argv);
  if (!f || argc != 1) return Fail(env, "detach(plugin)");
  lutami::Plugin_X* plugin = PluginNamed(env, argv[0]);
  if (!plugin) return Fail(env, "plugin not found");
  plugin->SetCallback(nullptr);
  return Undefined(env);
}

}  // namespace

napi_value DefineBatchFloor(napi_env env) {
  napi_property_descriptor props[] = {
      {"publish", nullptr, FloorPublish, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"attach", nullptr, FloorAttach, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"detach", nullptr, FloorDetach, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"close", nullptr, FloorClose, nullptr, nullptr, nullptr, napi_default, nullptr},
  };
  napi_value cls;
  if (napi_define_class(env, "BatchFloor", NAPI_AUTO_LENGTH, FloorNew, nullptr, 4, props, &cls) !=
      napi_ok)
    return nullptr;
  return cls;
}

}  // namespace bench
