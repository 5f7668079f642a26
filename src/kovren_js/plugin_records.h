// Event records of the plugin binding: built on a plugin thread from copies
// of the callback's arguments, delivered on the subscriber's or caller's
// script thread (see dispatch.h for who frees them when).
#pragma once

#include <napi.h>

#include <cstdint>
#include <string>

#include "report.h"

namespace kovren_js {

// One info event for one subscriber.
struct InfoRecord {
  int32_t call;
  int32_t func;
  int32_t form;
  int32_t type;
  std::string info;

  static void Deliver(Napi::Env env, Napi::Function cb, InfoRecord& r) {
    Napi::Object o = Napi::Object::New(env);
    o.Set("call", Napi::Number::New(env, r.call));
    o.Set("func", Napi::Number::New(env, r.func));
    o.Set("form", Napi::Number::New(env, r.form));
    o.Set("type", Napi::Number::New(env, r.type));
    o.Set("info", Utf8(env, r.info));
    cb.Call(env.Undefined(), {o});
  }
};

// One data event for one subscriber. The address is carried as a value and
// never read through: the bytes stay the plugin's.
struct DataRecord {
  int32_t call;
  int32_t func;
  int32_t form;
  int32_t type;
  uint32_t size;
  uint64_t data;

  static void Deliver(Napi::Env env, Napi::Function cb, DataRecord& r) {
    Napi::Object o = Napi::Object::New(env);
    o.Set("call", Napi::Number::New(env, r.call));
    o.Set("func", Napi::Number::New(env, r.func));
    o.Set("form", Napi::Number::New(env, r.form));
    o.Set("type", Napi::Number::New(env, r.type));
    o.Set("size", Napi::Number::New(env, static_cast<double>(r.size)));
    o.Set("data", Napi::BigInt::New(env, static_cast<int64_t>(r.data)));
    cb.Call(env.Undefined(), {o});
  }
};

// The result of one asynchronous direct call.
struct CallResultRecord {
  int32_t return_code;
  std::string return_info;
  int32_t caller_id;
  int32_t serialize_type;
  std::string result_data;

  static void Deliver(Napi::Env env, Napi::Function cb, CallResultRecord& r) {
    Napi::Object o = Napi::Object::New(env);
    o.Set("return_code", Napi::Number::New(env, r.return_code));
    o.Set("return_info", Utf8(env, r.return_info));
    o.Set("caller_id", Napi::Number::New(env, r.caller_id));
    o.Set("serialize_type", Napi::Number::New(env, r.serialize_type));
    o.Set("result_data", Utf8(env, r.result_data));
    cb.Call(env.Undefined(), {o});
  }
};

}  // namespace kovren_js
