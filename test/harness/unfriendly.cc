// h.unfriendly(): the local library builds' unfriendly switches (see
// libs/kernel/unfriendly_switches.h), set for both libraries at once.
//
//   h.unfriendly()                     names switched on now
//   h.unfriendly('slow_ref,reuse_ids') exactly these on ('all', '' for none;
//                                      an array of names works too)
// h.reset() puts back what KOVREN_LIBS_UNFRIENDLY asked for.
#include <napi.h>

#include <string>

#include "kernel_control.h"
#include "plugin_control.h"
#include "unfriendly_switches.h"

namespace harness {
namespace {

namespace uf = kovren::detail;

Napi::Array Names(Napi::Env env, unsigned bits) {
  Napi::Array out = Napi::Array::New(env);
  uint32_t i = 0;
  for (const auto& n : uf::UnfriendlyNames())
    if (bits & n.bit) out.Set(i++, Napi::String::New(env, n.name));
  return out;
}

Napi::Value Unfriendly(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() > 0 && !info[0].IsUndefined()) {
    std::string list;
    if (info[0].IsArray()) {
      Napi::Array a = info[0].As<Napi::Array>();
      for (uint32_t i = 0; i < a.Length(); ++i)
        list += (i ? "," : "") + a.Get(i).ToString().Utf8Value();
    } else if (info[0].IsString()) {
      list = info[0].As<Napi::String>().Utf8Value();
    } else {
      throw Napi::TypeError::New(env, "unfriendly: a list of names");
    }
    std::string unknown;
    const unsigned bits = uf::ParseUnfriendly(list, &unknown);
    if (!unknown.empty())
      throw Napi::TypeError::New(env, "unfriendly: unknown switch " + unknown);
    kovren::control::SetUnfriendly(bits);
    lutami::control::SetUnfriendly(bits);
  }
  return Names(env, kovren::control::GetUnfriendly() |
                        lutami::control::GetUnfriendly());
}

}  // namespace

void AddUnfriendly(Napi::Env env, Napi::Object exports) {
  exports.Set("unfriendly", Napi::Function::New(env, Unfriendly, "unfriendly"));
}

}  // namespace harness
