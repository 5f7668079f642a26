// Declarations of the plugin library (namespace lutami) that the addon links
// against. The slot order of the virtual operations is fixed by the library's
// binary interface; test/native_libs/layout_test.cc checks it.
#pragma once

#include <string>

namespace lutami {

// Receiver of what a plugin reports, on the plugin's own threads. Each
// operation may throw std::runtime_error back into the calling thread; what
// the plugin then does is the plugin's own affair.
class Plugin_C {
 public:
  Plugin_C() = default;
  virtual ~Plugin_C() = default;
  virtual void ReturnInfo(int call, int func, int form, int type,
                          const std::string& info) = 0;
  virtual void ReturnData(int call, int func, int form, int type,
                          unsigned size, const void* data) = 0;
  virtual void ReturnCall(int caller_id, int func, int serialize_type,
                          int reserved, int return_code,
                          const std::string& return_info,
                          const std::string& result_data) = 0;
};

// Timer receiver of the library. The addon does not use it.
class Plugin_T {
 public:
  Plugin_T() = default;
  virtual ~Plugin_T() = default;
  virtual void OnTimer(int timer_id) = 0;
};

// One hosted plugin. The service owns it; callers never free it.
//
// What a plugin promises, and all that the addon may rely on:
//  - SetCallback(c): from then on the plugin calls c's operations, from its
//    own threads. Nothing is said about calls into an earlier receiver that
//    are already running, nor that the call does not throw.
//  - CallSync returns the answer.
//  - CallAsync: a negative code means refused and never reported; any other
//    code means reported exactly once through ReturnCall with the same caller
//    id, from any thread, possibly before CallAsync returns.
class Plugin_X {
 public:
  Plugin_X() = default;
  virtual ~Plugin_X() = default;
  virtual int Initialize(const std::string& options) = 0;         // 1
  virtual void SetCallback(Plugin_C* callback) = 0;               // 2
  virtual void SetTimer(Plugin_T* timer) = 0;                     // 3
  virtual int Start() = 0;                                        // 4
  virtual int Stop() = 0;                                         // 5
  virtual std::string GetName() const = 0;                        // 6
  virtual std::string GetVersion() const = 0;                     // 7
  virtual int GetState() const = 0;                               // 8
  virtual int SetOption(const std::string& key,
                        const std::string& value) = 0;            // 9
  virtual std::string GetOption(const std::string& key) const = 0;  // 10
  virtual int Reset() = 0;                                        // 11
  virtual std::string CallSync(int first, int second,
                               const std::string& text) = 0;      // 12
  virtual int CallSyncData(int first, int second, const void* data,
                           unsigned size) = 0;                    // 13
  virtual int CallAsync(int caller_id, int first, int second,
                        const std::string& text) = 0;             // 14
  virtual int CancelCall(int caller_id) = 0;                      // 15
  virtual std::string GetStatus() const = 0;                      // 16
};

// The plugin service: hosts the plugins configured for the kernel.
class Plugin_S {
 public:
  // The running service, or null while it is not running.
  static Plugin_S* GetInstance();
  // The plugin of that name, or null. The service keeps ownership.
  Plugin_X* GetPluginX(const std::string& name) const;

 protected:
  Plugin_S() = default;
  ~Plugin_S() = default;
};

}  // namespace lutami
