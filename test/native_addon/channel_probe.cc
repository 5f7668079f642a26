// Test-only addon over the delivery channel: native threads feed channels
// (one shared payload per event, or a plain thread-safe function call per
// event and subscriber for comparison), so script tests can check order,
// callback scopes, keep-alive and teardown, and a bench can time both.
#include <napi.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "channel.h"
#include "env_instance_data.h"

namespace {

using kovren_js::Channel;
using kovren_js::ChannelRecord;
using kovren_js::ChannelTarget;
using kovren_js::FanEvent;
using kovren_js::LaneOf;
using kovren_js::QueueOrGiveUp;
using kovren_js::SoloEvent;
using Roster = kovren_js::SubscriberRoster<ChannelTarget>;

std::atomic<int64_t> g_payloads{0};  // payloads alive, process-wide
std::atomic<int64_t> g_producer_ns{0};
std::atomic<int64_t> g_produced{0};

// The payload of one event; its text travels with the event itself.
struct Event {
  explicit Event(int32_t s) : seq(s) { ++g_payloads; }
  Event(const Event& o) : seq(o.seq) { ++g_payloads; }
  ~Event() { --g_payloads; }
  int32_t seq;

  static void Deliver(Napi::Env env, Napi::Function cb, const Event& e,
                      std::string_view text) {
    cb.Call(env.Undefined(), {Napi::Number::New(env, e.seq),
                              Napi::String::New(env, text.data(), text.size())});
  }
};

// A result: it names its callback as a target, as task and call results do.
struct Result : ChannelRecord<Result> {
  Result() { ++g_payloads; }
  ~Result() { --g_payloads; }
  int32_t value = 0;

  static void Deliver(Napi::Env env, Napi::Function cb, Result& r) {
    cb.Call(env.Undefined(), {Napi::Number::New(env, r.value)});
  }
};

Channel* ChannelOf(const Napi::Value& v) {
  return static_cast<Channel*>(v.As<Napi::External<void>>().Data());
}

ChannelTarget* TargetOf(const Napi::Value& v) {
  return static_cast<ChannelTarget*>(v.As<Napi::External<void>>().Data());
}

// channel(): a channel of the probe's own (the environment's shared one is
// envChannel()); release(channel) is its holder's release.
Napi::Value NewChannel(const Napi::CallbackInfo& info) {
  return Napi::External<void>::New(info.Env(), Channel::New(info.Env()));
}

Napi::Value ReleaseChannel(const Napi::CallbackInfo& info) {
  ChannelOf(info[0])->Release();
  return info.Env().Undefined();
}

Napi::Value EnvChannel(const Napi::CallbackInfo& info) {
  return Napi::External<void>::New(info.Env(), kovren_js::env_instance_data::SharedChannel(info.Env()));
}

LaneOf LaneNamed(const Napi::Value& v) {
  const std::string name = v.IsString() ? v.As<Napi::String>().Utf8Value() : "own";
  if (name == "tasks") return LaneOf::kTasks;
  if (name == "calls") return LaneOf::kCalls;
  if (name == "fanned") return LaneOf::kFanned;
  return LaneOf::kOwn;
}

// target(channel, cb, lane = "own"), dropTarget(target): a callback on the
// channel, in the named lane ("fanned": a lane of its own fed from the
// channel's fan lane, as a stream's further subscribers have); its creator's reference is given up from this
// thread without an environment, as a subscriber list does.
Napi::Value NewTarget(const Napi::CallbackInfo& info) {
  auto* t = ChannelTarget::New(info.Env(), ChannelOf(info[0]), info[1], LaneNamed(info[2]));
  return Napi::External<void>::New(info.Env(), t);
}

Napi::Value DropTarget(const Napi::CallbackInfo& info) {
  TargetOf(info[0])->Unref();
  return info.Env().Undefined();
}

std::atomic<int> g_running{0};

// Runs `send(i)` for every event and counts the producer's time.
template <class Send>
void Timed(int events, Send&& send) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < events; ++i) send(i);
  g_producer_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now() - start).count();
  g_produced += events;
}

