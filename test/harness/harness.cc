// Test-only addon: lets JavaScript tests script the local library builds and
// see what they did. It links the same shared libraries as the real addon, so
// both reach one kernel instance and one plugin service. See README.md here
// for the JavaScript API.
#include <napi.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Kernel.h"
#include "Plugin.h"
#include "kernel_control.h"
#include "plugin_control.h"

namespace harness {

void AddFaults(Napi::Env env, Napi::Object exports);      // fault.cc
void AddUnfriendly(Napi::Env env, Napi::Object exports);  // unfriendly.cc
void AddAllocator(Napi::Env env, Napi::Object exports);   // allocator.cc

namespace {

namespace kc = kovren::control;
namespace pc = lutami::control;

// --- conversions -------------------------------------------------------------

bool Has(const Napi::Object& o, const char* key) {
  // A key that is absent, undefined or null counts as not given, so a test can pass null to ask
  // for a default. A key holding 0, false or an empty string does count as given.
  return o.Has(key) && !o.Get(key).IsUndefined() && !o.Get(key).IsNull();
}

// The default applies only when the key is not given. Anything else goes through JavaScript number
// conversion and is then cut to an int: "12" gives 12, true gives 1, 3.7 gives 3, and text that is
// no number gives 0 rather than def.
int IntOf(const Napi::Object& o, const char* key, int def = 0) {
  if (!Has(o, key)) return def;
  return o.Get(key).ToNumber().Int32Value();
}

// Uses JavaScript truthiness, so 0 and "" are false while the string "false" is true.
bool BoolOf(const Napi::Object& o, const char* key, bool def = false) {
  if (!Has(o, key)) return def;
  return o.Get(key).ToBoolean().Value();
}

// Buffers and typed arrays are copied byte for byte, embedded zero bytes included. Other values
// become their JavaScript string form in UTF-8, so the number 12 gives the two bytes "12".
// Undefined and null give an empty string, which callers cannot tell from an empty buffer; those
// that must know the difference check first with Has.
std::string BytesOf(const Napi::Value& v) {
  if (v.IsUndefined() || v.IsNull()) return std::string();
  if (v.IsBuffer()) {
    auto b = v.As<Napi::Buffer<char>>();
    return std::string(b.Data(), b.Length());
  }
  // A view may begin partway into its ArrayBuffer, so the start is the buffer's data plus
  // ByteOffset, and the length is in bytes, not elements. For a Uint16Array of 3 elements that
  // begins at element 2, that means 6 bytes from offset 4.
  if (v.IsTypedArray()) {
    auto t = v.As<Napi::TypedArray>();
    auto ab = t.ArrayBuffer();
    return std::string(static_cast<const char*>(ab.Data()) + t.ByteOffset(),
                       t.ByteLength());
  }
  return v.ToString().Utf8Value();
}

std::string BytesOf(const Napi::Object& o, const char* key) {
  return Has(o, key) ? BytesOf(o.Get(key)) : std::string();
}

// A missing argument or one that is not an object becomes a fresh empty object, so every field
// read from it falls back to its default. Calling scriptAssign() therefore behaves like
// scriptAssign({}).
Napi::Object ObjectArg(const Napi::CallbackInfo& info, size_t i) {
  if (info.Length() <= i || !info[i].IsObject()) return Napi::Object::New(info.Env());
  return info[i].As<Napi::Object>();
}

// Names are not coerced as most other arguments are: a missing or non-string name throws a
// TypeError, so a mistake in a test shows up here instead of as a lookup of a plugin called
// "undefined".
std::string NameArg(const Napi::CallbackInfo& info) {
  if (info.Length() < 1 || !info[0].IsString())
    throw Napi::TypeError::New(info.Env(), "plugin name (string) expected");
  return info[0].As<Napi::String>().Utf8Value();
}

// Reads s as UTF-8, so bytes that are not valid UTF-8 do not survive the trip to JavaScript. Where
// a test needs the exact content, use Bytes.
Napi::Value Text(Napi::Env env, const std::string& s) {
  return Napi::String::New(env, s);
}

// The Buffer gets its own copy of the data, so s may be a temporary, as it is for the answer in
// PCallSync.
Napi::Value Bytes(Napi::Env env, const std::string& s) {
  return Napi::Buffer<char>::Copy(env, s.data(), s.size());
}

// Turns an address into a string such as "0x1000" for 4096, which tests can compare for equality
// but not use as a pointer. A string is used because a JavaScript number holds integers exactly
// only up to 2^53. Zero becomes null. The longest result is 2 characters of prefix, 16 digits and
// the terminator, 19 bytes, which fits the buffer.
Napi::Value Identity(Napi::Env env, uintptr_t p) {
  if (!p) return env.Null();
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(p));
  return Napi::String::New(env, buf);
}

Napi::Value Num(Napi::Env env, double v) { return Napi::Number::New(env, v); }

// Encodes three results in one value: undefined when nothing was delivered, null when the receiver
// was called and returned normally, and the text when it threw. A thrown empty text comes back as
// "", so tests should compare with null rather than test for truthiness. Delivery is checked first
// because the thrown field means something only after a call took place.
template <class O>
Napi::Value OutcomeValue(Napi::Env env, const O& o) {
  if (!o.delivered) return env.Undefined();
  if (o.thrown) return Text(env, *o.thrown);
  return env.Null();
}

// Shared by the kernel's and the plugin library's bulk results, which have the same field names
// but separate types. The texts map becomes a plain object from text to its count.
template <class B>
Napi::Value BulkValue(Napi::Env env, const B& b) {
  Napi::Object o = Napi::Object::New(env);
  o.Set("calls", Num(env, b.calls));
  o.Set("delivered", Num(env, b.delivered));
  o.Set("thrown", Num(env, b.thrown));
  Napi::Object texts = Napi::Object::New(env);
  for (auto& kv : b.texts) texts.Set(kv.first, Num(env, kv.second));
  o.Set("texts", texts);
  return o;
}

Napi::Value TextList(Napi::Env env, const std::vector<std::string>& v) {
  Napi::Array a = Napi::Array::New(env, v.size());
  for (size_t i = 0; i < v.size(); ++i) a.Set(i, Text(env, v[i]));
  return a;
}

Napi::Value IntList(Napi::Env env, const std::vector<int>& v) {
  Napi::Array a = Napi::Array::New(env, v.size());
  for (size_t i = 0; i < v.size(); ++i) a.Set(i, Num(env, v[i]));
  return a;
}

// Missing numbers become 0 and missing strings become empty. The result does not show whether
// taskerId was given or defaulted, so ScriptAssign checks that on the JavaScript object itself.
kc::Report ReportOf(const Napi::Object& o) {
  kc::Report r;
  r.a = IntOf(o, "a");
  r.tasker_id = IntOf(o, "taskerId");
  r.c = IntOf(o, "c");
  r.d = IntOf(o, "d");
  r.serialize_type = IntOf(o, "serializeType");
  r.return_code = IntOf(o, "returnCode");
  r.return_info = BytesOf(o, "returnInfo");
  r.result_data = BytesOf(o, "resultData");
  return r;
}

pc::CallReport CallReportOf(const Napi::Object& o) {
  pc::CallReport r;
  r.caller_id = IntOf(o, "callerId");
  r.func = IntOf(o, "func");
  r.serialize_type = IntOf(o, "serializeType");
  r.reserved = IntOf(o, "reserved");
  r.return_code = IntOf(o, "returnCode");
  r.return_info = BytesOf(o, "returnInfo");
  r.result_data = BytesOf(o, "resultData");
  return r;
}

// A customArgs value that is not an array is ignored. Elements go through BytesOf, so a null
// element becomes an empty string and the ones after it keep their positions.
kovren::Tasker TaskerOf(const Napi::Object& o) {
  kovren::Tasker t;
  t.tasker_id = IntOf(o, "taskerId");
  t.method_id = IntOf(o, "methodId");
  t.plugin_id = BytesOf(o, "pluginId");
  t.grain_size = IntOf(o, "grainSize");
  t.split_size = IntOf(o, "splitSize");
  t.timeout_wait = IntOf(o, "timeoutWait");
  t.serialize_type = IntOf(o, "serializeType");
  t.distribute_type = IntOf(o, "distributeType");
  t.common_args = BytesOf(o, "commonArgs");
  if (Has(o, "customArgs") && o.Get("customArgs").IsArray()) {
    Napi::Array a = o.Get("customArgs").As<Napi::Array>();
    for (uint32_t i = 0; i < a.Length(); ++i) t.custom_args.push_back(BytesOf(a.Get(i)));
  }
  return t;
}

Napi::Value TaskerValue(Napi::Env env, const kovren::Tasker& t) {
  Napi::Object o = Napi::Object::New(env);
  o.Set("taskerId", Num(env, t.tasker_id));
  o.Set("methodId", Num(env, t.method_id));
  o.Set("pluginId", Text(env, t.plugin_id));
  o.Set("grainSize", Num(env, t.grain_size));
  o.Set("splitSize", Num(env, t.split_size));
  o.Set("timeoutWait", Num(env, t.timeout_wait));
  o.Set("serializeType", Num(env, t.serialize_type));
  o.Set("distributeType", Num(env, t.distribute_type));
  o.Set("commonArgs", Text(env, t.common_args));
  o.Set("customArgs", TextList(env, t.custom_args));
  // The same content as commonArgs, given again as a Buffer because the text form does not
  // preserve bytes that are not valid UTF-8.
  o.Set("commonArgsBytes", Bytes(env, t.common_args));
  return o;
}

// Becomes a two-element array, [code, text], which is what assign() and cancel() return to the
// test.
Napi::Value ResultTuple(Napi::Env env, const std::tuple<int, std::string>& r) {
  Napi::Array a = Napi::Array::New(env, 2);
  a.Set(0u, Num(env, std::get<0>(r)));
  a.Set(1u, Text(env, std::get<1>(r)));
  return a;
}

// --- the harness's own receivers (for tests without the addon) -----------------

class KernelRecorder : public kovren::Kernel_T {
 public:
  // Reports can arrive on a thread other than the JavaScript one, so this only stores plain copies
  // and creates no JavaScript values. The two strings come by reference and are copied before
  // returning. The braces fill kc::Report by position, so their order must match its fields; most
  // are ints, and a swap would still compile.
  void ReturnTask(int a, int tasker_id, int c, int d, int serialize_type,
                  int return_code, std::string& return_info,
                  std::string& result_data) override {
    std::lock_guard<std::mutex> lk(m);
    reports.push_back({a, tasker_id, c, d, serialize_type, return_code,
                       return_info, result_data});
  }
  // Guards reports. Code outside the class, such as TakeReports and Reset, must take it too before
  // touching the vector.
  std::mutex m;
  std::vector<kc::Report> reports;
};

// Created on first use and never deleted, so a kernel that still holds the pointer from
// SetCallback_Task can use it until the process ends.
KernelRecorder& Recorder() {
  static KernelRecorder* r = new KernelRecorder;
  return *r;
}

// One record for all three callbacks, with the meaning of v depending on kind. For "call" the
// slots are callerId, func, serializeType, reserved and returnCode, with s1 the info and s2 the
// result. For "info" and "data" they are call, func, form and type; "data" adds the size in v[4],
// and s1 holds the content. PTakeEvents reads the slots back in this order, so both places must
// change together.
struct PluginEvent {
  std::string kind;
  int v[7] = {};
  std::string s1, s2;
};

class PluginRecorder : public lutami::Plugin_C {
 public:
  void ReturnInfo(int call, int func, int form, int type,
                  const std::string& info) override {
    Add({"info", {call, func, form, type}, info, {}});
  }
  // The bytes are copied while the call is running, so nothing here depends on how long the sender
  // keeps them. A null pointer gives empty bytes, but the announced size is still recorded: a null
  // pointer with size 16 shows up as size 16 and an empty Buffer.
  void ReturnData(int call, int func, int form, int type, unsigned size,
                  const void* data) override {
    std::string bytes = data ? std::string(static_cast<const char*>(data), size)
                             : std::string();
    Add({"data", {call, func, form, type, static_cast<int>(size)}, bytes, {}});
  }
  void ReturnCall(int caller_id, int func, int serialize_type, int reserved,
                  int return_code, const std::string& return_info,
                  const std::string& result_data) override {
    Add({"call", {caller_id, func, serialize_type, reserved, return_code},
         return_info, result_data});
  }
  // The event is fully built by the caller and moved in, so the lock is held only for the append.
  void Add(PluginEvent e) {
    std::lock_guard<std::mutex> lk(m);
    events.push_back(std::move(e));
  }
  std::mutex m;
  std::vector<PluginEvent> events;
};

// Gives each plugin name its own recorder, made on first request, so events of different plugins
// do not mix. The mutex here protects only the map; a recorder's events have their own lock. The
// reference stays valid after the map lock is released because recorders are never deleted, and a
// plugin may hold one as its callback.
PluginRecorder& PRecorder(const std::string& name) {
  static auto* m = new std::map<std::string, PluginRecorder*>;
  static auto* mu = new std::mutex;
  std::lock_guard<std::mutex> lk(*mu);
  auto& r = (*m)[name];
  if (!r) r = new PluginRecorder;
  return *r;
}

// Taskers handed to the kernel by assign(); never freed, the kernel may still
// hold them as keys.
std::map<int, kovren::Tasker*>& Taskers() {
  // Keyed by tasker_id. Assigning a second tasker with the same id replaces the entry, so cancel()
  // finds the newest one. There is no lock, because only functions called from JavaScript use the
  // map.
  static auto* m = new std::map<int, kovren::Tasker*>;
  return *m;
}

// Looks the instance up on each call instead of caching it, so a kernel created or released
// between two calls is noticed. A missing kernel becomes a JavaScript Error rather than a null
// dereference.
kovren::Kernel* KernelOrThrow(Napi::Env env) {
  kovren::Kernel* k = kovren::Kernel::GetInstance();
  if (!k) throw Napi::Error::New(env, "harness: no kernel instance");
  return k;
}

// The two messages tell a test whether the whole service is absent or just this one plugin. PHas
// answers the same question without throwing.
lutami::Plugin_X* PluginOrThrow(Napi::Env env, const std::string& name) {
  lutami::Plugin_S* s = lutami::Plugin_S::GetInstance();
  if (!s) throw Napi::Error::New(env, "harness: plugin service not running");
  lutami::Plugin_X* p = s->GetPluginX(name);
  if (!p) throw Napi::Error::New(env, "harness: plugin not hosted: " + name);
  return p;
}

// throwFrom(op, { what } | { nonStd: true } | null) for either library.
template <class SetFault>
Napi::Value ThrowFrom(const Napi::CallbackInfo& info, SetFault set) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsString())
    throw Napi::TypeError::New(env, "harness: operation name (string) expected");
  std::string op = info[0].As<Napi::String>().Utf8Value();
  // Both libraries take the fault kind of kovren::detail, which is what lets one template serve
  // the kernel and the plugin functions. Without an object as second argument it stays kNone with
  // an empty text. In an object nonStd wins over what, and {} asks for a std exception with an
  // empty message.
  kovren::detail::FaultKind kind = kovren::detail::FaultKind::kNone;
  std::string what;
  if (info.Length() > 1 && info[1].IsObject()) {
    Napi::Object o = info[1].As<Napi::Object>();
    if (BoolOf(o, "nonStd")) {
      kind = kovren::detail::FaultKind::kNonStd;
    } else {
      kind = kovren::detail::FaultKind::kStd;
      what = BytesOf(o, "what");
    }
  }
  // The setter returns false for an operation name it does not know. Throwing here keeps a
  // misspelled name from leaving a test running with no fault in place.
  if (!set(op, kind, what))
    throw Napi::TypeError::New(env, "harness: no operation " + op);
  return env.Undefined();
}

