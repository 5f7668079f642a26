// Every Kernel object's state in the process, with the environment its
// object lives in, for the diagnostics walk (outstanding_work.h): the one
// place that knows of TestAsync callbacks, which no table lists.
//
// A core is listed by its object's constructor and delisted first thing in
// its own destructor, on script threads; a walk runs under the directory's
// lock, taken alone and never around a call, so every core it meets is
// alive.
#pragma once

#include <node_api.h>

namespace kovren_js {

class KernelCore;

namespace kernel_directory {

// Script thread of `env`. Without memory the core stays unlisted (only the
// diagnostics miss it).
void List(KernelCore* core, napi_env env) noexcept;
void Delist(KernelCore* core) noexcept;

// `visit(core, env)` for every listed core, under the directory's lock.
void ForEach(void (*visit)(void* context, const KernelCore& core, napi_env env),
             void* context);

}  // namespace kernel_directory
}  // namespace kovren_js
