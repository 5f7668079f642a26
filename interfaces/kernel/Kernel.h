// Declarations of the kernel library (namespace kovren) that the addon links
// against. Record layouts and virtual slot orders are fixed by the library's
// binary interface; test/native_libs/layout_test.cc checks them.
#pragma once

#include <string>
#include <tuple>
#include <vector>

namespace kovren {

// One remote endpoint of the network client (80 bytes).
struct CfgClient {
  bool work = false;
  std::string address;
  int port = 0;
  int flag = 0;
  std::string type;
};

// One plugin the kernel's plugin service may host (72 bytes).
struct CfgPlugin {
  bool work = false;
  std::string name;
  std::string version;
};

// Configuration handed to Kernel(CfgKernel&) (112 bytes).
struct CfgKernel {
  std::string work_path;
  int local_cpu_thread = 0;
  int work_thread = 0;
  int data_length = 0;
  int con_timeout = 0;
  int heart_check = 0;
  int debug_infos = 0;
  int max_msg_cache = 0;
  int max_con_total = 0;
  std::vector<CfgClient> clients;
  std::vector<CfgPlugin> plugins;
};

// One task as the kernel receives it (120 bytes). Allocated and owned by the
// caller of Kernel::AssignTask.
struct Tasker {
  int tasker_id = 0;
  int method_id = 0;
  std::string plugin_id;
  int grain_size = 0;
  int split_size = 0;
  int timeout_wait = 0;
  int serialize_type = 0;
  int distribute_type = 0;
  std::string common_args;
  std::vector<std::string> custom_args;
};

// Receiver of task results.
//
// ReturnTask(a, tasker_id, c, d, serialize_type, return_code, return_info,
//            result_data)
// is called on any thread, possibly on the thread that is inside
// Kernel::AssignTask. It may throw std::runtime_error back into the caller;
// what the kernel then does is the kernel's own affair.
class Kernel_T {
 public:
  Kernel_T() = default;
  virtual ~Kernel_T() = default;
  virtual void ReturnTask(int a, int tasker_id, int c, int d,
                          int serialize_type, int return_code,
                          std::string& return_info,
                          std::string& result_data) = 0;
};

// Connection-state receiver of the library. The addon neither implements nor
// calls it.
class Kernel_C {
 public:
  Kernel_C() = default;
  virtual ~Kernel_C() = default;
  virtual void OnConnect(int link, const std::string& address) = 0;
  virtual void OnDisconnect(int link, const std::string& reason) = 0;
  virtual void OnMessage(int link, const std::string& message) = 0;
};

// The process's kernel. Every member is called on a script thread.
//
// What the library promises, and all that the addon may rely on:
//  - GetInstance() returns the process's kernel, or null when there is none.
//  - `new Kernel(cfg)` builds the kernel, which GetInstance returns from then
//    on; it may throw.
//  - AddRef/DelRef count holders; the library disposes of the kernel, never
//    the caller.
//  - SetCallback_Task(r): results are reported from then on to r. Nothing is
//    said about calls into an earlier receiver that are already running, nor
//    that the call does not throw.
//  - AssignTask: a negative code means refused and never reported; any other
//    code means reported exactly once through ReturnTask, from any thread,
//    possibly from inside this call. The Tasker stays the caller's and stays
//    valid at least until the task is reported.
//  - CancelTask: a negative code means refused, the text says why; it is
//    called with a Tasker given to AssignTask.
//  - GetTaskerID and GetCallerID hand out fresh ids, distinct from every id
//    still pending.
//  - Any member may throw.
class Kernel {
 public:
  explicit Kernel(CfgKernel& cfg);
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  static Kernel* GetInstance();

  void AddRef();
  void DelRef();
  void SetCallback_Task(Kernel_T* receiver);

  bool StartRemote();
  bool StopRemote();
  bool CheckConnect();
  std::string GetErrorMessage();

  int GetTaskerID();
  int GetCallerID();

  std::tuple<int, std::string> AssignTask(Tasker* tasker);
  std::tuple<int, std::string> CancelTask(Tasker* tasker);

  int Test();
  std::string TestJson(std::string& text);
  std::string TestAsync(int a, int b, int c, int d, int e, int f,
                        std::string& info, std::string& data);

 private:
  ~Kernel();
  struct Impl;
  Impl* impl_;
};

}  // namespace kovren
