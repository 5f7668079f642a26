// Process-wide state of the plugin binding, shared by every script
// environment that loaded the module. Both pieces live in leaked storage:
// plugin threads and late environments may still reach them while static
// destructors run at exit.
//
//  - The instance registry: instance name (byte-wise order) -> the core of
//    the Create registered under it. It holds no reference; an entry is
//    removed by the destructor of the Create it designates.
//  - The plugin registrants: for each plugin, the receiver that registered
//    last with Plugin_X::SetCallback. Every SetCallback call is made under
//    one lock together with this map, so a Create withdraws its
//    registration only while it still is the plugin's receiver. That lock is
//    held across SetCallback (whose quiescence wait ends only when no plugin
//    thread is inside the old receiver); it is only ever taken on script
//    threads and never by a receiver's operations, so the wait cannot close
//    a cycle.
#pragma once

#include <memory>
#include <string>

#include "Plugin.h"

namespace kovren_js {

class CreateCore;

namespace create_registry {

// Under the registry lock. May throw (lock or allocation failure).
bool Contains(const std::string& name);
std::shared_ptr<CreateCore> Find(const std::string& name);
void Put(const std::string& name, const std::shared_ptr<CreateCore>& core);
// Removes the entry for `name` only if it designates `core`.
void Remove(const std::string& name, const CreateCore* core) noexcept;

// SetCallback(receiver) on `plugin`, recorded as its current receiver.
void Register(lutami::Plugin_X* plugin, lutami::Plugin_C* receiver);
// SetCallback(nullptr) on `plugin` if `receiver` is still its current
// receiver. When this returns, no plugin thread is inside `receiver`.
void Withdraw(lutami::Plugin_X* plugin, lutami::Plugin_C* receiver) noexcept;

}  // namespace create_registry
}  // namespace kovren_js
