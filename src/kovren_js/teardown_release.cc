// The per-environment lists behind TeardownRelease, found by environment
// under one process-wide lock.
#include "teardown_release.h"

#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace kovren_js {

struct TeardownRelease::List {
  napi_env env;
  std::unordered_set<TeardownRelease*> objects;
};

namespace {

struct Lists {
  std::mutex lock;  // the map only
  std::unordered_map<napi_env, TeardownRelease::List*> by_env;
};

// Leaked: environments may still end while static destructors run.
Lists& lists() {
  static Lists* const it = new Lists;
  return *it;
}

}  // namespace

void TeardownRelease::WatchEnvironment(napi_env env) noexcept {
  try {
    Lists& l = lists();
    auto* list = new List{env, {}};
    {
      std::lock_guard<std::mutex> guard(l.lock);
      if (!l.by_env.emplace(env, list).second) {
        delete list;  // watched already
        return;
      }
    }
    if (napi_add_env_cleanup_hook(env, &RunTeardown, list) != napi_ok) {
      std::lock_guard<std::mutex> guard(l.lock);
      l.by_env.erase(env);
      delete list;
    }
  } catch (...) {
    // Lock or allocation: the objects of this environment are released by
    // their destructors only.
  }
}

void TeardownRelease::Enlist(napi_env env) noexcept {
  try {
    Lists& l = lists();
    List* list = nullptr;
    {
      std::lock_guard<std::mutex> guard(l.lock);
      auto it = l.by_env.find(env);
      if (it != l.by_env.end()) list = it->second;
    }
    if (list == nullptr) return;
    list->objects.insert(this);
    list_ = list;
  } catch (...) {
    // Not enlisted: the destructor releases it.
  }
}

bool TeardownRelease::Delist() noexcept {
  if (released_) return true;
  if (list_ != nullptr) list_->objects.erase(this);
  list_ = nullptr;
  return false;
}

void TeardownRelease::RunTeardown(void* arg) noexcept {
  auto* list = static_cast<List*>(arg);
  bool delisted = false;
  try {
    Lists& l = lists();
    std::lock_guard<std::mutex> guard(l.lock);
    l.by_env.erase(list->env);
    delisted = true;
  } catch (...) {
    // Only the lock can fail. The list stays, empty, so that a later
    // environment at the same address still finds valid memory (its objects
    // are released by their destructors only).
  }
  std::unordered_set<TeardownRelease*> objects;
  objects.swap(list->objects);
  if (delisted) delete list;
  for (TeardownRelease* object : objects) {
    object->list_ = nullptr;
    object->released_ = true;
    object->ReleaseAtTeardown();
  }
}

}  // namespace kovren_js