// Uses the same snake_case keys that Create reads, clients and plugins included, so the object
// from lastConfig() can be passed back to create().
Napi::Value CfgValue(Napi::Env env, const kovren::CfgKernel& cfg) {
  Napi::Object o = Napi::Object::New(env);
  o.Set("work_path", Text(env, cfg.work_path));
  o.Set("local_cpu_thread", Num(env, cfg.local_cpu_thread));
  o.Set("work_thread", Num(env, cfg.work_thread));
  o.Set("data_length", Num(env, cfg.data_length));
  o.Set("con_timeout", Num(env, cfg.con_timeout));
  o.Set("heart_check", Num(env, cfg.heart_check));
  o.Set("debug_infos", Num(env, cfg.debug_infos));
  o.Set("max_msg_cache", Num(env, cfg.max_msg_cache));
  o.Set("max_con_total", Num(env, cfg.max_con_total));
  Napi::Array clients = Napi::Array::New(env, cfg.clients.size());
  for (size_t i = 0; i < cfg.clients.size(); ++i) {
    const kovren::CfgClient& c = cfg.clients[i];
    Napi::Object e = Napi::Object::New(env);
    e.Set("work", Napi::Boolean::New(env, c.work));
    e.Set("address", Text(env, c.address));
    e.Set("port", Num(env, c.port));
    e.Set("flag", Num(env, c.flag));
    e.Set("type", Text(env, c.type));
    clients.Set(i, e);
  }
  o.Set("clients", clients);
  Napi::Array plugins = Napi::Array::New(env, cfg.plugins.size());
  for (size_t i = 0; i < cfg.plugins.size(); ++i) {
    const kovren::CfgPlugin& p = cfg.plugins[i];
    Napi::Object e = Napi::Object::New(env);
    e.Set("work", Napi::Boolean::New(env, p.work));
    e.Set("name", Text(env, p.name));
    e.Set("version", Text(env, p.version));
    plugins.Set(i, e);
  }
  o.Set("plugins", plugins);
  return o;
}

