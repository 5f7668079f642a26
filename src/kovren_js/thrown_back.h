// How a report that a library thread made into the addon fails: a catalogue
// text, formatted, thrown back into that thread as std::runtime_error. Free
// of every script type, since library threads never touch one.
#pragma once

#include <fmt/format.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

namespace kovren_js {

// Fills a catalogue text's positional placeholders.
template <class... Args>
std::string Format(const char* text, Args&&... args) {
  return fmt::format(fmt::runtime(text), std::forward<Args>(args)...);
}

// Callback-exception report into a library thread.
[[noreturn]] inline void ThrowBack(const std::string& text) {
  throw std::runtime_error(text);
}

// Runs `body`; a std::exception leaving it becomes `with_text` formatted with
// (name, a, b, what()), anything else `unknown` formatted with (name, a, b).
template <class Body>
void GuardCallback(const char* with_text, const char* unknown,
                   const char* name, int a, int b, Body&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    ThrowBack(Format(with_text, name, a, b, e.what()));
  } catch (...) {
    ThrowBack(Format(unknown, name, a, b));
  }
}

}  // namespace kovren_js
