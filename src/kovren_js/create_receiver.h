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
#pragma once

#include <string>

#include "Plugin.h"
#include "caller_gate.h"

namespace kovren_js {

class CreateCore;

class PluginReceiver final : public lutami::Plugin_C {
 public:
  PluginReceiver() = default;
  PluginReceiver(const PluginReceiver&) = delete;
  PluginReceiver& operator=(const PluginReceiver&) = delete;

  void ReturnInfo(int call, int func, int form, int type,
                  const std::string& info) override;
  void ReturnData(int call, int func, int form, int type, unsigned size,
                  const void* data) override;
  void ReturnCall(int caller_id, int func, int serialize_type, int reserved,
                  int return_code, const std::string& return_info,
                  const std::string& result_data) override;

  // Script thread, under the registry lock (create_registry.cc).
  CallerGate<CreateCore>& gate() { return gate_; }

 private:
  CallerGate<CreateCore> gate_;
};

}  // namespace kovren_js
