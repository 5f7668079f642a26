// The directory of Kernel object states: a map under one lock, leaked like
// the process's other addon-wide state.
#include "kernel_directory.h"

#include <mutex>
#include <unordered_map>

namespace kovren_js {
namespace kernel_directory {
namespace {

struct Directory {
  std::mutex lock;
  std::unordered_map<const KernelCore*, napi_env> cores;
};

Directory& directory() {
  static Directory* const it = new Directory;
  return *it;
}

}  // namespace

void List(KernelCore* core, napi_env env) noexcept {
  try {
    Directory& d = directory();
    std::lock_guard<std::mutex> guard(d.lock);
    d.cores.emplace(core, env);
  } catch (...) {
    // Lock or memory: left out of the diagnostics.
  }
}

void Delist(KernelCore* core) noexcept {
  // A lock that cannot be taken here (a system error a plain mutex taken
  // alone does not meet) would leave a dangling entry behind: noexcept ends
  // the process instead.
  Directory& d = directory();
  std::lock_guard<std::mutex> guard(d.lock);
  d.cores.erase(core);
}

void ForEach(void (*visit)(void* context, const KernelCore& core, napi_env env),
             void* context) {
  Directory& d = directory();
  std::lock_guard<std::mutex> guard(d.lock);
  for (const auto& entry : d.cores) visit(context, *entry.first, entry.second);
}

}  // namespace kernel_directory
}  // namespace kovren_js
