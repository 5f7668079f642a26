// The report helpers that need more than a header.
#include "report.h"

#include <stdexcept>

#include "env_instance_data.h"
#include "shapes.h"

namespace kovren_js {

void ThrowReport(Napi::Env env, const std::string& text) {
  // Error messages end at the first zero byte.
  Napi::Error::New(env, text.c_str()).ThrowAsJavaScriptException();
}

void ThrowReportAbout(Napi::Env env, const std::string& text,
                      const char* about, const std::string& value) {
  Napi::Error error = Napi::Error::New(env, text.c_str());
  // The message above stops at a zero byte, while this property keeps all of them: for a
  // three-byte value of a, zero, b used as both, the message reads "a" and the property holds all
  // three. It is set before the throw, so script code never catches the error without it.
  error.Value().Set(about, Utf8(env, value));
  error.ThrowAsJavaScriptException();
}

void AddStatusDetail(Napi::Object status, const char* about,
                     const std::string& value) {
  // napi_default also leaves the property non-configurable, so script code can neither delete nor
  // redefine it.
  status.DefineProperty(Napi::PropertyDescriptor::Value(
      about, Utf8(status.Env(), value), napi_default));
}

Napi::Object StatusFailure(Napi::Env env, int code, const std::string& text) {
  return shapes::Status(env, code, text, 0).As<Napi::Object>();
}

Napi::Object StatusSuccess(Napi::Env env, const std::string& text,
                           int tasker_id) {
  return shapes::Status(env, 0, text, tasker_id).As<Napi::Object>();
}

namespace {

// The status texts without placeholders, each with a cache slot of its own.
constexpr const char* kFixedStatusTexts[] = {
    msg::kNoKernel,       msg::kCountWrongPlain, msg::kTypeWrongPlain,
    msg::kCancelNotFound, msg::kCancelIssued,    msg::kTaskArgsWrong,
    msg::kSyncTimeoutCancelIssued, msg::kAsyncAssigned,
};
constexpr int kFixedStatusCount =
    sizeof(kFixedStatusTexts) / sizeof(kFixedStatusTexts[0]);
// A text's index in the table is its slot, so the eight texts take slots 0 to 7 and a ninth needs
// kTextSlots to be at least 9.
static_assert(kFixedStatusCount <= env_instance_data::kTextSlots,
              "every fixed status text needs a cache slot");

// The cache slot of a fixed text, or -1 for any other text.
int FixedStatusSlot(const char* text) {
  for (int slot = 0; slot < kFixedStatusCount; ++slot) {
    // Compares addresses, not characters: a copy of a catalogue text finds no slot and gets the
    // plain status, with the same contents but no cached string.
    if (kFixedStatusTexts[slot] == text) return slot;
  }
  return -1;
}

// A fixed text's status, or for any other text the plain one.
Napi::Object StatusWith(Napi::Env env, int code, const char* text,
                        int tasker_id) {
  const int slot = FixedStatusSlot(text);
  if (slot >= 0) {
    return shapes::FixedStatus(env, slot, text, code, tasker_id)
        .As<Napi::Object>();
  }
  return shapes::Status(env, code, text, tasker_id).As<Napi::Object>();
}

}  // namespace

napi_value StatusFunction(Napi::Env env, const char* fixed_text) {
  const int slot = FixedStatusSlot(fixed_text);
  if (slot < 0) {
    // There is no plain fallback here as in StatusWith, because the function returned is tied to
    // one cached text.
    NAPI_THROW(Napi::Error::New(env, "not a fixed status text"), nullptr);
  }
  return shapes::FixedStatusFunction(env, slot, fixed_text);
}

// Any char pointer picks this overload over the std::string one, so text built at run time arrives
// here too and is sorted out by the slot search.
Napi::Object StatusFailure(Napi::Env env, int code, const char* fixed_text) {
  return StatusWith(env, code, fixed_text, 0);
}

Napi::Object StatusSuccess(Napi::Env env, const char* fixed_text,
                           int tasker_id) {
  return StatusWith(env, 0, fixed_text, tasker_id);
}

std::string LibraryFailureText(const char* unknown, const char* name) {
  try {
    // Rethrows the exception being handled just to sort it by type; with none being handled, this
    // ends the process through std::terminate.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return Format(unknown, name);
  }
}

void RethrowAsScriptError(Napi::Env env, const char* unknown,
                          const char* name) {
  try {
    throw;
  } catch (const Napi::Error&) {
    // Must come before the catch-all, which would wrap the script's own error in a new one and
    // lose its identity and properties.
    throw;
  } catch (...) {
    // Still inside the handler, so the bare throw in LibraryFailureText finds the same exception.
    throw Napi::Error::New(env, LibraryFailureText(unknown, name));
  }
}

const Napi::CallbackInfo& RequireConstructCall(const Napi::CallbackInfo& info) {
  const Napi::Value target = info.NewTarget();
  // The empty test goes first, so a null handle is never asked for its type.
  if (target.IsEmpty() || target.IsUndefined()) {
    throw Napi::TypeError::New(
        info.Env(), "Class constructors cannot be invoked without 'new'");
  }
  return info;
}

}  // namespace kovren_js
