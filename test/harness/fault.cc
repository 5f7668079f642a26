// Test-only faults: code that is wrong on purpose, so that the sanitizer runs
// can show they would catch a fault of each kind. Nothing calls these except
// the checks in test/extra.js.
//
//   h.fault('use-after-free')  reads a heap block after freeing it
//   h.fault('data-race')       two native threads write one plain int
#include <napi.h>

#include <string>
#include <thread>

namespace harness {
namespace {

// Opaque to the optimiser, so the faulty accesses are really made.
int* volatile g_block = nullptr;
int g_shared = 0;

int UseAfterFree() {
  g_block = new int[4]{1, 2, 3, 4};
  int* p = g_block;
  delete[] p;
  return g_block[2];  // read of freed memory
}

int DataRace() {
  auto bump = [] {
    for (int i = 0; i < 100000; ++i) g_shared = g_shared + 1;  // unsynchronised
  };
  std::thread a(bump);
  std::thread b(bump);
  a.join();
  b.join();
  return g_shared;
}

Napi::Value Fault(const Napi::CallbackInfo& info) {
  std::string kind = info.Length() > 0 && info[0].IsString()
                         ? info[0].As<Napi::String>().Utf8Value()
                         : std::string();
  if (kind == "use-after-free") return Napi::Number::New(info.Env(), UseAfterFree());
  if (kind == "data-race") return Napi::Number::New(info.Env(), DataRace());
  throw Napi::TypeError::New(info.Env(), "harness: fault is 'use-after-free' or 'data-race'");
}

}  // namespace

void AddFaults(Napi::Env env, Napi::Object exports) {
  exports.Set("fault", Napi::Function::New(env, Fault, "fault"));
}

}  // namespace harness
