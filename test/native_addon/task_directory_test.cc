// The task directory's routing over stand-in cores: a kernel report held
// inside its route, while its object is collected, replaced by a newer one
// holding the same id, or its environment's tasks are dropped, keeps the core
// and the entry it claimed until it leaves; a collection waits for it, a
// drop does not; each report is handed on once, and later reports of the id
// reach the newer core or nobody.
#include "task_directory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "scheduler.h"

namespace {

using testsched::Point;
using testsched::Scheduler;

// What every core handed on, in order: "core:id".
struct HandedOn {
  std::mutex mutex;
  std::vector<std::string> log;
  void Add(const std::string& core, int id) {
    std::lock_guard<std::mutex> lock(mutex);
    log.push_back(core + ":" + std::to_string(id));
  }
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> lock(mutex);
    return log;
  }
};

// A pending-task map as the directory sees one: entries claimed once, each
// held by whoever looked it up.
struct FakeCore {
  struct Entry {
    std::atomic<bool> claimed{false};
  };
  FakeCore(std::string n, HandedOn& h) : name(std::move(n)), handed(h) {}

  void Add(int id) {
    std::lock_guard<std::mutex> lock(mutex);
    pending[id] = std::make_shared<Entry>();
  }
  std::shared_ptr<Entry> Claim(int id) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = pending.find(id);
    if (it == pending.end() || it->second->claimed.exchange(true)) return {};
    return it->second;
  }
  // An environment's teardown: its tasks leave the map.
  void DropAll() {
    std::lock_guard<std::mutex> lock(mutex);
    pending.clear();
  }
  void HandOn(const std::shared_ptr<Entry>& entry, int id) {
    EXPECT_TRUE(entry->claimed.load());
    handed.Add(name, id);
    std::lock_guard<std::mutex> lock(mutex);
    auto it = pending.find(id);
    if (it != pending.end() && it->second == entry) pending.erase(it);
  }

  const std::string name;
  HandedOn& handed;
  std::mutex mutex;
  std::map<int, std::shared_ptr<Entry>> pending;
};

using Directory = kovren_js::TaskDirectory<FakeCore>;

// The task receiver's route: the claimed entry handed on to its core, or no
// core found.
bool Report(Directory& directory, int id) {
  Directory::Visit visit(directory, id);
  FakeCore* core = visit.core();
  if (core == nullptr) return false;
  core->HandOn(visit.record(), id);
  return true;
}

constexpr int kId = 7;

// What happens to the reported task's object or environment while its
// report is inside the route. `old_core` is freed once it is delisted, as
// the collected object's core is.
struct Change {
  const char* name;
  // Whether `run` must wait for the report inside (a collection) or may
  // return while it is still there (an environment's teardown).
  bool waits;
  std::function<void(Directory&, FakeCore& old_core, FakeCore& new_core)> run;
  // Where the next report of the id goes: the newer core, or nobody.
  const char* next_report_to;
};

const Change kChanges[] = {
    {"collected", true,
     [](Directory& d, FakeCore& old_core, FakeCore&) { d.Delist(&old_core); },
     nullptr},
    {"replaced by a newer object with the id", true,
     [](Directory& d, FakeCore& old_core, FakeCore& new_core) {
       new_core.Add(kId);
       d.Enlist(&new_core);
       d.Delist(&old_core);
     },
     "new"},
    {"its environment dropped, then collected", false,
     [](Directory& d, FakeCore&, FakeCore&) {
       d.ForEach([](FakeCore* core) { core->DropAll(); });
     },
     nullptr},
};

TEST(TaskDirectory, AReportInsideItsRouteKeepsItsCoreAndIsHandedOnOnce) {
  for (const Change& change : kChanges) {
    SCOPED_TRACE(change.name);
    HandedOn handed;
    Directory directory;
    auto old_core = std::make_unique<FakeCore>("old", handed);
    FakeCore new_core("new", handed);
    old_core->Add(kId);
    directory.Enlist(old_core.get());

    Scheduler sched;
    sched.HoldNext(Point::kTaskRouteEntered, &directory);
    std::atomic<bool> found{false};
    std::thread reporter([&] { found = Report(directory, kId); });
    ASSERT_TRUE(sched.AwaitHeld(Point::kTaskRouteEntered));

    // A second report of the id while the first holds its entry: nothing
    // unclaimed to hand on.
    EXPECT_FALSE(Report(directory, kId))
        << "a report of an id already claimed found an entry";

    std::atomic<bool> returned{false};
    std::thread changer([&] {
      change.run(directory, *old_core, new_core);
      // What the collected object's destructor goes on to do; a route still
      // using its core would touch freed memory (AddressSanitizer).
      if (change.waits) old_core.reset();
      returned = true;
      sched.Mark();
    });
    const ::testing::AssertionResult drained_first = sched.AwaitPointBefore(
        Point::kGateDraining, [&] { return returned.load(); },
        "the core was let go while a report was inside its route");
    if (change.waits) {
      EXPECT_TRUE(drained_first);
    } else {
      EXPECT_FALSE(drained_first) << "the drop waited for the report inside";
      EXPECT_TRUE(returned.load())
          << "the drop did not return while a report was inside the route";
    }
    sched.Release(Point::kTaskRouteEntered);
    reporter.join();
    changer.join();
    EXPECT_TRUE(found.load());
    if (!change.waits) {
      directory.Delist(old_core.get());
      old_core.reset();
    }

    const bool next_found = Report(directory, kId);
    EXPECT_EQ(next_found, change.next_report_to != nullptr);
    std::vector<std::string> expected = {"old:" + std::to_string(kId)};
    if (change.next_report_to != nullptr) {
      expected.push_back(std::string(change.next_report_to) + ":" +
                         std::to_string(kId));
    }
    EXPECT_EQ(handed.Log(), expected);
    directory.Delist(&new_core);
  }
}

}  // namespace
