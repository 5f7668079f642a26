// Helpers shared by the native tests of the local library builds.
#pragma once

#include <dirent.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Kernel.h"
#include "kernel_control.h"
#include "plugin_control.h"

namespace testutil {

// Polls until pred holds; the bound only keeps a broken build from hanging
// the suite, it is not what a test asserts.
inline bool WaitUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline int ThreadsInProcess() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// The thread count once it has settled at `expected`, or what it is after a
// bounded wait: a joined thread may still be listed for a moment after the
// join returned, since the system drops its entry a little later.
inline int ThreadsInProcessSettledAt(int expected) {
  int n = ThreadsInProcess();
  for (int i = 0; i < 200 && n != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    n = ThreadsInProcess();
  }
  return n;
}

struct Seen {
  int a, tasker_id, c, d, serialize_type, return_code;
  std::string info, data;
  std::thread::id thread;
};

// Records every report it gets.
class Recorder : public kovren::Kernel_T {
 public:
  void ReturnTask(int a, int tasker_id, int c, int d, int serialize_type,
                  int return_code, std::string& return_info,
                  std::string& result_data) override {
    std::lock_guard<std::mutex> lk(m_);
    seen_.push_back({a, tasker_id, c, d, serialize_type, return_code,
                     return_info, result_data, std::this_thread::get_id()});
  }
  std::vector<Seen> Seen_() {
    std::lock_guard<std::mutex> lk(m_);
    return seen_;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lk(m_);
    return seen_.size();
  }
  std::map<int, int> CountsById() {
    std::lock_guard<std::mutex> lk(m_);
    std::map<int, int> out;
    for (auto& s : seen_) ++out[s.tasker_id];
    return out;
  }
  bool WaitFor(size_t n) {
    return WaitUntil([&] { return Count() >= n; });
  }

 private:
  std::mutex m_;
  std::vector<Seen> seen_;
};

inline kovren::CfgKernel Config(int threads,
                                std::vector<kovren::CfgPlugin> plugins = {}) {
  kovren::CfgKernel cfg;
  cfg.local_cpu_thread = threads;
  cfg.plugins = std::move(plugins);
  return cfg;
}

// A kernel holding one reference for the test's duration.
class KernelScope {
 public:
  explicit KernelScope(kovren::CfgKernel cfg) {
    kernel_ = new kovren::Kernel(cfg);
    kernel_->AddRef();
  }
  ~KernelScope() { Release(); }
  kovren::Kernel* operator->() const { return kernel_; }
  kovren::Kernel* get() const { return kernel_; }
  void Release() {
    if (!kernel_) return;
    kernel_->SetCallback_Task(nullptr);
    kernel_->DelRef();
    kernel_ = nullptr;
  }

 private:
  kovren::Kernel* kernel_ = nullptr;
};

inline kovren::Tasker MakeTask(kovren::Kernel* k, int method, std::string common,
                               std::vector<std::string> custom = {},
                               int split = 0) {
  kovren::Tasker t;
  t.tasker_id = k->GetTaskerID();
  t.method_id = method;
  t.common_args = std::move(common);
  t.custom_args = std::move(custom);
  t.split_size = split;
  t.serialize_type = 3;
  return t;
}

}  // namespace testutil
