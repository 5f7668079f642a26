// Plain copies of one environment's outstanding work (tasks, calls,
// subscriptions, TestAsync registrations), as the structures that hold the
// work fill them in for the diagnostics (outstanding_work.h gathers them).
// Kept apart so that those structures need not see the gathering.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "object_keeper.h"
#include "work_clock.h"

namespace kovren_js {

class ChannelTarget;

// One piece of outstanding work of the calling environment.
struct WorkEntry {
  // Tasker id, caller id or subscription number (0 for TestAsync).
  int32_t id = 0;
  WorkClock::time_point since;
  // Calls and subscriptions: the plugin (the Create's name).
  std::string plugin;
  // Subscriptions: the data stream (else the info stream), and the events
  // waiting in its lane for this script thread.
  bool data = false;
  uint64_t queued_events = 0;
  // The object the work was asked for through, when it lives in this
  // environment; empty otherwise.
  KeeperRef object;
  // The work counts on that object's keeper: the object is not collected
  // before the work is done.
  bool holds_object = false;
  // The work holds a delivery target, which keeps the environment's event
  // loop alive.
  bool holds_loop = false;
  // That target, for identity only (never followed once the walk is over).
  const void* target = nullptr;
};

struct OutstandingWork {
  std::vector<WorkEntry> tasks;
  std::vector<WorkEntry> calls;
  std::vector<WorkEntry> subscriptions;
  std::vector<WorkEntry> test_async;
  // What other environments of the process have outstanding, counted only:
  // their objects cannot be handed to this one.
  struct Elsewhere {
    int64_t tasks = 0;
    int64_t calls = 0;
    int64_t subscriptions = 0;
    int64_t test_async = 0;
  } elsewhere;
  // The addon keeps this environment's event loop alive.
  bool loop_held = false;
  // Delivery targets alive on this environment's channel that belong to no
  // entry above: results and events already queued for its script thread
  // (and subscriptions ended behind their last events), each holding the
  // loop until it is delivered.
  int64_t queued_deliveries = 0;
};

// What a piece of work holding the delivery target `target` (its callback)
// holds: that target, which keeps the loop alive, and the object it counts
// on, if any. Script thread of the target's channel (outstanding_work.cc).
void DescribeTarget(const ChannelTarget& target, WorkEntry* entry);

}  // namespace kovren_js
