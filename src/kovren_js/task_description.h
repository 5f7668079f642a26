// Turning a script task object into the kernel library's Tasker.
#pragma once

#include <napi.h>

#include <cstdint>
#include <string>

#include "Kernel.h"

namespace kovren_js {

// Outcome of ReadTasker.
inline constexpr int kTaskerOk = 0;
inline constexpr int kTaskerInconsistent = -1;  // split_size vs custom_args
inline constexpr int kTaskerUnreadable = -2;    // a property failed to read

struct TaskerRead {
  int code = kTaskerUnreadable;
  // With a failure: the position in the read order (PositionOf,
  // task_fields.h) of the property it is about, 0 when none is known; and
  // for a custom_args element that failed, its index (-1 otherwise).
  int failed_key = 0;
  int64_t failed_element = -1;
  // With kTaskerOk and the asynchronous form: the success status of an accepted asynchronous task
  // ({0, "异步任务下达完成。", the Tasker's id}), made by the same call into
  // script code that read the task. Only for the caller to return once the
  // kernel has accepted the task.
  Napi::Value accepted_status;
};

// Script thread. Fills `out` (value-initialised by the caller) from the
// task properties of task_fields.h in their order; once they are read and
// consistent, a tasker_id of 0 or less is replaced by `kernel`'s
// GetTaskerID() (drawn here so that the status for the final id comes out
// of the same script call). A failed read, including a throwing getter, whose script exception
// is taken over and dropped here, gives kTaskerUnreadable. Throws only what
// GetTaskerID threw, rethrown once no script code is running any more.
// `async`: the asynchronous form, whose accepted status comes with the read.
TaskerRead ReadTasker(Napi::Object task, bool async, kovren::Tasker& out,
                      kovren::Kernel& kernel);

// The key a failed read is about, as script code would write it
// ("split_size", "custom_args[2]"), or empty when none is known. Only on
// the failure path.
std::string FailedTaskKey(const TaskerRead& read);

}  // namespace kovren_js
