// The instance registry and the plugin receivers, with the one lock that
// makes a Create's name check, SetCallback and entry a single step.
#include "create_registry.h"

#include <napi.h>

#include <map>
#include <vector>

#include "channel.h"
#include "create_core.h"
#include "plugin_receiver.h"
#include "env_instance_data.h"
#include "env_teardown.h"

namespace kovren_js {
namespace create_registry {

namespace {

struct Entry {
  const CreateCore* designates;
  std::weak_ptr<CreateCore> core;
};

struct Registry {
  std::mutex lock;
  std::map<std::string, Entry> by_name;  // std::string compares byte-wise
  // Never erased: a plugin may report to its receiver at any time.
  std::map<lutami::Plugin_X*, PluginReceiver*> receivers;
};

Registry& registry() {
  static Registry* const it = new Registry;
  return *it;
}

// Under the lock.
PluginReceiver& ReceiverOf(Registry& r, lutami::Plugin_X* plugin) {
  PluginReceiver*& slot = r.receivers[plugin];
  if (slot == nullptr) slot = new PluginReceiver;
  return *slot;
}

}  // namespace

void WatchEnvironment(napi_env env) { env_instance_data::Teardown(env).NoteSubscribed(); }

void EndSubscriptionsOn(const Channel* channel) noexcept {
  std::vector<std::shared_ptr<CreateCore>> cores;
  try {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    for (auto& kv : r.by_name) {
      if (auto core = kv.second.core.lock()) cores.push_back(std::move(core));
    }
  } catch (...) {
    return;  // the subscriptions stay; their events find the channel closed
  }
  // Outside the lock: ending a subscription waits for the plugin threads
  // queueing to it, which never take the lock but may be slow.
  for (auto& core : cores) core->DropSubscriptionsOn(channel);
}

Registration::Registration() : lock_(registry().lock) {}

bool Registration::Taken(const std::string& name) const {
  return registry().by_name.count(name) != 0;
}

PluginReceiver* Registration::Register(
    const std::string& name, const std::shared_ptr<CreateCore>& core,
    lutami::Plugin_X* plugin) {
  Registry& r = registry();
  PluginReceiver& receiver = ReceiverOf(r, plugin);
  auto entry = r.by_name.emplace(name, Entry{core.get(), core}).first;
  // Reports reach the core only through the receiver's gate, whose
  // sections then cover the reads of its subscriber lists too.
  core->ReadInside(&receiver.gate().sections());
  // Routed before SetCallback: the plugin may report as soon as it has the
  // receiver, or already had it from an earlier registration.
  CreateCore* previous = receiver.gate().Exchange(core.get());
  try {
    plugin->SetCallback(&receiver);
  } catch (...) {
    receiver.gate().Exchange(previous);
    r.by_name.erase(entry);
    throw;
  }
  return &receiver;
}

std::shared_ptr<CreateCore> Find(const std::string& name) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.by_name.find(name);
  if (it == r.by_name.end()) return nullptr;
  // Not the last reference: the Create still holds one while its entry
  // exists, so no core is destroyed under the lock.
  return it->second.core.lock();
}

namespace {

// The registered cores, each held for the caller's walk outside the lock.
std::vector<std::shared_ptr<CreateCore>> RegisteredCores() {
  std::vector<std::shared_ptr<CreateCore>> cores;
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  for (auto& kv : r.by_name) {
    if (auto core = kv.second.core.lock()) cores.push_back(std::move(core));
  }
  return cores;
}

}  // namespace

PendingCallCount CountPendingCalls(const Channel* channel) {
  PendingCallCount count;
  for (auto& core : RegisteredCores()) {
    core->CountPendingCalls(channel, &count.here, &count.total);
  }
  return count;
}

int64_t CountSubscriptions(const Channel* channel) {
  int64_t n = 0;
  for (auto& core : RegisteredCores()) n += core->CountSubscriptions(channel);
  return n;
}

void ListOutstanding(const Channel* channel, OutstandingWork* out) {
  for (auto& core : RegisteredCores()) core->ListOutstanding(channel, out);
}

void Unregister(const std::string& name, CreateCore* core,
                PluginReceiver* receiver, lutami::Plugin_X* plugin) noexcept {
  Registry& r = registry();
  std::unique_lock<std::mutex> guard(r.lock, std::defer_lock);
  try {
    guard.lock();
    auto it = r.by_name.find(name);
    if (it != r.by_name.end() && it->second.designates == core) {
      r.by_name.erase(it);
    }
  } catch (...) {
    // Only the lock can fail. The entry stays and finds a closed core; the
    // receiver must stop reaching the core all the same, so the gate is
    // changed without the lock (a construction for the same plugin at this
    // very moment, which the lock would have kept out, is the one case this
    // cannot cover).
  }
  // A later registration for the same plugin took over: leave it alone.
  if (!receiver->gate().ClearIf(core)) return;
  try {
    plugin->SetCallback(nullptr);
  } catch (...) {
    // The plugin may go on reporting to the receiver, which lives on and
    // finds no core.
  }
}

}  // namespace create_registry
}  // namespace kovren_js
