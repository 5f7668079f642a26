// Builds the plain result and event objects that reach script code.
//
// Each object is made by a small script function compiled once per
// environment that returns an object literal: V8 then creates the object
// from a boilerplate with its final shape in one step, instead of growing it
// property by property through Node-API (which looks every key up and
// reshapes the object at each step). The objects are the same plain objects,
// with the same own properties in the same order.
//
// The CallWith variants call a callback the addon holds itself (by
// reference) with `this` undefined and the new object as its one argument:
// a trampoline builds the object and calls the callback, one crossing into
// script code for both.
#pragma once

#include <napi.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace kovren_js {
namespace shapes {

// {return_code, return_info, tasker_id}
Napi::Value Status(Napi::Env env, int code, const std::string& info,
                   int tasker_id);
// The same with a fixed text: one of the catalogue's texts without
// placeholders, `slot` (< env_instance_data::kTextSlots) the one it alone uses. Made
// by a function specialised on the text, so the text's script string is
// neither made nor looked up per status.
Napi::Value FixedStatus(Napi::Env env, int slot, const char* text, int code,
                        int tasker_id);
// That specialised function itself, (code, tasker_id) => status, for script
// code of the addon's that makes the status.
napi_value FixedStatusFunction(Napi::Env env, int slot, const char* text);

// {return_code, return_info, tasker_id, serialize_type, result_data}
Napi::Value TaskResult(Napi::Env env, int code, const std::string& info,
                       int tasker_id, int serialize_type,
                       const std::string& data);
void CallWithTaskResult(Napi::Env env, Napi::Function callback, int code,
                        const std::string& info, int tasker_id,
                        int serialize_type, const std::string& data);

// {return_code, return_info, caller_id, serialize_type, result_data}
void CallWithCallResult(Napi::Env env, Napi::Function callback, int code,
                        const std::string& info, int caller_id,
                        int serialize_type, const std::string& data);

// {call, func, form, type, info}
void CallWithInfo(Napi::Env env, Napi::Function callback, int call, int func,
                  int form, int type, std::string_view info);

// {call, func, form, type, size, data}; size unsigned, data a BigInt.
void CallWithData(Napi::Env env, Napi::Function callback, int call, int func,
                  int form, int type, uint32_t size, int64_t data);

}  // namespace shapes
}  // namespace kovren_js
