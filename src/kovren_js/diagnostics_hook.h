// The native half of kovren-js/diagnostics: a function the addon installs
// in every environment that loads it, in every build, as
// globalThis[Symbol.for("kovren_js.diagnostics")] (not enumerable), so that
// the module's exports and the classes' prototypes stay exactly as they
// are. It is internal: diagnostics/index.js is its one reader and says what
// it answers.
#pragma once

#include <napi.h>

namespace kovren_js {
namespace diagnostics_hook {

// Module init, in every environment. Throws Napi::Error.
void Install(Napi::Env env);

}  // namespace diagnostics_hook
}  // namespace kovren_js
