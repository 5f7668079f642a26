// bench_baseline.node: the benchmark's reference point. The same work the
// addon does on each hot path, written the plain way with raw Node-API (no
// node-addon-api, no batching, no gates), over the same library builds.
//
// Exports:
//   createKernel(localCpuThreads)   builds a kovren::Kernel with the "echo" and
//                                   "ticker" plugins enabled, takes a
//                                   reference and registers this module's
//                                   Kernel_T receiver
//   releaseKernel()                 unregisters the receiver, drops the reference
//   new Echo(name)                  wraps the plugin GetPluginX(name)
//   echo.call(int, int, text)       CallSync, returns the plugin's text
//   new Channel()                   a set of event subscribers
//   channel.subscribeInfo(fn)       one thread-safe function per subscriber
//   channel.subscribeData(fn)
//   channel.publishInfo(n, text)    producer thread: n events to every info
//                                   subscriber; joins; returns producer ns
//   channel.publishData(n, size)    same for data events
//   channel.close()                 releases every subscriber's function
//   assign(task, callback)          asynchronous kernel task through one
//                                   thread-safe function per task
//   callAsync(a, b, text, callback) asynchronous DirectCall to "echo" through
//                                   one thread-safe function per call (needs
//                                   useCallReceiver('echo', true) first)
//   useCallReceiver(name, on)       registers this module's Plugin_C (results
//                                   of callAsync) with the plugin
//   tsfnCycle(fn, n)                creates and releases n thread-safe
//                                   functions; tsfnFinalized() counts how
//                                   many of them the runtime has finalised
//   kernelAssignOnly(n)             ns per Kernel::AssignTask issued from C++
//   setNoopPluginReceiver(name, on) registers a do-nothing Plugin_C with the
//                                   plugin (on=false: none)
//   threadCpuNs()                   CPU time of the calling thread, ns
//   handoff(n), handoffSpin(n, s)   ns per round trip between the calling
//                                   thread and a worker thread (handoff.cc)
//   new BatchFloor(fn, kind, perItem) the batched-delivery floor
//                                   (batch_floor.cc)
// Objects reaching script code are made by the cached factories of
// baseline/script_cache.cc and the task is read with its cached keys, as the
// addon does, so the ratios compare designs rather than object building.
#include <node_api.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "Kernel.h"
#include "Plugin.h"
#include "baseline/napi_util.h"
#include "baseline/parts.h"
#include "baseline/pending_map.h"
#include "baseline/script_cache.h"

namespace {

using namespace bench;  // NOLINT: the module's own helpers

// ---------------------------------------------------------------- kernel

kovren::Kernel* g_kernel = nullptr;

// One pending task. It lives on the heap because AssignTask is given a pointer to the tasker
// inside it, and FinalizeTask frees it once the thread-safe function has closed.
struct TaskCtx {
  napi_threadsafe_function tsfn = nullptr;
  kovren::Tasker tasker;
};

// A result on its way to the script thread. It owns copies of both strings, since the references
// passed to ReturnTask belong to the caller and delivery happens after that call has returned.
struct TaskResult {
  int tasker_id;
  int return_code;
  int serialize_type;
  std::string return_info;
  std::string result_data;
};

// Keyed by tasker id. An entry goes in before the kernel is given the task and comes out through
// ReturnTask, or through Assign when the kernel refuses; whichever takes it must release the
// function.
PendingMap<TaskCtx> g_tasks;

// Carries kernel reports to the script thread. It makes no script calls itself: it only looks up
// the context, queues a TaskResult and lets CallTaskJs do the rest there.
class Receiver : public kovren::Kernel_T {
 public:
  void ReturnTask(int, int tasker_id, int, int, int serialize_type,
                  int return_code, std::string& return_info,
                  std::string& result_data) override {
    // Taking the entry makes this call the one owner of the function's release. A report with no
    // entry, such as one for an id that Assign did not register, is dropped here.
    TaskCtx* ctx = g_tasks.Take(tasker_id);
    if (!ctx) return;
    auto* r = new TaskResult{tasker_id, return_code, serialize_type,
                             return_info, result_data};
    // On napi_ok the record belongs to CallTaskJs, which deletes it; on any other status nothing
    // will deliver it, so it is freed here. The queue was created with size 0, meaning no limit,
    // so blocking mode never has a full queue to wait for.
    if (napi_call_threadsafe_function(ctx->tsfn, r, napi_tsfn_blocking) != napi_ok)
      delete r;
    // The function starts with a thread count of 1, so this release closes it. It must come after
    // the call above: items already queued are still delivered, and only then does FinalizeTask
    // delete ctx, which is why ctx must not be used past this line.
    napi_release_threadsafe_function(ctx->tsfn, napi_tsfn_release);
  }
};

Receiver g_receiver;

// Builds the single kernel this module holds. A second call without releaseKernel() in between is
// an error and leaves the existing kernel in place.
napi_value CreateKernel(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value argv[1];
  BENCH_CHECK(env, napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr));
  int32_t threads = 2;
  // The status is ignored on purpose of the default: when the argument is not a number, threads is
  // left untouched and stays 2.
  if (argc >= 1) napi_get_value_int32(env, argv[0], &threads);
  if (g_kernel) return Fail(env, "baseline kernel exists already");
  kovren::CfgKernel cfg;
  cfg.work_path = ".";
  cfg.local_cpu_thread = threads;
  cfg.work_thread = 1;
  cfg.data_length = 65536;
  cfg.con_timeout = 500;
  cfg.max_msg_cache = 1024;
  cfg.max_con_total = 4;
  cfg.plugins.push_back({true, "echo", "1.0"});
  cfg.plugins.push_back({true, "ticker", "1.0"});
  // C++ exceptions must not travel through the Node-API callback into the runtime, so they become
  // script errors. If the constructor throws, g_kernel is not assigned and stays null, so
  // createKernel can be called again.
  try {
    g_kernel = new kovren::Kernel(cfg);
  } catch (const std::exception& e) {
    return Fail(env, e.what());
  } catch (...) {
    return Fail(env, "kernel construction failed");
  }
  // Pairs with DelRef in ReleaseKernel. This module does not delete the kernel directly; it gives
  // up its reference.
  g_kernel->AddRef();
  g_kernel->SetCallback_Task(&g_receiver);
  napi_value t;
  napi_get_boolean(env, true, &t);
  return t;
}

