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
#include "env_cache.h"

namespace {

using kovren_js::Channel;
using kovren_js::ChannelRecord;
using kovren_js::QueueOrGiveUp;
using kovren_js::FanEvent;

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

// A result on a per-environment channel: it names its callback as a
// target, as task and call results do.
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

Napi::Value NewChannel(const Napi::CallbackInfo& info) {
  Channel* ch = Channel::New(info.Env(), info[0], "");
  return Napi::External<void>::New(info.Env(), ch);
}

Napi::Value ReleaseChannel(const Napi::CallbackInfo& info) {
  ChannelOf(info[0])->Release();
  return info.Env().Undefined();
}

// produce(channels, events, threads, text): each thread sends `events`
// events to every channel (the channels' holder, the script, must not
// release them before the producers are done: see done()).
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

Napi::Value Produce(const Napi::CallbackInfo& info) {
  auto arr = info[0].As<Napi::Array>();
  std::vector<Channel*> channels;
  for (uint32_t i = 0; i < arr.Length(); ++i) channels.push_back(ChannelOf(arr.Get(i)));
  const int events = info[1].As<Napi::Number>().Int32Value();
  const int threads = info[2].As<Napi::Number>().Int32Value();
  const std::string text = info[3].As<Napi::String>().Utf8Value();
  // `repeat` links per channel and event: subscribers sharing one channel.
  const int repeat = info.Length() > 4 ? info[4].As<Napi::Number>().Int32Value() : 1;
  for (int t = 0; t < threads; ++t) {
    ++g_running;
    std::thread([channels, events, text, t, threads, repeat] {
      // The channels' own callbacks, `repeat` times each, as one roster.
      std::vector<std::pair<kovren_js::ChannelTarget*, const void*>> entries;
      for (Channel* ch : channels) {
        for (int k = 0; k < repeat; ++k) entries.emplace_back(nullptr, ch);
      }
      auto* roster = FanEvent<Event>::Roster::Make(entries);
      Timed(events, [&](int i) {
        FanEvent<Event>::Send(roster, Event(i * threads + t), text);
      });
      roster->Unref();
      --g_running;
    }).detach();
  }
  return info.Env().Undefined();
}

// Subscribers sharing their environment's channel: target(channel, cb),
// dropTarget(target), produceTargets(channel, targets, events, text).
Napi::Value NewTarget(const Napi::CallbackInfo& info) {
  auto* t = kovren_js::ChannelTarget::New(info.Env(), ChannelOf(info[0]), info[1]);
  return Napi::External<void>::New(info.Env(), t);
}

Napi::Value DropTarget(const Napi::CallbackInfo& info) {
  static_cast<kovren_js::ChannelTarget*>(info[0].As<Napi::External<void>>().Data())->Unref();
  return info.Env().Undefined();
}

Napi::Value ProduceTargets(const Napi::CallbackInfo& info) {
  Channel* ch = ChannelOf(info[0]);
  auto arr = info[1].As<Napi::Array>();
  std::vector<kovren_js::ChannelTarget*> targets;
  for (uint32_t i = 0; i < arr.Length(); ++i) {
    auto* t = static_cast<kovren_js::ChannelTarget*>(arr.Get(i).As<Napi::External<void>>().Data());
    t->Ref();  // held by the producer thread until it is done
    targets.push_back(t);
  }
  const int events = info[2].As<Napi::Number>().Int32Value();
  const std::string text = info[3].As<Napi::String>().Utf8Value();
  ++g_running;
  std::thread([ch, targets, events, text] {
    // The targets are lent by this thread's own references.
    std::vector<std::pair<kovren_js::ChannelTarget*, const void*>> entries;
    for (auto* t : targets) entries.emplace_back(t, ch);
    auto* roster = FanEvent<Event>::Roster::Make(entries);
    Timed(events, [&](int i) { FanEvent<Event>::Send(roster, Event(i), text); });
    roster->Unref();
  for (auto* t : targets) t->Unref();
    --g_running;
  }).detach();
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

// A per-environment results channel: pending(channel, cb, value, delay_ms)
// holds the channel and reports `value` to `cb` from a native thread later.
Napi::Value NewResults(const Napi::CallbackInfo& info) {
  Channel* ch = Channel::New(info.Env(), nullptr, "", nullptr, nullptr, false);
  return Napi::External<void>::New(info.Env(), ch);
}

Napi::Value EnvChannel(const Napi::CallbackInfo& info) {
  return Napi::External<void>::New(info.Env(), kovren_js::env_cache::SharedChannel(info.Env()));
}

Napi::Value Pending(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Channel* ch = ChannelOf(info[0]);
  auto r = std::make_unique<Result>();
  r->target = kovren_js::ChannelTarget::New(env, ch, info[1]);
  r->value = info[2].As<Napi::Number>().Int32Value();
  const int delay = info[3].As<Napi::Number>().Int32Value();
  ++g_running;
  std::thread([ch, delay, r = r.release()]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    std::unique_ptr<Result> owned(r);
    // Refused only at teardown; the record and its target go with it.
    QueueOrGiveUp(ch, owned);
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
  Channel* ch = kovren_js::env_cache::SharedChannel(env);
  for (int i = 0; i < n; ++i) {
    if (target) {
      kovren_js::ChannelTarget::New(env, ch, info[1])->Unref(env);
    } else {
      napi_threadsafe_function fn;
      napi_create_threadsafe_function(env, info[1], nullptr, name, 0, 1, nullptr,
                                      nullptr, nullptr, &PlainCallJs, &fn);
      napi_release_threadsafe_function(fn, napi_tsfn_release);
    }
  }
  return info.Env().Undefined();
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
      {"results", NewResults},     {"envChannel", EnvChannel},
      {"bindCost", BindCost},      {"pending", Pending},
      {"stats", Stats},            {"target", NewTarget},
      {"dropTarget", DropTarget},  {"produceTargets", ProduceTargets},
  };
  for (const auto& m : methods) exports.Set(m.name, Napi::Function::New(env, m.fn, m.name));
  return exports;
}

}  // namespace

NODE_API_MODULE(channel_probe, Init)
