// Event records of the plugin binding: built on a plugin thread from copies
// of the callback's arguments and carried on the receiving environment's
// shared channel (channel.h), which frees them on that script thread after
// delivery. An info or data event is one immutable payload shared by every
// subscriber (SoloEvent, FanEvent); a call result is one record naming its
// caller's callback. The objects are made by the per-environment factories of
// shapes.h. Every callback here comes from its target's reference, an
// ordinary function on every runtime.
#pragma once

#include <napi.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "channel.h"
#include "shapes.h"

namespace kovren_js {

// One info event, for all of its subscribers; its text is stored with the
// event (SoloEvent, FanEvent).
struct InfoRecord {
  int32_t call;
  int32_t func;
  int32_t form;
  int32_t type;

  // {call, func, form, type, info}
  static void Deliver(Napi::Env env, Napi::Function cb, const InfoRecord& r,
                      std::string_view info) {
    shapes::CallWithInfo(env, cb, r.call, r.func, r.form, r.type, info);
  }
};

// One data event, for all of its subscribers. The address is carried as a
// value and never read through: the bytes stay the plugin's.
struct DataRecord {
  int32_t call;
  int32_t func;
  int32_t form;
  int32_t type;
  uint32_t size;
  uint64_t data;

  // {call, func, form, type, size, data}: size unsigned, data a BigInt of
  // the address taken as signed 64-bit.
  static void Deliver(Napi::Env env, Napi::Function cb, const DataRecord& r,
                      std::string_view) {
    shapes::CallWithData(env, cb, r.call, r.func, r.form, r.type, r.size,
                         static_cast<int64_t>(r.data));
  }
};

// The result of one asynchronous direct call; `target` (ChannelRecord) is
// the caller's callback.
struct CallResultRecord : ChannelRecord<CallResultRecord> {
  CallResultRecord(int32_t code, std::string info, int32_t id, int32_t type,
                   std::string data)
      : return_code(code),
        return_info(std::move(info)),
        caller_id(id),
        serialize_type(type),
        result_data(std::move(data)) {}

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