napi_value ReleaseKernel(napi_env env, napi_callback_info) {
  if (g_kernel) {
    // The receiver is removed while the reference is still held, because the kernel may no longer
    // exist after DelRef. Clearing g_kernel then makes a second release do nothing and makes
    // assign() answer "no kernel".
    g_kernel->SetCallback_Task(nullptr);
    g_kernel->DelRef();
    g_kernel = nullptr;
  }
  return Undefined(env);
}

// Runs on the script thread for each queued TaskResult. The callback goes in as the first factory
// argument, followed by return code, info, tasker id, serialize type and data; that order has to
// match what the kTaskCall factory expects.
void CallTaskJs(napi_env env, napi_value cb, void*, void* data) {
  auto* r = static_cast<TaskResult*>(data);
  // The runtime passes a null env or callback when the environment is being torn down. No script
  // can run then, but the record still has to be deleted, so the delete sits outside this test.
  if (env != nullptr && cb != nullptr) {
    napi_value argv[] = {cb, Int(env, r->return_code), Text(env, r->return_info),
                         Int(env, r->tasker_id), Int(env, r->serialize_type),
                         Text(env, r->result_data)};
    CallFactory(env, kTaskCall, 6, argv);
  }
  delete r;
}

// Receives ctx as the finalize data given to napi_create_threadsafe_function. It runs on the
// script thread after the function has closed, so it cannot free the context while Assign is still
// executing there.
void FinalizeTask(napi_env, void* data, void*) {
  delete static_cast<TaskCtx*>(data);
}

bool GetInt(napi_env env, napi_value obj, napi_value key, int* out) {
  napi_value v;
  if (napi_get_property(env, obj, key, &v) != napi_ok) return false;
  int32_t i = 0;
  if (napi_get_value_int32(env, v, &i) != napi_ok) return false;
  *out = i;
  return true;
}

bool GetStr(napi_env env, napi_value obj, napi_value key, std::string* out) {
  napi_value v;
  if (napi_get_property(env, obj, key, &v) != napi_ok) return false;
  return ReadString(env, v, out);
}

// Fills the tasker from the script object and stops at the first field that is missing or of the
// wrong type. Fields read before that point stay set, so a false result means the tasker must be
// thrown away, as Assign does.
bool ReadTasker(napi_env env, napi_value task, kovren::Tasker* t) {
  napi_value k[kTaskKeyCount];
  if (!TaskKeys(env, k)) return false;
  if (!GetInt(env, task, k[kTaskerId], &t->tasker_id)) return false;
  if (!GetInt(env, task, k[kMethodId], &t->method_id)) return false;
  if (!GetStr(env, task, k[kPluginId], &t->plugin_id)) return false;
  if (!GetInt(env, task, k[kGrainSize], &t->grain_size)) return false;
  if (!GetInt(env, task, k[kSplitSize], &t->split_size)) return false;
  if (!GetInt(env, task, k[kTimeoutWait], &t->timeout_wait)) return false;
  if (!GetInt(env, task, k[kSerializeType], &t->serialize_type)) return false;
  if (!GetInt(env, task, k[kDistributeType], &t->distribute_type)) return false;
  if (!GetStr(env, task, k[kCommonArgs], &t->common_args)) return false;
  napi_value arr;
  if (napi_get_property(env, task, k[kCustomArgs], &arr) != napi_ok) return false;
  uint32_t n = 0;
  // Fails when the property is not an array, so customArgs is required; an empty array is accepted
  // and leaves custom_args with no elements.
  if (napi_get_array_length(env, arr, &n) != napi_ok) return false;
  t->custom_args.resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    napi_value e;
    if (napi_get_element(env, arr, i, &e) != napi_ok) return false;
    if (!ReadString(env, e, &t->custom_args[i])) return false;
  }
  return true;
}

