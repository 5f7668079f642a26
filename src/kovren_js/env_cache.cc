// The per-environment cache behind env_cache.h, kept as the instance data.
#include "env_cache.h"

#include <napi.h>

#include <cstdint>

#include "channel.h"
#include "values.h"

namespace kovren_js {
namespace env_cache {
namespace {

// Keeps script values and native state in one heap-allocated Cache per environment, stored as
// instance data, so repeated calls reuse them. CacheOf finds or creates that Cache, and Cached
// fills a reference slot in it on first use; keys, compiled functions and the task reader go
// through this pair. TaskReaderOf must have built the reader before MadeTaskReaderArrays returns
// usable pointers, and AcquireTaskReader then claims the shared arrays through a busy element.
// FreeCache drops the references and the channel when the environment ends. The names below stand
// in the order of enum Key: kGrainSize is 3 and picks "grain_size".
constexpr const char* kKeyNames[kKeyCount] = {
    "tasker_id",      "method_id",       "plugin_id",   "grain_size",
    "split_size",     "timeout_wait",    "serialize_type",
    "distribute_type", "common_args",    "custom_args",
};

struct Cache {
  napi_ref keys = nullptr;
  napi_ref functions[kFunctionSlots] = {};
  napi_ref text_functions[kTextSlots] = {};
  napi_ref reader = nullptr;
  napi_ref reader_numbers_array = nullptr;
  // These two point into the reader's ArrayBuffer and own nothing, so FreeCache deletes references
  // and leaves the pointers alone. Both stay null until TaskReaderOf has made the reader.
  int32_t* reader_numbers = nullptr;
  const uint16_t* reader_units = nullptr;
  Channel* channel = nullptr;
  bool marks[kMarkCount] = {};
};

// Node-API calls this as the finalizer of the instance data. Slots that were never filled are
// still null and are skipped.
void FreeCache(napi_env env, void* data, void*) {
  auto* cache = static_cast<Cache*>(data);
  if (cache->keys) napi_delete_reference(env, cache->keys);
  if (cache->reader) napi_delete_reference(env, cache->reader);
  if (cache->reader_numbers_array) {
    napi_delete_reference(env, cache->reader_numbers_array);
  }
  for (napi_ref ref : cache->functions) {
    if (ref) napi_delete_reference(env, ref);
  }
  for (napi_ref ref : cache->text_functions) {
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
  // A refused call leaves ownership here, so the cache is deleted before the error is thrown.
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
  // `ref` is written after `make` succeeds. If `make` throws, the slot stays null and the next
  // call tries again.
  value = make();
  // The initial count of 1 makes the reference strong, so the garbage collector keeps the value
  // between calls; a bare napi_value would end with its handle scope.
  NAPI_THROW_IF_FAILED(env, napi_create_reference(env, value, 1, &ref),
                       nullptr);
  return value;
}

napi_value Compile(napi_env env, const char* source) {
  napi_value text, fn;
  NAPI_THROW_IF_FAILED(
      env, napi_create_string_utf8(env, source, NAPI_AUTO_LENGTH, &text),
      nullptr);
  // The result is the script's completion value, so `source` must be an expression that yields the
  // function, such as one in parentheses; a plain function declaration would give undefined.
  NAPI_THROW_IF_FAILED(env, napi_run_script(env, text, &fn), nullptr);
  return fn;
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

// The caller passes `keys` in, so reading several keys costs one cache look-up. `key` must be
// below kKeyCount, since an index past the end gives undefined.
napi_value PropertyKey(napi_env env, napi_value keys, Key key) {
  napi_value name;
  NAPI_THROW_IF_FAILED(env, napi_get_element(env, keys, key, &name), nullptr);
  return name;
}

// `source` is compiled on the slot's first use and ignored afterwards, so one slot must always get
// the same source. The slot is not range-checked: it must lie in 0 to kFunctionSlots - 1.
napi_value Function(napi_env env, int slot, const char* source) {
  return Cached(env, CacheOf(env)->functions[slot],
                [&] { return Compile(env, source); });
}

napi_value TextFunction(napi_env env, int slot, const char* text,
                        napi_value (*factory)(napi_env)) {
  return Cached(env, CacheOf(env)->text_functions[slot], [&] {
    napi_value argv[1];
    NAPI_THROW_IF_FAILED(
        env, napi_create_string_utf8(env, text, NAPI_AUTO_LENGTH, &argv[0]),
        nullptr);
    // `factory` is needed just for this first call; later calls return the kept result without
    // looking at `text` or `factory`.
    return CallPlain(env, factory(env), 1, argv);
  });
}

// `spec` shapes the reader on the first call, and later calls must pass the same sizes because the
// arrays are not rebuilt.
TaskReader TaskReaderOf(napi_env env, const TaskReaderSpec& spec,
                        napi_value* numbers_array) {
  Cache* cache = CacheOf(env);
  TaskReader out{};
  out.fn = Cached(env, cache->reader, [&] {
    // One buffer backs both arrays, numbers first. With 6 numbers and 100 units it is 24 + 200 =
    // 224 bytes and the units start at byte 24; a multiple of 4 also meets the 2-byte alignment a
    // Uint16Array needs.
    const size_t number_bytes = spec.numbers * sizeof(int32_t);
    void* data = nullptr;
    napi_value argv[3], buffer;
    NAPI_THROW_IF_FAILED(
        env,
        napi_create_arraybuffer(
            env, number_bytes + spec.units * sizeof(uint16_t), &data, &buffer),
        nullptr);
    NAPI_THROW_IF_FAILED(env,
                         napi_create_typedarray(env, napi_int32_array,
                                                spec.numbers, buffer, 0,
                                                &argv[0]),
                         nullptr);
    NAPI_THROW_IF_FAILED(env,
                         napi_create_typedarray(env, napi_uint16_array,
                                                spec.units, buffer,
                                                number_bytes, &argv[1]),
                         nullptr);
    NAPI_THROW_IF_FAILED(env, napi_create_uint32(env, spec.units, &argv[2]),
                         nullptr);
    napi_value reader =
        CallPlain(env, Compile(env, spec.factory_source), 3, argv);
    // The Int32Array gets its own reference so that later calls can hand it out through
    // `numbers_array`.
    NAPI_THROW_IF_FAILED(
        env, napi_create_reference(env, argv[0], 1, &cache->reader_numbers_array),
        nullptr);
    // Only script values of the addon's own hold the arrays, so the buffer
    // is never detached and its memory stays where it is while the reader
    // lives.
    cache->reader_numbers = static_cast<int32_t*>(data);
    cache->reader_units = reinterpret_cast<const uint16_t*>(
        static_cast<const char*>(data) + number_bytes);
    return reader;
  });
  if (numbers_array != nullptr) {
    NAPI_THROW_IF_FAILED(env,
                         napi_get_reference_value(
                             env, cache->reader_numbers_array, numbers_array),
                         out);
  }
  // Read after Cached, because on the first call the lambda above is what fills these fields.
  out.numbers = cache->reader_numbers;
  out.units = cache->reader_units;
  return out;
}

TaskReader MadeTaskReaderArrays(napi_env env) {
  const Cache* cache = CacheOf(env);
  TaskReader out{};
  out.numbers = cache->reader_numbers;
  out.units = cache->reader_units;
  return out;
}

// `out` is filled even when the answer is false, but the arrays then belong to the outer call and
// must not be written.
bool AcquireTaskReader(napi_env env, const TaskReaderSpec& spec,
                       TaskReader* out) {
  *out = TaskReaderOf(env, spec, nullptr);
  // A reference into the Int32Array's own memory, so script code holding that array sees the
  // change at once. `busy_slot` must be below `numbers`.
  int32_t& busy = out->numbers[spec.busy_slot];
  if (busy != 0) return false;
  busy = 1;
  return true;
}

// The mark is set before the caller starts its work, so work that then fails gets no second true.
bool MarkOnce(napi_env env, Mark mark) {
  Cache* cache = CacheOf(env);
  if (cache->marks[mark]) return false;
  cache->marks[mark] = true;
  return true;
}

Channel* SharedChannel(napi_env env) {
  Cache* cache = CacheOf(env);
  // The field is assigned once New has returned, so a throw there leaves it null and a later call
  // tries again.
  if (cache->channel == nullptr) {
    cache->channel = Channel::New(env);
  }
  return cache->channel;
}

}  // namespace env_cache
}  // namespace kovren_js
