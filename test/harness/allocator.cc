// h.allocator: the process allocator's own figures, for the memory checks of
// the stress scripts. Resident memory also counts what the allocator keeps
// after it was freed (glibc keeps one arena per thread that ever allocated,
// up to eight per core), so it says more about the machine than about a
// leak; the bytes still allocated do not depend on either.
//
//   h.allocator.kind       'glibc', or 'sanitizer' in an ASan or TSan build
//                          (whose runtime then owns malloc)
//   h.allocator.inUse()    bytes allocated and not freed yet, every thread's
//   h.allocator.release()  gives freed memory back to the system where the
//                          allocator can (malloc_trim); returns undefined
#include <napi.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HARNESS_SANITIZER_ALLOCATOR 1
// The sanitizer runtime's allocator interface (allocator_interface.h, which
// gcc does not install). Purging is not in every runtime: weak.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
extern "C" void __sanitizer_purge_allocator() __attribute__((weak));
#else
#include <malloc.h>
#endif

namespace harness {
namespace {

Napi::Value InUse(const Napi::CallbackInfo& info) {
#ifdef HARNESS_SANITIZER_ALLOCATOR
  const double bytes = static_cast<double>(__sanitizer_get_current_allocated_bytes());
#else
  // Chunks in use in every arena, and those mapped on their own.
  const struct mallinfo2 m = mallinfo2();
  const double bytes = static_cast<double>(m.uordblks) + static_cast<double>(m.hblkhd);
#endif
  return Napi::Number::New(info.Env(), bytes);
}

Napi::Value Release(const Napi::CallbackInfo& info) {
#ifdef HARNESS_SANITIZER_ALLOCATOR
  if (__sanitizer_purge_allocator) __sanitizer_purge_allocator();
#else
  malloc_trim(0);
#endif
  return info.Env().Undefined();
}

}  // namespace

void AddAllocator(Napi::Env env, Napi::Object exports) {
  Napi::Object a = Napi::Object::New(env);
#ifdef HARNESS_SANITIZER_ALLOCATOR
  a.Set("kind", Napi::String::New(env, "sanitizer"));
#else
  a.Set("kind", Napi::String::New(env, "glibc"));
#endif
  a.Set("inUse", Napi::Function::New(env, InUse, "inUse"));
  a.Set("release", Napi::Function::New(env, Release, "release"));
  exports.Set("allocator", a);
}

}  // namespace harness
