// The keeper's count and its hold on the object's wrapper reference.
#include "object_keeper.h"

#include <napi.h>

#include "test_tallies.h"

namespace kovren_js {

ObjectKeeper* ObjectKeeper::New(napi_env env, napi_ref wrapper) {
  return new ObjectKeeper(env, wrapper);
}

void ObjectKeeper::Hold() {
  if (holds_ == 0 && wrapper_ != nullptr) {
    uint32_t count = 0;
    NAPI_THROW_IF_FAILED_VOID(env_, napi_reference_ref(env_, wrapper_, &count));
    test_tallies::ObjectHeld(env_);
  }
  ++holds_;
  Share();
}

void ObjectKeeper::Unhold() noexcept {
  if (holds_ > 0 && --holds_ == 0 && wrapper_ != nullptr) {
    uint32_t count = 0;
    // A refusal leaves the object held: nothing else is safe to do here.
    if (napi_reference_unref(env_, wrapper_, &count) == napi_ok) {
      test_tallies::ObjectLetGo(env_);
    }
  }
  Unshare();
}

void ObjectKeeper::Retire(bool let_go) noexcept {
  if (wrapper_ != nullptr && holds_ > 0) {
    uint32_t count = 0;
    if (let_go) napi_reference_unref(env_, wrapper_, &count);
    test_tallies::ObjectLetGo(env_);
  }
  wrapper_ = nullptr;
  Unshare();
}

napi_value ObjectKeeper::Object() const noexcept {
  napi_value object = nullptr;
  if (wrapper_ == nullptr ||
      napi_get_reference_value(env_, wrapper_, &object) != napi_ok) {
    return nullptr;
  }
  return object;
}

void ObjectKeeper::Unshare() noexcept {
  if (shares_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

}  // namespace kovren_js
