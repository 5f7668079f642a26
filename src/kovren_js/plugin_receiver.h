// PluginReceiver: the Plugin_C receiver handed to one plugin, which lives for
// the rest of the process and routes each report to the binding currently
// registered for that plugin.
//
// A plugin may keep calling a receiver it was given, from its own threads,
// for as long as it likes: the tables promise neither that SetCallback waits
// for calls already running nor that withdrawing with SetCallback(nullptr)
// succeeds. So the receiver is never freed (plugins live for the process,
// and there is one receiver per plugin), and it reaches the per-object state
// only through a CallerGate (caller_gate.h): a Create's destructor takes its
// core out of the gate and waits for the reports already inside to leave
// before anything of the core is released. A report that finds no core was
// meant for a binding that is gone: events are dropped, a call result is
// reported back as not found.
//
// Written over the type of its target so that the native tests can drive
// the routing over a stand-in; the addon's receiver is PluginReceiver.
#pragma once

#include <string>

#include "Plugin.h"
#include "caller_gate.h"
#include "messages.h"
#include "schedule_points.h"
#include "thrown_back.h"

namespace kovren_js {

template <class Core>
class GatedPluginReceiver final : public lutami::Plugin_C {
 public:
  GatedPluginReceiver() = default;
  GatedPluginReceiver(const GatedPluginReceiver&) = delete;
  GatedPluginReceiver& operator=(const GatedPluginReceiver&) = delete;

  // Each report enters the gate, is handed to the core found there, and
  // leaves.
  void ReturnInfo(int call, int func, int form, int type,
                  const std::string& info) override {
    typename CallerGate<Core>::Pass pass(gate_);
    if (Core* core = pass.target()) {
      KOVREN_JS_SCHEDULE_POINT(kRouteEntered, this);
      core->ReturnInfo(call, func, form, type, info);
    }
  }

  void ReturnData(int call, int func, int form, int type, unsigned size,
                  const void* data) override {
    typename CallerGate<Core>::Pass pass(gate_);
    if (Core* core = pass.target()) {
      KOVREN_JS_SCHEDULE_POINT(kRouteEntered, this);
      core->ReturnData(call, func, form, type, size, data);
    }
  }

  void ReturnCall(int caller_id, int func, int serialize_type,
                  int /*reserved*/, int return_code,
                  const std::string& return_info,
                  const std::string& result_data) override {
    typename CallerGate<Core>::Pass pass(gate_);
    Core* core = pass.target();
    // No binding, so no pending call of any binding under this id.
    if (core == nullptr) {
      ThrowBack(Format(msg::kCallNotFound, "ReturnCall", func, caller_id));
    }
    KOVREN_JS_SCHEDULE_POINT(kRouteEntered, this);
    core->ReturnCall(caller_id, func, serialize_type, return_code,
                     return_info, result_data);
  }

  // Script thread, under the registry lock (create_registry.cc).
  CallerGate<Core>& gate() { return gate_; }

 private:
  CallerGate<Core> gate_;
};

class CreateCore;
using PluginReceiver = GatedPluginReceiver<CreateCore>;

}  // namespace kovren_js
