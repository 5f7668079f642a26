// The test-only hook object of the project's own builds: what the tests read
// of the addon's state (kept Tasker records, pending tasks and calls, live
// delivery targets, script objects held by their work, in the calling
// environment and in all) and the faults
// they arm. Built where KOVREN_JS_TEST_HOOKS is defined, which the build
// sets when it builds the tests against the local libraries; a release
// build has none of it.
//
// Script code reaches it as globalThis[Symbol.for("kovren_js.test_hooks")]
// (test/harness/index.js wraps it): the module's exports stay the five.
#pragma once

#include <napi.h>

#include <cstddef>

namespace kovren_js {
namespace test_hooks {

#ifdef KOVREN_JS_TEST_HOOKS
// Module init, in every environment. Throws Napi::Error.
void Install(Napi::Env env);
// The teardown of `env` (env_teardown.h), on its thread, as it starts the
// phase named `phase` with `objects` objects still to release: when the
// environment asked for its teardown to be recorded (`record` not 0), what
// the phase starts from joins that record (teardownRecord(record)).
void RecordTeardownPhase(napi_env env, int record, const char* phase,
                         size_t objects) noexcept;
#else
inline void Install(Napi::Env) {}
inline void RecordTeardownPhase(napi_env, int, const char*, size_t) noexcept {}
#endif

}  // namespace test_hooks
}  // namespace kovren_js
