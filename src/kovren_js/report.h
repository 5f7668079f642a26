// The four ways an entry point reports: a thrown script Error, a returned
// status object, (DirectCall's JSON reply lives with DirectCall), and a
// std::runtime_error thrown back into a library thread (thrown_back.h); and
// how an exception of a library operation reaches the script caller.
#pragma once

#include <napi.h>

#include <string>
#include <utility>

#include "messages.h"
#include "thrown_back.h"

namespace kovren_js {

// Thrown-error report: makes a plain Error with `text` the pending script
// exception. When an exception is already pending, node-addon-api throws
// that one out of here instead, so it keeps propagating.
void ThrowReport(Napi::Env env, const std::string& text);
// The same, the Error also carrying what the failure is about as the string
// property `about` (an ordinary one, so that printing the error shows it):
// the key a configuration read failed at, the plugin a Create was refused.
void ThrowReportAbout(Napi::Env env, const std::string& text,
                      const char* about, const std::string& value);

// Status objects {return_code, return_info, tasker_id}. The overloads for
// a catalogue text without placeholders reuse its script string.
Napi::Object StatusFailure(Napi::Env env, int code, const std::string& text);
Napi::Object StatusSuccess(Napi::Env env, const std::string& text,
                           int tasker_id);
Napi::Object StatusFailure(Napi::Env env, int code, const char* fixed_text);
Napi::Object StatusSuccess(Napi::Env env, const char* fixed_text,
                           int tasker_id);
// Adds the string property `about` to a status object without changing its
// shape as script code sees it: not enumerable (so the status still has
// exactly its three keys), not writable. Throws Napi::Error.
void AddStatusDetail(Napi::Object status, const char* about,
                     const std::string& value);
// The function (code, tasker_id) => status that the two above use for a
// catalogue text without placeholders, for the addon's own script code.
// Throws Napi::Error.
napi_value StatusFunction(Napi::Env env, const char* fixed_text);

// Script string from all bytes of `bytes`, embedded zero bytes included.
inline Napi::String Utf8(Napi::Env env, const std::string& bytes) {
  return Napi::String::New(env, bytes.data(), bytes.size());
}

// For a class constructor's base initialiser: `info` itself once the call
// is known to be a construct call, otherwise throws node-addon-api's own
// TypeError for a plain call. node-addon-api tells the two apart by a null
// new target; a runtime that gives `undefined` instead would otherwise run
// the constructor (and its wrap) over the global object. Used as
//   JS_X(const Napi::CallbackInfo& info)
//       : Napi::ObjectWrap<JS_X>(RequireConstructCall(info)) ...
// so that nothing of the constructor runs for such a call.
const Napi::CallbackInfo& RequireConstructCall(const Napi::CallbackInfo& info);

// Node-API value type tests as the argument checks use them: "object"
// accepts functions too.
inline bool IsObjectLike(const Napi::Value& v) {
  napi_valuetype t = v.Type();
  return t == napi_object || t == napi_function;
}

// A library operation called for a script caller threw. Only inside a catch
// block: the text the caller is shown, the exception's what() for a
// std::exception, otherwise `unknown` formatted with `name`.
std::string LibraryFailureText(const char* unknown, const char* name);

// Only inside a catch block: rethrows the exception being handled as a script
// Error, so that no foreign exception crosses the wrapper. A Napi::Error goes
// on as it is; anything else carries LibraryFailureText.
[[noreturn]] void RethrowAsScriptError(Napi::Env env, const char* unknown,
                                       const char* name);

// Runs a library call for a script caller, its exceptions turned into script
// Errors as RethrowAsScriptError does.
template <class Call>
auto LibraryCall(Napi::Env env, const char* unknown, const char* name,
                 Call&& call) -> decltype(call()) {
  try {
    return call();
  } catch (...) {
    RethrowAsScriptError(env, unknown, name);
  }
}

}  // namespace kovren_js