// --- reset -------------------------------------------------------------------

Napi::Value Reset(const Napi::CallbackInfo& info) {
  // The libraries are reset before the recorders are emptied, so anything they deliver during
  // these two calls is dropped along with the older records. The recorder objects stay in place
  // and only their contents go, so a callback pointer to one remains valid.
  kc::Reset();
  pc::Reset();
  {
    std::lock_guard<std::mutex> lk(Recorder().m);
    Recorder().reports.clear();
  }
  for (auto& n : pc::KnownPlugins()) {
    auto& r = PRecorder(n);
    std::lock_guard<std::mutex> lk(r.m);
    r.events.clear();
  }
  return info.Env().Undefined();
}

// --- kernel ------------------------------------------------------------------

Napi::Value SetConstructFault(const Napi::CallbackInfo& info) {
  // Anything but an object clears the fault. An object without nonStd, even {}, sets a std
  // exception whose message is what, or empty if that is not given.
  if (info.Length() < 1 || !info[0].IsObject()) {
    kc::SetConstructFault(kc::ConstructFault::kNone, "");
  } else {
    Napi::Object o = info[0].As<Napi::Object>();
    if (BoolOf(o, "nonStd")) {
      kc::SetConstructFault(kc::ConstructFault::kNonStd, "");
    } else {
      kc::SetConstructFault(kc::ConstructFault::kStd, BytesOf(o, "what"));
    }
  }
  return info.Env().Undefined();
}

