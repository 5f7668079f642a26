// The Kernel methods' work, its tasks' entries and the hand-on of results.
#include "kernel_core.h"

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <tuple>
#include <vector>
#include <utility>

#include "env_instance_data.h"
#include "env_teardown.h"
#include "kernel_directory.h"
#include "report.h"
#include "shapes.h"
#include "task_description.h"
#include "test_tallies.h"

namespace kovren_js {
namespace {

// A kernel call for a script caller; what it throws reaches script code as
// an Error (report.h).
template <class F>
auto KernelCall(Napi::Env env, const char* method, F&& f) -> decltype(f()) {
  return LibraryCall(env, msg::kKernelCallUnknown, method, std::forward<F>(f));
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Gives back the callback in `slot`, if any, on its own script thread.
void GiveBack(TargetSlot& slot, napi_env env) {
  if (ChannelTarget* t = slot.Take()) t->Unref(env);
}

// A synchronous waiter first watches the done flag for a short while: a
// quick kernel answers before a sleeping thread could even be woken, and the
// wake-up is most of a short round trip. Bounded in time, so a long wait
// costs a few hundred microseconds of spinning and then sleeps as before;
// the condition-variable protocol after it stays the one that decides.
void AwaitBriefly(const std::atomic<bool>& done) {
  constexpr auto kSpin = std::chrono::microseconds(200);
  const auto until = std::chrono::steady_clock::now() + kSpin;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (done.load(std::memory_order_acquire)) return;
      CpuRelax();
    }
    if (std::chrono::steady_clock::now() >= until) return;
  }
}

Napi::Value Fallback(Napi::Env env) { return Napi::Number::New(env, -1); }

// A synchronous task's wait for its result, up to its timeout_wait: true
// once the result is in, false when the waiter gave up (the abandoned flag
// is then set, so a late result is ReturnTask's to discard).
bool AwaitResult(PendingTask& record) {
  const int timeout = record.tasker.timeout_wait;
  if (timeout > 0) AwaitBriefly(record.done);
  std::unique_lock<std::mutex> lock(record.mutex);
  if (!record.done.load(std::memory_order_acquire) && timeout > 0) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
    record.cv.wait_until(lock, deadline, [&] {
      return record.done.load(std::memory_order_acquire);
    });
  }
  if (record.done.load(std::memory_order_acquire)) return true;
  record.abandoned.store(true, std::memory_order_release);
  return false;
}

// The result object of a synchronous task whose result came in time.
Napi::Value SyncResult(Napi::Env env, PendingTask& record) {
  Napi::Value result = shapes::TaskResult(
      env, record.return_code, record.return_info, record.TaskerId(),
      record.serialize_type, record.result_data);
  // The report that stored the result took the entry with it.
  std::string().swap(record.result_data);
  return result;
}

}  // namespace

KernelCore::~KernelCore() {
  // First: a diagnostics walk may be reading the core until it is delisted.
  kernel_directory::Delist(this);
  // Retire() took this core's entries out of the task table, and nothing
  // enters one after it; the kernel reference goes back last, with kernel_.
}

PendingRef KernelCore::FindAccepted(int tasker_id) {
  PendingRef record = PendingRef::Downcast(task_table::Find(*this, tasker_id));
  if (!record || !record->accepted.load(std::memory_order_acquire)) {
    return nullptr;
  }
  return record;
}

bool KernelCore::DescribeTestAsync(WorkEntry* entry) const {
  const ChannelTarget* target = test_async_.Get();
  if (target == nullptr) return false;
  entry->since = test_async_since_;
  DescribeTarget(*target, entry);
  return true;
}

void KernelCore::WatchEnvironment(napi_env env) {
  env_instance_data::Teardown(env).NoteAssigned();
}

void KernelCore::Retire() {
  test_async_.ReleaseIfSet();
  std::vector<AnyHold> left;
  task_table::Retire(*this, &left);
  // The records go; those whose Taskers the kernel still owes a report for
  // are kept (task_table.h) until it has reported their ids.
  for (AnyHold& hold : left) {
    static_cast<PendingTask&>(*hold).callback.ReleaseIfSet();
  }
  left.clear();
  // A report that took an entry of this core before it left the table may
  // still be at work inside it.
  task_table::WaitForReports(*this);
}

