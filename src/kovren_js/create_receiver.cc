// The report routing of PluginReceiver: each report enters the gate, is
// handed to the core found there, and leaves.
#include "create_receiver.h"

#include "create_core.h"
#include "report.h"

namespace kovren_js {

void PluginReceiver::ReturnInfo(int call, int func, int form, int type,
                                const std::string& info) {
  CallerGate<CreateCore>::Pass pass(gate_);
  if (CreateCore* core = pass.target()) {
    core->ReturnInfo(call, func, form, type, info);
  }
}

void PluginReceiver::ReturnData(int call, int func, int form, int type,
                                unsigned size, const void* data) {
  CallerGate<CreateCore>::Pass pass(gate_);
  if (CreateCore* core = pass.target()) {
    core->ReturnData(call, func, form, type, size, data);
  }
}

void PluginReceiver::ReturnCall(int caller_id, int func, int serialize_type,
                                int /*reserved*/, int return_code,
                                const std::string& return_info,
                                const std::string& result_data) {
  CallerGate<CreateCore>::Pass pass(gate_);
  CreateCore* core = pass.target();
  // No binding, so no pending call of any binding under this id.
  if (core == nullptr) {
    ThrowBack(Format(msg::kCallNotFound, "ReturnCall", func, caller_id));
  }
  core->ReturnCall(caller_id, func, serialize_type, return_code, return_info,
                   result_data);
}

}  // namespace kovren_js
