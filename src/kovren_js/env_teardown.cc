// The teardown registry: one entry and one cleanup hook per environment.
#include "env_teardown.h"

#include <napi.h>

#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace kovren_js {
namespace env_teardown {
namespace {

// Its work list is touched only on its environment's thread (asked for
// there, run there); the registry's map is shared by every environment.
struct Entry {
  napi_env env;
  std::vector<std::pair<Work, void*>> work;
};

struct Registry {
  std::mutex lock;  // the map only; never held while work runs
  std::map<napi_env, Entry*> entries;
};

// Leaked: environments may still end while static destructors run.
Registry& registry() {
  static Registry* const it = new Registry;
  return *it;
}

void RunTeardown(void* arg) {
  auto* entry = static_cast<Entry*>(arg);
  bool delisted = false;
  try {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.entries.erase(entry->env);
    delisted = true;
  } catch (...) {
    // Only the lock can fail. The entry stays listed and is kept, so a
    // later environment at the same address still finds valid memory.
  }
  for (const auto& w : entry->work) w.first(entry->env, w.second);
  if (delisted) {
    delete entry;
  } else {
    entry->work.clear();
  }
}

}  // namespace

void AtTeardown(napi_env env, Work work, void* arg) {
  Registry& r = registry();
  Entry* entry = nullptr;
  {
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.entries.find(env);
    if (it != r.entries.end()) entry = it->second;
  }
  if (entry != nullptr) {
    for (const auto& w : entry->work) {
      if (w.first == work) return;
    }
    entry->work.emplace_back(work, arg);
    return;
  }
  // Only this environment's own thread adds it, so nobody else can
  // meanwhile.
  auto fresh = std::make_unique<Entry>(Entry{env, {{work, arg}}});
  {
    std::lock_guard<std::mutex> guard(r.lock);
    r.entries.emplace(env, fresh.get());
  }
  const napi_status status =
      napi_add_env_cleanup_hook(env, &RunTeardown, fresh.get());
  if (status != napi_ok) {
    std::lock_guard<std::mutex> guard(r.lock);
    r.entries.erase(env);
  }
  NAPI_THROW_IF_FAILED_VOID(env, status);
  fresh.release();
}

}  // namespace env_teardown
}  // namespace kovren_js
