// ReportUncaught: the runtime's report of an uncaught exception, made at once
// or, where the runtime needs it, from a turn of its own.
#include "uncaught.h"

#include <cstring>

namespace kovren_js {
namespace {

// Deno's Node-API ends a process whose uncaught exception is reported from
// inside a thread-safe function's call without printing it (`Uncaught
// null`); from an asynchronous work item's completion it prints the error
// like any other. Its runtime names itself in the version record.
bool ReportsOnlyFromOwnTurn(napi_env env) {
  const napi_node_version* version = nullptr;
  return napi_get_node_version(env, &version) == napi_ok &&
         version != nullptr && version->release != nullptr &&
         std::strcmp(version->release, "Deno") == 0;
}

// A pending exception left over by a failed step would make the runtime
// refuse every call below; the error being reported is the one that
// matters. (Deno keeps a thrown null or undefined pending after node-addon-api
// took it.)
void ClearPending(napi_env env) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value ignored;
    napi_get_and_clear_last_exception(env, &ignored);
  }
}

void ReportNow(napi_env env, napi_value error) {
  ClearPending(env);
  napi_fatal_exception(env, error);
}

// One report waiting for its turn: the error is kept as the one property of
// an object of the addon's own (a reference to a value that is not an object
// is not allowed on every runtime), defined, never assigned, so no setter of
// script code's runs.
struct LateReport {
  napi_ref holder = nullptr;
  napi_async_work work = nullptr;

  static constexpr const char* kKey = "error";

  static void Execute(napi_env, void*) {}

  static void Complete(napi_env env, napi_status, void* data) {
    auto* report = static_cast<LateReport*>(data);
    napi_value holder = nullptr, error = nullptr;
    const bool kept =
        napi_get_reference_value(env, report->holder, &holder) == napi_ok &&
        holder != nullptr &&
        napi_get_named_property(env, holder, kKey, &error) == napi_ok;
    napi_delete_reference(env, report->holder);
    napi_delete_async_work(env, report->work);
    delete report;
    if (kept) ReportNow(env, error);
  }

  static bool Queue(napi_env env, napi_value error) {
    napi_value holder, name;
    const napi_property_descriptor slot = {kKey,    nullptr, nullptr,
                                           nullptr, nullptr, error,
                                           napi_default, nullptr};
    if (napi_create_object(env, &holder) != napi_ok ||
        napi_define_properties(env, holder, 1, &slot) != napi_ok ||
        napi_create_string_utf8(env, "", 0, &name) != napi_ok) {
      return false;
    }
    auto* report = new LateReport;
    if (napi_create_reference(env, holder, 1, &report->holder) != napi_ok) {
      delete report;
      return false;
    }
    if (napi_create_async_work(env, nullptr, name, &Execute, &Complete, report,
                               &report->work) != napi_ok) {
      napi_delete_reference(env, report->holder);
      delete report;
      return false;
    }
    if (napi_queue_async_work(env, report->work) != napi_ok) {
      napi_delete_async_work(env, report->work);
      napi_delete_reference(env, report->holder);
      delete report;
      return false;
    }
    return true;
  }
};

}  // namespace

void ReportUncaught(napi_env env, napi_value error) noexcept {
  ClearPending(env);
  if (ReportsOnlyFromOwnTurn(env) && LateReport::Queue(env, error)) return;
  ReportNow(env, error);
}

}  // namespace kovren_js
