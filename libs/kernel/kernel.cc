// Local build of the kernel library, written from interfaces/kernel/Kernel.h.
//
// Tasks run on a pool of cfg.local_cpu_thread worker threads. Every report
// goes through ReturnTask(a, tasker_id, c, d, serialize_type, return_code,
// return_info, result_data) with
//   a = the task's method_id,
//   c = the number of parts the task ran as (1 unless split),
//   d = index of the worker thread that reports (0-based), -1 when the report
//       does not come from a worker (scripted or harness reports).
#include "Kernel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <thread>
#include <unordered_map>

#include "fault_switches.h"
#include "kernel_control.h"
#include "receiver_slot.h"
#include "unfriendly_switches.h"

namespace kovren {

using control::AssignMode;
using control::AssignScript;
using control::CancelScript;
using control::ConstructFault;
using control::Report;
using detail::Delivery;
using detail::FaultKind;
using detail::Unfriendly;
using detail::UnfriendlySwitches;

namespace detail {
struct KernelCore;
}

namespace {

constexpr int kCodeNullTasker = -1;
constexpr int kCodeStopping = -2;
constexpr int kCodeUnknownMethod = -3;
constexpr int kCodeBadArgs = -4;
constexpr int kCodeAlreadyAssigned = -5;
constexpr int kCodeUnknownTask = -6;
constexpr int kCodeCancelled = -9;
constexpr int kCodeStopped = -10;
constexpr int kMaxWorkers = 64;
constexpr int kDefaultConnectTimeoutMs = 3000;

// Process-wide state. Leaked on purpose: worker threads may outlive static
// destruction at process exit.
struct Global {
  std::mutex m;
  Kernel* instance = nullptr;
  detail::KernelCore* core = nullptr;  // the instance's state

  ConstructFault fault = ConstructFault::kNone;
  std::string fault_text;
  AssignScript assign;
  CancelScript cancel;
  std::optional<Tasker> last_tasker;
  std::optional<CfgKernel> last_config;
  std::optional<int> last_cancelled;
  std::set<uintptr_t> receivers;

  std::atomic<uint64_t> constructions{0}, construct_faults{0}, add_ref{0},
      del_ref{0}, disposals{0}, set_callback_calls{0}, tasker_ids{0},
      caller_ids{0}, assigns{0}, refusals{0}, reports{0}, cancels{0};
  std::atomic<int> next_id{1};
  std::atomic<uint64_t> next_seq{1};
  detail::CaughtList caught;
  UnfriendlySwitches unfriendly;
  // Under reuse_ids: ids handed out and not yet reported, and reported ones
  // waiting to be handed out again.
  std::mutex ids_m;
  std::set<int> ids_out;
  std::vector<int> ids_free;
  detail::FaultSwitches faults{{"GetInstance", "AddRef", "DelRef",
                                "SetCallback_Task", "StartRemote",
                                "StopRemote", "CheckConnect",
                                "GetErrorMessage", "GetTaskerID",
                                "GetCallerID", "AssignTask", "CancelTask",
                                "Test", "TestJson", "TestAsync"}};
};

Global& G() {
  static Global* g = new Global;
  return *g;
}

struct Task {
  Tasker* key = nullptr;
  int id = 0;
  uint64_t seq = 0;  // acceptance order, for reports that name only an id
  int method = 0;
  int serialize_type = 0;
  int wait_ms = 0;
  bool held = false;
  bool done = false;  // reported or about to be; parts still queued are skipped
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  int remaining = 0;
};

struct Job {
  std::shared_ptr<Task> task;
  int part = 0;
  // A job with report set only delivers (cancelled / stopped tasks).
  bool report = false;
  int code = 0;
  std::string info;
};

}  // namespace

namespace detail {

// State of one kernel. Kernel::Impl derives from it so that code outside the
// class's members (the test control below) can reach it.
struct KernelCore {
  explicit KernelCore(const CfgKernel& c) : cfg(c) {}

  Kernel* self = nullptr;
  // Stops, joins and frees the kernel; set by the constructor because only
  // Kernel's members may run its private destructor.
  void (*destroy)(Kernel*) = nullptr;

  CfgKernel cfg;

  std::mutex m;
  std::condition_variable work_cv;
  std::condition_variable wake_cv;
  std::deque<Job> queue;
  bool stopping = false;
  std::unordered_map<Tasker*, std::shared_ptr<Task>> tasks;
  std::vector<std::thread> workers;
  std::vector<std::thread::id> worker_ids;
  std::atomic<int> live_workers{0};

