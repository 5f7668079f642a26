// The process-lived task receiver and its directory of cores.
#include "task_receiver.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "caller_gate.h"
#include "kernel_core.h"
#include "report.h"
#include "task_records.h"
#include "tasker_keeping.h"

namespace kovren_js {
namespace task_receiver {
namespace {

// One listed core, and the gate through which reports reach it: the same
// guarded, counted route the plugin receivers use, one gate per core since a
// report picks its core by tasker id among several.
struct Entry {
  explicit Entry(KernelCore* c) : core(c) { gate.Exchange(c); }
  KernelCore* const core;
  CallerGate<KernelCore> gate;
};

// Leaked, like the receiver: kernel threads may still report while static
// destructors run at exit.
struct Directory {
  std::mutex mutex;              // the list; never held around a call
  std::vector<Entry*> entries;  // enlisting order; owned
};

Directory& Dir() {
  static Directory* d = new Directory;
  return *d;
}

// A report's stay in the core whose map holds its tasker id. Counted under
// the directory mutex, so a core being delisted either sees the count or is
// no longer found.
class Visit {
 public:
  explicit Visit(int tasker_id) {
    Directory& d = Dir();
    std::lock_guard<std::mutex> lock(d.mutex);
    // Newest first: of several objects holding one id, the one constructed
    // (and so registered) last has the first claim on its report.
    // One core's pending lock at a time, inside the directory mutex; nothing
    // takes them the other way round.
    for (auto it = d.entries.rbegin(); it != d.entries.rend(); ++it) {
      Entry* e = *it;
      record_ = e->core->Claim(tasker_id);
      if (record_) {
        pass_.emplace(e->gate);
        return;
      }
    }
  }
  ~Visit() {
    record_.reset();
    // The entry may be freed as soon as the pass is given back: not touched
    // after.
    pass_.reset();
  }
  Visit(const Visit&) = delete;
  Visit& operator=(const Visit&) = delete;

  KernelCore* core() const { return pass_ ? pass_->target() : nullptr; }
  const PendingRef& record() const { return record_; }

 private:
  std::optional<CallerGate<KernelCore>::Pass> pass_;
  PendingRef record_;
};

class TaskReceiver final : public kovren::Kernel_T {
 public:
  void ReturnTask(int a, int tasker_id, int c, int d, int serialize_type,
                  int return_code, std::string& return_info,
                  std::string& result_data) override {
    Route(a, tasker_id, c, d, serialize_type, return_code, return_info,
          result_data);
  }
};

}  // namespace

kovren::Kernel_T* Receiver() {
  static TaskReceiver* receiver = new TaskReceiver;
  return receiver;
}

void Route(int a, int tasker_id, int c, int d, int serialize_type,
           int return_code, const std::string& return_info,
           const std::string& result_data) {
  // The moment of the report: the kernel is done with one Tasker of this id
  // from here on (tasker_keeping).
  const tasker_keeping::ReportEntry entry(tasker_id);
  Visit visit(tasker_id);
  KernelCore* core = visit.core();
  if (core == nullptr) {
    ThrowBack(Format(msg::kResultNotFound, "ReturnTask", d, tasker_id));
  }
  const PendingRef& record = visit.record();
  entry.Found(*record);
  try {
    GuardCallback(msg::kResultFailed, msg::kResultUnknown, "ReturnTask", d,
                  tasker_id, [&] {
                    core->HandOn(record, tasker_id, serialize_type,
                                 return_code, return_info, result_data);
                  });
  } catch (...) {
    // Nothing was handed on; an entry still listed waits for another report.
    record->claimed.store(false, std::memory_order_release);
    throw;
  }
  // The object that had the task gets the test events.
  core->FeedTestAsync(a, tasker_id, c, d, serialize_type, result_data);
}

void DropEnvironment(napi_env env) {
  Directory& d = Dir();
  // Each core's pending lock inside the directory mutex, as a report takes
  // them; targets are given back after the core's lock is let go.
  std::lock_guard<std::mutex> lock(d.mutex);
  for (Entry* e : d.entries) e->core->DropTasksOf(env);
}

void Enlist(KernelCore* core) {
  auto entry = std::make_unique<Entry>(core);
  Directory& d = Dir();
  std::lock_guard<std::mutex> lock(d.mutex);
  d.entries.push_back(entry.get());
  entry.release();
}

void Delist(KernelCore* core) {
  Entry* entry = nullptr;
  {
    Directory& d = Dir();
    std::lock_guard<std::mutex> lock(d.mutex);
    auto it = std::find_if(d.entries.begin(), d.entries.end(),
                           [&](const Entry* e) { return e->core == core; });
    if (it == d.entries.end()) return;
    entry = *it;
    d.entries.erase(it);
  }
  // Reports inside it only queue, release and notify: they never wait, so
  // this wait is short. Taken off the list first, so no new report enters.
  entry->gate.ClearIf(core);
  delete entry;
}

}  // namespace task_receiver
}  // namespace kovren_js