// Builds the immediate answer of assign(), which is separate from the later callback: code, text
// and tasker id. Refusals made before an id is known use id 0.
napi_value Status(napi_env env, int code, const std::string& text, int id) {
  napi_value argv[] = {Int(env, code), Text(env, text), Int(env, id)};
  return CallFactory(env, kStatusFactory, 3, argv);
}

// Hands one task to the kernel and returns its immediate status. Wrong argument types throw, while
// a missing kernel, an unreadable task or a refusal by the kernel comes back as a status with a
// negative code and the callback is not used for it.
napi_value Assign(napi_env env, napi_callback_info info) {
  size_t argc = 2;
  napi_value argv[2];
  BENCH_CHECK(env, napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr));
  // napi_get_cb_info stores the number of arguments really passed, not the number copied, so a
  // call with three arguments gives 3 and is rejected too.
  if (argc != 2) return Fail(env, "assign(task, callback)");
  napi_valuetype t0, t1;
  BENCH_CHECK(env, napi_typeof(env, argv[0], &t0));
  BENCH_CHECK(env, napi_typeof(env, argv[1], &t1));
  if (t0 != napi_object || t1 != napi_function) return Fail(env, "assign(task, callback)");
  if (!g_kernel) return Status(env, -1, "no kernel", 0);

  auto* ctx = new TaskCtx();
  if (!ReadTasker(env, argv[0], &ctx->tasker)) {
    delete ctx;
    return Status(env, -1, "task arguments", 0);
  }
  // An id of 0 asks for one from the kernel; any other id is used as given. The final id is what
  // the report is matched by, so it has to be settled before Put.
  if (ctx->tasker.tasker_id == 0) ctx->tasker.tasker_id = g_kernel->GetTaskerID();
  const int id = ctx->tasker.tasker_id;

  napi_value name;
  BENCH_CHECK(env, napi_create_string_utf8(env, "bench_baseline_task", NAPI_AUTO_LENGTH, &name));
  // The arguments after the name are an unlimited queue (0), one initial holder (1) and ctx as
  // finalize data. If creation fails the finalizer will not run, so ctx is deleted by hand below.
  if (napi_create_threadsafe_function(env, argv[1], nullptr, name, 0, 1, ctx,
                                      FinalizeTask, nullptr, CallTaskJs,
                                      &ctx->tsfn) != napi_ok) {
    delete ctx;
    return Fail(env, "napi_create_threadsafe_function");
  }
  // Registered before AssignTask, because the report may arrive on another thread before that call
  // returns. With the order reversed, ReturnTask could find no entry, drop the result and leave
  // the function open.
  g_tasks.Put(id, ctx);
  int code;
  std::string text;
  std::tie(code, text) = g_kernel->AssignTask(&ctx->tasker);
  if (code < 0) {
    // After a refusal the entry is withdrawn only if it is still this ctx. If ReturnTask got to it
    // first, that side does the release; the function has a single holder, so it must be released
    // only once.
    if (g_tasks.TakeIf(id, ctx)) napi_release_threadsafe_function(ctx->tsfn, napi_tsfn_release);
    return Status(env, code, text, id);
  }
  // Any non-negative kernel code is reported as 0, so a script tests for success with code 0 and a
  // kernel code of, say, 3 is not visible to it.
  return Status(env, 0, text, id);
}

// ---------------------------------------------------------------- plugin

struct EchoObj {
  lutami::Plugin_X* plugin;
};

// Frees only the small wrapper object. The plugin pointer inside it is borrowed from the plugin
// service and is not deleted here.
void FinalizeEcho(napi_env, void* data, void*) { delete static_cast<EchoObj*>(data); }

napi_value EchoNew(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value argv[1], self;
  BENCH_CHECK(env, napi_get_cb_info(env, info, &argc, argv, &self, nullptr));
  // The default applies only when no argument is passed at all; an explicit argument has to be
  // readable as a string.
  std::string name = "echo";
  if (argc >= 1 && !ReadString(env, argv[0], &name)) return Fail(env, "Echo(name)");
  lutami::Plugin_S* service = lutami::Plugin_S::GetInstance();
  if (!service) return Fail(env, "plugin service is not running (create the kernel first)");
  lutami::Plugin_X* plugin = service->GetPluginX(name);
  if (!plugin) return Fail(env, "plugin not found");
  auto* o = new EchoObj{plugin};
  // Once the wrap succeeds, FinalizeEcho owns the object and runs after the script object is
  // collected. When it fails no finalizer is attached, so the object is deleted here.
  if (napi_wrap(env, self, o, FinalizeEcho, nullptr, nullptr) != napi_ok) {
    delete o;
    return Fail(env, "napi_wrap");
  }
  return self;
}

