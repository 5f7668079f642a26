// Declarations of the kernel library (namespace kovren) that the addon links
// against. Record layouts and virtual slot orders are fixed by the library's
// binary interface; test/native/layout_test.cc checks them.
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
// the kernel catches it and carries on.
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
// What the addon requires of the library beyond the plain signatures:
//  - GetInstance() returns the kernel built last, until the library disposes
//    of it; null when there is none.
//  - The kernel is built by the caller with `new Kernel(cfg)` and holds no
//    reference at first; AddRef/DelRef count holders and the library disposes
//    of the kernel (and stops every one of its threads) in the DelRef that
//    gives back the last reference. The caller never deletes it.
//  - SetCallback_Task(r) may be called any number of times, also with null.
//    When it returns, results go to r only, and no call into a receiver set
//    earlier is still running or will start: a receiver may be destroyed as
//    soon as a SetCallback_Task that replaced it has returned.
//  - AssignTask: a negative code means refused and never reported; any other
//    code means reported exactly once through ReturnTask of the receiver
//    registered at that moment, from any thread, possibly before AssignTask
//    returns. The Tasker stays the caller's and must stay valid until the task
//    has been reported; the kernel does not touch it after the report's
//    ReturnTask call has started.
//  - CancelTask takes a Tasker given to AssignTask and not yet reported; it
//    does not keep the pointer after it returns.
//  - GetTaskerID and GetCallerID hand out ids that differ from every id still
//    pending.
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