  detail::ReceiverSlot<Kernel_T> slot;

  // Guarded by G().m.
  int refs = 0;
  int pins = 0;
  bool dispose_requested = false;
  bool disposing = false;

  std::mutex remote_m;
  std::vector<std::pair<int, std::string>> links;  // fd, "host:port"
  std::string error;

  // A report names an id only: when several held tasks share it, it is for
  // the one accepted first, which stops being held, and the others stay
  // held. Returns that task's Tasker, or null when none is held.
  Tasker* ForgetHeldTask(int id) {
    std::lock_guard<std::mutex> lk(m);
    auto oldest = tasks.end();
    for (auto it = tasks.begin(); it != tasks.end(); ++it) {
      if (it->second->held && it->second->id == id &&
          (oldest == tasks.end() || it->second->seq < oldest->second->seq))
        oldest = it;
    }
    if (oldest == tasks.end()) return nullptr;
    Tasker* key = oldest->first;
    oldest->second->done = true;
    tasks.erase(oldest);
    return key;
  }

  // `key`: the caller's Tasker the report is for, when the kernel knows it.
  // `forget_held`: the held task of the report's id stops being held right
  // before the call (after `hold`), and its Tasker is the key.
  Delivery Deliver(const Report& r,
                   std::chrono::milliseconds hold = std::chrono::milliseconds(0),
                   const Tasker* key = nullptr, bool forget_held = false) {
    G().reports.fetch_add(1, std::memory_order_relaxed);
    const UnfriendlySwitches& u = G().unfriendly;
    Delivery d = slot.Invoke(
        [&](Kernel_T* t) {
          std::string info = r.return_info;
          std::string data = r.result_data;
          if (forget_held) key = ForgetHeldTask(r.tasker_id);
          // The task counts as reported from the moment its report is
          // entered: under reuse_at_entry its id goes out again shortly
          // after the call began, while the receiver may still be at work.
          const bool reuse_on = u.On(detail::kReuseAtEntry);
          uint64_t ticket = 0;
          if (reuse_on) {
            UnfriendlySwitches::BurstPause();
            ticket = detail::Releaser().Post(r.tasker_id, &control::ReleaseReportedId);
          }
          const bool read_on = u.On(detail::kTaskerUntilReturn) && key != nullptr;
          if (read_on) detail::TaskerReader().Begin(key);
          auto returned = [&] {
            if (read_on) detail::TaskerReader().End(key);
            if (reuse_on) detail::Releaser().Returned(ticket);
          };
          try {
            t->ReturnTask(r.a, r.tasker_id, r.c, r.d, r.serialize_type,
                          r.return_code, info, data);
          } catch (...) {
            returned();
            throw;
          }
          returned();
        },
        u.On(detail::kNonQuiescent), hold);
    // Free again once the receiver has had the report: the next draw may
    // hand it out while the result is still on its way to script code.
    // (Under reuse_at_entry it is free already: a second release could free
    // it again after a draw took it.)
    if (u.On(detail::kReuseIds) && !u.On(detail::kReuseAtEntry)) {
      control::ReleaseReportedId(r.tasker_id);
    }
    if (d.thrown) G().caught.Add(*d.thrown);
    return d;
  }

  void DeliverTask(const Task& t, int worker, int code, std::string info,
                   std::string data) {
    Report r;
    r.a = t.method;
    r.tasker_id = t.id;
    r.c = static_cast<int>(t.inputs.size());
    r.d = worker;
    r.serialize_type = t.serialize_type;
    if (G().unfriendly.On(detail::kDisposeLater) && t.key != nullptr) {
      // As a library that kept only the caller's pointer: the Tasker is
      // read again for its report, which the interface allows until then.
      r.tasker_id = t.key->tasker_id;
      r.serialize_type = t.key->serialize_type;
    }
    r.return_code = code;
    r.return_info = std::move(info);
    r.result_data = std::move(data);
    if (G().unfriendly.On(detail::kReportThread)) {
      // A fresh thread each time; the worker waits for it, so the kernel's
      // own shutdown still knows when every report is over.
      UnfriendlySwitches::OnFreshThread([&] {
        OnReportThread() = true;
        Deliver(r, std::chrono::milliseconds(0), t.key);
      });
      return;
    }
    Deliver(r, std::chrono::milliseconds(0), t.key);
  }