// Makes the whole call on the script thread: the event loop is held until CallSync returns. The
// type checks come first so that a wrong argument gives the usage error instead of a conversion
// status.
napi_value EchoCall(napi_env env, napi_callback_info info) {
  size_t argc = 3;
  napi_value argv[3], self;
  BENCH_CHECK(env, napi_get_cb_info(env, info, &argc, argv, &self, nullptr));
  if (argc != 3) return Fail(env, "call(int, int, text)");
  void* p = nullptr;
  BENCH_CHECK(env, napi_unwrap(env, self, &p));
  napi_valuetype t0, t1, t2;
  BENCH_CHECK(env, napi_typeof(env, argv[0], &t0));
  BENCH_CHECK(env, napi_typeof(env, argv[1], &t1));
  BENCH_CHECK(env, napi_typeof(env, argv[2], &t2));
  if (t0 != napi_number || t1 != napi_number || t2 != napi_string)
    return Fail(env, "call(int, int, text)");
  int32_t a = 0, b = 0;
  BENCH_CHECK(env, napi_get_value_int32(env, argv[0], &a));
  BENCH_CHECK(env, napi_get_value_int32(env, argv[1], &b));
  std::string text;
  if (!ReadString(env, argv[2], &text)) return Fail(env, "text");
  std::string reply = static_cast<EchoObj*>(p)->plugin->CallSync(a, b, text);
  napi_value out;
  // The length is passed explicitly, so a reply containing a zero byte is not cut short at it.
  BENCH_CHECK(env, napi_create_string_utf8(env, reply.data(), reply.size(), &out));
  return out;
}

// A plugin receiver that does nothing: with it registered, the harness's
// publish() measures the plugin library's and the harness's own cost per
// event, the part of the addon's producer figure that is not the addon's.
struct NoopPluginReceiver : lutami::Plugin_C {
  void ReturnInfo(int, int, int, int, const std::string&) override {}
  void ReturnData(int, int, int, int, unsigned, const void*) override {}
  void ReturnCall(int, int, int, int, int, const std::string&, const std::string&) override {}
};

// Static, so the pointer given to SetCallback stays valid for as long as the module is loaded.
NoopPluginReceiver g_noop_plugin;

napi_value SetNoopPluginReceiver(napi_env env, napi_callback_info info) {
  size_t argc = 2;
  napi_value argv[2];
  BENCH_CHECK(env, napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr));
  std::string name;
  if (argc < 2 || !ReadString(env, argv[0], &name)) return Fail(env, "setNoopPluginReceiver(name, on)");
  bool on = false;
  BENCH_CHECK(env, napi_get_value_bool(env, argv[1], &on));
  lutami::Plugin_S* service = lutami::Plugin_S::GetInstance();
  // A service that is not running and an unknown plugin name both end as a null plugin and give
  // the same error. Switching off therefore also needs the plugin to be present.
  lutami::Plugin_X* plugin = service ? service->GetPluginX(name) : nullptr;
  if (!plugin) return Fail(env, "plugin not found");
  plugin->SetCallback(on ? &g_noop_plugin : nullptr);
  return Undefined(env);
}

// Asynchronous direct calls: one thread-safe function per call, found by
// caller id when the plugin reports. The reply is the same JSON text the
// addon returns, written out directly.
struct CallCtx {
  // The function is all that has to be kept here: unlike a task, the call's arguments are passed
  // straight to the plugin and not held in the context.
  napi_threadsafe_function tsfn = nullptr;
};

struct CallResult {
  int return_code;
  std::string return_info;
  int caller_id;
  int serialize_type;
  std::string result_data;
};

PendingMap<CallCtx> g_calls;
// The plugin last switched on with useCallReceiver, or null after a switch off. CallAsync uses it
// both as its target and as its test that a receiver has been chosen.
lutami::Plugin_X* g_call_plugin = nullptr;

struct CallReceiver : lutami::Plugin_C {
  void ReturnInfo(int, int, int, int, const std::string&) override {}
  void ReturnData(int, int, int, int, unsigned, const void*) override {}
  void ReturnCall(int caller_id, int, int serialize_type, int, int return_code,
                  const std::string& return_info, const std::string& result_data) override {
    // The caller id drawn in CallAsync is the only link between this report and its callback. An
    // id with no pending entry is ignored.
    CallCtx* ctx = g_calls.Take(caller_id);
    if (!ctx) return;
    auto* r = new CallResult{return_code, return_info, caller_id, serialize_type, result_data};
    // Ownership moves as in ReturnTask: CallResultJs deletes a queued record, and a record that
    // could not be queued is deleted here. The release that follows closes the function after
    // delivery, and FinalizeCall then frees ctx.
    if (napi_call_threadsafe_function(ctx->tsfn, r, napi_tsfn_blocking) != napi_ok) delete r;
    napi_release_threadsafe_function(ctx->tsfn, napi_tsfn_release);
  }
};

CallReceiver g_call_receiver;

void CallResultJs(napi_env env, napi_value cb, void*, void* data) {
  auto* r = static_cast<CallResult*>(data);
  if (env != nullptr && cb != nullptr) {
    napi_value argv[] = {cb, Int(env, r->return_code), Text(env, r->return_info),
                         Int(env, r->caller_id), Int(env, r->serialize_type),
                         Text(env, r->result_data)};
    CallFactory(env, kCallCall, 6, argv);
  }
  delete r;
}