Napi::Value KernelCore::Remote(const Napi::CallbackInfo& info, bool start) {
  Napi::Env env = info.Env();
  if (!kernel_) return StatusFailure(env, -1, msg::kNoKernel);
  bool ok = false;
  std::string text;
  KernelCall(env, start ? "StartRemote" : "StopRemote", [&] {
    ok = start ? kernel_->StartRemote() : kernel_->StopRemote();
    text = kernel_->GetErrorMessage();
  });
  return ok ? StatusSuccess(env, text, 0) : StatusFailure(env, -1, text);
}

Napi::Value KernelCore::StartRemote(const Napi::CallbackInfo& info) {
  return Remote(info, true);
}

Napi::Value KernelCore::StopRemote(const Napi::CallbackInfo& info) {
  return Remote(info, false);
}

Napi::Value KernelCore::CheckConnect(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!kernel_) {
    ThrowReport(env, Format(msg::kNoKernelNamed, "CheckConnect"));
    return Napi::Boolean::New(env, false);
  }
  bool connected =
      KernelCall(env, "CheckConnect", [&] { return kernel_->CheckConnect(); });
  return Napi::Boolean::New(env, connected);
}

Napi::Value KernelCore::GetTaskerID(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!kernel_) {
    ThrowReport(env, Format(msg::kNoKernelNamed, "GetTaskerID"));
    return Fallback(env);
  }
  int id =
      KernelCall(env, "GetTaskerID", [&] { return kernel_->GetTaskerID(); });
  return Napi::Number::New(env, id);
}

Napi::Value KernelCore::Test(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!kernel_) {
    ThrowReport(env, Format(msg::kNoKernelNamed, "Test"));
    return Fallback(env);
  }
  int value = KernelCall(env, "Test", [&] { return kernel_->Test(); });
  return Napi::Number::New(env, value);
}

Napi::Value KernelCore::TestJson(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1) {
    ThrowReport(env, Format(msg::kCountWrong, "TestJson"));
    return Fallback(env);
  }
  if (!info[0].IsString()) {
    ThrowReport(env, Format(msg::kTypeWrong, "TestJson"));
    return Fallback(env);
  }
  if (!kernel_) {
    ThrowReport(env, Format(msg::kNoKernelNamed, "TestJson"));
    return Fallback(env);
  }
  std::string text = info[0].As<Napi::String>().Utf8Value();
  std::string answer =
      KernelCall(env, "TestJson", [&] { return kernel_->TestJson(text); });
  return Utf8(env, answer);
}

Napi::Value KernelCore::TestAsync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1) {
    ThrowReport(env, Format(msg::kCountWrong, "TestAsync"));
    return Fallback(env);
  }
  if (!info[0].IsFunction()) {
    ThrowReport(env, Format(msg::kTypeWrong, "TestAsync"));
    return Fallback(env);
  }
  if (!kernel_) {
    ThrowReport(env, Format(msg::kNoKernelNamed, "TestAsync"));
    return Fallback(env);
  }
  // Only this script thread fills the slot; ReturnTask only empties it. A
  // function already waiting stays the one that gets fed.
  ChannelTarget* created = nullptr;
  if (test_async_.Get() == nullptr) {
    created = ChannelTarget::New(env, env_instance_data::SharedChannel(env), info[0],
                                 LaneOf::kTasks, keeper_.In(env));
    if (!test_async_.Put(created)) {
      created->Unref(env);
      created = nullptr;
    } else {
      test_async_since_ = WorkClock::now();
    }
  }
  std::string info_text = msg::kTaskDone;
  std::string data_text = "TestAsync";
  std::string answer;
  try {
    answer = KernelCall(env, "TestAsync", [&] {
      return kernel_->TestAsync(12, 34, 56, 78, 90, 0, info_text, data_text);
    });
  } catch (...) {
    // Leave nothing behind that this failed call registered.
    if (created != nullptr && test_async_.TakeIf(created)) created->Unref(env);
    throw;
  }
  return Utf8(env, answer);
}