  // Set on the fresh threads of report_thread: a disposal they start must
  // not join the worker that waits for them.
  static bool& OnReportThread() {
    thread_local bool on = false;
    return on;
  }

  bool OnWorker() const {
    if (OnReportThread()) return true;
    auto me = std::this_thread::get_id();
    for (auto& id : worker_ids)
      if (id == me) return true;
    return false;
  }

  void Start(int n) {
    std::lock_guard<std::mutex> lk(m);
    for (int i = 0; i < n; ++i) {
      live_workers.fetch_add(1);
      workers.emplace_back([this, i] { Work(i); });
      worker_ids.push_back(workers.back().get_id());
    }
  }

  void Work(int index) {
    std::unique_lock<std::mutex> lk(m);
    for (;;) {
      work_cv.wait(lk, [&] { return stopping || !queue.empty(); });
      if (queue.empty()) break;  // stopping and drained
      Job job = std::move(queue.front());
      queue.pop_front();
      Task& t = *job.task;
      if (job.report) {
        lk.unlock();
        DeliverTask(t, index, job.code, std::move(job.info), std::string());
        lk.lock();
        continue;
      }
      if (t.done) continue;
      if (t.method == 1) {
        auto until = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(t.wait_ms);
        wake_cv.wait_until(lk, until, [&] { return t.done; });
        if (t.done) continue;  // its cancel/stop report is queued already
      }
      t.outputs[job.part] = t.inputs[job.part];
      if (--t.remaining > 0) continue;
      t.done = true;
      tasks.erase(t.key);
      // Parts are joined by plain concatenation, in part order.
      std::string result;
      for (auto& o : t.outputs) result += o;
      lk.unlock();
      DeliverTask(t, index, 0, "ok", std::move(result));
      lk.lock();
    }
    lk.unlock();
    live_workers.fetch_sub(1);
  }

  // Every task still known is reported as stopped, then the workers drain
  // the queue and end.
  void Stop() {
    {
      std::lock_guard<std::mutex> lk(m);
      stopping = true;
      for (auto& kv : tasks) {
        kv.second->done = true;
        Job j;
        j.task = kv.second;
        j.report = true;
        j.code = kCodeStopped;
        j.info = "kernel stopped";
        queue.push_back(std::move(j));
      }
      tasks.clear();
    }
    work_cv.notify_all();
    wake_cv.notify_all();
    for (auto& w : workers) w.join();
    workers.clear();
  }

  void CloseLinks() {
    for (auto& l : links) ::close(l.first);
    links.clear();
  }
};

}  // namespace detail

struct Kernel::Impl : detail::KernelCore {
  using KernelCore::KernelCore;
};

namespace {

// Connects one endpoint, bounded by timeout_ms. Returns the socket or -1 and
// sets *err.
int ConnectOne(const CfgClient& c, int timeout_ms, std::string* err) {
  const std::string where = c.address + ":" + std::to_string(c.port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(c.address.c_str(), std::to_string(c.port).c_str(),
                         &hints, &res);
  if (rc != 0) {
    *err = "cannot resolve " + where + ": " + ::gai_strerror(rc);
    return -1;
  }
  std::string last = "no address";
  int fd = -1;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                  ai->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
    if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int n;
      do {
        n = ::poll(&p, 1, timeout_ms);
      } while (n < 0 && errno == EINTR);
      if (n == 0) {
        last = "timed out after " + std::to_string(timeout_ms) + " ms";
      } else if (n > 0) {
        int soerr = 0;
        socklen_t len = sizeof soerr;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
        if (soerr == 0) break;
        last = std::strerror(soerr);
      } else {
        last = std::strerror(errno);
      }
    } else {
      last = std::strerror(errno);
    }
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) *err = "connect to " + where + " failed: " + last;
  return fd;
}

bool LinkAlive(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) < 0) return false;
  if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
  if (p.revents & POLLIN) {
    char b;
    ssize_t n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
  }
  return true;
}

bool ParseMillis(const std::string& s, int* out) {
  if (s.empty()) return false;
  long v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + (ch - '0');
    if (v > INT_MAX) return false;
  }
  *out = static_cast<int>(v);
  return true;
}

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char ch : s) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (ch < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", ch);
          out += buf;
        } else {
          out += static_cast<char>(ch);
        }
    }
  }
  return out + "\"";
}

}  // namespace