void FinalizeCall(napi_env, void* data, void*) { delete static_cast<CallCtx*>(data); }

napi_value UseCallReceiver(napi_env env, napi_callback_info info) {
  size_t argc = 2;
  napi_value argv[2];
  BENCH_CHECK(env, napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr));
  std::string name;
  if (argc < 2 || !ReadString(env, argv[0], &name)) return Fail(env, "useCallReceiver(name, on)");
  bool on = false;
  BENCH_CHECK(env, napi_get_value_bool(env, argv[1], &on));
  lutami::Plugin_S* service = lutami::Plugin_S::GetInstance();
  lutami::Plugin_X* plugin = service ? service->GetPluginX(name) : nullptr;
  if (!plugin) return Fail(env, "plugin not found");
  plugin->SetCallback(on ? &g_call_receiver : nullptr);
  g_call_plugin = on ? plugin : nullptr;
  return Undefined(env);
}

// Writes the immediate reply by hand, without escaping info, so callers must pass text that needs
// no JSON escaping; both callers pass fixed literals. With id 7, code 0 and info ok it gives
// {"caller_id":7,"result_data":null,"return_code":0,"return_info":"ok"}.
std::string CallReply(int caller_id, int code, const char* info) {
  return "{\"caller_id\":" + std::to_string(caller_id) + ",\"result_data\":null,\"return_code\":" +
         std::to_string(code) + ",\"return_info\":\"" + info + "\"}";
}

// Starts one plugin call and returns the JSON reply at once; the result arrives later through
// CallReceiver and CallResultJs. It needs both the kernel, which supplies the caller id, and a
// plugin chosen by useCallReceiver.
napi_value CallAsync(napi_env env, napi_callback_info info) {
  size_t argc = 4;
  napi_value argv[4];
  BENCH_CHECK(env, napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr));
  if (argc != 4) return Fail(env, "callAsync(a, b, text, callback)");
  napi_valuetype t0, t1, t2;
  BENCH_CHECK(env, napi_typeof(env, argv[0], &t0));
  BENCH_CHECK(env, napi_typeof(env, argv[1], &t1));
  BENCH_CHECK(env, napi_typeof(env, argv[2], &t2));
  if (t0 != napi_number || t1 != napi_number || t2 != napi_string)
    return Fail(env, "callAsync(a, b, text, callback)");
  int32_t a = 0, b = 0;
  BENCH_CHECK(env, napi_get_value_int32(env, argv[0], &a));
  BENCH_CHECK(env, napi_get_value_int32(env, argv[1], &b));
  std::string text;
  if (!ReadString(env, argv[2], &text)) return Fail(env, "text");
  if (!g_kernel || !g_call_plugin) return Fail(env, "no kernel or no call receiver");
  auto* ctx = new CallCtx();
  napi_value name;
  BENCH_CHECK(env, napi_create_string_utf8(env, "bench_baseline_call", NAPI_AUTO_LENGTH, &name));
  // The callback's type is not among the checks above. A value that is not a function makes this
  // creation fail, and ctx, which then has no finalizer, is deleted here.
  if (napi_create_threadsafe_function(env, argv[3], nullptr, name, 0, 1, ctx, FinalizeCall,
                                      nullptr, CallResultJs, &ctx->tsfn) != napi_ok) {
    delete ctx;
    return Fail(env, "napi_create_threadsafe_function");
  }
  const int id = g_kernel->GetCallerID();
  // The entry must exist before CallAsync starts the work, since the plugin may report from
  // another thread before that call returns.
  g_calls.Put(id, ctx);
  const int code = g_call_plugin->CallAsync(id, a, b, text);
  std::string reply;
  if (code < 0) {
    // Releases only when the entry was still pending, so a report that has already taken it does
    // not lead to a second release. The reply carries caller id 0, because no result should be
    // expected under the drawn id.
    if (g_calls.TakeIf(id, ctx)) napi_release_threadsafe_function(ctx->tsfn, napi_tsfn_release);
    reply = CallReply(0, code, "DirectCall 异步任务下达异常！");
  } else {
    reply = CallReply(id, code, "DirectCall 异步任务下达完成。");
  }
  return Text(env, reply);
}

// ---------------------------------------------------------------- events

struct InfoRec {
  // One record per event and subscriber, each with its own copy of the text, so every delivery can
  // delete its record independently of the others.
  int32_t call, func, form, type;
  std::string info;
};

// Carries the address and size of the payload, not its bytes, so publishing costs the same for any
// size.
struct DataRec {
  int32_t call, func, form, type;
  uint32_t size;
  uint64_t data;
};

void CallInfoJs(napi_env env, napi_value cb, void*, void* data) {
  auto* r = static_cast<InfoRec*>(data);
  if (env != nullptr && cb != nullptr) {
    napi_value argv[] = {cb, Int(env, r->call), Int(env, r->func), Int(env, r->form),
                         Int(env, r->type), Text(env, r->info)};
    CallFactory(env, kInfoCall, 6, argv);
  }
  delete r;
}