Napi::Value ScriptAssign(const Napi::CallbackInfo& info) {
  Napi::Object o = ObjectArg(info, 0);
  // An omitted mode means "run". Each branch reads only the fields its mode uses, so a code or
  // text given along with "run" has no effect.
  std::string mode = Has(o, "mode") ? o.Get("mode").ToString().Utf8Value() : "run";
  kc::AssignScript s;
  if (mode == "run") {
    s.mode = kc::AssignMode::kRun;
  } else if (mode == "refuse") {
    s.mode = kc::AssignMode::kRefuse;
    s.code = IntOf(o, "code", -1);
    // The default text is used only when the key is not given; text: "" is passed on as an empty
    // text. The same holds for the hold and report modes below.
    s.text = Has(o, "text") ? BytesOf(o, "text") : "refused";
  } else if (mode == "hold") {
    s.mode = kc::AssignMode::kHold;
    s.code = IntOf(o, "code", 0);
    s.text = Has(o, "text") ? BytesOf(o, "text") : "task held";
  } else if (mode == "report") {
    s.mode = kc::AssignMode::kReport;
    s.code = IntOf(o, "code", 0);
    s.text = Has(o, "text") ? BytesOf(o, "text") : "task accepted";
    Napi::Object r = Has(o, "report") ? o.Get("report").As<Napi::Object>()
                                      : Napi::Object::New(info.Env());
    s.report = ReportOf(r);
    // ReportOf leaves tasker_id at 0 when the test names none, which looks the same as an explicit
    // taskerId: 0. This flag keeps the two apart: {report: {returnCode: 5}} sets it, {report:
    // {taskerId: 0}} does not.
    s.report_own_id = !Has(r, "taskerId");
  } else {
    // Thrown before SetAssignScript is reached, so a wrong mode leaves the script already in force
    // unchanged.
    throw Napi::TypeError::New(info.Env(), "harness: unknown assign mode " + mode);
  }
  // Read after the mode branches because a pause can go with any of them; 0 when not given.
  s.pause_ms = IntOf(o, "pauseMs");
  kc::SetAssignScript(s);
  return info.Env().Undefined();
}

Napi::Value ScriptCancel(const Napi::CallbackInfo& info) {
  // Without an object a default-constructed script is passed on, replacing an earlier one. With an
  // object, even {}, scripted is set, so code 0 with an empty text counts as a chosen answer.
  kc::CancelScript s;
  if (info.Length() >= 1 && info[0].IsObject()) {
    Napi::Object o = info[0].As<Napi::Object>();
    s.scripted = true;
    s.code = IntOf(o, "code");
    s.text = BytesOf(o, "text");
  }
  kc::SetCancelScript(s);
  return info.Env().Undefined();
}

Napi::Value LastTasker(const Napi::CallbackInfo& info) {
  auto t = kc::LastTasker();
  return t ? TaskerValue(info.Env(), *t) : info.Env().Null();
}

Napi::Value LastCancelled(const Napi::CallbackInfo& info) {
  // The id is optional, so a cancelled tasker with id 0 comes back as 0, and null is left for the
  // case where there is none to show.
  auto id = kc::LastCancelled();
  return id ? Num(info.Env(), *id) : info.Env().Null();
}

Napi::Value KThrowFrom(const Napi::CallbackInfo& info) {
  return ThrowFrom(info, kc::SetOperationFault);
}

Napi::Value KFaultOperations(const Napi::CallbackInfo& info) {
  return TextList(info.Env(), kc::FaultOperations());
}

Napi::Value LastConfig(const Napi::CallbackInfo& info) {
  auto cfg = kc::LastConfig();
  return cfg ? CfgValue(info.Env(), *cfg) : info.Env().Null();
}

Napi::Value ReadHeld(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::vector<kovren::Tasker> got = kc::ReadHeldTaskers();
  Napi::Array a = Napi::Array::New(env, got.size());
  for (size_t i = 0; i < got.size(); ++i) a.Set(i, TaskerValue(env, got[i]));
  return a;
}

Napi::Value HeldTasks(const Napi::CallbackInfo& info) {
  return IntList(info.Env(), kc::HeldTasks());
}

Napi::Value FreeIds(const Napi::CallbackInfo& info) {
  return IntList(info.Env(), kc::FreeIds());
}

Napi::Value KernelCounters(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  // All fields are read from this one copy, so the object describes the result of a single
  // GetCounters call rather than values fetched one after another.
  kc::Counters c = kc::GetCounters();
  Napi::Object o = Napi::Object::New(env);
  o.Set("constructions", Num(env, c.constructions));
  o.Set("constructFaults", Num(env, c.construct_faults));
  o.Set("addRef", Num(env, c.add_ref));
  o.Set("delRef", Num(env, c.del_ref));
  o.Set("refCount", Num(env, c.ref_count));
  o.Set("instance", Napi::Boolean::New(env, c.instance));
  o.Set("disposals", Num(env, c.disposals));
  o.Set("setCallbackCalls", Num(env, c.set_callback_calls));
  o.Set("distinctReceivers", Num(env, c.distinct_receivers));
  o.Set("receiver", Identity(env, c.receiver));
  o.Set("taskerIds", Num(env, c.tasker_ids));
  o.Set("callerIds", Num(env, c.caller_ids));
  o.Set("assigns", Num(env, c.assigns));
  o.Set("refusals", Num(env, c.refusals));
  o.Set("reports", Num(env, c.reports));
  o.Set("cancels", Num(env, c.cancels));
  o.Set("caughtTotal", Num(env, c.caught_total));
  o.Set("workerThreads", Num(env, c.worker_threads));
  return o;
}

Napi::Value KernelCaught(const Napi::CallbackInfo& info) {
  return TextList(info.Env(), kc::Caught());
}

Napi::Value ReportTask(const Napi::CallbackInfo& info) {
  // Returns the outcome of the delivery as OutcomeValue encodes it, so the test learns whether the
  // receiver threw. ReportLater gives no such answer.
  return OutcomeValue(info.Env(), kc::ReportFromThread(ReportOf(ObjectArg(info, 0))));
}

// reportLater(report, holdMs): returns at once, see kc::ReportLater.
Napi::Value ReportLater(const Napi::CallbackInfo& info) {
  // Only a real number counts as the hold time. A string such as "50" is not converted and gives
  // 0.
  int hold = info.Length() > 1 && info[1].IsNumber() ? info[1].As<Napi::Number>().Int32Value() : 0;
  kc::ReportLater(ReportOf(ObjectArg(info, 0)), hold);
  return info.Env().Undefined();
}

Napi::Value ReportTasks(const Napi::CallbackInfo& info) {
  Napi::Object o = ObjectArg(info, 0);
  // One object supplies everything: ids and threads control the run, and ReportOf reads the report
  // fields from the same object and ignores those two keys. A missing ids list leaves the vector
  // empty, and threads defaults to 1.
  std::vector<int> ids;
  if (Has(o, "ids") && o.Get("ids").IsArray()) {
    Napi::Array a = o.Get("ids").As<Napi::Array>();
    for (uint32_t i = 0; i < a.Length(); ++i) ids.push_back(a.Get(i).ToNumber().Int32Value());
  }
  return BulkValue(info.Env(),
                   kc::ReportManyFromThreads(ids, IntOf(o, "threads", 1), ReportOf(o)));
}

