// Named points in the lock-free routes from library threads where a native
// test can hold a thread, to force an interleaving that no amount of timing
// would produce reliably. A release build compiles every point to nothing;
// only a build that defines KOVREN_JS_SCHEDULE_POINTS (the native tests)
// calls the hook a test installs.
#pragma once

namespace kovren_js {
namespace schedule {

enum class Point {
  // A caller of a gate has read the epoch and not yet counted itself in.
  kGateEpochRead,
  // A caller is counted in and has read the gate's target.
  kGateEntered,
  // A change found callers of the old epoch still inside and waits for them.
  kGateDraining,
  // A receiver's report holds its pass and its target and is about to hand
  // the report to that target.
  kRouteEntered,
  // A kernel report has claimed its entry and let go of the id's lock; the
  // core whose entry it claimed may be retiring on another thread.
  kTaskReportClaimed,
  // A kernel report holds its pass into the core that had its tasker id and
  // the entry it claimed there, and is about to hand the result on.
  kTaskRouteEntered,
  // A channel queue's close has published the closed word and not yet
  // discarded what it took; a refused push may free the queue meanwhile.
  kQueueClosed,
};

}  // namespace schedule
}  // namespace kovren_js

#ifdef KOVREN_JS_SCHEDULE_POINTS

#include <atomic>

namespace kovren_js {
namespace schedule {

// `where` names the object the point belongs to (the gate, the receiver,
// the task table's report), so a test can pick one among several.
using Hook = void (*)(Point point, const void* where);

inline std::atomic<Hook> hook{nullptr};

inline void Reach(Point point, const void* where) {
  if (Hook h = hook.load(std::memory_order_acquire)) h(point, where);
}

}  // namespace schedule
}  // namespace kovren_js

#define KOVREN_JS_SCHEDULE_POINT(point, where) \
  ::kovren_js::schedule::Reach(::kovren_js::schedule::Point::point, (where))

#else

#define KOVREN_JS_SCHEDULE_POINT(point, where) static_cast<void>(0)

#endif
