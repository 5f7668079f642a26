// Reading a script task object into a Tasker, in the properties' order.
#include "task_description.h"

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "embedded_scripts.h"
#include "env_instance_data.h"
#include "messages.h"
#include "report.h"
#include "task_fields.h"
#include "values.h"

namespace kovren_js {
namespace {

// The properties (task_fields.h) are read by js/read_task.js, in one call
// into script code where property access is fast, which hands them to
// TakeTask as the arguments of one native call; custom_args's elements are
// read there. Only operators run in that script and only Node-API here, so
// nothing script code can replace (String or Array methods, iteration,
// Reflect, Function.prototype.call) comes between the task and the Tasker.
//
// A failed read only ends the conversion with its code, so it is answered
// by status alone: neither a script error (with its stack) nor a C++
// exception is made for it, either of which would cost more than the whole
// read. The exception of a throwing getter stays pending for ReadTasker.

// The read running in this environment: where its values go and what came
// of it, found by TakeTask through the environment's slot (its function
// data). A getter may assign a task of its own, whose read then runs inside
// this one (before this one's values are handed over), so each read puts
// back the one it interrupted.
struct Reading {
  kovren::Tasker* out;
  kovren::Kernel* kernel;
  int code;
  std::exception_ptr id_failure;  // what GetTaskerID threw
  // Where TakeTask found the task wanting (see TaskerRead).
  int failed_key = 0;
  int64_t failed_element = -1;
};

constexpr int kCustomArgsKey = PositionOf(TaskField::custom_args);

class ReadingScope {
 public:
  ReadingScope(void*& slot, Reading* reading) : slot_(slot), outer_(slot) {
    slot_ = reading;
  }
  ~ReadingScope() { slot_ = outer_; }
  ReadingScope(const ReadingScope&) = delete;
  ReadingScope& operator=(const ReadingScope&) = delete;

 private:
  void*& slot_;
  void* outer_;
};

// The conversions of task_fields.h, one per kind of value: each stores
// `value` into `*field` and answers whether it could. A list's element that
// failed goes to `*failed_element`, which stays -1 when the value itself
// did.
bool StoreInt32(napi_env env, napi_value value, int32_t* field, int64_t*) {
  return napi_get_value_int32(env, value, field) == napi_ok;
}

bool StoreText(napi_env env, napi_value value, std::string* field, int64_t*) {
  return TryReadUtf8(env, value, field) == napi_ok;
}

bool StoreTextList(napi_env env, napi_value value,
                   std::vector<std::string>* field, int64_t* failed_element) {
  // The length read refuses anything but a true array; array-likes with a
  // length property do not pass.
  uint32_t count = 0;
  if (napi_get_array_length(env, value, &count) != napi_ok) return false;
  // The length is the script's word, not a count of elements (a sparse
  // array may claim 2^32-1): reserve for a usual task at most and let the
  // vector grow with what is actually read.
  constexpr uint32_t kReserveAtMost = 256;
  field->reserve(count < kReserveAtMost ? count : kReserveAtMost);
  for (uint32_t i = 0; i < count; ++i) {
    napi_value element;
    if (napi_get_element(env, value, i, &element) != napi_ok) {
      *failed_element = i;
      return false;
    }
    field->emplace_back();
    if (TryReadUtf8(env, element, &field->back()) != napi_ok) {
      *failed_element = i;
      return false;
    }
  }
  return true;
}

// Stores the values, one per field of task_fields.h in its order, into
// their fields: 0 once all are stored, else the position of the first that
// was not (the ones after it are left as they were).
int StoreFields(napi_env env, const napi_value* values, kovren::Tasker& out,
                int64_t* failed_element) {
#define KOVREN_JS_STORE_FIELD(key, kind)                                  \
  if (!Store##kind(env, values[IndexOf(TaskField::key)], &out.key,        \
                   failed_element)) {                                     \
    return PositionOf(TaskField::key);                                    \
  }
  KOVREN_JS_TASK_FIELDS(KOVREN_JS_STORE_FIELD)
#undef KOVREN_JS_STORE_FIELD
  return 0;
}

bool Consistent(const kovren::Tasker& out) {
  return out.split_size < 2 ||
         out.custom_args.size() == static_cast<size_t>(out.split_size);
}

// The reader's native half: the values of the fields of task_fields.h in
// their order (the numbers already 32-bit integers). Answers the final
// tasker id when all are stored and consistent, and undefined otherwise.
napi_value TakeTask(napi_env env, napi_callback_info info) {
  napi_value values[kTaskFieldCount];
  size_t argc = kTaskFieldCount;
  void* slot = nullptr;
  // Only the reader's closure reaches this function, always inside a read
  // (ReadingScope).
  if (napi_get_cb_info(env, info, &argc, values, nullptr, &slot) != napi_ok) {
    return nullptr;
  }
  auto* reading = static_cast<Reading*>(*static_cast<void**>(slot));
  // A reader that hands more or fewer values than there are fields does not
  // follow task_fields.h: it reads no task at all, rather than storing
  // values into the wrong fields.
  if (argc != kTaskFieldCount) return nullptr;
  kovren::Tasker& out = *reading->out;
  try {
    const int unstored =
        StoreFields(env, values, out, &reading->failed_element);
    if (unstored != 0) {
      reading->failed_key = unstored;
      return nullptr;
    }
  } catch (...) {
    // Memory ran out for a text or the list: about no key in particular.
    reading->failed_element = -1;
    return nullptr;
  }
  if (!Consistent(out)) {
    // The list whose length does not match split_size.
    reading->code = kTaskerInconsistent;
    reading->failed_key = kCustomArgsKey;
    return nullptr;
  }
  if (out.tasker_id <= 0) {
    try {
      out.tasker_id = reading->kernel->GetTaskerID();
    } catch (...) {
      // Made into a script error only once the reader has returned, so the
      // error's stack is the caller's own.
      reading->id_failure = std::current_exception();
      return nullptr;
    }
  }
  napi_value id;
  if (napi_create_int32(env, out.tasker_id, &id) != napi_ok) return nullptr;
  reading->code = kTaskerOk;
  return id;
}

napi_value MakeReader(napi_env env) {
  napi_value argv[2];
  NAPI_THROW_IF_FAILED(
      env,
      napi_create_function(env, "take", NAPI_AUTO_LENGTH, &TakeTask,
                           &env_instance_data::TaskReading(env), &argv[0]),
      nullptr);
  argv[1] = StatusFunction(Napi::Env(env), msg::kAsyncAssigned);
  return CallPlain(
      env, env_instance_data::CompileFunction(env, scripts::kReadTask), 2,
      argv);
}

// The reader's answer: for the asynchronous form, the accepted status when
// the read came through (the synchronous form makes its own status later).
bool Read(napi_env env, napi_value task, bool async, Reading* reading,
          napi_value* status) {
  const napi_value reader = env_instance_data::MadeFunction(
      env, env_instance_data::kTaskReaderSlot, &MakeReader);
  napi_value undefined;
  napi_value argv[2] = {task, nullptr};
  ReadingScope scope(env_instance_data::TaskReading(env), reading);
  return napi_get_undefined(env, &undefined) == napi_ok &&
         napi_get_boolean(env, async, &argv[1]) == napi_ok &&
         napi_call_function(env, undefined, reader, 2, argv, status) ==
             napi_ok;
}

// A getter's exception, or one the runtime raised for a failed call, is
// dropped: the script caller sees only the returned code.
void DropPendingException(napi_env env) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value ignored;
    napi_get_and_clear_last_exception(env, &ignored);
  }
}