// Targets from a script array; each held by the caller until it gives them
// back (the producer threads lend them to the events they send).
std::vector<ChannelTarget*> HeldTargets(const Napi::Value& v) {
  auto arr = v.As<Napi::Array>();
  std::vector<ChannelTarget*> targets;
  for (uint32_t i = 0; i < arr.Length(); ++i) {
    ChannelTarget* t = TargetOf(arr.Get(i));
    t->Ref();
    targets.push_back(t);
  }
  return targets;
}

// One event of every producer thread to every target, as the subscriber
// list's readers send it: one record alone, a fan-out for several (and for
// a fanned target alone).
void SendEvent(const Roster* roster, const Event& e, const std::string& text) {
  if (roster->size() == 1 && !roster->at(0)->Fanned()) {
    auto record = SoloEvent<Event>::New(roster->at(0), e, text);
    QueueOrGiveUp(roster->at(0), record);
  } else {
    FanEvent<Event>::Send(roster, e, text);
  }
}

// produce(targets, events, threads, text, then): each of `threads` threads
// sends `events` events (seq = i * threads + t) to every target; when
// `then` is given, the last thread to finish reports a Result of value
// `then.value` to the target `then.target` right after its last event.
struct Then {
  ChannelTarget* target = nullptr;
  int32_t value = 0;
};

void Report(const Then& then) {
  auto r = std::make_unique<Result>();
  r->target = then.target;  // the reference HeldTargets took moves in
  r->value = then.value;
  QueueOrGiveUp(then.target, r);
}

Napi::Value Produce(const Napi::CallbackInfo& info) {
  const std::vector<ChannelTarget*> targets = HeldTargets(info[0]);
  const int events = info[1].As<Napi::Number>().Int32Value();
  const int threads = info[2].As<Napi::Number>().Int32Value();
  const std::string text = info[3].As<Napi::String>().Utf8Value();
  auto then = std::make_shared<Then>();
  if (info.Length() > 4 && info[4].IsObject()) {
    Napi::Object o = info[4].As<Napi::Object>();
    then->target = TargetOf(o.Get("target"));
    then->target->Ref();
    then->value = o.Get("value").As<Napi::Number>().Int32Value();
  }
  auto left = std::make_shared<std::atomic<int>>(threads);
  const Roster* roster = Roster::Make(targets);
  for (int t = 0; t < threads; ++t) {
    ++g_running;
    const_cast<Roster*>(roster)->Ref();
    std::thread([=] {
      Timed(events, [&](int i) { SendEvent(roster, Event(i * threads + t), text); });
      const_cast<Roster*>(roster)->Unref();
      if (left->fetch_sub(1) == 1) {
        if (then->target != nullptr) Report(*then);
        for (auto* held : targets) held->Unref();
      }
      --g_running;
    }).detach();
  }
  const_cast<Roster*>(roster)->Unref();
  return info.Env().Undefined();
}

// The comparison: one thread-safe function per subscriber, one call per
// event and subscriber, each with its own copy of the payload.
struct Plain {
  napi_threadsafe_function tsfn;
};
struct PlainEvent {
  Event event;
  std::string text;
};
void PlainCallJs(napi_env env, napi_value cb, void*, void* data) {
  std::unique_ptr<PlainEvent> e(static_cast<PlainEvent*>(data));
  if (env == nullptr) return;
  try {
    Event::Deliver(Napi::Env(env), Napi::Function(env, cb), e->event, e->text);
  } catch (const Napi::Error& err) {
    err.ThrowAsJavaScriptException();
  }
}

Napi::Value PlainProduce(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  auto arr = info[0].As<Napi::Array>();
  const int events = info[1].As<Napi::Number>().Int32Value();
  const std::string text = info[2].As<Napi::String>().Utf8Value();
  std::vector<napi_threadsafe_function> fns;
  for (uint32_t i = 0; i < arr.Length(); ++i) {
    napi_value name;
    napi_create_string_utf8(env, "", 0, &name);
    napi_threadsafe_function fn;
    napi_create_threadsafe_function(env, arr.Get(i), nullptr, name, 0, 1, nullptr,
                                    nullptr, nullptr, &PlainCallJs, &fn);
    fns.push_back(fn);
  }
  ++g_running;
  std::thread([fns, events, text] {
    Timed(events, [&](int i) {
      for (auto fn : fns) {
        napi_call_threadsafe_function(fn, new PlainEvent{Event(i), text},
                                      napi_tsfn_blocking);
      }
    });
    for (auto fn : fns) napi_release_threadsafe_function(fn, napi_tsfn_release);
    --g_running;
  }).detach();
  return env.Undefined();
}

