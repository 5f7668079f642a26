#include "create_registry.h"

#include <map>
#include <mutex>

namespace kovren_js {
namespace create_registry {

namespace {

struct Entry {
  const CreateCore* designates;
  std::weak_ptr<CreateCore> core;
};

struct Instances {
  std::mutex lock;
  std::map<std::string, Entry> by_name;  // std::string compares byte-wise
};

Instances& instances() {
  static Instances* const it = new Instances;
  return *it;
}

struct Registrants {
  std::mutex lock;  // held across SetCallback, see the header
  std::map<lutami::Plugin_X*, lutami::Plugin_C*> by_plugin;
};

Registrants& registrants() {
  static Registrants* const it = new Registrants;
  return *it;
}

}  // namespace

bool Contains(const std::string& name) {
  Instances& r = instances();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.by_name.count(name) != 0;
}

std::shared_ptr<CreateCore> Find(const std::string& name) {
  Instances& r = instances();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.by_name.find(name);
  if (it == r.by_name.end()) return nullptr;
  // Not the last reference: the Create still holds one while its entry
  // exists, so no core is destroyed under the lock.
  return it->second.core.lock();
}

void Put(const std::string& name, const std::shared_ptr<CreateCore>& core) {
  Instances& r = instances();
  std::lock_guard<std::mutex> guard(r.lock);
  r.by_name[name] = Entry{core.get(), core};
}

void Remove(const std::string& name, const CreateCore* core) noexcept {
  try {
    Instances& r = instances();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.by_name.find(name);
    if (it != r.by_name.end() && it->second.designates == core) {
      r.by_name.erase(it);
    }
  } catch (...) {
    // Only the lock can fail here; a stale entry then finds a closed core.
  }
}

void Register(lutami::Plugin_X* plugin, lutami::Plugin_C* receiver) {
  Registrants& r = registrants();
  std::lock_guard<std::mutex> guard(r.lock);
  plugin->SetCallback(receiver);
  r.by_plugin[plugin] = receiver;
}

void Withdraw(lutami::Plugin_X* plugin, lutami::Plugin_C* receiver) noexcept {
  try {
    Registrants& r = registrants();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.by_plugin.find(plugin);
    if (it == r.by_plugin.end() || it->second != receiver) return;
    r.by_plugin.erase(it);
    plugin->SetCallback(nullptr);
  } catch (...) {
    // A plugin that throws here breaks its own contract; nothing to undo.
  }
}

}  // namespace create_registry
}  // namespace kovren_js
