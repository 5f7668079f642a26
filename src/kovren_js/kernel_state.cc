// The current core.
#include "kernel_state.h"

#include <mutex>
#include <utility>

namespace kovren_js {
namespace kernel_state {
namespace {

struct CurrentCore {
  std::mutex mutex;
  std::shared_ptr<KernelCore> core;
};

CurrentCore& Cur() {
  static CurrentCore* c = new CurrentCore;
  return *c;
}

}  // namespace

void SetCurrent(std::shared_ptr<KernelCore> core) {
  CurrentCore& c = Cur();
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    c.core.swap(core);
  }
  // The previous core, if this was its last holder, goes here, unlocked.
}

void ClearCurrent() { SetCurrent(nullptr); }

std::shared_ptr<KernelCore> Current() {
  CurrentCore& c = Cur();
  std::lock_guard<std::mutex> lock(c.mutex);
  return c.core;
}

}  // namespace kernel_state
}  // namespace kovren_js
