// Small raw Node-API helpers shared by the baseline module's source files.
#pragma once

#include <node_api.h>

#include <chrono>
#include <string>

namespace bench {

using Clock = std::chrono::steady_clock;

// Expects t0 to be the earlier point; swapped arguments give a negative result. The clock is
// steady, so wall-clock changes during a run do not distort it.
inline double NsSince(Clock::time_point t0, Clock::time_point t1) {
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
}

// Throws a plain Error unless one is pending already; returns nullptr so
// callers can `return Fail(...)`.
inline napi_value Fail(napi_env env, const char* text) {
  bool pending = false;
  // Checked first so that an exception already raised, for instance by script code, stays the one
  // the caller sees instead of `text`.
  napi_is_exception_pending(env, &pending);
  if (!pending) napi_throw_error(env, nullptr, text);
  return nullptr;
}

// Returns from the enclosing function, so it fits only functions that return napi_value. The
// source text of `expr` becomes the error message, and the do/while lets the macro stand as one
// statement in an unbraced if.
#define BENCH_CHECK(env, expr)                           \
  do {                                                   \
    if ((expr) != napi_ok) return ::bench::Fail(env, #expr); \
  } while (0)

inline napi_value Undefined(napi_env env) {
  napi_value v;
  napi_get_undefined(env, &v);
  return v;
}

inline napi_value Number(napi_env env, double d) {
  napi_value v;
  napi_create_double(env, d, &v);
  return v;
}

inline napi_value Int(napi_env env, int32_t i) {
  napi_value v;
  napi_create_int32(env, i, &v);
  return v;
}

inline napi_value Text(napi_env env, const std::string& s) {
  napi_value v;
  napi_create_string_utf8(env, s.data(), s.size(), &v);
  return v;
}

inline bool ReadString(napi_env env, napi_value v, std::string* out) {
  size_t len = 0;
  // With no buffer, Node-API reports only the length in bytes, without the terminator; a value
  // that is not a string fails here and leaves *out untouched.
  if (napi_get_value_string_utf8(env, v, nullptr, 0, &len) != napi_ok) return false;
  out->assign(len, '\0');
  // The capacity must count the terminator: "abc" gives len 3 and needs 4, or the last character
  // would be cut off.
  return napi_get_value_string_utf8(env, v, &(*out)[0], len + 1, &len) == napi_ok;
}

}  // namespace bench
