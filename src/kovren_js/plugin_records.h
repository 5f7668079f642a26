// Event records of the plugin binding: built on a plugin thread from copies
// of the callback's arguments, delivered on the subscriber's or caller's
// script thread (see dispatch.h for who frees them when). The objects are
// made by the per-environment factories of shapes.h, one crossing into
// script code per event.
#pragma once

#include <napi.h>

#include <cstdint>
#include <string>

#include "shapes.h"

namespace kovren_js {

// One info event for one subscriber.
struct InfoRecord {
  int32_t call;
  int32_t func;
  int32_t form;
  int32_t type;
  std::string info;

  // {call, func, form, type, info}
  static void Deliver(Napi::Env env, Napi::Function cb, InfoRecord& r) {
    shapes::CallWithInfo(env, cb, r.call, r.func, r.form, r.type, r.info);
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

  // {call, func, form, type, size, data}: size unsigned, data a BigInt of
  // the address taken as signed 64-bit.
  static void Deliver(Napi::Env env, Napi::Function cb, DataRecord& r) {
    shapes::CallWithData(env, cb, r.call, r.func, r.form, r.type, r.size,
                         static_cast<int64_t>(r.data));
  }
};

// The result of one asynchronous direct call.
struct CallResultRecord {
  int32_t return_code;
  std::string return_info;
  int32_t caller_id;
  int32_t serialize_type;
  std::string result_data;

  // {return_code, return_info, caller_id, serialize_type, result_data}
  static void Deliver(Napi::Env env, Napi::Function cb, CallResultRecord& r) {
    shapes::CallWithCallResult(env, cb, r.return_code, r.return_info,
                               r.caller_id, r.serialize_type, r.result_data);
  }
};

}  // namespace kovren_js