void CallDataJs(napi_env env, napi_value cb, void*, void* data) {
  auto* r = static_cast<DataRec*>(data);
  if (env != nullptr && cb != nullptr) {
    napi_value size, address;
    napi_create_uint32(env, r->size, &size);
    // The address goes out as a BigInt because a script number is exact only up to 2^53. The 64
    // bits are read as signed, so an address with its top bit set would appear negative.
    napi_create_bigint_int64(env, static_cast<int64_t>(r->data), &address);
    napi_value argv[] = {cb, Int(env, r->call), Int(env, r->func), Int(env, r->form),
                         Int(env, r->type), size, address};
    CallFactory(env, kDataCall, 7, argv);
  }
  delete r;
}

// Holds one reference to each subscriber's function. The lists have no lock: they are changed only
// on the script thread, and the producer threads work on a local copy.
struct Channel {
  std::vector<napi_threadsafe_function> info_subs;
  std::vector<napi_threadsafe_function> data_subs;
};

// Static storage, so the address sent in data events stays valid when the callbacks run after
// publishData has returned.
unsigned char g_payload[4096];

// Scripts call close() when done; functions still open when the environment
// goes away are the runtime's to free, so the finalizer leaves them alone.
void FinalizeChannel(napi_env, void* data, void*) { delete static_cast<Channel*>(data); }

napi_value ChannelNew(napi_env env, napi_callback_info info) {
  napi_value self;
  BENCH_CHECK(env, napi_get_cb_info(env, info, nullptr, nullptr, &self, nullptr));
  auto* c = new Channel();
  if (napi_wrap(env, self, c, FinalizeChannel, nullptr, nullptr) != napi_ok) {
    delete c;
    return Fail(env, "napi_wrap");
  }
  return self;
}

// On entry argc is the room in argv and on return the number of arguments passed, which the
// callers compare with what they need. Returns null when the call's this value has no wrapped
// object.
Channel* ThisChannel(napi_env env, napi_callback_info info, size_t* argc,
                     napi_value* argv) {
  napi_value self;
  if (napi_get_cb_info(env, info, argc, argv, &self, nullptr) != napi_ok) return nullptr;
  void* p = nullptr;
  if (napi_unwrap(env, self, &p) != napi_ok) return nullptr;
  return static_cast<Channel*>(p);
}

napi_value Subscribe(napi_env env, napi_callback_info info, bool data) {
  size_t argc = 1;
  napi_value argv[1];
  Channel* c = ThisChannel(env, info, &argc, argv);
  if (!c || argc != 1) return Fail(env, "subscribe(fn)");
  napi_value name;
  BENCH_CHECK(env, napi_create_string_utf8(env, data ? "bench_baseline_data" : "bench_baseline_info",
                                     NAPI_AUTO_LENGTH, &name));
  napi_threadsafe_function t;
  // Neither finalize data nor a context is needed, as the delivery functions take everything from
  // the record. The new function keeps the event loop alive until close() releases it.
  BENCH_CHECK(env, napi_create_threadsafe_function(env, argv[0], nullptr, name, 0, 1, nullptr,
                                             nullptr, nullptr,
                                             data ? CallDataJs : CallInfoJs, &t));
  auto& subs = data ? c->data_subs : c->info_subs;
  subs.push_back(t);
  // Returns the number of subscribers of this kind, including the new one: the first subscribeInfo
  // gives 1, the second 2, whatever number of data subscribers there is.
  return Number(env, static_cast<double>(subs.size()));
}

napi_value SubscribeInfo(napi_env env, napi_callback_info info) { return Subscribe(env, info, false); }
napi_value SubscribeData(napi_env env, napi_callback_info info) { return Subscribe(env, info, true); }

// Times a native thread queuing n events to each info subscriber. The script thread waits in join
// meanwhile, so no callback runs until this has returned: with n = 1000 and 3 subscribers, 3000
// records are queued first. A queue with a limit would deadlock here once full, as the thread that
// empties it is the one waiting.
napi_value PublishInfo(napi_env env, napi_callback_info info) {
  size_t argc = 2;
  napi_value argv[2];
  Channel* c = ThisChannel(env, info, &argc, argv);
  if (!c || argc != 2) return Fail(env, "publishInfo(n, text)");
  int64_t n = 0;
  BENCH_CHECK(env, napi_get_value_int64(env, argv[0], &n));
  std::string text;
  if (!ReadString(env, argv[1], &text)) return Fail(env, "text");
  std::vector<napi_threadsafe_function> subs = c->info_subs;
  double ns = 0;
  std::thread producer([&] {
    const std::string& shared = text;  // what the plugin hands to ReturnInfo
    // The clock starts inside the thread, so creating it is not counted. The figure is the total
    // for all events and covers allocating each record, copying the text and queuing.
    auto t0 = Clock::now();
    for (int64_t i = 0; i < n; ++i) {
      for (napi_threadsafe_function t : subs) {
        auto* r = new InfoRec{static_cast<int32_t>(i), 0, 0, 1, shared};
        if (napi_call_threadsafe_function(t, r, napi_tsfn_blocking) != napi_ok) delete r;
      }
    }
    ns = NsSince(t0, Clock::now());
  });
  // Besides ending the thread, join makes its write to ns visible here and keeps the locals
  // captured by reference alive for as long as they are used.
  producer.join();
  return Number(env, ns);
}