Kernel::Kernel(CfgKernel& cfg) : impl_(nullptr) {
  Global& g = G();
  {
    std::lock_guard<std::mutex> lk(g.m);
    g.last_config = cfg;
    if (g.fault != ConstructFault::kNone) {
      g.construct_faults.fetch_add(1);
      if (g.fault == ConstructFault::kStd) throw std::runtime_error(g.fault_text);
      throw 7;  // deliberately not a std::exception
    }
  }
  impl_ = new Impl(cfg);
  impl_->self = this;
  impl_->destroy = [](Kernel* k) {
    k->impl_->Stop();
    {
      std::lock_guard<std::mutex> lk(k->impl_->remote_m);
      k->impl_->CloseLinks();
    }
    G().disposals.fetch_add(1);
    delete k;
  };
  int n = cfg.local_cpu_thread;
  if (n < 1) n = 1;
  if (n > kMaxWorkers) n = kMaxWorkers;
  impl_->Start(n);
  std::lock_guard<std::mutex> lk(g.m);
  g.instance = this;
  g.core = impl_;
  g.constructions.fetch_add(1);
}

Kernel::~Kernel() { delete impl_; }

Kernel* Kernel::GetInstance() {
  Global& g = G();
  g.faults.Check("GetInstance");
  std::lock_guard<std::mutex> lk(g.m);
  return g.instance;
}

void Kernel::AddRef() {
  Global& g = G();
  g.faults.Check("AddRef");
  if (g.unfriendly.On(detail::kSlowRef)) UnfriendlySwitches::SlowRefPause();
  std::lock_guard<std::mutex> lk(g.m);
  g.add_ref.fetch_add(1);
  if (!impl_->dispose_requested) ++impl_->refs;
}

namespace {
// Runs a disposal that was decided under G().m. When the last reference is
// given back on one of the kernel's own workers (inside ReturnTask), that
// worker cannot join itself, so a short-lived thread does the work.
//
// Under dispose_later the kernel lives on for a while on a thread of its
// own, its workers still running and every task still pending reported when
// it stops: GetInstance no longer finds it, but its Taskers are still in use.
void RunDisposal(detail::KernelCore* core) {
  Kernel* k = core->self;
  auto destroy = core->destroy;
  if (G().unfriendly.On(detail::kDisposeLater)) {
    const auto delay = UnfriendlySwitches::DisposeDelay();
    std::thread([k, destroy, delay] {
      std::this_thread::sleep_for(delay);
      destroy(k);
    }).detach();
  } else if (core->OnWorker()) {
    std::thread([k, destroy] { destroy(k); }).detach();
  } else {
    destroy(k);
  }
}
}  // namespace

void Kernel::DelRef() {
  Global& g = G();
  g.faults.Check("DelRef");
  if (g.unfriendly.On(detail::kSlowRef)) UnfriendlySwitches::SlowRefPause();
  bool dispose_now = false;
  {
    std::lock_guard<std::mutex> lk(g.m);
    g.del_ref.fetch_add(1);
    if (impl_->dispose_requested || impl_->refs <= 0) return;
    if (--impl_->refs > 0) return;
    impl_->dispose_requested = true;
    if (g.instance == this) {
      g.instance = nullptr;
      g.core = nullptr;
    }
    if (impl_->pins == 0) {
      impl_->disposing = true;
      dispose_now = true;
    }
  }
  if (dispose_now) RunDisposal(impl_);
}

void Kernel::SetCallback_Task(Kernel_T* receiver) {
  Global& g = G();
  g.faults.Check("SetCallback_Task");
  if (g.unfriendly.On(detail::kThrowWithdraw) && impl_->slot.Withdraws(receiver))
    throw std::runtime_error("receiver withdrawal refused");
  {
    std::lock_guard<std::mutex> lk(g.m);
    g.set_callback_calls.fetch_add(1);
    if (receiver) g.receivers.insert(reinterpret_cast<uintptr_t>(receiver));
  }
  impl_->slot.Set(receiver, !g.unfriendly.On(detail::kNonQuiescent),
                  g.unfriendly.On(detail::kThrowWithdraw));
}

