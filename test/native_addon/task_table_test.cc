// The task table over stand-in holds and owners: a report takes the entry it
// is for at the moment it is entered (a task entered afterwards under the
// same id is a new entry with its own report), the newest owner has the
// first claim, an owner retiring waits for the reports inside it, and every
// hold is freed exactly once, never while the kernel may still use its
// Tasker nor before the report that settled it has finished.
#include "task_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "scheduler.h"
#include "task_table_fakes.h"

namespace {

using kovren_js::AnyHold;
using kovren_js::HoldRef;
using kovren_js::TaskerHold;
using kovren_js::TaskOwner;
namespace table = kovren_js::task_table;
using testsched::Point;
using testsched::Scheduler;
using namespace tabletest;  // NOLINT: the stand-ins of these tests

TEST(TaskTable, AReportTakesItsEntryAtEntryAndATaskAssignedMeanwhileUnderItsIdIsANewOne) {
  Frees frees;
  FakeOwner owner;
  const int id = FreshIds(1);
  Assign(owner, NewHold(frees, id, 1));

  Scheduler sched;
  sched.HoldNext(Point::kTaskRouteEntered);
  std::promise<int> reported_serial;
  std::thread reporter([&] {
    {
      table::Report report(id);
      reported_serial.set_value(report.hold() ? SerialOf(report.hold()) : -1);
    }
    // Its call has returned, but the thread has not reported again yet.
    EXPECT_FALSE(frees.Has(1)) << "a reported Tasker was freed before its thread reported again or ended";
  });
  ASSERT_TRUE(sched.AwaitHeld(Point::kTaskRouteEntered));
  // The script assigns the same id again while the report is at work.
  Assign(owner, NewHold(frees, id, 2));
  EXPECT_FALSE(frees.Has(1)) << "the reported task's hold was freed inside its report";
  sched.Release(Point::kTaskRouteEntered);
  reporter.join();
  EXPECT_EQ(reported_serial.get_future().get(), 1) << "the report was not for the task it was made for";
  EXPECT_TRUE(frees.Has(1)) << "the reporting thread ended without freeing what its report took";
  // The new task is still with the kernel: its own entry, its own report.
  EXPECT_FALSE(frees.Has(2)) << "the task assigned meanwhile was freed while the kernel has it";
  AnyHold found = table::Find(owner, id);
  ASSERT_TRUE(found) << "the task assigned meanwhile lost its entry";
  EXPECT_EQ(SerialOf(found), 2);
  found.reset();
  {
    table::Report second(id);
    ASSERT_TRUE(second.hold());
    EXPECT_EQ(SerialOf(second.hold()), 2);
  }
  EXPECT_FALSE(frees.Has(2));
  NextReportOnThisThread();
  EXPECT_TRUE(frees.Has(2));
  EXPECT_EQ(frees.twice, 0);
  std::vector<AnyHold> left;
  table::Retire(owner, &left);
  EXPECT_TRUE(left.empty());
}

TEST(TaskTable, HoldsOfOneIdStayUntilEveryTaskOfItIsReportedAndGoAfterTheLastReport) {
  // A replaced entry, and one left by its owner, are still with the kernel:
  // a report names the id only, so none of the id's Taskers is free before
  // the last of its tasks is reported.
  Frees frees;
  FakeOwner older, newer;
  const int id = FreshIds(1);
  Assign(newer, NewHold(frees, id, 1));
  Assign(newer, NewHold(frees, id, 2));  // replaces 1
  Assign(older, NewHold(frees, id, 3));
  std::vector<AnyHold> left;
  table::Retire(older, &left);
  ASSERT_EQ(left.size(), 1u);
  left.clear();  // 3 goes out of the table, still outstanding
  EXPECT_EQ(frees.Size(), 0u) << "a Tasker the kernel still has was freed";

  {
    table::Report first(id);
    ASSERT_TRUE(first.hold()) << "the newer owner's entry was not found";
    EXPECT_EQ(SerialOf(first.hold()), 2);
  }
  {
    table::Report second(id);
    EXPECT_FALSE(second.hold()) << "a report found an entry that had left";
  }
  EXPECT_EQ(frees.Size(), 0u) << "freed with one task of the id still outstanding";
  {
    table::Report last(id);
    EXPECT_FALSE(last.hold());
  }
  EXPECT_EQ(frees.Size(), 0u) << "freed before the settling report's call returned";
  NextReportOnThisThread();
  EXPECT_EQ(frees.Size(), 3u) << "the settled id kept holds";
  EXPECT_EQ(frees.twice, 0);
  table::Retire(newer, &left);
  EXPECT_TRUE(left.empty());
}

TEST(TaskTable, TheNewestOwnerHasTheFirstClaimAndARefusedTaskSettlesItsId) {
  Frees frees;
  FakeOwner first_made;
  FakeOwner second_made;
  const int id = FreshIds(1);
  Assign(first_made, NewHold(frees, id, 1));
  Assign(second_made, NewHold(frees, id, 2));
  {
    table::Report r(id);
    EXPECT_EQ(r.owner(), &second_made);
  }
  {
    table::Report r(id);
    EXPECT_EQ(r.owner(), &first_made);
  }
  NextReportOnThisThread();
  EXPECT_EQ(frees.Size(), 2u);

  // Refused: its entry goes and it no longer counts for the id.
  AnyHold refused = NewHold(frees, id, 3);
  Assign(first_made, refused);
  table::NotAccepted(first_made, *refused);
  EXPECT_FALSE(table::Find(first_made, id));
  refused.reset();
  EXPECT_TRUE(frees.Has(3)) << "a refused task's hold was kept";
  {
    table::Report r(id);
    EXPECT_EQ(r.owner(), nullptr) << "a report found a refused task";
  }
  EXPECT_EQ(frees.twice, 0);
  std::vector<AnyHold> left;
  table::Retire(first_made, &left);
  table::Retire(second_made, &left);
  EXPECT_TRUE(left.empty());
}

TEST(TaskTable, AnEntryPutBackWaitsForAnotherReportUnlessItsPlaceWasTaken) {
  Frees frees;
  FakeOwner owner;
  const int id = FreshIds(1);
  Assign(owner, NewHold(frees, id, 1));
  {
    table::Report failed(id);
    ASSERT_TRUE(failed.PutBack([](const TaskerHold&) { return true; }));
  }
  EXPECT_FALSE(frees.Has(1)) << "an entry put back was freed";
  {
    table::Report again(id);
    ASSERT_TRUE(again.hold());
    EXPECT_EQ(SerialOf(again.hold()), 1);
    // Meanwhile a new task took the id's place in this owner.
    Assign(owner, NewHold(frees, id, 2));
    EXPECT_FALSE(again.PutBack([](const TaskerHold&) { return true; }));
  }
  NextReportOnThisThread();
  // It was reported all the same: the kernel is done with its Tasker, and
  // the new task of the id has its own.
  EXPECT_TRUE(frees.Has(1)) << "a report that could not put its entry back kept it";
  EXPECT_FALSE(frees.Has(2));
  { table::Report r(id); }
  NextReportOnThisThread();
  EXPECT_EQ(frees.Size(), 2u);
  // One whose wait the caller forbids (its environment is going) stays out.
  Assign(owner, NewHold(frees, id, 3));
  {
    table::Report failed(id);
    EXPECT_FALSE(failed.PutBack([](const TaskerHold&) { return false; }));
  }
  EXPECT_FALSE(table::Find(owner, id)) << "an entry came back though it may not wait";
  NextReportOnThisThread();
  EXPECT_TRUE(frees.Has(3));
  EXPECT_EQ(frees.twice, 0);
  std::vector<AnyHold> left;
  table::Retire(owner, &left);
  EXPECT_TRUE(left.empty());
}

TEST(TaskTable, RetiringWaitsForAReportInsideItsOwnerAndLaterReportsFindNothing) {
  Frees frees;
  auto owner = std::make_unique<FakeOwner>();
  const int id = FreshIds(2);
  Assign(*owner, NewHold(frees, id, 1));
  Assign(*owner, NewHold(frees, id + 1, 2));

  Scheduler sched;
  sched.HoldNext(Point::kTaskRouteEntered);
  std::atomic<bool> owner_used_after_retire{false};
  std::atomic<bool> retired{false};
  std::thread reporter([&] {
    table::Report report(id);
    // Still inside its owner: the owner must not have gone.
    if (retired.load()) owner_used_after_retire = true;
  });
  ASSERT_TRUE(sched.AwaitHeld(Point::kTaskRouteEntered));
  std::thread retirer([&] {
    std::vector<AnyHold> left;
    table::Retire(*owner, &left);
    EXPECT_EQ(left.size(), 1u) << "the entry the report did not take";
    table::WaitForReports(*owner);
    retired = true;
    sched.Mark();
  });
  // The retirer must come to wait for the held report, not get past it.
  EXPECT_TRUE(sched.AwaitPointBefore(Point::kGateDraining, [&] { return retired.load(); },
                                     "retiring did not wait for the report inside its owner"));
  sched.Release(Point::kTaskRouteEntered);
  reporter.join();
  retirer.join();
  EXPECT_FALSE(owner_used_after_retire.load());
  owner.reset();
  // Left the table, still outstanding (the kernel owes its report): kept.
  EXPECT_FALSE(frees.Has(2));
  {
    table::Report late(id + 1);
    EXPECT_EQ(late.owner(), nullptr) << "a report reached a retired owner";
  }
  NextReportOnThisThread();
  EXPECT_EQ(frees.Size(), 2u);
  EXPECT_EQ(frees.twice, 0);
}

TEST(TaskTable, ARetiredOwnerTakesNoEntry) {
  Frees frees;
  FakeOwner owner;
  std::vector<AnyHold> left;
  table::Retire(owner, &left);
  AnyHold hold = NewHold(frees, FreshIds(1), 1);
  AnyHold replaced;
  EXPECT_FALSE(table::Enter(owner, hold, &replaced));
  hold.reset();
  EXPECT_TRUE(frees.Has(1)) << "a hold the table refused was kept";
}

TEST(TaskTable, ReportsOnManyThreadsWhileIdsAreAssignedAgainFreeEveryHoldOnce) {
  // Reporters on four threads take the id's entries while an assigning
  // thread assigns each id again as soon as its report was entered (an id
  // handed out again at once), the report still at work. Each task is
  // reported exactly once, to its own hold; every hold goes exactly once,
  // and only after the report that took it.
  Frees frees;
  FakeOwner owner;
  constexpr int kIds = 8;
  constexpr int kTasks = 4000;
  const int base = FreshIds(kIds);
  std::atomic<int> serial{0};
  // Per id: tasks entered and not yet reported (0 or 1 here).
  std::atomic<int> outstanding[kIds];
  for (auto& o : outstanding) o = 0;
  std::mutex free_ids_mutex;
  std::vector<int> free_ids;  // reported: the assigner may hand them out again
  std::atomic<int> wrong{0};
  std::atomic<int> reports{0};
  std::atomic<bool> stop{false};

  auto assign = [&](int i) {
    Assign(owner, NewHold(frees, base + i, serial.fetch_add(1)));
    outstanding[i].fetch_add(1);
  };
  for (int i = 0; i < kIds; ++i) assign(i);

  std::thread assigner([&] {
    while (!stop.load()) {
      int i = -1;
      {
        std::lock_guard<std::mutex> lock(free_ids_mutex);
        if (!free_ids.empty()) {
          i = free_ids.back();
          free_ids.pop_back();
        }
      }
      if (i < 0) {
        std::this_thread::yield();
        continue;
      }
      if (serial.load() < kTasks) assign(i);
    }
  });
  std::vector<std::thread> reporters;
  for (int t = 0; t < 4; ++t) {
    reporters.emplace_back([&, t] {
      std::mt19937 rnd(static_cast<unsigned>(t));
      while (!stop.load()) {
        const int i = static_cast<int>(rnd() % kIds);
        // Report only what is outstanding, once, as the kernel does.
        int n = outstanding[i].load();
        if (n == 0 || !outstanding[i].compare_exchange_strong(n, n - 1)) continue;
        table::Report report(base + i);
        if (!report.hold()) {
          ++wrong;
          continue;
        }
        const int mine = SerialOf(report.hold());
        {
          std::lock_guard<std::mutex> lock(free_ids_mutex);
          free_ids.push_back(i);
        }
        // Still at work while the id goes out again.
        for (int k = 0; k < static_cast<int>(rnd() % 64); ++k) std::this_thread::yield();
        if (frees.Has(mine) || SerialOf(report.hold()) != mine) ++wrong;
        ++reports;
      }
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto left = [&] {
    int sum = 0;
    for (auto& o : outstanding) sum += o.load();
    return sum;
  };
  while (std::chrono::steady_clock::now() < deadline &&
         !(serial.load() >= kTasks && left() == 0 && reports.load() == serial.load())) {
    std::this_thread::yield();
  }
  stop = true;
  assigner.join();
  // A reporter's last report lets go of what it took as its thread ends.
  for (auto& t : reporters) t.join();
  ASSERT_GE(serial.load(), kTasks) << "the tasks were not all assigned before the deadline";
  EXPECT_EQ(left(), 0) << "tasks left unreported at the deadline";
  EXPECT_EQ(wrong.load(), 0) << "a report found no entry, or its hold freed or changed under it";
  EXPECT_EQ(reports.load(), serial.load());
  EXPECT_EQ(static_cast<int>(frees.Size()), serial.load()) << "holds not freed";
  EXPECT_EQ(frees.twice, 0);
  std::vector<AnyHold> rest;
  table::Retire(owner, &rest);
  EXPECT_TRUE(rest.empty());
}

TEST(TaskTable, AReportHoldsItsPassFromTheMomentItClaimedItsEntrySoARetireInBetweenWaitsForIt) {
  // The report is held just after its claim, the id's lock let go of; its
  // owner retires meanwhile and is freed as soon as retiring returns. The
  // report must already hold its pass then (retiring waits for it), or it
  // would take its pass into a freed owner.
  Frees frees;
  auto owner = std::make_unique<FakeOwner>();
  const int id = FreshIds(1);
  Assign(*owner, NewHold(frees, id, 1));

  Scheduler sched;
  sched.HoldNext(Point::kTaskReportClaimed);
  std::thread reporter([&] {
    table::Report report(id);
    EXPECT_TRUE(report.hold()) << "the report did not claim the entry";
  });
  ASSERT_TRUE(sched.AwaitHeld(Point::kTaskReportClaimed));
  std::atomic<bool> owner_freed{false};
  std::thread retirer([&] {
    std::vector<AnyHold> left;
    table::Retire(*owner, &left);
    EXPECT_TRUE(left.empty()) << "the entry the report claimed was still in the table";
    table::WaitForReports(*owner);
    owner.reset();
    owner_freed = true;
    sched.Mark();
  });
  EXPECT_TRUE(sched.AwaitPointBefore(
      Point::kGateDraining, [&] { return owner_freed.load(); },
      "retiring returned (and the owner was freed) while a report that had claimed its entry had no pass into it"));
  sched.Release(Point::kTaskReportClaimed);
  reporter.join();
  retirer.join();
  NextReportOnThisThread();
  EXPECT_TRUE(frees.Has(1));
  EXPECT_EQ(frees.twice, 0);
}

}  // namespace
