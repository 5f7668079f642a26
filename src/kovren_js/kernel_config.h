// Reading the script configuration object of `new Kernel(config)` into the
// kernel library's CfgKernel.
#pragma once

#include <napi.h>

#include "Kernel.h"

namespace kovren_js {

// Script thread. Reads every key in a fixed order and converts each value at
// once; the first missing or mistyped value throws Napi::Error carrying the
// runtime's own text, and nothing after it is read. `out` starts empty; on a
// throw it holds whatever was read so far and the caller discards it.
void ReadKernelConfig(Napi::Value config, kovren::CfgKernel& out);

}  // namespace kovren_js
