// The per-environment teardown registry both bindings use: the work a
// script environment's teardown must do for the addon (end the
// subscriptions made there, drop the asynchronous tasks it assigned), run
// once, on that environment's thread, by one cleanup hook, in the order it
// was asked for.
#pragma once

#include <node_api.h>

namespace kovren_js {
namespace env_teardown {

using Work = void (*)(napi_env env, void* arg);

// Script thread of `env`. Makes sure `work(env, arg)` runs at env's
// teardown; asked again with the same `work`, does nothing (the first `arg`
// stays). `work` must not throw. Whatever `work` needs of the environment
// (its shared channel) is made before asking, so that its own teardown comes
// after this work. Throws Napi::Error when the runtime refuses the hook.
void AtTeardown(napi_env env, Work work, void* arg);

}  // namespace env_teardown
}  // namespace kovren_js
