// Reading a script task object into a Tasker, property by property.
#include "task_description.h"

#include <cstdint>
#include <string>

#include "env_cache.h"
#include "utf16.h"
#include "values.h"

namespace kovren_js {
namespace {

using env_cache::Key;

// The keys come from the environment's cache: looking a key up by its C
// text would make the runtime hash and intern it on every call.
struct Reader {
  napi_env env;
  napi_value task;
  napi_value keys;

  napi_value Property(Key key) const {
    napi_value value;
    NAPI_THROW_IF_FAILED(
        env,
        napi_get_property(env, task, env_cache::PropertyKey(env, keys, key),
                          &value),
        nullptr);
    return value;
  }
  int Int32(Key key) const { return ReadNumberInt32(env, Property(key)); }
  std::string Text(Key key) const { return ReadUtf8(env, Property(key)); }
};

// The task reader reads the ten properties in one call into script code,
// where property access is fast. Numbers are checked and stored into an
// Int32Array (whose stores convert exactly as napi_get_value_int32 does:
// truncated toward zero, modulo 2^32, NaN and the infinities to 0); reading
// stops at the first value of the wrong type, as the property-by-property
// read does, so later getters never run.
//
// When plugin_id and common_args are short together, their UTF-16 units are
// copied into a Uint16Array, one after the other, and the reader returns
// custom_args itself: no array to allocate, and no element or string to
// read back through the runtime. Longer strings come back as
// [plugin_id, common_args, custom_args]. Which of the two forms was used is
// told by the form slot alone, since custom_args may be any value.
//
// String.prototype.charCodeAt is taken when the reader is made and checked
// on every call: a replaced one (script code that could observe the copy)
// sends the strings back whole instead.
//
// The last slot is the arrays' busy flag (env_cache.h), which the reader
// itself leaves alone.
enum Slot : uint32_t {
  kSlotTaskerId, kSlotMethodId, kSlotGrainSize, kSlotSplitSize,
  kSlotTimeoutWait, kSlotSerializeType, kSlotDistributeType,
  kSlotForm, kSlotPluginUnits, kSlotCommonUnits, kSlotBusy, kSlotCount
};
enum Form : int32_t { kFormStopped = 0, kFormCopied = 1, kFormHanded = 2 };
// The reader's source below names the slots by number.
static_assert(kSlotDistributeType == 6 && kSlotForm == 7 &&
                  kSlotPluginUnits == 8 && kSlotCommonUnits == 9 &&
                  kSlotForm == kTaskReaderFormSlot &&
                  kSlotBusy == kTaskReaderBusySlot,
              "slot numbers as the reader and the entry write them");

// UTF-16 units plugin_id and common_args may fill together in the copied
// form. Each unit costs some 30 instructions in the reader's loop; reading
// the two strings back from the array costs about 2000 more than copying a
// few units, so beyond this the two forms are about even.
constexpr uint32_t kReaderUnits = 64;

constexpr const char kReaderFactory[] =
    "(function (n, u, b) { 'use strict';"
    " var s = String.prototype, cc = s.charCodeAt;"
    " return function (t) { var v, p, c, i, k, m; n[7] = 0;"
    " v = t.tasker_id; if (typeof v !== 'number') return; n[0] = v;"
    " v = t.method_id; if (typeof v !== 'number') return; n[1] = v;"
    " p = t.plugin_id; if (typeof p !== 'string') return;"
    " v = t.grain_size; if (typeof v !== 'number') return; n[2] = v;"
    " v = t.split_size; if (typeof v !== 'number') return; n[3] = v;"
    " v = t.timeout_wait; if (typeof v !== 'number') return; n[4] = v;"
    " v = t.serialize_type; if (typeof v !== 'number') return; n[5] = v;"
    " v = t.distribute_type; if (typeof v !== 'number') return; n[6] = v;"
    " c = t.common_args; if (typeof c !== 'string') return;"
    " i = p.length; k = c.length;"
    " if (i + k > b || s.charCodeAt !== cc) {"
    " n[7] = 2; return [p, c, t.custom_args]; }"
    " for (m = 0; m < i; m++) u[m] = p.charCodeAt(m);"
    " for (m = 0; m < k; m++) u[i + m] = c.charCodeAt(m);"
    " n[8] = i; n[9] = k; n[7] = 1;"
    " return t.custom_args; }; })";

constexpr env_cache::TaskReaderSpec kReaderSpec{kReaderFactory, kSlotCount,
                                                kReaderUnits, kSlotBusy};

// Thrown when a property has the wrong type; only the code reaches the
// caller, so no script error is built for it.
struct WrongType {};

class ReaderUse {
 public:
  explicit ReaderUse(napi_env env) {
    held_ = env_cache::AcquireTaskReader(env, kReaderSpec, &reader_);
  }
  ~ReaderUse() {
    if (held_) reader_.numbers[kSlotBusy] = 0;
  }
  bool Held() const { return held_; }
  const env_cache::TaskReader& Get() const { return reader_; }

