// The one Kernel_T the kernel library reports task results to, and a
// report's way to the Kernel object state whose entry it took.
//
// The receiver lives for the whole process and is never freed, so whatever
// the library does with the pointer it was given (keep calling it after a
// later SetCallback_Task, after the objects are gone, after SetCallback_Task
// threw) it never reaches freed memory. Each report takes, by tasker id, the
// entry it is for out of the task table (task_table.h), with a pass into the
// core that had it, which lets that core go only once no report is inside.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <string>

#include "Kernel.h"
#include "task_table.h"

namespace kovren_js {

class KernelCore;
struct OutstandingWork;

namespace task_receiver {

// What every Kernel object registers with SetCallback_Task.
kovren::Kernel_T* Receiver();

// ReturnTask's work (any thread): takes the pending task of the tasker id,
// hands the result on and feeds its core's TestAsync callback. Throws the
// callback-exception reports back to the caller.
void Route(int a, int tasker_id, int c, int d, int serialize_type,
           int return_code, const std::string& return_info,
           const std::string& result_data);

// Teardown of environment `env`, on its thread (EnvTeardown::EndWork,
// env_teardown.h): the asynchronous tasks that environment assigned leave
// the task table and give their callbacks back.
void DropEnvironment(napi_env env);

// Test counts: the pending tasks and the records kept for their Taskers
// alone, those assigned in `env` and all.
task_table::Counts CountPending(napi_env env);

// On demand (diagnostics), on the script thread of `env`: the tasks `env`
// assigned go into `out` as entries, the others are counted as elsewhere.
// Throws std::bad_alloc.
void ListPending(napi_env env, OutstandingWork* out);

}  // namespace task_receiver
}  // namespace kovren_js
