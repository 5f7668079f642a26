// The test-only hook object: counts(), turns(), failHandOns(n),
// stopReports(n, us), heldReports(), releaseReports().
#include "test_hooks.h"

#ifdef KOVREN_JS_TEST_HOOKS

#include <chrono>
#include <cstdint>

#include "channel.h"
#include "create_registry.h"
#include "env_instance_data.h"
#include "task_receiver.h"
#include "test_tallies.h"

namespace kovren_js {
namespace test_hooks {
namespace {

Napi::Object Pair(Napi::Env env, int64_t kept, int64_t tasks, int64_t calls,
                  int64_t targets, int64_t held) {
  Napi::Object o = Napi::Object::New(env);
  o.Set("keptTaskers", Napi::Number::New(env, static_cast<double>(kept)));
  o.Set("pendingTasks", Napi::Number::New(env, static_cast<double>(tasks)));
  o.Set("pendingCalls", Napi::Number::New(env, static_cast<double>(calls)));
  o.Set("liveTargets", Napi::Number::New(env, static_cast<double>(targets)));
  o.Set("heldObjects", Napi::Number::New(env, static_cast<double>(held)));
  return o;
}

// { here: {...}, total: {...} }: `here` is the calling environment's share
// (what it assigned, called or subscribed), `total` the whole process's.
Napi::Value Counts(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const Channel* channel = env_instance_data::SharedChannel(env);
  const task_table::Counts tasks = task_receiver::CountPending(env);
  const create_registry::PendingCallCount calls =
      create_registry::CountPendingCalls(channel);
  const test_tallies::Count targets = test_tallies::CountTargets(channel ? &channel->target_tally : nullptr);
  const test_tallies::Count held = test_tallies::CountHeldObjects(env);
  Napi::Object o = Napi::Object::New(env);
  o.Set("here", Pair(env, tasks.kept_here, tasks.pending_here, calls.here,
                     targets.here, held.here));
  o.Set("total", Pair(env, tasks.kept_total, tasks.pending_total, calls.total,
                      targets.total, held.total));
  return o;
}

// { relays }: how often the calling environment's channel has given the
// event loop its turn (its relay ran), 0 before it has a channel. A test
// tells by it how many loop turns something took to arrive.
Napi::Value Turns(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const Channel* channel = env_instance_data::SharedChannel(env);
  Napi::Object o = Napi::Object::New(env);
  o.Set("relays", Napi::Number::New(env, channel ? static_cast<double>(channel->turn_tally.relays) : 0.0));
  return o;
}

// stopReports(n, pauseUs): the next n reports stop right after they took
// their entry, for pauseUs each, or with 0 until releaseReports().
Napi::Value StopReports(const Napi::CallbackInfo& info) {
  const int count = info[0].As<Napi::Number>().Int32Value();
  const int64_t pause = info.Length() > 1 ? info[1].As<Napi::Number>().Int64Value() : 0;
  test_tallies::StopReports(count, std::chrono::microseconds(pause));
  return info.Env().Undefined();
}

Napi::Value HeldReports(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), test_tallies::HeldReports());
}

Napi::Value ReleaseReports(const Napi::CallbackInfo& info) {
  test_tallies::ReleaseReports();
  return info.Env().Undefined();
}

// failHandOns(n): the next n hand-ons of task results throw.
Napi::Value FailHandOns(const Napi::CallbackInfo& info) {
  test_tallies::FailHandOns(info[0].As<Napi::Number>().Int32Value());
  return info.Env().Undefined();
}

}  // namespace

void Install(Napi::Env env) {
  Napi::Object hooks = Napi::Object::New(env);
  hooks.Set("counts", Napi::Function::New(env, &Counts, "counts"));
  hooks.Set("turns", Napi::Function::New(env, &Turns, "turns"));
  hooks.Set("failHandOns", Napi::Function::New(env, &FailHandOns, "failHandOns"));
  hooks.Set("stopReports", Napi::Function::New(env, &StopReports, "stopReports"));
  hooks.Set("heldReports", Napi::Function::New(env, &HeldReports, "heldReports"));
  hooks.Set("releaseReports", Napi::Function::New(env, &ReleaseReports, "releaseReports"));
  env.Global().Set(Napi::Symbol::For(env, "kovren_js.test_hooks"), hooks);
}

}  // namespace test_hooks
}  // namespace kovren_js

#endif