bool Kernel::StartRemote() {
  G().faults.Check("StartRemote");
  std::lock_guard<std::mutex> lk(impl_->remote_m);
  impl_->CloseLinks();
  int timeout = impl_->cfg.con_timeout > 0 ? impl_->cfg.con_timeout
                                           : kDefaultConnectTimeoutMs;
  bool any = false;
  for (const CfgClient& c : impl_->cfg.clients) {
    if (!c.work) continue;
    any = true;
    std::string err;
    int fd = ConnectOne(c, timeout, &err);
    if (fd < 0) {
      impl_->CloseLinks();
      impl_->error = err;
      return false;
    }
    impl_->links.emplace_back(fd, c.address + ":" + std::to_string(c.port));
  }
  if (!any) {
    impl_->error = "no remote client enabled";
    return false;
  }
  impl_->error.clear();
  return true;
}

bool Kernel::StopRemote() {
  G().faults.Check("StopRemote");
  std::lock_guard<std::mutex> lk(impl_->remote_m);
  impl_->CloseLinks();
  impl_->error.clear();
  return true;
}

bool Kernel::CheckConnect() {
  G().faults.Check("CheckConnect");
  std::lock_guard<std::mutex> lk(impl_->remote_m);
  if (impl_->links.empty()) {
    impl_->error = "not connected";
    return false;
  }
  for (auto& l : impl_->links) {
    if (!LinkAlive(l.first)) {
      impl_->error = "connection to " + l.second + " lost";
      return false;
    }
  }
  impl_->error.clear();
  return true;
}

std::string Kernel::GetErrorMessage() {
  G().faults.Check("GetErrorMessage");
  std::lock_guard<std::mutex> lk(impl_->remote_m);
  return impl_->error;
}

namespace {
int NextId() {
  // Positive and shared by both kinds of ids, so no two ids ever collide
  // (until the counter wraps after 2^31 draws). Under reuse_ids (and
  // reuse_at_entry) a reported
  // id comes back first.
  Global& g = G();
  const bool reuse = g.unfriendly.On(detail::kReuseIds) ||
                     g.unfriendly.On(detail::kReuseAtEntry);
  if (reuse) {
    std::lock_guard<std::mutex> lk(g.ids_m);
    if (!g.ids_free.empty()) {
      int id = g.ids_free.back();
      g.ids_free.pop_back();
      g.ids_out.insert(id);
      return id;
    }
  }
  int id = g.next_id.fetch_add(1);
  while (id <= 0) {
    int expected = id + 1;
    g.next_id.compare_exchange_strong(expected, 2);
    id = g.next_id.fetch_add(1);
  }
  if (reuse) {
    std::lock_guard<std::mutex> lk(g.ids_m);
    g.ids_out.insert(id);
  }
  return id;
}
}  // namespace

int Kernel::GetTaskerID() {
  G().faults.Check("GetTaskerID");
  G().tasker_ids.fetch_add(1);
  return NextId();
}

int Kernel::GetCallerID() {
  G().faults.Check("GetCallerID");
  G().caller_ids.fetch_add(1);
  return NextId();
}