// pending(channel, cb, value, delay_ms, lane = "tasks"): a result for `cb`
// reported from a native thread after `delay_ms`.
Napi::Value Pending(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  auto r = std::make_unique<Result>();
  r->target = ChannelTarget::New(env, ChannelOf(info[0]), info[1],
                                 info.Length() > 4 ? LaneNamed(info[4]) : LaneOf::kTasks);
  r->value = info[2].As<Napi::Number>().Int32Value();
  const int delay = info[3].As<Napi::Number>().Int32Value();
  ++g_running;
  std::thread([delay, r = r.release()]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    std::unique_ptr<Result> owned(r);
    // Refused only at teardown; the record and its target go with it.
    QueueOrGiveUp(owned->target, owned);
    --g_running;
  }).detach();
  return info.Env().Undefined();
}

// bindCost(kind, callback, n): what a pending task's binding costs the
// script thread, n times over: "function" creates and releases a
// thread-safe function over `callback`, "target" creates a target on the
// environment's channel and gives it back there.
Napi::Value BindCost(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const bool target = info[0].As<Napi::String>().Utf8Value() == "target";
  const int n = info[2].As<Napi::Number>().Int32Value();
  napi_value name;
  napi_create_string_utf8(env, "", 0, &name);
  Channel* ch = kovren_js::env_instance_data::SharedChannel(env);
  for (int i = 0; i < n; ++i) {
    if (target) {
      ChannelTarget::New(env, ch, info[1], LaneOf::kTasks)->Unref(env);
    } else {
      napi_threadsafe_function fn;
      napi_create_threadsafe_function(env, info[1], nullptr, name, 0, 1, nullptr,
                                      nullptr, nullptr, &PlainCallJs, &fn);
      napi_release_threadsafe_function(fn, napi_tsfn_release);
    }
  }
  return info.Env().Undefined();
}

// turns(channel): how the channel's wake-up ran so far: the most records
// delivered between two runs of its relay, and how often the relay ran.
Napi::Value Turns(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const kovren_js::test_tallies::TurnTally& t = ChannelOf(info[0])->turn_tally;
  Napi::Object o = Napi::Object::New(env);
  o.Set("longestRun", Napi::Number::New(env, static_cast<double>(t.longest)));
  o.Set("relays", Napi::Number::New(env, static_cast<double>(t.relays)));
  return o;
}

Napi::Value Stats(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Object o = Napi::Object::New(env);
  o.Set("payloads", Napi::Number::New(env, static_cast<double>(g_payloads.load())));
  o.Set("producerNs", Napi::Number::New(env, static_cast<double>(g_producer_ns.exchange(0))));
  o.Set("produced", Napi::Number::New(env, static_cast<double>(g_produced.exchange(0))));
  o.Set("running", Napi::Number::New(env, g_running.load()));
  return o;
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  const struct {
    const char* name;
    Napi::Function::Callback fn;
  } methods[] = {
      {"channel", NewChannel},     {"release", ReleaseChannel},
      {"produce", Produce},        {"plainProduce", PlainProduce},
      {"envChannel", EnvChannel},  {"bindCost", BindCost},
      {"pending", Pending},        {"stats", Stats},
      {"target", NewTarget},       {"dropTarget", DropTarget},
      {"turns", Turns},
  };
  for (const auto& m : methods) exports.Set(m.name, Napi::Function::New(env, m.fn, m.name));
  exports.Set("turnSteps", Napi::Number::New(env, Channel::kTurnSteps));
  return exports;
}

}  // namespace

NODE_API_MODULE(channel_probe, Init)
