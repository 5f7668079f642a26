// UTF-16 code units of a script string to UTF-8 bytes, exactly as the
// runtime's own conversion (napi_get_value_string_utf8) gives them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kovren_js {
namespace utf16 {

inline bool IsLead(uint16_t unit) { return (unit & 0xFC00) == 0xD800; }
inline bool IsTrail(uint16_t unit) { return (unit & 0xFC00) == 0xDC00; }

// A lead unit followed by a trail unit is one character of 4 bytes; any
// other surrogate unit stands alone and becomes U+FFFD (EF BF BD), as the
// runtime writes it. The units of one string only: a pair split between two
// strings is two lone surrogates.
inline std::string ToUtf8(const uint16_t* units, size_t count) {
  // Mostly ASCII: both loops here are plain enough for the compiler to run
  // several units at a time.
  uint16_t any = 0;
  for (size_t i = 0; i < count; ++i) any |= units[i];
  if (any < 0x80) {
    std::string out(count, '\0');
    char* p = &out[0];
    for (size_t i = 0; i < count; ++i) p[i] = static_cast<char>(units[i]);
    return out;
  }
  size_t length = 0;
  for (size_t i = 0; i < count; ++i) {
    const uint16_t u = units[i];
    if (u < 0x80) {
      length += 1;
    } else if (u < 0x800) {
      length += 2;
    } else if (IsLead(u) && i + 1 < count && IsTrail(units[i + 1])) {
      length += 4;
      ++i;
    } else {
      length += 3;
    }
  }
  std::string out(length, '\0');
  char* p = &out[0];
  for (size_t i = 0; i < count; ++i) {
    const uint32_t u = units[i];
    if (u < 0x80) {
      *p++ = static_cast<char>(u);
    } else if (u < 0x800) {
      *p++ = static_cast<char>(0xC0 | (u >> 6));
      *p++ = static_cast<char>(0x80 | (u & 0x3F));
    } else if (IsLead(static_cast<uint16_t>(u)) && i + 1 < count &&
               IsTrail(units[i + 1])) {
      const uint32_t c = 0x10000 + ((u - 0xD800) << 10) + (units[++i] - 0xDC00);
      *p++ = static_cast<char>(0xF0 | (c >> 18));
      *p++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *p++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      const uint32_t c = (u & 0xF800) == 0xD800 ? 0xFFFD : u;
      *p++ = static_cast<char>(0xE0 | (c >> 12));
      *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *p++ = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace utf16
}  // namespace kovren_js
