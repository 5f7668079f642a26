// Process-wide state of the plugin binding, shared by every script
// environment that loaded the module, under one registry lock:
//
//  - the instance registry: instance name (byte-wise order) -> the core of
//    the Create registered under it. It holds no reference; an entry is
//    removed by the release of the Create it designates (its destructor, or
//    its environment's teardown if that comes first);
//  - the plugin receivers: one PluginReceiver (plugin_receiver.h) per plugin
//    ever registered with, created on first use and never freed, routing to
//    the core registered last for that plugin.
//
// A construction holds the lock from its name check to its entry
// (Registration), so of several environments constructing one name at once
// exactly one registers and the others find the name taken. Library
// operations run under the lock (the construction's kernel and plugin
// look-ups, SetCallback): none of them can wait for the lock, since the
// receivers' operations never take it. The kernel reference may be taken
// while the lock is held, never the other way round. Everything lives in
// leaked storage: plugin threads and late environments may still reach it
// while static destructors run at exit.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Plugin.h"
#include "plugin_receiver.h"

namespace kovren_js {

class Channel;
struct OutstandingWork;

namespace create_registry {

// One construction's hold on the registry, from the name check to the entry.
// Every member may throw (lock or allocation failure); nothing is left
// registered then.
class Registration {
 public:
  Registration();  // takes the registry lock
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  bool Taken(const std::string& name) const;

  // Makes `core` the binding of `name` and the target of `plugin`'s
  // receiver, and hands that receiver to the plugin with SetCallback. When
  // SetCallback throws, the entry and the routing are undone and the
  // exception goes on. Returns the receiver, which Unregister needs.
  PluginReceiver* Register(const std::string& name,
                           const std::shared_ptr<CreateCore>& core,
                           lutami::Plugin_X* plugin);

 private:
  std::unique_lock<std::mutex> lock_;
};

// The core registered under `name`, shared with the caller, or null when
// none is. Takes the registry lock itself, so never from inside a
// Registration. The core found may be closed already, or close right after
// (its Create is being released): the caller checks CreateCore::Closed, and
// a GetCreate's every call through the core checks again. May throw (lock
// failure).
std::shared_ptr<CreateCore> Find(const std::string& name);

// Test counts: the pending asynchronous calls of every registered binding,
// those whose results go to `channel` and all. May throw (lock failure).
struct PendingCallCount {
  int64_t here = 0;
  int64_t total = 0;
};
PendingCallCount CountPendingCalls(const Channel* channel);
// Test counts: the active subscriptions of every registered binding whose
// callbacks are on `channel`. May throw (lock failure).
int64_t CountSubscriptions(const Channel* channel);

// On demand (diagnostics), on the script thread of `channel`: the pending
// calls and subscriptions of every registered binding (CreateCore::
// ListOutstanding). A binding that is not registered has none: its Create's
// destructor ended them as it left the registry. Throws std::bad_alloc (or
// a lock failure).
void ListOutstanding(const Channel* channel, OutstandingWork* out);

// Script thread, from the destructor of a Create that registered: removes
// its entry, takes `core` out of the plugin's receiver when it is still the
// one served, waits for the reports already inside it, and then asks the
// plugin to stop reporting (SetCallback(nullptr); what that call does or
// throws no longer matters). When this returns, no report reaches `core`.
void Unregister(const std::string& name, CreateCore* core,
                PluginReceiver* receiver, lutami::Plugin_X* plugin) noexcept;

// Script thread, from every subscribe: makes sure that when `env` is torn
// down, the subscriptions it made on any registered binding end
// (EnvTeardown::EndWork, env_teardown.h). Throws Napi::Error.
void WatchEnvironment(napi_env env);

// That work, on the thread of the environment whose shared channel is
// `channel`: the subscriptions made there end on every registered binding.
void EndSubscriptionsOn(const Channel* channel) noexcept;

}  // namespace create_registry
}  // namespace kovren_js