Napi::Value KernelCore::CancelTask(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() != 1) return StatusFailure(env, -1, msg::kCountWrongPlain);
  if (!info[0].IsNumber()) return StatusFailure(env, -1, msg::kTypeWrongPlain);
  if (!kernel_) return StatusFailure(env, -1, msg::kNoKernel);
  const int id = info[0].As<Napi::Number>().Int32Value();
  // A task still on its way into the kernel (assigned from another
  // environment, Kernel::AssignTask not returned yet) is not found either.
  PendingRef record = FindAccepted(id);
  if (!record) return StatusFailure(env, -1, msg::kCancelNotFound);
  // `record` keeps the Tasker alive for the call even if ReturnTask removes
  // the entry meanwhile.
  int code;
  std::string text;
  std::tie(code, text) = KernelCall(
      env, "CancelTask", [&] { return kernel_->CancelTask(&record->tasker); });
  if (code < 0) return StatusFailure(env, code, Format(msg::kCancelRefused, text));
  return StatusSuccess(env, msg::kCancelIssued, id);
}

Napi::Value KernelCore::AssignTask(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const size_t argc = info.Length();
  if (argc != 1 && argc != 2) return StatusFailure(env, -1, msg::kCountWrongPlain);
  if (!IsObjectLike(info[0])) return StatusFailure(env, -1, msg::kTypeWrongPlain);
  if (!kernel_) return StatusFailure(env, -1, msg::kNoKernel);

  PendingRef record = NewPendingTask();
  // The read also draws the id for a tasker_id of 0 or less.
  const TaskerRead read = KernelCall(env, "AssignTask", [&] {
    return ReadTasker(info[0].As<Napi::Object>(), argc == 2, record->tasker,
                      *kernel_.get());
  });
  if (read.code < 0) {
    Napi::Object status = StatusFailure(env, read.code, msg::kTaskArgsWrong);
    const std::string key = FailedTaskKey(read);
    if (!key.empty()) AddStatusDetail(status, msg::kKeyPath, key);
    return status;
  }
  return Assign(env, std::move(record), argc == 2 ? info[1] : Napi::Value(),
                read.accepted_status);
}

Napi::Value KernelCore::Assign(Napi::Env env, PendingRef record,
                               Napi::Value callback,
                               Napi::Value accepted_status) {
  const bool async = !callback.IsEmpty();
  PrepareRecord(env, *record, callback);
  if (!Register(record)) {
    // The object behind this core is gone (a GetKernel().AssignTask that
    // read the current core just before it was collected).
    GiveBack(record->callback, env);
    return StatusFailure(env, -1, msg::kNoKernel);
  }
  int code;
  std::string text;
  std::tie(code, text) = HandToKernel(env, *record);
  if (code < 0) return StatusFailure(env, code, text);
  if (async) return accepted_status;
  if (AwaitResult(*record)) return SyncResult(env, *record);
  return CancelAbandoned(env, *record);
}

void KernelCore::PrepareRecord(Napi::Env env, PendingTask& record,
                               Napi::Value callback) {
  record.env = env;
  record.assigned_at = WorkClock::now();
  if (callback.IsEmpty()) return;
  // Throws "Invalid argument" when the callback is not a function; nothing
  // is registered yet.
  record.callback.Put(
      ChannelTarget::New(env, env_instance_data::SharedChannel(env), callback,
                         LaneOf::kTasks, keeper_.In(env)));
  WatchEnvironment(env);
}

bool KernelCore::Register(const PendingRef& record) {
  // Registered, and counted for its id, before the kernel sees it: a result
  // reported from inside Kernel::AssignTask already finds it.
  AnyHold replaced;
  if (!task_table::Enter(*this, record, &replaced)) return false;
  if (replaced) {
    // Its callback can never be called now; let go of it so it does not keep
    // the process alive. The kernel still owes a report for its Tasker, so
    // the task table keeps the record once its last reference goes.
    static_cast<PendingTask&>(*replaced).callback.ReleaseIfSet();
  }
  return true;
}

std::tuple<int, std::string> KernelCore::HandToKernel(Napi::Env env,
                                                      PendingTask& record) {
  // A refused task, or one whose AssignTask threw, is never reported.
  auto refused = [&] {
    task_table::NotAccepted(*this, record);
    GiveBack(record.callback, env);
  };
  std::tuple<int, std::string> answer;
  try {
    answer = KernelCall(
        env, "AssignTask", [&] { return kernel_->AssignTask(&record.tasker); });
  } catch (...) {
    refused();
    throw;
  }
  if (std::get<0>(answer) < 0) {
    refused();
    return answer;
  }
  // Visible to CancelTask from here on, in every environment: the kernel
  // has the task (the release pairs with FindAccepted's acquire, so a
  // canceller also sees everything the call did).
  record.accepted.store(true, std::memory_order_release);
  return answer;
}

