// Reading the script configuration object of `new Kernel(config)` into the
// kernel library's CfgKernel.
#pragma once

#include <napi.h>

#include <string>

#include "Kernel.h"

namespace kovren_js {

// Script thread. Reads every key in a fixed order and converts each value at
// once; the first missing or mistyped value throws Napi::Error carrying the
// runtime's own text, and nothing after it is read. `out` starts empty; on a
// throw it holds whatever was read so far and the caller discards it, and
// `*key_path` names the key whose read failed, as script code would write
// it ("network_client.clients[0].port"; an element or object itself when
// its own read failed: "plugins[2]", "network_client").
void ReadKernelConfig(Napi::Value config, kovren::CfgKernel& out,
                      std::string* key_path);

}  // namespace kovren_js
