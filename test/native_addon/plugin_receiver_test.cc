// The plugin receiver's routing over a stand-in core: a report held inside
// its route while the receiver is given another core, or none, keeps the
// core it found until it leaves, and the change waits for it; once the
// change has returned, reports go to the new core or to nobody.
#include "plugin_receiver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "scheduler.h"

namespace {

using testsched::Point;
using testsched::Scheduler;

struct FakeCore {
  std::atomic<bool> freed{false};
  std::atomic<int> reports{0};
  std::atomic<bool> used_after_free{false};
  void Serve() {
    if (freed.load()) used_after_free = true;
    reports.fetch_add(1);
  }
  void ReturnInfo(int, int, int, int, const std::string&) { Serve(); }
  void ReturnData(int, int, int, int, unsigned, const void*) { Serve(); }
  void ReturnCall(int, int, int, int, const std::string&, const std::string&) {
    Serve();
  }
};

using Receiver = kovren_js::GatedPluginReceiver<FakeCore>;

struct Report {
  const char* name;
  std::function<void(Receiver&)> send;
};

const Report kReports[] = {
    {"ReturnInfo", [](Receiver& r) { r.ReturnInfo(1, 2, 3, 4, "info"); }},
    {"ReturnData", [](Receiver& r) { r.ReturnData(1, 2, 3, 4, 0, nullptr); }},
    {"ReturnCall", [](Receiver& r) { r.ReturnCall(7, 2, 3, 0, 0, "i", "d"); }},
};

// The change a destroyed or replaced Create makes to its plugin's receiver.
struct Change {
  const char* name;
  std::function<void(Receiver&, FakeCore& old_core, FakeCore& new_core)> run;
  bool routes_to_new;
};

const Change kChanges[] = {
    {"replaced",
     [](Receiver& r, FakeCore& old_core, FakeCore& new_core) {
       EXPECT_EQ(r.gate().Exchange(&new_core), &old_core);
     },
     true},
    {"cleared",
     [](Receiver& r, FakeCore& old_core, FakeCore&) {
       EXPECT_TRUE(r.gate().ClearIf(&old_core));
     },
     false},
};

TEST(PluginReceiver, AReportInsideItsRouteHoldsUpTheChangeOfItsCore) {
  for (const Report& report : kReports) {
    for (const Change& change : kChanges) {
      SCOPED_TRACE(std::string(report.name) + ", core " + change.name);
      Receiver receiver;
      FakeCore old_core, new_core;
      receiver.gate().Exchange(&old_core);
      Scheduler sched;
      sched.HoldNext(Point::kRouteEntered, &receiver);
      std::thread reporter([&] { report.send(receiver); });
      ASSERT_TRUE(sched.AwaitHeld(Point::kRouteEntered));

      std::atomic<bool> returned{false};
      std::thread changer([&] {
        change.run(receiver, old_core, new_core);
        old_core.freed = true;  // what the Create's destructor goes on to do
        returned = true;
        sched.Mark();
      });
      EXPECT_TRUE(sched.AwaitPointBefore(
          Point::kGateDraining, [&] { return returned.load(); },
          "the change returned while a report was inside the route"));
      sched.Release(Point::kRouteEntered);
      reporter.join();
      changer.join();
      EXPECT_EQ(old_core.reports.load(), 1);
      EXPECT_FALSE(old_core.used_after_free.load())
          << "the held report reached its core after the change gave it up";

      // After the change: the new core, or nobody (a call result is then
      // reported back as not found).
      if (change.routes_to_new || std::string(report.name) != "ReturnCall") {
        report.send(receiver);
      } else {
        EXPECT_THROW(report.send(receiver), std::runtime_error);
      }
      EXPECT_EQ(new_core.reports.load(), change.routes_to_new ? 1 : 0);
      EXPECT_EQ(old_core.reports.load(), 1);
    }
  }
}

}  // namespace
