#include "env_cache.h"

#include <napi.h>

#include <cstdint>

#include "channel.h"

namespace kovren_js {
namespace env_cache {
namespace {

constexpr const char* kKeyNames[kKeyCount] = {
    "tasker_id",      "method_id",       "plugin_id",   "grain_size",
    "split_size",     "timeout_wait",    "serialize_type",
    "distribute_type", "common_args",    "custom_args",
};

struct Cache {
  napi_ref keys = nullptr;
  napi_ref texts = nullptr;
  napi_ref functions[kFunctionSlots] = {};
  napi_ref reader = nullptr;
  napi_ref reader_numbers = nullptr;
  int32_t* reader_slots = nullptr;
  bool reader_busy = false;
  Channel* channel = nullptr;
  bool marks[kMarkCount] = {};
};

inline constexpr size_t kReaderSlots = 8;

void FreeCache(napi_env env, void* data, void*) {
  auto* cache = static_cast<Cache*>(data);
  if (cache->keys) napi_delete_reference(env, cache->keys);
  if (cache->texts) napi_delete_reference(env, cache->texts);
  if (cache->reader) napi_delete_reference(env, cache->reader);
  if (cache->reader_numbers) napi_delete_reference(env, cache->reader_numbers);
  for (napi_ref ref : cache->functions) {
    if (ref) napi_delete_reference(env, ref);
  }
  // Whatever the channel still carries is dropped with the environment.
  if (cache->channel) cache->channel->Release();
  delete cache;
}

Cache* CacheOf(napi_env env) {
  void* data = nullptr;
  NAPI_THROW_IF_FAILED(env, napi_get_instance_data(env, &data), nullptr);
  if (data) return static_cast<Cache*>(data);
  auto* cache = new Cache;
  napi_status status = napi_set_instance_data(env, cache, &FreeCache, nullptr);
  if (status != napi_ok) {
    delete cache;
    NAPI_THROW_IF_FAILED(env, status, nullptr);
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
  value = make();
  NAPI_THROW_IF_FAILED(env, napi_create_reference(env, value, 1, &ref),
                       nullptr);
  return value;
}

}  // namespace

napi_value PropertyKeys(napi_env env) {
  return Cached(env, CacheOf(env)->keys, [&] {
    napi_value keys;
    NAPI_THROW_IF_FAILED(env, napi_create_array_with_length(env, kKeyCount, &keys),
                         nullptr);
    for (uint32_t i = 0; i < kKeyCount; ++i) {
      napi_value name;
      NAPI_THROW_IF_FAILED(env,
                           napi_create_string_utf8(env, kKeyNames[i],
                                                   NAPI_AUTO_LENGTH, &name),
                           nullptr);
      NAPI_THROW_IF_FAILED(env, napi_set_element(env, keys, i, name), nullptr);
    }
    return keys;
  });
}

napi_value PropertyKey(napi_env env, napi_value keys, Key key) {
  napi_value name;
  NAPI_THROW_IF_FAILED(env, napi_get_element(env, keys, key, &name), nullptr);
  return name;
}

napi_value FixedText(napi_env env, int slot, const char* text) {
  // The strings live in one array: this runtime keeps references to
  // objects only.
  napi_value texts = Cached(env, CacheOf(env)->texts, [&] {
    napi_value array;
    NAPI_THROW_IF_FAILED(
        env, napi_create_array_with_length(env, kTextSlots, &array), nullptr);
    return array;
  });
  napi_value value;
  NAPI_THROW_IF_FAILED(env, napi_get_element(env, texts, slot, &value),
                       nullptr);
  napi_valuetype type;
  NAPI_THROW_IF_FAILED(env, napi_typeof(env, value, &type), nullptr);
  if (type == napi_string) return value;
  NAPI_THROW_IF_FAILED(
      env, napi_create_string_utf8(env, text, NAPI_AUTO_LENGTH, &value),
      nullptr);
  NAPI_THROW_IF_FAILED(env, napi_set_element(env, texts, slot, value),
                       nullptr);
  return value;
}

napi_value Function(napi_env env, int slot, const char* source) {
  return Cached(env, CacheOf(env)->functions[slot], [&] {
    napi_value text, fn;
    NAPI_THROW_IF_FAILED(
        env, napi_create_string_utf8(env, source, NAPI_AUTO_LENGTH, &text),
        nullptr);
    NAPI_THROW_IF_FAILED(env, napi_run_script(env, text, &fn), nullptr);
    return fn;
  });
}

bool AcquireTaskReader(napi_env env, const char* source, TaskReader* out) {
  Cache* cache = CacheOf(env);
  if (cache->reader_busy) return false;
  out->fn = Cached(env, cache->reader, [&] {
    napi_value text, fn;
    NAPI_THROW_IF_FAILED(
        env, napi_create_string_utf8(env, source, NAPI_AUTO_LENGTH, &text),
        nullptr);
    NAPI_THROW_IF_FAILED(env, napi_run_script(env, text, &fn), nullptr);
    return fn;
  });
  out->numbers = Cached(env, cache->reader_numbers, [&] {
    void* data = nullptr;
    napi_value buffer, numbers;
    NAPI_THROW_IF_FAILED(env,
                         napi_create_arraybuffer(
                             env, kReaderSlots * sizeof(int32_t), &data, &buffer),
                         nullptr);
    NAPI_THROW_IF_FAILED(env,
                         napi_create_typedarray(env, napi_int32_array,
                                                kReaderSlots, buffer, 0,
                                                &numbers),
                         nullptr);
    // The buffer never leaves the addon, so it is never detached and its
    // memory stays where it is for as long as the reference holds it.
    cache->reader_slots = static_cast<int32_t*>(data);
    return numbers;
  });
  out->slots = cache->reader_slots;
  cache->reader_busy = true;
  return true;
}

void ReleaseTaskReader(napi_env env) {
  void* data = nullptr;
  if (napi_get_instance_data(env, &data) == napi_ok && data) {
    static_cast<Cache*>(data)->reader_busy = false;
  }
}

bool MarkOnce(napi_env env, Mark mark) {
  Cache* cache = CacheOf(env);
  if (cache->marks[mark]) return false;
  cache->marks[mark] = true;
  return true;
}

Channel* SharedChannel(napi_env env) {
  Cache* cache = CacheOf(env);
  if (cache->channel == nullptr) {
    cache->channel = Channel::New(env, nullptr, "", nullptr, nullptr,
                                  /*keep_alive=*/false);
  }
  return cache->channel;
}

}  // namespace env_cache
}  // namespace kovren_js