Napi::Value Create(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Object o = ObjectArg(info, 0);
  // Every field is assigned, with 0 or an empty string for a key not given, so any initial values
  // CfgKernel sets for itself are overwritten. Tests that need a working value must pass it.
  kovren::CfgKernel cfg;
  cfg.work_path = BytesOf(o, "work_path");
  cfg.local_cpu_thread = IntOf(o, "local_cpu_thread");
  cfg.work_thread = IntOf(o, "work_thread");
  cfg.data_length = IntOf(o, "data_length");
  cfg.con_timeout = IntOf(o, "con_timeout");
  cfg.heart_check = IntOf(o, "heart_check");
  cfg.debug_infos = IntOf(o, "debug_infos");
  cfg.max_msg_cache = IntOf(o, "max_msg_cache");
  cfg.max_con_total = IntOf(o, "max_con_total");
  if (Has(o, "clients") && o.Get("clients").IsArray()) {
    Napi::Array a = o.Get("clients").As<Napi::Array>();
    for (uint32_t i = 0; i < a.Length(); ++i) {
      Napi::Object c = a.Get(i).As<Napi::Object>();
      kovren::CfgClient cc;
      cc.work = BoolOf(c, "work");
      cc.address = BytesOf(c, "address");
      cc.port = IntOf(c, "port");
      cc.flag = IntOf(c, "flag");
      cc.type = BytesOf(c, "type");
      cfg.clients.push_back(cc);
    }
  }
  if (Has(o, "plugins") && o.Get("plugins").IsArray()) {
    Napi::Array a = o.Get("plugins").As<Napi::Array>();
    for (uint32_t i = 0; i < a.Length(); ++i) {
      Napi::Object p = a.Get(i).As<Napi::Object>();
      kovren::CfgPlugin cp;
      cp.work = BoolOf(p, "work");
      cp.name = BytesOf(p, "name");
      cp.version = BytesOf(p, "version");
      cfg.plugins.push_back(cp);
    }
  }
  // The new pointer is not stored because later calls reach the kernel through
  // Kernel::GetInstance. An exception from the constructor, such as one set by setConstructFault,
  // becomes a JavaScript Error with its message, or "unknown" when it is not a std::exception.
  try {
    new kovren::Kernel(cfg);
  } catch (const std::exception& e) {
    throw Napi::Error::New(env, e.what());
  } catch (...) {
    throw Napi::Error::New(env, "unknown");
  }
  return env.Undefined();
}

Napi::Value AddRef(const Napi::CallbackInfo& info) {
  KernelOrThrow(info.Env())->AddRef();
  return info.Env().Undefined();
}

Napi::Value DelRef(const Napi::CallbackInfo& info) {
  KernelOrThrow(info.Env())->DelRef();
  return info.Env().Undefined();
}

Napi::Value UseRecorder(const Napi::CallbackInfo& info) {
  // No argument means on. An argument that is present is judged by truthiness, so
  // useRecorder(undefined) turns the recorder off, unlike useRecorder(). Off passes a null
  // receiver to the kernel.
  bool on = info.Length() < 1 || info[0].ToBoolean().Value();
  KernelOrThrow(info.Env())->SetCallback_Task(on ? &Recorder() : nullptr);
  return info.Env().Undefined();
}

Napi::Value TakeReports(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::vector<kc::Report> got;
  {
    std::lock_guard<std::mutex> lk(Recorder().m);
    // Swapping takes the whole list in one short step and leaves an empty one, so each report is
    // returned once. The JavaScript objects are built after the lock is released, so a thread that
    // is reporting does not wait for them.
    got.swap(Recorder().reports);
  }
  Napi::Array a = Napi::Array::New(env, got.size());
  for (size_t i = 0; i < got.size(); ++i) {
    const kc::Report& r = got[i];
    Napi::Object o = Napi::Object::New(env);
    o.Set("a", Num(env, r.a));
    o.Set("taskerId", Num(env, r.tasker_id));
    o.Set("c", Num(env, r.c));
    o.Set("d", Num(env, r.d));
    o.Set("serializeType", Num(env, r.serialize_type));
    o.Set("returnCode", Num(env, r.return_code));
    o.Set("returnInfo", Text(env, r.return_info));
    o.Set("resultData", Text(env, r.result_data));
    a.Set(i, o);
  }
  return a;
}

Napi::Value Assign(const Napi::CallbackInfo& info) {
  kovren::Kernel* k = KernelOrThrow(info.Env());
  // The kernel is looked up first, so no tasker is allocated when there is none. The tasker goes
  // into the map before AssignTask runs, so cancel() can find it even if the kernel refuses the
  // task or throws.
  auto* t = new kovren::Tasker(TaskerOf(ObjectArg(info, 0)));
  Taskers()[t->tasker_id] = t;
  return ResultTuple(info.Env(), k->AssignTask(t));
}

Napi::Value Cancel(const Napi::CallbackInfo& info) {
  kovren::Kernel* k = KernelOrThrow(info.Env());
  int id = info.Length() > 0 ? info[0].ToNumber().Int32Value() : 0;
  auto it = Taskers().find(id);
  if (it == Taskers().end())
    throw Napi::Error::New(info.Env(), "harness: no tasker " + std::to_string(id));
  // Passes the very pointer that Assign gave the kernel, not an equal copy, since the kernel may
  // use the address as a key.
  return ResultTuple(info.Env(), k->CancelTask(it->second));
}

Napi::Value NextTaskerId(const Napi::CallbackInfo& info) {
  return Num(info.Env(), KernelOrThrow(info.Env())->GetTaskerID());
}
Napi::Value NextCallerId(const Napi::CallbackInfo& info) {
  return Num(info.Env(), KernelOrThrow(info.Env())->GetCallerID());
}
Napi::Value KTest(const Napi::CallbackInfo& info) {
  return Num(info.Env(), KernelOrThrow(info.Env())->Test());
}
Napi::Value KTestJson(const Napi::CallbackInfo& info) {
  std::string s = info.Length() > 0 ? BytesOf(info[0]) : std::string();
  return Text(info.Env(), KernelOrThrow(info.Env())->TestJson(s));
}
Napi::Value StartRemote(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), KernelOrThrow(info.Env())->StartRemote());
}
Napi::Value StopRemote(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), KernelOrThrow(info.Env())->StopRemote());
}
Napi::Value CheckConnect(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), KernelOrThrow(info.Env())->CheckConnect());
}
Napi::Value ErrorMessage(const Napi::CallbackInfo& info) {
  return Text(info.Env(), KernelOrThrow(info.Env())->GetErrorMessage());
}

// --- plugins -----------------------------------------------------------------

Napi::Value PThrowFrom(const Napi::CallbackInfo& info) {
  return ThrowFrom(info, pc::SetOperationFault);
}

Napi::Value PFaultOperations(const Napi::CallbackInfo& info) {
  return TextList(info.Env(), pc::FaultOperations());
}

Napi::Value SetService(const Napi::CallbackInfo& info) {
  pc::SetService(info.Length() < 1 || info[0].ToBoolean().Value());
  return info.Env().Undefined();
}

