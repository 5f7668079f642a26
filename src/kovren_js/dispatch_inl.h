// Template part of dispatch.h; needs node-addon-api.
#pragma once

#include <napi.h>

namespace kovren_js {

template <class R>
void RecordKindOf<R>::DeliverErased(napi_env env, napi_value callback,
                                    void* p) {
  std::unique_ptr<R> record(static_cast<R*>(p));
  R::Deliver(Napi::Env(env), Napi::Function(env, callback), *record);
}

}  // namespace kovren_js
