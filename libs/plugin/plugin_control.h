// Test control of the local plugin build. Exported from liblutami_plugin.so
// so that the test harness reaches the same state as the addon. Not part of
// the product's interface.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Plugin.h"
#include "fault_switches.h"

namespace lutami {
namespace control {

// Names of the plugins this build knows, in a fixed order.
std::vector<std::string> KnownPlugins();

struct CallReport {
  int caller_id = 0;
  int func = 0;
  int serialize_type = 0;
  int reserved = 0;
  int return_code = 0;
  std::string return_info;
  std::string result_data;
};

struct InfoEvent {
  int call = 0, func = 0, form = 0, type = 0;
  std::string info;
};

struct DataEvent {
  int call = 0, func = 0, form = 0, type = 0;
  unsigned size = 0;
  const void* data = nullptr;
};

enum class AsyncMode { kRun, kRefuse, kHold, kReport };

struct AsyncScript {
  AsyncMode mode = AsyncMode::kRun;
  int code = 0;  // what CallAsync returns
  CallReport report;
  bool report_own_id = true;     // caller_id of the call, not report.caller_id
  bool report_own_first = true;  // func = the call's first, not report.func
};

struct SyncCall {
  std::string plugin;
  int first = 0, second = 0;
  std::string text;
};

struct AsyncCall {
  std::string plugin;
  int caller_id = 0, first = 0, second = 0;
  std::string text;
};

struct PluginCounters {
  bool hosted = false;
  uint64_t set_callback_calls = 0;
  bool callback_set = false;
  uintptr_t receiver = 0;
  uint64_t distinct_receivers = 0;
  uint64_t sync_calls = 0;
  uint64_t async_calls = 0;
  uint64_t reports = 0;  // ReturnCall deliveries
  uint64_t info_events = 0;
  uint64_t data_events = 0;
};

struct Counters {
  bool service = false;   // switched on by the harness
  bool instance = false;  // Plugin_S::GetInstance() would return non-null
  std::map<std::string, PluginCounters> plugins;
};

void Reset();

// Makes operation `op` (Plugin_S::GetInstance as "GetInstance", GetPluginX,
// or a Plugin_X member of any plugin) throw on every call from now on, as
// kovren::control::SetOperationFault does. CallSync and CallAsync record the
// call (LastSync/LastAsync, counters) before they throw. False for an
// unknown name. Reset() switches every one off.
bool SetOperationFault(const std::string& op, kovren::detail::FaultKind kind,
                       const std::string& what);
std::vector<std::string> FaultOperations();

void SetService(bool on);
// nullopt: follow the kernel's configuration.
void SetPluginOverride(const std::string& name, std::optional<bool> on);
// nullopt: CallSync echoes its text.
void SetSyncAnswer(const std::string& name, std::optional<std::string> answer);
void SetAsyncScript(const std::string& name, const AsyncScript& script);
void SetTickerRate(int per_second);

std::optional<SyncCall> LastSync();
std::optional<AsyncCall> LastAsync();
std::vector<int> HeldCalls(const std::string& name);

Counters GetCounters();
std::vector<std::string> Caught();

// Unfriendly switches of the plugin build (bits of kovren::detail::Unfriendly,
// see unfriendly_switches.h); Reset() puts back KOVREN_LIBS_UNFRIENDLY's.
void SetUnfriendly(unsigned bits);
unsigned GetUnfriendly();

// The plugin object of that name whether or not it is hosted; null for names
// this build does not know.
Plugin_X* Find(const std::string& name);

struct Outcome {
  bool delivered = false;
  std::optional<std::string> thrown;
};

// Each calls the receiver currently registered with the plugin from a new
// library thread and waits for it.
Outcome RaiseCall(const std::string& name, const CallReport& r);
Outcome RaiseInfo(const std::string& name, const InfoEvent& e);
Outcome RaiseData(const std::string& name, const DataEvent& e);

// Starts a call report on a new library thread and returns at once (a held
// call with that caller id stops being held).
void RaiseCallLater(const std::string& name, const CallReport& r);

// Starts an info event on a new library thread and returns at once: the
// thread reads the current receiver now and calls it hold_ms later (a call
// in flight, for replacement tests).
void RaiseInfoLater(const std::string& name, const InfoEvent& e, int hold_ms);

struct BulkOutcome {
  uint64_t calls = 0;
  uint64_t delivered = 0;
  uint64_t thrown = 0;
  std::map<std::string, uint64_t> texts;
};
// `threads` threads each publish `per_thread` events: event i of thread t has
// call = i, func = t, form = 0, type = 1 (info) or 2 (data).
BulkOutcome Publish(const std::string& name, int threads, int per_thread,
                    bool data, const std::string& info, const void* bytes,
                    unsigned size);

}  // namespace control
}  // namespace lutami