napi_value PublishData(napi_env env, napi_callback_info info) {
  size_t argc = 2;
  napi_value argv[2];
  Channel* c = ThisChannel(env, info, &argc, argv);
  if (!c || argc != 2) return Fail(env, "publishData(n, size)");
  int64_t n = 0;
  uint32_t size = 0;
  BENCH_CHECK(env, napi_get_value_int64(env, argv[0], &n));
  BENCH_CHECK(env, napi_get_value_uint32(env, argv[1], &size));
  // Limits the reported size to the buffer behind the address: a request for 10000 is published as
  // 4096.
  if (size > sizeof(g_payload)) size = sizeof(g_payload);
  std::vector<napi_threadsafe_function> subs = c->data_subs;
  double ns = 0;
  std::thread producer([&] {
    const uint64_t address = reinterpret_cast<uintptr_t>(g_payload);
    auto t0 = Clock::now();
    for (int64_t i = 0; i < n; ++i) {
      for (napi_threadsafe_function t : subs) {
        auto* r = new DataRec{static_cast<int32_t>(i), 0, 0, 2, size, address};
        if (napi_call_threadsafe_function(t, r, napi_tsfn_blocking) != napi_ok) delete r;
      }
    }
    ns = NsSince(t0, Clock::now());
  });
  producer.join();
  return Number(env, ns);
}

napi_value ChannelClose(napi_env env, napi_callback_info info) {
  size_t argc = 0;
  Channel* c = ThisChannel(env, info, &argc, nullptr);
  if (!c) return Fail(env, "close()");
  // Drops the channel's only hold on each function; events already queued are still delivered
  // before it closes. The lists are cleared afterwards, so a second close() releases nothing and a
  // later publish reaches no one.
  for (auto t : c->info_subs) napi_release_threadsafe_function(t, napi_tsfn_release);
  for (auto t : c->data_subs) napi_release_threadsafe_function(t, napi_tsfn_release);
  c->info_subs.clear();
  c->data_subs.clear();
  return Undefined(env);
}

// ---------------------------------------------------------------- floors

// A thread-safe function's whole life on the script thread: create, release
// and (later, in the event loop) finalise. tsfnCycle(fn, n) does the first
// two n times; the caller waits until tsfnFinalized() has counted all n.
int64_t g_tsfn_finalized = 0;

// Runs on the script thread, the same one that reads the counter, so a plain integer is enough.
void CountFinalized(napi_env, void*, void*) { ++g_tsfn_finalized; }

napi_value TsfnCycle(napi_env env, napi_callback_info info) {
  size_t argc = 2;
  napi_value argv[2];
  BENCH_CHECK(env, napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr));
  if (argc != 2) return Fail(env, "tsfnCycle(fn, n)");
  int64_t n = 0;
  BENCH_CHECK(env, napi_get_value_int64(env, argv[1], &n));
  for (int64_t i = 0; i < n; ++i) {
    napi_value name;
    BENCH_CHECK(env, napi_create_string_utf8(env, "bench_baseline_task", NAPI_AUTO_LENGTH, &name));
    napi_threadsafe_function t;
    // No delivery function is given and nothing is ever queued, so argv[0] is not called; the
    // finalizer is there only to count.
    BENCH_CHECK(env, napi_create_threadsafe_function(env, argv[0], nullptr, name, 0, 1, nullptr,
                                                     CountFinalized, nullptr, nullptr, &t));
    BENCH_CHECK(env, napi_release_threadsafe_function(t, napi_tsfn_release));
  }
  return Undefined(env);
}

napi_value TsfnFinalized(napi_env env, napi_callback_info) {
  // The count runs on across calls and is not reset. To wait for a cycle, add n to the value read
  // before it: with 100 before and n = 50, wait for 150.
  return Number(env, static_cast<double>(g_tsfn_finalized));
}

// The kernel's own share of one asynchronous AssignTask on the calling
// thread: N Kernel::AssignTask calls (with GetTaskerID) from C++, reports
// counted by a bare native receiver, timed in C++ (ns per call). The module's
// receiver is put back afterwards.
struct CountingReceiver : kovren::Kernel_T {
  std::atomic<int64_t> reports{0};
  void ReturnTask(int, int, int, int, int, int, std::string&, std::string&) override {
    // Relaxed order is enough because only the number matters; no other data is handed over
    // through it.
    reports.fetch_add(1, std::memory_order_relaxed);
  }
};

