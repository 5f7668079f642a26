// TaskDirectory: the list of cores the task receiver routes kernel reports
// through, and a report's visit to the core that holds its tasker id.
//
// A report is routed by tasker id to a listed core; it holds a pass through
// that core's CallerGate until it leaves, and a core leaves the directory
// only once no report is inside it. A kernel thread never waits for that;
// only the delisting script thread does, for the few reports already under
// way.
//
// Written over the type of its core so that the native tests can drive the
// routing over a stand-in; the addon's directory is over KernelCore
// (task_receiver.cc). A Core offers Claim(tasker_id), returning a counted
// reference to the entry it claimed for the report (empty when it has none
// unclaimed).
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "caller_gate.h"
#include "schedule_points.h"

namespace kovren_js {

template <class Core>
class TaskDirectory {
 public:
  using Record = decltype(std::declval<Core&>().Claim(0));

  TaskDirectory() = default;
  // The addon's lives for the process; a test's lets go of what it left
  // listed.
  ~TaskDirectory() {
    for (Entry* e : entries_) delete e;
  }
  TaskDirectory(const TaskDirectory&) = delete;
  TaskDirectory& operator=(const TaskDirectory&) = delete;

  // A report's stay in the core whose map holds its tasker id. Counted under
  // the directory mutex, so a core being delisted either sees the count or is
  // no longer found.
  class Visit {
   public:
    Visit(TaskDirectory& directory, int tasker_id) {
      {
        std::lock_guard<std::mutex> lock(directory.mutex_);
        // Newest first: of several objects holding one id, the one
        // constructed (and so registered) last has the first claim on its
        // report. One core's pending lock at a time, inside the directory
        // mutex; nothing takes them the other way round.
        for (auto it = directory.entries_.rbegin();
             it != directory.entries_.rend(); ++it) {
          Entry* e = *it;
          record_ = e->core->Claim(tasker_id);
          if (record_) {
            pass_.emplace(e->gate);
            break;
          }
        }
      }
      if (pass_) KOVREN_JS_SCHEDULE_POINT(kTaskRouteEntered, &directory);
    }
    ~Visit() {
      record_ = Record();
      // The entry may be freed as soon as the pass is given back: not
      // touched after.
      pass_.reset();
    }
    Visit(const Visit&) = delete;
    Visit& operator=(const Visit&) = delete;

    // The core holding the claimed entry, or null when no core had one.
    Core* core() const { return pass_ ? pass_->target() : nullptr; }
    const Record& record() const { return record_; }

   private:
    std::optional<typename CallerGate<Core>::Pass> pass_;
    Record record_;
  };

  // Calls `f(core)` for every listed core, under the directory mutex (so
  // inside it each core's own locks, as a report takes them). `f` must not
  // wait for reports.
  template <class F>
  void ForEach(F&& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Entry* e : entries_) f(e->core);
  }

  // Script thread. A core listed before it can assign tasks.
  void Enlist(Core* core) {
    auto entry = std::make_unique<Entry>(core);
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(entry.get());
    entry.release();
  }

  // Script thread. When it returns, no report is inside `core` and none
  // will reach it.
  void Delist(Core* core) {
    Entry* entry = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = std::find_if(entries_.begin(), entries_.end(),
                             [&](const Entry* e) { return e->core == core; });
      if (it == entries_.end()) return;
      entry = *it;
      entries_.erase(it);
    }
    // Reports inside it only queue, release and notify: they never wait, so
    // this wait is short. Taken off the list first, so no new report enters.
    entry->gate.ClearIf(core);
    delete entry;
  }

 private:
  // One listed core, and the gate through which reports reach it: the same
  // guarded, counted route the plugin receivers use, one gate per core since
  // a report picks its core by tasker id among several.
  struct Entry {
    explicit Entry(Core* c) : core(c) { gate.Exchange(c); }
    Core* const core;
    CallerGate<Core> gate;
  };

  std::mutex mutex_;              // the list; never held around a call
  std::vector<Entry*> entries_;  // enlisting order; owned
};

}  // namespace kovren_js
