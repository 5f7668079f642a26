// The per-environment values behind env_instance_data.h, kept as the
// environment's instance data.
#include "env_instance_data.h"

#include <napi.h>

#include <cstdint>

#include "channel.h"
#include "env_teardown.h"
#include "values.h"

namespace kovren_js {
namespace env_instance_data {
namespace {

struct Cache {
  napi_ref functions[kFunctionSlots] = {};
  napi_ref text_functions[kTextSlots] = {};
  Channel* channel = nullptr;
  void* task_reading = nullptr;
  bool freed = false;
  EnvTeardown teardown;
};

void FreeValues(napi_env env, Cache* cache) noexcept {
  if (cache->freed) return;
  cache->freed = true;
  for (napi_ref& ref : cache->functions) {
    if (ref) napi_delete_reference(env, ref);
    ref = nullptr;
  }
  for (napi_ref& ref : cache->text_functions) {
    if (ref) napi_delete_reference(env, ref);
    ref = nullptr;
  }
  // Whatever the channel still carries is dropped with the environment.
  if (Channel* channel = cache->channel) {
    cache->channel = nullptr;
    channel->Release();
  }
}

// The runtime's finaliser of the instance data, after the clean-up hooks
// (Deno calls it without an environment). Frees the values itself only
// where no teardown ran: a module that never installed one (a test probe).
void FreeInstanceData(napi_env env, void* data, void*) {
  auto* cache = static_cast<Cache*>(data);
  if (!cache->teardown.Ran()) FreeValues(env, cache);
  delete cache;
}

Cache* CacheOf(napi_env env) {
  void* data = nullptr;
  NAPI_THROW_IF_FAILED(env, napi_get_instance_data(env, &data), nullptr);
  if (data) return static_cast<Cache*>(data);
  auto* cache = new Cache;
  napi_status status = napi_set_instance_data(env, cache, &FreeInstanceData, nullptr);
  if (status != napi_ok) {
    delete cache;
    NAPI_THROW_IF_FAILED(env, status, nullptr);
  }
  return cache;
}

// The cache's values, which its teardown may have freed already.
Cache* LiveCacheOf(napi_env env) {
  Cache* cache = CacheOf(env);
  if (cache->freed) {
    throw Napi::Error::New(env, "kovren-js: the environment is torn down");
  }
  return cache;
}

// The value behind `ref`, made by `make` on first use.
template <class Make>
napi_value Cached(napi_env env, napi_ref& ref, Make&& make) {
  napi_value value = nullptr;
  if (ref) {
    NAPI_THROW_IF_FAILED(env, napi_get_reference_value(env, ref, &value),
                         nullptr);
    if (value) return value;
  }
  // Runs before `ref` is touched, so a throw leaves the slot empty for another try.
  value = make();
  NAPI_THROW_IF_FAILED(env, napi_create_reference(env, value, 1, &ref),
                       nullptr);
  return value;
}

}  // namespace

// Each call compiles anew, and the caller must keep the result alive beyond its handle scope.
napi_value CompileFunction(napi_env env, const char* source) {
  napi_value text, fn;
  NAPI_THROW_IF_FAILED(
      env, napi_create_string_utf8(env, source, NAPI_AUTO_LENGTH, &text),
      nullptr);
  NAPI_THROW_IF_FAILED(env, napi_run_script(env, text, &fn), nullptr);
  return fn;
}

napi_value Function(napi_env env, int slot, const char* source) {
  return Cached(env, LiveCacheOf(env)->functions[slot],
                [&] { return CompileFunction(env, source); });
}

napi_value MadeFunction(napi_env env, int slot, napi_value (*make)(napi_env)) {
  return Cached(env, LiveCacheOf(env)->functions[slot], [&] { return make(env); });
}

napi_value TextFunction(napi_env env, int slot, const char* text,
                        napi_value (*factory)(napi_env)) {
  return Cached(env, LiveCacheOf(env)->text_functions[slot], [&] {
    napi_value argv[1];
    NAPI_THROW_IF_FAILED(
        env, napi_create_string_utf8(env, text, NAPI_AUTO_LENGTH, &argv[0]),
        nullptr);
    return CallPlain(env, factory(env), 1, argv);
  });
}

// Returns the field itself, so callers can read and replace the pointer in place. It starts as
// null, and the reference holds until FreeCache deletes the cache.
void*& TaskReading(napi_env env) { return CacheOf(env)->task_reading; }

Channel* SharedChannel(napi_env env) {
  Cache* cache = LiveCacheOf(env);
  if (cache->channel == nullptr) {
    cache->channel = Channel::New(env);
  }
  return cache->channel;
}

Channel* SharedChannelIfMade(napi_env env) { return CacheOf(env)->channel; }

EnvTeardown& Teardown(napi_env env) { return CacheOf(env)->teardown; }

void FreeCache(napi_env env) noexcept {
  void* data = nullptr;
  if (napi_get_instance_data(env, &data) != napi_ok || data == nullptr) return;
  FreeValues(env, static_cast<Cache*>(data));
}

}  // namespace env_instance_data
}  // namespace kovren_js