napi_value KernelAssignOnly(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value argv[1];
  BENCH_CHECK(env, napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr));
  int64_t n = 0;
  if (argc < 1) return Fail(env, "kernelAssignOnly(n)");
  BENCH_CHECK(env, napi_get_value_int64(env, argv[0], &n));
  if (!g_kernel) return Fail(env, "no baseline kernel");
  // All taskers are built before the clock starts, so their construction is not timed. The vector
  // is not resized later, which keeps the pointers given to AssignTask valid while reports are
  // outstanding.
  std::vector<kovren::Tasker> taskers(static_cast<size_t>(n));
  for (auto& t : taskers) {
    t.grain_size = 1;
    t.split_size = 1;
    t.timeout_wait = 5;
    t.common_args = "bench";
  }
  CountingReceiver counting;
  g_kernel->SetCallback_Task(&counting);
  // Only accepted tasks are waited for, one report each. If 1000 are issued and 3 refused, the
  // wait below ends at 997; counting the refused ones would make it wait forever.
  int64_t accepted = 0;
  auto t0 = Clock::now();
  for (auto& t : taskers) {
    t.tasker_id = g_kernel->GetTaskerID();
    if (std::get<0>(g_kernel->AssignTask(&t)) >= 0) ++accepted;
  }
  // Taken before the wait for reports, so the figure covers issuing the tasks and not their
  // completion.
  double ns = NsSince(t0, Clock::now());
  while (counting.reports.load() < accepted) std::this_thread::yield();
  // Must follow the wait. Reports sent to the module's receiver would find no entry in g_tasks and
  // be dropped, and the count would never reach accepted.
  g_kernel->SetCallback_Task(&g_receiver);
  // For n = 0 the result is 0, which avoids a division by zero.
  return Number(env, n > 0 ? ns / static_cast<double>(n) : 0);
}

// CPU time of the calling thread (CLOCK_THREAD_CPUTIME_ID), ns: time spent
// blocked on a lock or a condition variable does not count.
napi_value ThreadCpuNs(napi_env env, napi_callback_info) {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  // For example, 2 s and 500 ns give 2000000500. A double holds whole nanoseconds exactly up to
  // 2^53, about 104 days of CPU time. Only the difference between two readings on the same thread
  // is meaningful.
  return Number(env, static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec));
}

// Returns null on failure instead of reporting it; the module's init function tests all its
// classes together at the end. The count must equal the length of props.
napi_value DefineClass(napi_env env, const char* name, napi_callback ctor,
                       const napi_property_descriptor* props, size_t count) {
  napi_value cls;
  if (napi_define_class(env, name, NAPI_AUTO_LENGTH, ctor, nullptr, count, props, &cls) != napi_ok)
    return nullptr;
  return cls;
}

}  // namespace

NAPI_MODULE_INIT() {
  napi_property_descriptor echo_props[] = {
      {"call", nullptr, EchoCall, nullptr, nullptr, nullptr, napi_default, nullptr},
  };
  napi_property_descriptor channel_props[] = {
      {"subscribeInfo", nullptr, SubscribeInfo, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"subscribeData", nullptr, SubscribeData, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"publishInfo", nullptr, PublishInfo, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"publishData", nullptr, PublishData, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"close", nullptr, ChannelClose, nullptr, nullptr, nullptr, napi_default, nullptr},
  };
  napi_value echo = DefineClass(env, "Echo", EchoNew, echo_props, 1);
  napi_value channel = DefineClass(env, "Channel", ChannelNew, channel_props, 5);
  napi_value floor = DefineBatchFloor(env);
  // Has to succeed before any export can be called, since every callback delivery, status object
  // and task read goes through the cached factories and keys.
  if (!InitScriptCache(env)) return nullptr;
  napi_property_descriptor exports_props[] = {
      {"createKernel", nullptr, CreateKernel, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"releaseKernel", nullptr, ReleaseKernel, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"assign", nullptr, Assign, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"tsfnCycle", nullptr, TsfnCycle, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"tsfnFinalized", nullptr, TsfnFinalized, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"callAsync", nullptr, CallAsync, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"useCallReceiver", nullptr, UseCallReceiver, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"handoffSpin", nullptr, HandoffSpin, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"kernelAssignOnly", nullptr, KernelAssignOnly, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"setNoopPluginReceiver", nullptr, SetNoopPluginReceiver, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"threadCpuNs", nullptr, ThreadCpuNs, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"handoff", nullptr, Handoff, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"Echo", nullptr, nullptr, nullptr, nullptr, echo, napi_enumerable, nullptr},
      {"Channel", nullptr, nullptr, nullptr, nullptr, channel, napi_enumerable, nullptr},
      {"BatchFloor", nullptr, nullptr, nullptr, nullptr, floor, napi_enumerable, nullptr},
  };
  // The classes are exported as plain values, so each must be a valid handle before the property
  // table is applied. The table's length is computed, so a new entry needs no count to be changed.
  if (!echo || !channel || !floor ||
      napi_define_properties(env, exports, sizeof(exports_props) / sizeof(exports_props[0]),
                             exports_props) != napi_ok)
    return nullptr;
  return exports;
}