Napi::Value SetPlugin(const Napi::CallbackInfo& info) {
  std::string name = NameArg(info);
  // Has three states: an omitted or null second argument leaves it empty, meaning no override,
  // while any other value forces the plugin on or off by truthiness.
  std::optional<bool> on;
  if (info.Length() > 1 && !info[1].IsNull() && !info[1].IsUndefined())
    on = info[1].ToBoolean().Value();
  pc::SetPluginOverride(name, on);
  return info.Env().Undefined();
}

Napi::Value ScriptSync(const Napi::CallbackInfo& info) {
  std::string name = NameArg(info);
  // An empty optional means no scripted answer; an empty string is an answer of zero bytes. This
  // is why null is checked here, before BytesOf would turn it into an empty string.
  std::optional<std::string> answer;
  if (info.Length() > 1 && !info[1].IsNull() && !info[1].IsUndefined())
    answer = BytesOf(info[1]);
  pc::SetSyncAnswer(name, answer);
  return info.Env().Undefined();
}

Napi::Value ScriptAsync(const Napi::CallbackInfo& info) {
  std::string name = NameArg(info);
  Napi::Object o = ObjectArg(info, 1);
  std::string mode = Has(o, "mode") ? o.Get("mode").ToString().Utf8Value() : "run";
  pc::AsyncScript s;
  if (mode == "run") {
    s.mode = pc::AsyncMode::kRun;
    // Unlike the kernel's "run" mode, this one does take a code. It defaults to 0 here and in hold
    // and report, and to -1 in refuse.
    s.code = IntOf(o, "code", 0);
  } else if (mode == "refuse") {
    s.mode = pc::AsyncMode::kRefuse;
    s.code = IntOf(o, "code", -1);
  } else if (mode == "hold") {
    s.mode = pc::AsyncMode::kHold;
    s.code = IntOf(o, "code", 0);
  } else if (mode == "report") {
    s.mode = pc::AsyncMode::kReport;
    s.code = IntOf(o, "code", 0);
    Napi::Object r = Has(o, "report") ? o.Get("report").As<Napi::Object>()
                                      : Napi::Object::New(info.Env());
    s.report = CallReportOf(r);
    // The two flags are independent, one for each field the test may leave out. With {report:
    // {func: 3}}, report_own_id is true because callerId is missing, while report_own_first is
    // false and func is 3.
    s.report_own_id = !Has(r, "callerId");
    s.report_own_first = !Has(r, "func");
  } else {
    throw Napi::TypeError::New(info.Env(), "harness: unknown async mode " + mode);
  }
  pc::SetAsyncScript(name, s);
  return info.Env().Undefined();
}

Napi::Value SetTickerRate(const Napi::CallbackInfo& info) {
  // The rate is 100 when called without an argument. An explicit 0 is passed on as 0.
  pc::SetTickerRate(info.Length() > 0 ? info[0].ToNumber().Int32Value() : 100);
  return info.Env().Undefined();
}

Napi::Value LastSync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  auto c = pc::LastSync();
  if (!c) return env.Null();
  Napi::Object o = Napi::Object::New(env);
  o.Set("plugin", Text(env, c->plugin));
  o.Set("first", Num(env, c->first));
  o.Set("second", Num(env, c->second));
  o.Set("text", Text(env, c->text));
  // The same content as text, as raw bytes, for payloads that are not valid UTF-8.
  o.Set("bytes", Bytes(env, c->text));
  return o;
}

Napi::Value LastAsync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  auto c = pc::LastAsync();
  if (!c) return env.Null();
  Napi::Object o = Napi::Object::New(env);
  o.Set("plugin", Text(env, c->plugin));
  o.Set("callerId", Num(env, c->caller_id));
  o.Set("first", Num(env, c->first));
  o.Set("second", Num(env, c->second));
  o.Set("text", Text(env, c->text));
  o.Set("bytes", Bytes(env, c->text));
  return o;
}

Napi::Value HeldCalls(const Napi::CallbackInfo& info) {
  return IntList(info.Env(), pc::HeldCalls(NameArg(info)));
}

Napi::Value PluginCounters(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  pc::Counters c = pc::GetCounters();
  Napi::Object o = Napi::Object::New(env);
  o.Set("service", Napi::Boolean::New(env, c.service));
  o.Set("instance", Napi::Boolean::New(env, c.instance));
  Napi::Object plugins = Napi::Object::New(env);
  for (auto& kv : c.plugins) {
    const pc::PluginCounters& p = kv.second;
    Napi::Object q = Napi::Object::New(env);
    q.Set("hosted", Napi::Boolean::New(env, p.hosted));
    q.Set("setCallbackCalls", Num(env, p.set_callback_calls));
    q.Set("callbackSet", Napi::Boolean::New(env, p.callback_set));
    q.Set("receiver", Identity(env, p.receiver));
    q.Set("distinctReceivers", Num(env, p.distinct_receivers));
    q.Set("syncCalls", Num(env, p.sync_calls));
    q.Set("asyncCalls", Num(env, p.async_calls));
    q.Set("reports", Num(env, p.reports));
    q.Set("infoEvents", Num(env, p.info_events));
    q.Set("dataEvents", Num(env, p.data_events));
    plugins.Set(kv.first, q);
  }
  o.Set("plugins", plugins);
  return o;
}

Napi::Value PluginCaught(const Napi::CallbackInfo& info) {
  return TextList(info.Env(), pc::Caught());
}

Napi::Value RaiseCall(const Napi::CallbackInfo& info) {
  std::string name = NameArg(info);
  return OutcomeValue(info.Env(), pc::RaiseCall(name, CallReportOf(ObjectArg(info, 1))));
}

// raiseCallLater(name, report): returns at once, see pc::RaiseCallLater.
Napi::Value RaiseCallLater(const Napi::CallbackInfo& info) {
  std::string name = NameArg(info);
  pc::RaiseCallLater(name, CallReportOf(ObjectArg(info, 1)));
  return info.Env().Undefined();
}

Napi::Value RaiseInfo(const Napi::CallbackInfo& info) {
  std::string name = NameArg(info);
  Napi::Object o = ObjectArg(info, 1);
  // The braces fill the event by position, so the order must stay call, func, form, type, info.
  // The first four are all ints, and swapping two of them would compile without complaint.
  pc::InfoEvent e{IntOf(o, "call"), IntOf(o, "func"), IntOf(o, "form"),
                  IntOf(o, "type"), BytesOf(o, "info")};
  return OutcomeValue(info.Env(), pc::RaiseInfo(name, e));
}