std::tuple<int, std::string> Kernel::AssignTask(Tasker* tasker) {
  Global& g = G();
  g.faults.Check("AssignTask");
  AssignScript script;
  {
    std::lock_guard<std::mutex> lk(g.m);
    g.assigns.fetch_add(1);
    if (tasker) g.last_tasker = *tasker;
    script = g.assign;
  }
  if (script.pause_ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(script.pause_ms));
  auto refuse = [&](int code, std::string text) {
    g.refusals.fetch_add(1);
    return std::make_tuple(code, std::move(text));
  };
  if (script.mode == AssignMode::kRefuse) return refuse(script.code, script.text);
  if (!tasker) return refuse(kCodeNullTasker, "null tasker");

  if (script.mode == AssignMode::kReport) {
    Report r = script.report;
    if (script.report_own_id) r.tasker_id = tasker->tasker_id;
    impl_->Deliver(r);
    return {script.code, script.text};
  }

  auto task = std::make_shared<Task>();
  task->key = tasker;
  task->id = tasker->tasker_id;
  task->seq = g.next_seq.fetch_add(1);
  task->method = tasker->method_id;
  task->serialize_type = tasker->serialize_type;

  if (script.mode == AssignMode::kHold) {
    task->held = true;
    task->inputs.push_back(tasker->common_args);
    std::lock_guard<std::mutex> lk(impl_->m);
    if (impl_->stopping) return refuse(kCodeStopping, "kernel stopping");
    if (impl_->tasks.count(tasker))
      return refuse(kCodeAlreadyAssigned, "tasker already assigned");
    impl_->tasks[tasker] = task;
    return {script.code, script.text};
  }

  if (task->method == 0) {
    if (tasker->split_size >= 2 && !tasker->custom_args.empty()) {
      task->inputs = tasker->custom_args;
    } else {
      task->inputs.push_back(tasker->common_args);
    }
  } else if (task->method == 1) {
    if (!ParseMillis(tasker->common_args, &task->wait_ms))
      return refuse(kCodeBadArgs, "bad wait time \"" + tasker->common_args + "\"");
    task->inputs.push_back(tasker->common_args);
  } else {
    return refuse(kCodeUnknownMethod,
                  "unknown method " + std::to_string(task->method));
  }
  task->outputs.resize(task->inputs.size());
  task->remaining = static_cast<int>(task->inputs.size());
  if (g.unfriendly.On(detail::kReportInline) && task->wait_ms == 0) {
    // Done at once and reported on the caller's thread before returning.
    {
      std::lock_guard<std::mutex> lk(impl_->m);
      if (impl_->stopping) return refuse(kCodeStopping, "kernel stopping");
      if (impl_->tasks.count(tasker))
        return refuse(kCodeAlreadyAssigned, "tasker already assigned");
    }
    std::string result;
    for (auto& in : task->inputs) result += in;
    impl_->DeliverTask(*task, -1, 0, "ok", std::move(result));
    return {0, "task accepted"};
  }
  {
    std::lock_guard<std::mutex> lk(impl_->m);
    if (impl_->stopping) return refuse(kCodeStopping, "kernel stopping");
    if (impl_->tasks.count(tasker))
      return refuse(kCodeAlreadyAssigned, "tasker already assigned");
    impl_->tasks[tasker] = task;
    for (int i = 0; i < task->remaining; ++i) {
      Job j;
      j.task = task;
      j.part = i;
      impl_->queue.push_back(std::move(j));
    }
  }
  // One waiter per queued part: waking the whole pool for a single part
  // only makes the others fight for the lock and go back to sleep.
  if (task->inputs.size() == 1) {
    impl_->work_cv.notify_one();
  } else {
    impl_->work_cv.notify_all();
  }
  return {0, "task accepted"};
}

std::tuple<int, std::string> Kernel::CancelTask(Tasker* tasker) {
  Global& g = G();
  g.faults.Check("CancelTask");
  CancelScript script;
  {
    std::lock_guard<std::mutex> lk(g.m);
    g.cancels.fetch_add(1);
    if (tasker) g.last_cancelled = tasker->tasker_id;
    script = g.cancel;
  }
  if (script.scripted) return {script.code, script.text};
  if (!tasker) return {kCodeNullTasker, "null tasker"};
  {
    std::lock_guard<std::mutex> lk(impl_->m);
    if (impl_->stopping) return {kCodeStopping, "kernel stopping"};
    auto it = impl_->tasks.find(tasker);
    if (it == impl_->tasks.end())
      return {kCodeUnknownTask,
              "no pending task " + std::to_string(tasker->tasker_id)};
    std::shared_ptr<Task> task = it->second;
    impl_->tasks.erase(it);
    task->done = true;
    Job j;
    j.task = task;
    j.report = true;
    j.code = kCodeCancelled;
    j.info = "task cancelled";
    impl_->queue.push_front(std::move(j));
  }
  impl_->work_cv.notify_one();
  impl_->wake_cv.notify_all();
  return {0, "cancel accepted"};
}

// The size of the worker pool.
int Kernel::Test() {
  G().faults.Check("Test");
  std::lock_guard<std::mutex> lk(impl_->m);
  return static_cast<int>(impl_->workers.size());
}

std::string Kernel::TestJson(std::string& text) {
  G().faults.Check("TestJson");
  return "{\"echo\":" + JsonString(text) + "}";
}

std::string Kernel::TestAsync(int a, int b, int c, int d, int e, int f,
                              std::string& info, std::string& data) {
  G().faults.Check("TestAsync");
  return "TestAsync(" + std::to_string(a) + "," + std::to_string(b) + "," +
         std::to_string(c) + "," + std::to_string(d) + "," + std::to_string(e) +
         "," + std::to_string(f) + "," + info + "," + data + ")";
}

// ---------------------------------------------------------------------------
// Test control

