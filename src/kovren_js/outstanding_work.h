// What the addon holds open for one script environment, gathered on demand
// for kovren-js/diagnostics (diagnostics_hook.h): plain copies, made on that
// environment's script thread while each structure is walked under its own
// lock, and turned into script values only once every lock is let go.
//
// Cost: nothing on the paths that make or finish the work beyond the time
// (work_clock.h) each entry records when it is made; everything else is
// read here, when asked.
#pragma once

#include <node_api.h>

#include "work_entry.h"

namespace kovren_js {

// Script thread of `env`. Throws std::bad_alloc.
OutstandingWork GatherOutstanding(napi_env env);

}  // namespace kovren_js
