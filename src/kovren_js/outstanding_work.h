// What the addon holds open for one script environment, gathered on demand
// for kovren-js/diagnostics (diagnostics_hook.h): plain copies, made on that
// environment's script thread while each structure is walked under its own
// lock, and turned into script values only once every lock is let go.
//
// Cost: nothing on the paths that make or finish the work beyond the time
// (work_clock.h) each entry records when it is made; everything else is
// read here, when asked.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <string>
#include <vector>

#include "object_keeper.h"
#include "work_clock.h"

namespace kovren_js {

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

// Script thread of `env`. Throws std::bad_alloc.
OutstandingWork GatherOutstanding(napi_env env);

}  // namespace kovren_js