Napi::Value KernelCore::CancelAbandoned(Napi::Env env, PendingTask& record) {
  // The entry stays: the late report takes it and discards its result.
  int code;
  std::string text;
  std::tie(code, text) = KernelCall(
      env, "AssignTask", [&] { return kernel_->CancelTask(&record.tasker); });
  if (code < 0) {
    return StatusFailure(env, code, Format(msg::kSyncTimeoutCancelRefused, text));
  }
  return StatusFailure(env, -1, msg::kSyncTimeoutCancelIssued);
}

void KernelCore::HandOn(const PendingRef& record,
                        int tasker_id, int serialize_type, int return_code,
                        const std::string& return_info,
                        const std::string& result_data, bool* taken) {
  if (test_tallies::HandOnFails()) throw std::runtime_error("hand-on fault");
  if (record->callback.Get() != nullptr) {
    auto event = std::make_unique<TaskResultRecord>(
        return_code, return_info, tasker_id, serialize_type, result_data);
    // The record takes over the pending record's hold on the callback.
    event->target = record->callback.Take();
    if (event->target != nullptr) {
      const QueueOutcome out = QueueOrGiveUp(event->target, event);
      if (out.what == Queued::kRefused) {
        // Kept for another report (the caller puts the entry back); the
        // record goes without its target.
        ChannelTarget* target = event->target;
        event->target = nullptr;
        if (!record->callback.Put(target)) target->Unref();
      }
      // Queued, or its environment is gone: either way the report has been
      // taken, with the entry it took.
      if (out.what != Queued::kRefused) *taken = true;
      if (!out.ok()) {
        ThrowBack(Format(msg::kResultQueueFailed, "ReturnTask",
                         static_cast<int>(out.status)));
      }
      return;
    }
  }

  bool abandoned;
  {
    std::lock_guard<std::mutex> lock(record->mutex);
    record->return_code = return_code;
    record->return_info = return_info;
    record->serialize_type = serialize_type;
    record->result_data = result_data;
    record->done.store(true, std::memory_order_release);
    abandoned = record->abandoned.load(std::memory_order_acquire);
  }
  *taken = true;
  // Woken outside the lock, so the waiter does not wake only to block on
  // the mutex this thread still holds. The flag was set under the lock, so
  // no wake-up can fall between the waiter's test and its sleep; `record`
  // keeps the condition variable alive.
  record->cv.notify_all();
  // The waiter has given up: nobody reads the result.
  if (abandoned) std::string().swap(record->result_data);
}

void KernelCore::FeedTestAsync(int a, int tasker_id, int c, int d, int e,
                               const std::string& result_data) {
  ChannelTarget* target = test_async_.Take();
  if (target == nullptr) return;
  std::unique_ptr<TestEventRecord> events[2];
  try {
    for (uint32_t step = 1; step <= 2; ++step) {
      auto& event = events[step - 1];
      event = std::make_unique<TestEventRecord>();
      // 32-bit wrap-around, as the kernel's own ids would.
      const int second = static_cast<int>(static_cast<uint32_t>(tasker_id) + step);
      event->values[0] = a;
      event->values[1] = second;
      event->values[2] = c;
      event->values[3] = d;
      event->values[4] = e;
      event->values[5] = 0;
      event->info = msg::kTaskDone;
      event->data = result_data;
    }
  } catch (...) {
    target->Unref();
    throw;
  }
  // Each record holds the callback until delivered: the slot's hold moves
  // into the second, the first takes one more. A record left unqueued lets
  // its hold go with it.
  target->Ref();
  events[0]->target = target;
  events[1]->target = target;
  napi_status status = QueueOrGiveUp(target, events[0]).status;
  if (status == napi_ok) status = QueueOrGiveUp(target, events[1]).status;
  if (status != napi_ok) {
    ThrowBack(Format(msg::kResultQueueFailed, "ReturnTask",
                     static_cast<int>(status)));
  }
}

}  // namespace kovren_js
