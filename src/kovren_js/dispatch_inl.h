// Template part of dispatch.h; needs node-addon-api.
#pragma once

#include <napi.h>

namespace kovren_js {

// Delivers a record the caller hands over, and frees it (also on a throw).
template <class R>
void DeliverOwned(napi_env env, napi_value callback, R* p) {
  std::unique_ptr<R> record(p);
  R::Deliver(Napi::Env(env), Napi::Function(env, callback), *record);
}

template <class R>
void RecordKindOf<R>::DeliverErased(napi_env env, napi_value callback,
                                    void* p) {
  DeliverOwned(env, callback, static_cast<R*>(p));
}

}  // namespace kovren_js