namespace control {
namespace {

// Keeps the instance's state alive while the harness reports through it; a
// disposal asked for meanwhile runs when the last pin goes.
detail::KernelCore* Pin() {
  Global& g = G();
  std::lock_guard<std::mutex> lk(g.m);
  if (!g.core || g.core->dispose_requested) return nullptr;
  ++g.core->pins;
  return g.core;
}

void Unpin(detail::KernelCore* core) {
  Global& g = G();
  bool run = false;
  {
    std::lock_guard<std::mutex> lk(g.m);
    if (--core->pins == 0 && core->dispose_requested && !core->disposing) {
      core->disposing = true;
      run = true;
    }
  }
  if (run) RunDisposal(core);
}

void ForgetAllHeld(detail::KernelCore* core) {
  std::lock_guard<std::mutex> lk(core->m);
  for (auto it = core->tasks.begin(); it != core->tasks.end();) {
    if (it->second->held) {
      it->second->done = true;
      it = core->tasks.erase(it);
    } else {
      ++it;
    }
  }
}

// KernelCore::ForgetHeldTask for each of `ids` in turn, in one pass over the tasks: a
// bulk report of many held tasks would otherwise scan them all per id.
void ForgetHeld(detail::KernelCore* core, const std::vector<int>& ids) {
  using Entry = std::pair<uint64_t, Tasker*>;
  std::lock_guard<std::mutex> lk(core->m);
  std::unordered_map<int, std::vector<Entry>> by_id;
  for (auto& kv : core->tasks)
    if (kv.second->held) by_id[kv.second->id].emplace_back(kv.second->seq, kv.first);
  // Oldest last, so each report takes the back.
  for (auto& kv : by_id)
    std::sort(kv.second.begin(), kv.second.end(),
              [](const Entry& a, const Entry& b) { return a.first > b.first; });
  for (int id : ids) {
    auto found = by_id.find(id);
    if (found == by_id.end() || found->second.empty()) continue;
    auto task = core->tasks.find(found->second.back().second);
    found->second.pop_back();
    task->second->done = true;
    core->tasks.erase(task);
  }
}

}  // namespace

void Reset() {
  Global& g = G();
  detail::KernelCore* core = Pin();
  {
    std::lock_guard<std::mutex> lk(g.m);
    g.fault = ConstructFault::kNone;
    g.fault_text.clear();
    g.assign = AssignScript();
    g.cancel = CancelScript();
    g.last_tasker.reset();
    g.last_cancelled.reset();
    g.last_config.reset();
    g.receivers.clear();
    for (auto* c : {&g.constructions, &g.construct_faults, &g.add_ref,
                    &g.del_ref, &g.disposals, &g.set_callback_calls,
                    &g.tasker_ids, &g.caller_ids, &g.assigns, &g.refusals,
                    &g.reports, &g.cancels})
      c->store(0);
  }
  g.caught.Clear();
  g.faults.Clear();
  g.unfriendly.Restore();
  if (core) {
    if (Kernel_T* r = core->slot.Get()) {
      std::lock_guard<std::mutex> lk(g.m);
      g.receivers.insert(reinterpret_cast<uintptr_t>(r));
    }
    ForgetAllHeld(core);
    Unpin(core);
  }
}

void SetConstructFault(ConstructFault fault, const std::string& text) {
  std::lock_guard<std::mutex> lk(G().m);
  G().fault = fault;
  G().fault_text = text;
}

void SetAssignScript(const AssignScript& script) {
  std::lock_guard<std::mutex> lk(G().m);
  G().assign = script;
}

void SetCancelScript(const CancelScript& script) {
  std::lock_guard<std::mutex> lk(G().m);
  G().cancel = script;
}

std::optional<Tasker> LastTasker() {
  std::lock_guard<std::mutex> lk(G().m);
  return G().last_tasker;
}

std::optional<int> LastCancelled() {
  std::lock_guard<std::mutex> lk(G().m);
  return G().last_cancelled;
}

bool SetOperationFault(const std::string& op, FaultKind kind,
                       const std::string& what) {
  return G().faults.Set(op, kind, what);
}

std::vector<std::string> FaultOperations() { return G().faults.Known(); }

std::optional<CfgKernel> LastConfig() {
  std::lock_guard<std::mutex> lk(G().m);
  return G().last_config;
}

std::vector<Tasker> ReadHeldTaskers() {
  std::vector<std::pair<uint64_t, Tasker>> got;
  detail::KernelCore* core = Pin();
  if (!core) return {};
  {
    std::lock_guard<std::mutex> lk(core->m);
    // Read through the caller's pointer, as the kernel would when it runs
    // or cancels the task.
    for (auto& kv : core->tasks)
      if (kv.second->held) got.emplace_back(kv.second->seq, *kv.second->key);
  }
  Unpin(core);
  std::sort(got.begin(), got.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Tasker> out;
  for (auto& p : got) out.push_back(std::move(p.second));
  return out;
}

std::vector<int> HeldTasks() {
  std::vector<int> out;
  detail::KernelCore* core = Pin();
  if (!core) return out;
  {
    std::lock_guard<std::mutex> lk(core->m);
    for (auto& kv : core->tasks)
      if (kv.second->held) out.push_back(kv.second->id);
  }
  Unpin(core);
  std::sort(out.begin(), out.end());
  return out;
}

Counters GetCounters() {
  Global& g = G();
  Counters c;
  std::lock_guard<std::mutex> lk(g.m);
  c.constructions = g.constructions;
  c.construct_faults = g.construct_faults;
  c.add_ref = g.add_ref;
  c.del_ref = g.del_ref;
  c.disposals = g.disposals;
  c.set_callback_calls = g.set_callback_calls;
  c.distinct_receivers = g.receivers.size();
  c.tasker_ids = g.tasker_ids;
  c.caller_ids = g.caller_ids;
  c.assigns = g.assigns;
  c.refusals = g.refusals;
  c.reports = g.reports;
  c.cancels = g.cancels;
  c.caught_total = g.caught.Total();
  if (g.core) {
    c.instance = true;
    c.ref_count = g.core->refs;
    c.receiver = reinterpret_cast<uintptr_t>(g.core->slot.Get());
    c.worker_threads = g.core->live_workers.load();
  }
  return c;
}

std::vector<std::string> Caught() { return G().caught.Texts(); }

void ReleaseReportedId(int id) {
  Global& g = G();
  std::lock_guard<std::mutex> lk(g.ids_m);
  if (g.ids_out.erase(id)) g.ids_free.push_back(id);
}

std::vector<int> FreeIds() {
  Global& g = G();
  std::lock_guard<std::mutex> lk(g.ids_m);
  return g.ids_free;
}

void SetUnfriendly(unsigned bits) { G().unfriendly.SetBits(bits); }
unsigned GetUnfriendly() { return G().unfriendly.Bits(); }

Outcome ReportFromThread(const Report& report) {
  Outcome out;
  detail::KernelCore* core = Pin();
  if (!core) return out;
  const Tasker* key = core->ForgetHeldTask(report.tasker_id);
  std::thread t([&] {
    Delivery d = core->Deliver(report, std::chrono::milliseconds(0), key);
    out.delivered = d.delivered;
    out.thrown = d.thrown;
  });
  t.join();
  Unpin(core);
  return out;
}

void ReportLater(const Report& report, int hold_ms) {
  detail::KernelCore* core = Pin();
  if (!core) return;
  // The held task is picked when the report is made, not now: a task
  // assigned meanwhile may be the one it is for, and another report of the
  // id may come first.
  std::thread([core, report, hold_ms] {
    core->Deliver(report, std::chrono::milliseconds(hold_ms), nullptr, true);
    Unpin(core);
  }).detach();
}

BulkOutcome ReportManyFromThreads(const std::vector<int>& ids, int threads,
                                  const Report& templ) {
  BulkOutcome out;
  detail::KernelCore* core = Pin();
  if (!core) {
    out.calls = 0;
    return out;
  }
  ForgetHeld(core, ids);
  if (threads < 1) threads = 1;
  std::atomic<size_t> next{0};
  std::mutex m;
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&] {
      for (;;) {
        size_t k = next.fetch_add(1);
        if (k >= ids.size()) return;
        Report r = templ;
        r.tasker_id = ids[k];
        Delivery d = core->Deliver(r);
        std::lock_guard<std::mutex> lk(m);
        ++out.calls;
        if (d.delivered) ++out.delivered;
        if (d.thrown) {
          ++out.thrown;
          ++out.texts[*d.thrown];
        }
      }
    });
  }
  for (auto& t : pool) t.join();
  Unpin(core);
  return out;
}

bool InstancePlugins(std::vector<CfgPlugin>* out) {
  std::lock_guard<std::mutex> lk(G().m);
  if (!G().core) return false;
  if (out) *out = G().core->cfg.plugins;
  return true;
}

}  // namespace control
}  // namespace kovren
