// The task object's properties: the one list of them, in their read order,
// with the conversion each one's value goes through into its Tasker field.
//
// Both halves of the task reader follow it: js/read_task.js reads the
// properties in this order and hands their values to the addon as the
// arguments of one call, in the same order; task_description.cc stores
// argument n into the field of entry n and names a failed read by its key.
// The reader is script code and cannot include this file: the script tests
// read it and check that the reader reads exactly these keys in this order
// and that every value lands in its own field (kernel_task_reader.test.js).
//
// Adding a property: one FIELD line here (key = the Tasker member and the
// script key), the reader's lines for it, and a conversion only when none
// of those below fits.
//
// Conversions (task_description.cc, Store<kind>):
//   Int32    a number, by the runtime's 32-bit conversion
//   Text     a string, its UTF-8 bytes
//   TextList a true array of strings, each element's UTF-8 bytes in order
#pragma once

#define KOVREN_JS_TASK_FIELDS(FIELD) \
  FIELD(tasker_id, Int32)            \
  FIELD(method_id, Int32)            \
  FIELD(plugin_id, Text)             \
  FIELD(grain_size, Int32)           \
  FIELD(split_size, Int32)           \
  FIELD(timeout_wait, Int32)         \
  FIELD(serialize_type, Int32)       \
  FIELD(distribute_type, Int32)      \
  FIELD(common_args, Text)           \
  FIELD(custom_args, TextList)

namespace kovren_js {

// A task property by its key; its index is its place in the list.
enum class TaskField : int {
#define KOVREN_JS_TASK_FIELD_ENUM(key, kind) key,
  KOVREN_JS_TASK_FIELDS(KOVREN_JS_TASK_FIELD_ENUM)
#undef KOVREN_JS_TASK_FIELD_ENUM
};

inline constexpr int kTaskFieldCount = 0
#define KOVREN_JS_TASK_FIELD_COUNT(key, kind) +1
    KOVREN_JS_TASK_FIELDS(KOVREN_JS_TASK_FIELD_COUNT)
#undef KOVREN_JS_TASK_FIELD_COUNT
    ;

constexpr int IndexOf(TaskField field) { return static_cast<int>(field); }
// Failures name a property by its position, 1 for the first, so that 0 can
// mean none.
constexpr int PositionOf(TaskField field) { return IndexOf(field) + 1; }

// The keys, indexed as TaskField.
inline constexpr const char* kTaskKeys[kTaskFieldCount] = {
#define KOVREN_JS_TASK_FIELD_KEY(key, kind) #key,
    KOVREN_JS_TASK_FIELDS(KOVREN_JS_TASK_FIELD_KEY)
#undef KOVREN_JS_TASK_FIELD_KEY
};

}  // namespace kovren_js
