// The test-only hook object: counts(), turns(), failHandOns(n),
// stopReports(n, us), heldReports(), releaseReports(), recordTeardown(),
// teardownRecord(id).
#include "test_hooks.h"

#ifdef KOVREN_JS_TEST_HOOKS

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "channel.h"
#include "create_registry.h"
#include "env_instance_data.h"
#include "env_teardown.h"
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
  const Channel* channel = env_instance_data::SharedChannelIfMade(env);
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
  // Stores the number rather than adding it: 2, then 5, leaves 5 armed, and 0 disarms. The counter
  // is process-wide, so hand-ons for other environments use it up too.
  test_tallies::FailHandOns(info[0].As<Napi::Number>().Int32Value());
  return info.Env().Undefined();
}

// What one phase of a recorded teardown starts from: this environment's
// subscriptions, asynchronous tasks and calls still pending, live delivery
// targets, the targets on its channel's list of live ones (which the close
// empties), and its objects still to release.
struct PhaseStart {
  std::string phase;
  int64_t subscriptions = 0;
  int64_t tasks = 0;
  int64_t calls = 0;
  int64_t targets = 0;
  int64_t listed = 0;
  int64_t objects = 0;
};

struct TeardownRecords {
  std::mutex lock;
  int last = 0;
  std::map<int, std::vector<PhaseStart>> by_record;
};

// Leaked: environments may still end while static destructors run.
TeardownRecords& records() {
  static TeardownRecords* const it = new TeardownRecords;
  return *it;
}

// recordTeardown(): the calling environment's teardown records its phases
// under the number returned.
Napi::Value RecordTeardown(const Napi::CallbackInfo& info) {
  TeardownRecords& r = records();
  int record;
  {
    std::lock_guard<std::mutex> guard(r.lock);
    record = ++r.last;
  }
  env_instance_data::Teardown(info.Env()).RecordAs(record);
  return Napi::Number::New(info.Env(), record);
}

// teardownRecord(n): the phases recorded under n so far, in the order they
// started, each { phase, subscriptions, tasks, calls, targets, listed,
// objects }.
Napi::Value TeardownRecord(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const int record = info[0].As<Napi::Number>().Int32Value();
  std::vector<PhaseStart> phases;
  {
    TeardownRecords& r = records();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.by_record.find(record);
    if (it != r.by_record.end()) phases = it->second;
  }
  Napi::Array out = Napi::Array::New(env, phases.size());
  for (size_t i = 0; i < phases.size(); ++i) {
    const PhaseStart& p = phases[i];
    Napi::Object o = Napi::Object::New(env);
    o.Set("phase", p.phase);
    o.Set("subscriptions", Napi::Number::New(env, static_cast<double>(p.subscriptions)));
    o.Set("tasks", Napi::Number::New(env, static_cast<double>(p.tasks)));
    o.Set("calls", Napi::Number::New(env, static_cast<double>(p.calls)));
    o.Set("targets", Napi::Number::New(env, static_cast<double>(p.targets)));
    o.Set("listed", Napi::Number::New(env, static_cast<double>(p.listed)));
    o.Set("objects", Napi::Number::New(env, static_cast<double>(p.objects)));
    out.Set(static_cast<uint32_t>(i), o);
  }
  return out;
}

}  // namespace

void RecordTeardownPhase(napi_env env, int record, const char* phase,
                         size_t objects) noexcept {
  if (record == 0) return;
  try {
    PhaseStart p;
    p.phase = phase;
    p.objects = static_cast<int64_t>(objects);
    const Channel* channel = env_instance_data::SharedChannelIfMade(env);
    p.tasks = task_receiver::CountPending(env).pending_here;
    if (channel != nullptr) {
      p.subscriptions = create_registry::CountSubscriptions(channel);
      p.calls = create_registry::CountPendingCalls(channel).here;
      p.targets = test_tallies::CountTargets(&channel->target_tally).here;
      channel->ForEachLiveTarget([&](const ChannelTarget*) { ++p.listed; });
    }
    TeardownRecords& r = records();
    std::lock_guard<std::mutex> guard(r.lock);
    r.by_record[record].push_back(std::move(p));
  } catch (...) {
    // A phase missing from the record is what the test then reports.
  }
}

void Install(Napi::Env env) {
  Napi::Object hooks = Napi::Object::New(env);
  hooks.Set("counts", Napi::Function::New(env, &Counts, "counts"));
  hooks.Set("turns", Napi::Function::New(env, &Turns, "turns"));
  hooks.Set("failHandOns", Napi::Function::New(env, &FailHandOns, "failHandOns"));
  hooks.Set("stopReports", Napi::Function::New(env, &StopReports, "stopReports"));
  hooks.Set("heldReports", Napi::Function::New(env, &HeldReports, "heldReports"));
  hooks.Set("releaseReports", Napi::Function::New(env, &ReleaseReports, "releaseReports"));
  hooks.Set("recordTeardown", Napi::Function::New(env, &RecordTeardown, "recordTeardown"));
  hooks.Set("teardownRecord", Napi::Function::New(env, &TeardownRecord, "teardownRecord"));
  env.Global().Set(Napi::Symbol::For(env, "kovren_js.test_hooks"), hooks);
}

}  // namespace test_hooks
}  // namespace kovren_js

#endif
