// Handing an exception that no script code can catch any more (one thrown by
// a callback the addon called from the event loop) to the runtime's own
// handling of uncaught exceptions.
#pragma once

#include <node_api.h>

namespace kovren_js {

// Script thread, outside any script call that could still catch `error`.
// The runtime treats `error` as an exception nothing caught:
// process.on('uncaughtException') listeners get this very value; without
// one the runtime prints it and ends the process (or the worker). The
// runtime builds the printed place from the value itself: an Error shows the
// line that made it; a value that is not an Error carries no place.
//
// The runtime's own report (napi_fatal_exception) is used rather than
// rethrowing from script code: nothing here depends on a global that script
// code may replace, and the error reaches the runtime as it was thrown.
// Where the runtime cannot take the report inside a thread-safe function's
// call (Deno: with no listener the process ends printing `null`), it is made
// from a turn of the event loop of its own.
void ReportUncaught(napi_env env, napi_value error) noexcept;

}  // namespace kovren_js
