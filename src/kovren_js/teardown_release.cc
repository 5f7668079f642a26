// Enlisting an object on its environment's teardown, and the teardown's
// release of those still listed.
#include "teardown_release.h"

#include <utility>

#include "env_instance_data.h"
#include "env_teardown.h"

namespace kovren_js {

void TeardownRelease::Enlist(napi_env env) noexcept {
  try {
    List& list = env_instance_data::Teardown(env).objects();
    list.insert(this);
    list_ = &list;
  } catch (...) {
    // Not enlisted: the destructor releases it.
  }
}

bool TeardownRelease::Delist() noexcept {
  if (released_) return true;
  if (list_ != nullptr) list_->erase(this);
  list_ = nullptr;
  return false;
}

void TeardownRelease::ReleaseAll(List& list) noexcept {
  std::unordered_set<TeardownRelease*> objects;
  objects.swap(list);
  for (TeardownRelease* object : objects) {
    object->list_ = nullptr;
    object->released_ = true;
    object->ReleaseAtTeardown();
  }
}

}  // namespace kovren_js
