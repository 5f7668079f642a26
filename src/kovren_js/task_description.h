// Turning a script task object into the kernel library's Tasker.
#pragma once

#include <napi.h>

#include "Kernel.h"

namespace kovren_js {

// Outcome of ReadTasker.
inline constexpr int kTaskerOk = 0;
inline constexpr int kTaskerInconsistent = -1;  // split_size vs custom_args
inline constexpr int kTaskerUnreadable = -2;    // a property failed to read

// Script thread. Fills `out` (value-initialised by the caller) from the ten
// task properties in their fixed order. Throws nothing: a failed read,
// including a throwing getter, whose script exception is taken over and
// dropped here, gives kTaskerUnreadable.
int ReadTasker(Napi::Object task, kovren::Tasker& out) noexcept;

}  // namespace kovren_js
