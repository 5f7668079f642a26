// The current Kernel object's state, read by GetKernel().AssignTask: one for
// the whole process, shared by every script environment that loaded the
// addon. Leaked storage: it may still be looked at while static destructors
// run at exit.
//
// Lock: the current mutex, taken alone, never around a call.
#pragma once

#include <memory>

namespace kovren_js {

class KernelCore;

namespace kernel_state {

void SetCurrent(std::shared_ptr<KernelCore> core);
void ClearCurrent();
std::shared_ptr<KernelCore> Current();

}  // namespace kernel_state
}  // namespace kovren_js
