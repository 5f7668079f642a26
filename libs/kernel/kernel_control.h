// Test control of the local kernel build. Exported from libkovren_kernel.so
// so that the test harness (and the plugin build) reach the same state as the
// addon. Not part of the product's interface.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Kernel.h"
#include "fault_switches.h"

namespace kovren {
namespace control {

// The eight values of one ReturnTask call.
struct Report {
  int a = 0;
  int tasker_id = 0;
  int c = 0;
  int d = 0;
  int serialize_type = 0;
  int return_code = 0;
  std::string return_info;
  std::string result_data;
};

enum class ConstructFault { kNone, kStd, kNonStd };

enum class AssignMode { kRun, kRefuse, kHold, kReport };

struct AssignScript {
  AssignMode mode = AssignMode::kRun;
  // What AssignTask returns for refuse/hold/report.
  int code = 0;
  std::string text;
  // For kReport: what is reported from inside AssignTask.
  Report report;
  bool report_own_id = true;  // use the tasker's id instead of report.tasker_id
  // Every mode: AssignTask first sleeps this long, before it looks at the
  // Tasker (a window a caller's other threads can act in).
  int pause_ms = 0;
};

struct CancelScript {
  bool scripted = false;
  int code = 0;
  std::string text;
};

struct Counters {
  uint64_t constructions = 0;
  uint64_t construct_faults = 0;
  uint64_t add_ref = 0;
  uint64_t del_ref = 0;
  int ref_count = 0;
  bool instance = false;
  uint64_t disposals = 0;
  uint64_t set_callback_calls = 0;
  uint64_t distinct_receivers = 0;
  uintptr_t receiver = 0;
  uint64_t tasker_ids = 0;
  uint64_t caller_ids = 0;
  uint64_t assigns = 0;
  uint64_t refusals = 0;
  uint64_t reports = 0;
  uint64_t cancels = 0;
  uint64_t caught_total = 0;
  int worker_threads = 0;
};

// Everything back to default; counters to zero; held tasks forgotten;
// operation faults off; unfriendly switches back to KOVREN_LIBS_UNFRIENDLY.
void Reset();

void SetConstructFault(ConstructFault fault, const std::string& text);
void SetAssignScript(const AssignScript& script);
void SetCancelScript(const CancelScript& script);

// Makes operation `op` (a Kernel member's name, see FaultOperations) throw
// on every call from now on: a std::runtime_error(what) for kStd, an int for
// kNonStd; kNone switches it off again. False for an unknown name. Reset()
// switches every one off.
bool SetOperationFault(const std::string& op, detail::FaultKind kind,
                       const std::string& what);
std::vector<std::string> FaultOperations();

// Copy of the configuration given to the last Kernel constructor call
// (recorded before a construction fault is thrown).
std::optional<CfgKernel> LastConfig();

// Copies of the held tasks' Taskers, read through the pointers the caller
// gave AssignTask, in acceptance order.
std::vector<Tasker> ReadHeldTaskers();

// Copy of the last Tasker given to AssignTask.
std::optional<Tasker> LastTasker();
std::optional<int> LastCancelled();
std::vector<int> HeldTasks();

Counters GetCounters();
std::vector<std::string> Caught();

// Outcome of one ReturnTask attempt: delivered is false when no receiver was
// registered; thrown holds what the receiver threw back.
struct Outcome {
  bool delivered = false;
  std::optional<std::string> thrown;
};

// Calls ReturnTask of the current receiver on a new library thread and waits
// for it.
Outcome ReportFromThread(const Report& report);

// Starts a report on a new library thread and returns at once: the thread
// reads the current receiver now and calls it hold_ms later (a call in
// flight, for replacement tests). The kernel stays alive until it is over.
void ReportLater(const Report& report, int hold_ms);

struct BulkOutcome {
  uint64_t calls = 0;
  uint64_t delivered = 0;
  uint64_t thrown = 0;
  std::map<std::string, uint64_t> texts;
};
// Reports every id in ids (other values from the template) from `threads`
// concurrent library threads.
BulkOutcome ReportManyFromThreads(const std::vector<int>& ids, int threads,
                                  const Report& templ);

// Unfriendly switches of the kernel build (bits of detail::Unfriendly, see
// unfriendly_switches.h).
void SetUnfriendly(unsigned bits);
unsigned GetUnfriendly();

// Under reuse_ids: `id` was reported, so it may be handed out again (ids
// this build did not hand out, or already given back, are ignored). The
// plugin build calls it for caller ids.
void ReleaseReportedId(int id);
// Under reuse_ids / reuse_at_entry: the reported ids waiting to be handed
// out again, the next one last.
std::vector<int> FreeIds();

// For the plugin build: the plugins configured for the current instance;
// false when there is no instance.
bool InstancePlugins(std::vector<CfgPlugin>* out);

}  // namespace control
}  // namespace kovren
