// Turning a script task object into the kernel library's Tasker.
#pragma once

#include <napi.h>

#include "Kernel.h"

namespace kovren_js {

// Outcome of ReadTasker.
inline constexpr int kTaskerOk = 0;
inline constexpr int kTaskerInconsistent = -1;  // split_size vs custom_args
inline constexpr int kTaskerUnreadable = -2;    // a property failed to read

// Script thread. Fills `out` (value-initialised by the caller) from the ten
// task properties in their fixed order. Throws nothing: a failed read,
// including a throwing getter, whose script exception is taken over and
// dropped here, gives kTaskerUnreadable.
int ReadTasker(Napi::Object task, kovren::Tasker& out) noexcept;

// For script code that runs the task reader itself (the Kernel class's
// AssignTask, assign_entry.h): the reader, and its Int32Array through
// `numbers_array`. The entry sets element kTaskReaderBusySlot to 1 before it
// runs the reader and back to 0 once ReadTaskerFromReader has returned; a
// getter that assigns a task meanwhile finds the arrays busy and is read
// property by property. Throws Napi::Error.
inline constexpr uint32_t kTaskReaderFormSlot = 7;
inline constexpr uint32_t kTaskReaderBusySlot = 10;
napi_value TaskReaderForEntry(napi_env env, napi_value* numbers_array);

// ReadTasker from what the reader left in its arrays and returned
// (`result`), for that caller; the same outcomes.
int ReadTaskerFromReader(napi_env env, napi_value result,
                         kovren::Tasker& out) noexcept;

}  // namespace kovren_js