 private:
  env_cache::TaskReader reader_{};
  bool held_ = false;
};

// Takes what the reader left in its arrays: the first nine fields, and the
// custom_args value from `result` (the reader's return value).
void TakeReaderOutput(napi_env env, const int32_t* n, const uint16_t* units,
                      napi_value result, kovren::Tasker& out,
                      napi_value* custom_args) {
  if (n[kSlotForm] == kFormCopied) {
    const uint32_t plugin_units = static_cast<uint32_t>(n[kSlotPluginUnits]);
    const uint32_t common_units = static_cast<uint32_t>(n[kSlotCommonUnits]);
    // The reader never writes more, but a count must not read past the
    // units whatever it says.
    if (plugin_units > kReaderUnits ||
        common_units > kReaderUnits - plugin_units) {
      throw WrongType{};
    }
    out.plugin_id = utf16::ToUtf8(units, plugin_units);
    out.common_args = utf16::ToUtf8(units + plugin_units, common_units);
    *custom_args = result;
  } else if (n[kSlotForm] == kFormHanded) {
    napi_value plugin_id, common_args;
    NAPI_THROW_IF_FAILED_VOID(env, napi_get_element(env, result, 0, &plugin_id));
    NAPI_THROW_IF_FAILED_VOID(env,
                              napi_get_element(env, result, 1, &common_args));
    out.plugin_id = ReadUtf8(env, plugin_id);
    out.common_args = ReadUtf8(env, common_args);
    NAPI_THROW_IF_FAILED_VOID(env,
                              napi_get_element(env, result, 2, custom_args));
  } else {
    throw WrongType{};
  }
  out.tasker_id = n[kSlotTaskerId];
  out.method_id = n[kSlotMethodId];
  out.grain_size = n[kSlotGrainSize];
  out.split_size = n[kSlotSplitSize];
  out.timeout_wait = n[kSlotTimeoutWait];
  out.serialize_type = n[kSlotSerializeType];
  out.distribute_type = n[kSlotDistributeType];
}

// Fills the first nine fields through the task reader and hands back the
// value of custom_args (read last, by the reader too); false when the reader
// is in use by an outer call on this thread. Everything the reader left in
// its arrays is taken before they are given up.
bool FillFast(napi_env env, napi_value task, kovren::Tasker& out,
              napi_value* custom_args) {
  ReaderUse use(env);
  if (!use.Held()) return false;
  const env_cache::TaskReader& r = use.Get();
  const napi_value result = CallPlain(env, r.fn, 1, &task);
  TakeReaderOutput(env, r.numbers, r.units, result, out, custom_args);
  return true;
}

void FillSlow(const Reader& r, kovren::Tasker& out) {
  out.tasker_id = r.Int32(env_cache::kTaskerId);
  out.method_id = r.Int32(env_cache::kMethodId);
  out.plugin_id = r.Text(env_cache::kPluginId);
  out.grain_size = r.Int32(env_cache::kGrainSize);
  out.split_size = r.Int32(env_cache::kSplitSize);
  out.timeout_wait = r.Int32(env_cache::kTimeoutWait);
  out.serialize_type = r.Int32(env_cache::kSerializeType);
  out.distribute_type = r.Int32(env_cache::kDistributeType);
  out.common_args = r.Text(env_cache::kCommonArgs);
}

void FillCustomArgs(napi_env env, napi_value args, kovren::Tasker& out) {
  // The length read refuses anything but a true array; array-likes with a
  // length property do not pass.
  uint32_t count = 0;
  NAPI_THROW_IF_FAILED_VOID(env, napi_get_array_length(env, args, &count));
  out.custom_args.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    napi_value element;
    NAPI_THROW_IF_FAILED_VOID(env, napi_get_element(env, args, i, &element));
    out.custom_args.push_back(ReadUtf8(env, element));
  }
}

void Fill(napi_env env, napi_value task, kovren::Tasker& out) {
  napi_value args;
  if (!FillFast(env, task, out, &args)) {
    const Reader r{env, task, env_cache::PropertyKeys(env)};
    FillSlow(r, out);
    args = r.Property(env_cache::kCustomArgs);
  }
  FillCustomArgs(env, args, out);
}

int Consistent(const kovren::Tasker& out) {
  if (out.split_size >= 2 &&
      out.custom_args.size() != static_cast<size_t>(out.split_size)) {
    return kTaskerInconsistent;
  }
  return kTaskerOk;
}

}  // namespace

napi_value TaskReaderForEntry(napi_env env, napi_value* numbers_array) {
  return env_cache::TaskReaderOf(env, kReaderSpec, numbers_array).fn;
}

int ReadTaskerFromReader(napi_env env, napi_value result,
                         kovren::Tasker& out) noexcept {
  try {
    // The entry ran the reader, so it exists; the check costs nothing.
    const env_cache::TaskReader r = env_cache::MadeTaskReaderArrays(env);
    if (r.numbers == nullptr) throw WrongType{};
    napi_value args;
    TakeReaderOutput(env, r.numbers, r.units, result, out, &args);
    FillCustomArgs(env, args, out);
  } catch (...) {
    return kTaskerUnreadable;
  }
  return Consistent(out);
}

int ReadTasker(Napi::Object task, kovren::Tasker& out) noexcept {
  try {
    Fill(task.Env(), task, out);
  } catch (...) {
    // Napi::Error has already cleared a getter's pending exception when it
    // was built, so the script caller sees only the returned code.
    return kTaskerUnreadable;
  }
  return Consistent(out);
}

}  // namespace kovren_js
