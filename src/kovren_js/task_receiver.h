// The one Kernel_T the kernel library reports task results to, and the
// directory through which it finds the Kernel object state a result is for.
//
// The receiver lives for the whole process and is never freed, so whatever
// the library does with the pointer it was given (keep calling it after a
// later SetCallback_Task, after the objects are gone, after SetCallback_Task
// threw) it never reaches freed memory. Each report is routed by tasker id to
// a listed core through the directory (task_directory.h), which lets a core
// go only once no report is inside it.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <string>

#include "Kernel.h"

namespace kovren_js {

class KernelCore;

namespace task_receiver {

// What every Kernel object registers with SetCallback_Task.
kovren::Kernel_T* Receiver();

// ReturnTask's work (any thread): finds the pending task by tasker id among
// the listed cores, hands the result on and feeds that core's TestAsync
// callback. Throws the callback-exception reports back to the caller.
void Route(int a, int tasker_id, int c, int d, int serialize_type,
           int return_code, const std::string& return_info,
           const std::string& result_data);

// Teardown of environment `env`, on its thread: every listed core drops the
// asynchronous tasks that environment assigned.
void DropEnvironment(napi_env env);

// Test counts: the pending tasks of every listed core, those assigned in
// `env` and all.
struct PendingCount {
  int64_t here = 0;
  int64_t total = 0;
};
PendingCount CountPending(napi_env env);

// Script thread. A core holding a kernel, listed before it can assign tasks.
void Enlist(KernelCore* core);
// Script thread. When it returns, no report is inside `core` and none will
// reach it.
void Delist(KernelCore* core);

}  // namespace task_receiver
}  // namespace kovren_js
