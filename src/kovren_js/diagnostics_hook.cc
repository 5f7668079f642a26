// The diagnostics hook: the calling environment's outstanding work
// (outstanding_work.h) as plain script objects.
#include "diagnostics_hook.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <vector>

#include "outstanding_work.h"
#include "report.h"

namespace kovren_js {
namespace diagnostics_hook {
namespace {

Napi::Value ObjectOf(Napi::Env env, const WorkEntry& e) {
  ObjectKeeper* keeper = e.object.get();
  napi_value object = keeper != nullptr ? keeper->Object() : nullptr;
  return object != nullptr ? Napi::Value(env, object) : env.Null();
}

double AgeMs(WorkClock::time_point since, WorkClock::time_point now) {
  return std::chrono::duration<double, std::milli>(now - since).count();
}

// What every entry says of itself, after its own fields.
void Common(Napi::Object o, const WorkEntry& e, WorkClock::time_point now) {
  Napi::Env env = o.Env();
  o.Set("ageMs", Napi::Number::New(env, AgeMs(e.since, now)));
  o.Set("object", ObjectOf(env, e));
  o.Set("holdsObject", Napi::Boolean::New(env, e.holds_object));
  o.Set("keepsProcessAlive", Napi::Boolean::New(env, e.holds_loop));
}

template <class Fill>
Napi::Array ListOf(Napi::Env env, const std::vector<WorkEntry>& entries,
                   WorkClock::time_point now, Fill&& fill) {
  Napi::Array list = Napi::Array::New(env, entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    Napi::Object o = Napi::Object::New(env);
    fill(o, entries[i]);
    Common(o, entries[i], now);
    list.Set(static_cast<uint32_t>(i), o);
  }
  return list;
}

Napi::Number Count(Napi::Env env, int64_t n) {
  return Napi::Number::New(env, static_cast<double>(n));
}

Napi::Value Outstanding(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  OutstandingWork work;
  try {
    work = GatherOutstanding(env);
  } catch (const std::exception& e) {
    // Memory, or a lock: a script Error rather than a foreign exception
    // through the wrapper.
    throw Napi::Error::New(env, e.what());
  }
  const WorkClock::time_point now = WorkClock::now();

  Napi::Object o = Napi::Object::New(env);
  o.Set("keepsProcessAlive", Napi::Boolean::New(env, work.loop_held));
  o.Set("tasks", ListOf(env, work.tasks, now,
                        [&](Napi::Object t, const WorkEntry& e) {
                          t.Set("taskerId", Count(env, e.id));
                        }));
  o.Set("calls", ListOf(env, work.calls, now,
                        [&](Napi::Object c, const WorkEntry& e) {
                          c.Set("callerId", Count(env, e.id));
                          c.Set("plugin", Utf8(env, e.plugin));
                        }));
  o.Set("subscriptions",
        ListOf(env, work.subscriptions, now,
               [&](Napi::Object s, const WorkEntry& e) {
                 s.Set("plugin", Utf8(env, e.plugin));
                 s.Set("stream", Napi::String::New(env, e.data ? "data" : "info"));
                 s.Set("number", Count(env, e.id));
                 s.Set("queuedEvents",
                       Count(env, static_cast<int64_t>(e.queued_events)));
               }));
  o.Set("testAsync", ListOf(env, work.test_async, now,
                            [](Napi::Object, const WorkEntry&) {}));
  o.Set("queuedDeliveries", Count(env, work.queued_deliveries));
  Napi::Object elsewhere = Napi::Object::New(env);
  elsewhere.Set("tasks", Count(env, work.elsewhere.tasks));
  elsewhere.Set("calls", Count(env, work.elsewhere.calls));
  elsewhere.Set("subscriptions", Count(env, work.elsewhere.subscriptions));
  elsewhere.Set("testAsync", Count(env, work.elsewhere.test_async));
  o.Set("otherEnvironments", elsewhere);
  return o;
}

}  // namespace

void Install(Napi::Env env) {
  Napi::Object global = env.Global();
  Napi::Symbol key = Napi::Symbol::For(env, "kovren_js.diagnostics");
  // Defined once per environment (a second copy of the addon keeps the
  // first one's), neither enumerable, writable nor configurable: out of the
  // way of script code that lists or assigns globals, and never replaced
  // under kovren-js/diagnostics by script code that redefines them.
  if (global.HasOwnProperty(key)) return;
  Napi::Function hook =
      Napi::Function::New(env, &Outstanding, "outstandingWork");
  global.DefineProperty(Napi::PropertyDescriptor::Value(key, hook, napi_default));
}

}  // namespace diagnostics_hook
}  // namespace kovren_js