// raiseInfoLater(name, event, holdMs): returns at once, see
// pc::RaiseInfoLater.
Napi::Value RaiseInfoLater(const Napi::CallbackInfo& info) {
  std::string name = NameArg(info);
  Napi::Object o = ObjectArg(info, 1);
  pc::InfoEvent e{IntOf(o, "call"), IntOf(o, "func"), IntOf(o, "form"),
                  IntOf(o, "type"), BytesOf(o, "info")};
  int hold = info.Length() > 2 && info[2].IsNumber() ? info[2].As<Napi::Number>().Int32Value() : 0;
  pc::RaiseInfoLater(name, e, hold);
  return info.Env().Undefined();
}

// Payloads given as bytes stay alive until reset(): a receiver may look at
// them after the call that carried the pointer.
std::vector<std::unique_ptr<std::string>>& KeptPayloads() {
  // Holds pointers to strings rather than the strings themselves. When the vector grows it moves
  // only the pointers, so data() of an earlier payload stays where it was. Strings stored directly
  // would move, and a short one keeps its characters inside the object, so its data pointer would
  // change.
  static auto* v = new std::vector<std::unique_ptr<std::string>>;
  return *v;
}

// The returned pointer stays valid until ResetAll clears the list, so it must not be held across a
// reset.
const std::string* Keep(std::string bytes) {
  KeptPayloads().push_back(std::make_unique<std::string>(std::move(bytes)));
  return KeptPayloads().back().get();
}

Napi::Value RaiseData(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::string name = NameArg(info);
  Napi::Object o = ObjectArg(info, 1);
  pc::DataEvent e{IntOf(o, "call"), IntOf(o, "func"), IntOf(o, "form"),
                  IntOf(o, "type"), 0, nullptr};
  if (Has(o, "data")) {
    const std::string* kept = Keep(BytesOf(o.Get("data")));
    e.data = kept->data();
    // An explicit size replaces the payload's real length, so a test can announce 2 for a payload
    // of 5 bytes.
    e.size = Has(o, "size") ? static_cast<unsigned>(IntOf(o, "size"))
                            : static_cast<unsigned>(kept->size());
  } else {
    // Without data the pointer stays null unless an address is given. The size is read as
    // unsigned, so values above 2147483647 keep their meaning, and a missing size converts to 0.
    e.size = static_cast<unsigned>(o.Get("size").ToNumber().Uint32Value());
    if (Has(o, "address")) {
      Napi::Value a = o.Get("address");
      uint64_t addr = 0;
      // A BigInt can carry a full 64-bit address, while a number is exact only up to 2^53. The
      // address is passed on as given and is not read here.
      if (a.IsBigInt()) {
        bool lossless = true;
        addr = a.As<Napi::BigInt>().Uint64Value(&lossless);
      } else {
        addr = static_cast<uint64_t>(a.ToNumber().Int64Value());
      }
      e.data = reinterpret_cast<const void*>(static_cast<uintptr_t>(addr));
    }
  }
  return OutcomeValue(env, pc::RaiseData(name, e));
}

Napi::Value Publish(const Napi::CallbackInfo& info) {
  std::string name = NameArg(info);
  Napi::Object o = ObjectArg(info, 1);
  std::string kind = Has(o, "kind") ? o.Get("kind").ToString().Utf8Value() : "info";
  bool data = kind == "data";
  // Checked before the payload is kept and before any event is published, so a wrong kind has no
  // effect beyond the TypeError.
  if (!data && kind != "info")
    throw Napi::TypeError::New(info.Env(), "harness: publish kind is 'info' or 'data'");
  // Kept until reset because receivers may still look at the bytes after Publish returns. It is
  // made for kind "info" too, where it is simply empty if no data was given.
  const std::string* payload = Keep(BytesOf(o, "data"));
  return BulkValue(info.Env(),
                   pc::Publish(name, IntOf(o, "threads", 1), IntOf(o, "perThread", 1),
                               data, BytesOf(o, "info"), payload->data(),
                               static_cast<unsigned>(payload->size())));
}

Napi::Value PInstance(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), lutami::Plugin_S::GetInstance() != nullptr);
}

Napi::Value PHas(const Napi::CallbackInfo& info) {
  std::string name = NameArg(info);
  lutami::Plugin_S* s = lutami::Plugin_S::GetInstance();
  // False covers both a missing service and a plugin that is not hosted. The null check comes
  // first, so GetPluginX is not called without a service.
  return Napi::Boolean::New(info.Env(), s && s->GetPluginX(name));
}

Napi::Value PCallSync(const Napi::CallbackInfo& info) {
  std::string name = NameArg(info);
  lutami::Plugin_X* p = PluginOrThrow(info.Env(), name);
  int first = info.Length() > 1 ? info[1].ToNumber().Int32Value() : 0;
  int second = info.Length() > 2 ? info[2].ToNumber().Int32Value() : 0;
  std::string text = info.Length() > 3 ? BytesOf(info[3]) : std::string();
  // The answer is returned as a Buffer rather than a string so a test can compare it byte for
  // byte.
  return Bytes(info.Env(), p->CallSync(first, second, text));
}

Napi::Value PCallAsync(const Napi::CallbackInfo& info) {
  std::string name = NameArg(info);
  lutami::Plugin_X* p = PluginOrThrow(info.Env(), name);
  // The caller id comes right after the name, so first, second and text each sit one position
  // later than in callSync.
  int caller = info.Length() > 1 ? info[1].ToNumber().Int32Value() : 0;
  int first = info.Length() > 2 ? info[2].ToNumber().Int32Value() : 0;
  int second = info.Length() > 3 ? info[3].ToNumber().Int32Value() : 0;
  std::string text = info.Length() > 4 ? BytesOf(info[4]) : std::string();
  return Num(info.Env(), p->CallAsync(caller, first, second, text));
}

Napi::Value PCancelCall(const Napi::CallbackInfo& info) {
  std::string name = NameArg(info);
  int caller = info.Length() > 1 ? info[1].ToNumber().Int32Value() : 0;
  return Num(info.Env(), PluginOrThrow(info.Env(), name)->CancelCall(caller));
}

Napi::Value PSetOption(const Napi::CallbackInfo& info) {
  std::string name = NameArg(info);
  // Key and value are both turned into bytes, so setOption("p", "k", 5) passes the text "5". A
  // missing one becomes an empty string.
  std::string key = info.Length() > 1 ? BytesOf(info[1]) : std::string();
  std::string value = info.Length() > 2 ? BytesOf(info[2]) : std::string();
  return Num(info.Env(), PluginOrThrow(info.Env(), name)->SetOption(key, value));
}

Napi::Value PUseRecorder(const Napi::CallbackInfo& info) {
  std::string name = NameArg(info);
  bool on = info.Length() < 2 || info[1].ToBoolean().Value();
  // The recorder belongs to this plugin name, so takeEvents must be called with the same name to
  // see what it collected.
  PluginOrThrow(info.Env(), name)->SetCallback(on ? &PRecorder(name) : nullptr);
  return info.Env().Undefined();
}