// The reader's answer to a task it stopped reading: the position of the
// property it stopped at, or 0.
int ReaderPosition(napi_env env, napi_value answer) {
  napi_valuetype type = napi_undefined;
  int32_t position = 0;
  if (answer == nullptr || napi_typeof(env, answer, &type) != napi_ok ||
      type != napi_number ||
      napi_get_value_int32(env, answer, &position) != napi_ok) {
    return 0;
  }
  return position;
}

}  // namespace

TaskerRead ReadTasker(Napi::Object task, bool async, kovren::Tasker& out,
                      kovren::Kernel& kernel) {
  const napi_env env = task.Env();
  Reading reading{&out, &kernel, kTaskerUnreadable, nullptr};
  napi_value status = nullptr;
  bool called = false;
  try {
    called = Read(env, task, async, &reading, &status);
  } catch (...) {
    // The reader could not be made.
  }
  if (reading.id_failure) std::rethrow_exception(reading.id_failure);
  // A code is only set by TakeTask, and once it answered an id nothing but
  // the status literal is left to make: a call that came back with a code
  // set has its answer.
  TaskerRead read;
  if (called && reading.code != kTaskerUnreadable) {
    read.code = reading.code;
    if (read.code == kTaskerOk && async) {
      read.accepted_status = Napi::Value(env, status);
    }
  } else {
    DropPendingException(env);
  }
  if (read.code != kTaskerOk) {
    read.failed_key = reading.failed_key;
    read.failed_element = reading.failed_element;
    // Stopped in the script half: its answer is the key's position.
    if (read.failed_key == 0 && called) {
      read.failed_key = ReaderPosition(env, status);
    }
  }
  return read;
}

std::string FailedTaskKey(const TaskerRead& read) {
  if (read.failed_key < 1 || read.failed_key > kTaskFieldCount) return {};
  std::string key = kTaskKeys[read.failed_key - 1];
  if (read.failed_key == kCustomArgsKey && read.failed_element >= 0) {
    key += "[" + std::to_string(read.failed_element) + "]";
  }
  return key;
}

}  // namespace kovren_js
