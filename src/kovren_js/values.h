// Reading script values, and calling script functions, on hot paths with as
// few runtime calls as possible. Failures throw Napi::Error with the
// runtime's own text ("A string was expected", ...), exactly as
// node-addon-api's conversions do.
#pragma once

#include <napi.h>

#include <cstdint>
#include <string>

namespace kovren_js {

// All UTF-8 bytes of a script string, or the runtime's status when `value`
// is not a string (no script exception is raised for that). Short strings
// are read in one call into a stack buffer; longer ones in the usual two
// passes.
inline napi_status TryReadUtf8(napi_env env, napi_value value,
                               std::string* out) {
  constexpr size_t kBuffer = 256;
  char buffer[kBuffer];
  size_t length = 0;
  napi_status status =
      napi_get_value_string_utf8(env, value, buffer, kBuffer, &length);
  if (status != napi_ok) return status;
  // The runtime only writes whole characters (at most 4 bytes each), so
  // with room for one more left over the string was read to its end.
  if (length + 4 < kBuffer - 1) {
    out->assign(buffer, length);
    return napi_ok;
  }
  status = napi_get_value_string_utf8(env, value, nullptr, 0, &length);
  if (status != napi_ok) return status;
  out->assign(length, '\0');
  return napi_get_value_string_utf8(env, value, &(*out)[0], length + 1,
                                    &length);
}

inline std::string ReadUtf8(napi_env env, napi_value value) {
  std::string out;
  NAPI_THROW_IF_FAILED(env, TryReadUtf8(env, value, &out), std::string());
  return out;
}

// What `fn` returns for `argv`, called with `this` undefined.
inline napi_value CallPlain(napi_env env, napi_value fn, size_t argc,
                            const napi_value* argv) {
  napi_value undefined, result;
  NAPI_THROW_IF_FAILED(env, napi_get_undefined(env, &undefined), nullptr);
  NAPI_THROW_IF_FAILED(
      env, napi_call_function(env, undefined, fn, argc, argv, &result),
      nullptr);
  return result;
}

inline int32_t ReadInt32(napi_env env, napi_value value) {
  int32_t out = 0;
  NAPI_THROW_IF_FAILED(env, napi_get_value_int32(env, value, &out), 0);
  return out;
}

// ReadInt32 for a value nothing has checked yet: anything but a number is
// refused with the TypeError Node's conversion gives ("A number was
// expected"), also on runtimes whose napi_get_value_int32 converts any value
// (Deno's reads undefined, "2" or true as numbers).
inline int32_t ReadNumberInt32(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  NAPI_THROW_IF_FAILED(env, napi_typeof(env, value, &type), 0);
  if (type != napi_number) {
    throw Napi::TypeError::New(env, "A number was expected");
  }
  return ReadInt32(env, value);
}

}  // namespace kovren_js