Napi::Value PTakeEvents(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::string name = NameArg(info);
  std::vector<PluginEvent> got;
  {
    auto& r = PRecorder(name);
    std::lock_guard<std::mutex> lk(r.m);
    // Empties the recorder in one step under its lock, as TakeReports does, so an event arriving
    // during the conversion below is kept for the next call.
    got.swap(r.events);
  }
  Napi::Array a = Napi::Array::New(env, got.size());
  for (size_t i = 0; i < got.size(); ++i) {
    const PluginEvent& e = got[i];
    Napi::Object o = Napi::Object::New(env);
    o.Set("kind", Text(env, e.kind));
    // Decodes the slots as PluginRecorder stored them for each kind.
    if (e.kind == "call") {
      o.Set("callerId", Num(env, e.v[0]));
      o.Set("func", Num(env, e.v[1]));
      o.Set("serializeType", Num(env, e.v[2]));
      o.Set("reserved", Num(env, e.v[3]));
      o.Set("returnCode", Num(env, e.v[4]));
      o.Set("returnInfo", Text(env, e.s1));
      o.Set("resultData", Text(env, e.s2));
    } else {
      o.Set("call", Num(env, e.v[0]));
      o.Set("func", Num(env, e.v[1]));
      o.Set("form", Num(env, e.v[2]));
      o.Set("type", Num(env, e.v[3]));
      if (e.kind == "info") {
        o.Set("info", Text(env, e.s1));
      } else {
        o.Set("size", Num(env, e.v[4]));
        // Data payloads are returned only as bytes, next to the size the sender announced. The two
        // differ when the sender passed a null pointer with a size above 0.
        o.Set("bytes", Bytes(env, e.s1));
      }
    }
    a.Set(i, o);
  }
  return a;
}

Napi::Value ResetAll(const Napi::CallbackInfo& info) {
  // The payloads are freed here, so pointers handed out through raiseData and publish are no
  // longer valid after this. The assigned taskers are not cleared: cancel() can still find one
  // from before the reset.
  KeptPayloads().clear();
  return Reset(info);
}

// --- module --------------------------------------------------------------------

// A library operation switched to throw (throwFrom) reaches the test as an
// Error instead of ending the process: "unknown" for a non-std exception.
void Fn(Napi::Env env, Napi::Object o, const char* name, Napi::Function::Callback cb) {
  // The lambda holds only the plain function pointer, and name also becomes the JavaScript
  // function's own name, which shows in stack traces.
  o.Set(name, Napi::Function::New(env, [cb](const Napi::CallbackInfo& info) -> Napi::Value {
    try {
      return cb(info);
    } catch (const Napi::Error&) {
      throw;
    } catch (const std::exception& e) {
      throw Napi::Error::New(info.Env(), e.what());
    } catch (...) {
      throw Napi::Error::New(info.Env(), "unknown");
    }
  }, name));
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  Fn(env, exports, "reset", ResetAll);

  Napi::Object k = Napi::Object::New(env);
  Fn(env, k, "setConstructFault", SetConstructFault);
  Fn(env, k, "scriptAssign", ScriptAssign);
  Fn(env, k, "scriptCancel", ScriptCancel);
  Fn(env, k, "lastTasker", LastTasker);
  Fn(env, k, "lastCancelled", LastCancelled);
  Fn(env, k, "heldTasks", HeldTasks);
  Fn(env, k, "freeIds", FreeIds);
  Fn(env, k, "readHeld", ReadHeld);
  Fn(env, k, "throwFrom", KThrowFrom);
  Fn(env, k, "faultOperations", KFaultOperations);
  Fn(env, k, "lastConfig", LastConfig);
  Fn(env, k, "counters", KernelCounters);
  Fn(env, k, "caught", KernelCaught);
  Fn(env, k, "reportTask", ReportTask);
  Fn(env, k, "reportLater", ReportLater);
  Fn(env, k, "reportTasks", ReportTasks);
  Fn(env, k, "create", Create);
  Fn(env, k, "addRef", AddRef);
  Fn(env, k, "delRef", DelRef);
  Fn(env, k, "useRecorder", UseRecorder);
  Fn(env, k, "takeReports", TakeReports);
  Fn(env, k, "assign", Assign);
  Fn(env, k, "cancel", Cancel);
  Fn(env, k, "nextTaskerId", NextTaskerId);
  Fn(env, k, "nextCallerId", NextCallerId);
  Fn(env, k, "test", KTest);
  Fn(env, k, "testJson", KTestJson);
  Fn(env, k, "startRemote", StartRemote);
  Fn(env, k, "stopRemote", StopRemote);
  Fn(env, k, "checkConnect", CheckConnect);
  Fn(env, k, "errorMessage", ErrorMessage);
  exports.Set("kernel", k);

  Napi::Object p = Napi::Object::New(env);
  Fn(env, p, "setService", SetService);
  Fn(env, p, "setPlugin", SetPlugin);
  Fn(env, p, "scriptSync", ScriptSync);
  Fn(env, p, "scriptAsync", ScriptAsync);
  Fn(env, p, "setTickerRate", SetTickerRate);
  Fn(env, p, "throwFrom", PThrowFrom);
  Fn(env, p, "faultOperations", PFaultOperations);
  Fn(env, p, "lastSync", LastSync);
  Fn(env, p, "lastAsync", LastAsync);
  Fn(env, p, "heldCalls", HeldCalls);
  Fn(env, p, "counters", PluginCounters);
  Fn(env, p, "caught", PluginCaught);
  Fn(env, p, "raiseCall", RaiseCall);
  Fn(env, p, "raiseCallLater", RaiseCallLater);
  Fn(env, p, "raiseInfo", RaiseInfo);
  Fn(env, p, "raiseInfoLater", RaiseInfoLater);
  Fn(env, p, "raiseData", RaiseData);
  Fn(env, p, "publish", Publish);
  Fn(env, p, "instance", PInstance);
  Fn(env, p, "has", PHas);
  Fn(env, p, "callSync", PCallSync);
  Fn(env, p, "callAsync", PCallAsync);
  Fn(env, p, "cancelCall", PCancelCall);
  Fn(env, p, "setOption", PSetOption);
  Fn(env, p, "useRecorder", PUseRecorder);
  Fn(env, p, "takeEvents", PTakeEvents);
  exports.Set("plugin", p);
  AddFaults(env, exports);
  AddUnfriendly(env, exports);
  AddAllocator(env, exports);
  return exports;
}

}  // namespace
}  // namespace harness

// NODE_API_MODULE pastes the function's name into an identifier of its own, so it needs a plain
// name and cannot take harness::Init. This wrapper supplies one at file scope.
static Napi::Object InitHarness(Napi::Env env, Napi::Object exports) {
  return harness::Init(env, exports);
}

NODE_API_MODULE(harness, InitHarness)
