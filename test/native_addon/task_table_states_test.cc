// The states of one hold in the task table (the table in task_table.h), one
// row per transition: each row brings a hold into its state, makes the
// event happen, and checks where the hold is then (an entry found, counted
// as kept, freed at once, or freed only once the settling report's thread
// reports again). Last, a move the table refuses: an entry put back into
// an owner that has retired (a new entry into one is refused too, see
// task_table_test.cc).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "task_table.h"
#include "task_table_fakes.h"

namespace {

using namespace tabletest;  // NOLINT: the stand-ins of these tests

// A share of the table's counts of its own per row (Count(env) counts the
// entries and kept holds of one environment).
napi_env EnvOfRow(int row) {
  static char envs[64];
  return reinterpret_cast<napi_env>(&envs[row]);
}

struct Row {
  FakeOwner owner;
  Frees frees;
  int id = FreshIds(1);
  napi_env env;
  explicit Row(int n) : env(EnvOfRow(n)) {}

  AnyHold Hold(int serial) { return NewHold(frees, id, serial, env); }
  int64_t Entries() { return table::Count(env).pending_here; }
  int64_t Kept() { return table::Count(env).kept_here; }
  void Report() { table::Report r(id); }
  ~Row() {
    std::vector<AnyHold> left;
    table::Retire(owner, &left);
  }
};

struct Transition {
  const char* from;
  const char* event;
  const char* to;
  void (*run)(Row& row);
};

const Transition kTransitions[] = {
    {"new", "Enter", "with kernel (its owner's entry, counted for its id)",
     [](Row& r) {
       AnyHold hold = r.Hold(1);
       AnyHold replaced;
       ASSERT_TRUE(table::Enter(r.owner, hold, &replaced));
       EXPECT_FALSE(replaced);
       hold.reset();  // the entry is its only holder now
       EXPECT_FALSE(r.frees.Has(1)) << "an entered hold went with its caller's reference";
       AnyHold found = table::Find(r.owner, r.id);
       ASSERT_TRUE(found) << "no entry for the id";
       EXPECT_EQ(SerialOf(found), 1);
       EXPECT_EQ(r.Entries(), 1);
       found.reset();
       r.Report();
       NextReportOnThisThread();
       EXPECT_TRUE(r.frees.Has(1));
     }},
    {"new", "last holder gone", "freed",
     [](Row& r) {
       r.Hold(1).reset();
       EXPECT_TRUE(r.frees.Has(1)) << "a hold never entered was not freed with its last holder";
     }},
    {"with kernel", "NotAccepted", "free to go (freed with its last holder)",
     [](Row& r) {
       AnyHold hold = r.Hold(1);
       Assign(r.owner, hold);
       table::NotAccepted(r.owner, *hold);
       EXPECT_FALSE(table::Find(r.owner, r.id)) << "a refused task kept its entry";
       EXPECT_EQ(r.Entries(), 0);
       EXPECT_FALSE(r.frees.Has(1)) << "freed under its holder";
       hold.reset();
       EXPECT_TRUE(r.frees.Has(1)) << "a refused task's hold was kept";
       EXPECT_EQ(r.Kept(), 0);
     }},
    {"with kernel", "its id settled (the report that took it)", "free to go (freed with its last holder)",
     [](Row& r) {
       AnyHold hold = r.Hold(1);  // as a CancelTask or a waiter holds it
       Assign(r.owner, hold);
       r.Report();
       NextReportOnThisThread();  // the report's reference is gone
       EXPECT_FALSE(r.frees.Has(1)) << "freed under its holder";
       EXPECT_EQ(r.Entries(), 0);
       hold.reset();
       EXPECT_TRUE(r.frees.Has(1)) << "a reported task's hold was kept";
       EXPECT_EQ(r.Kept(), 0);
     }},
    {"with kernel", "last holder gone, id still outstanding", "kept",
     [](Row& r) {
       Assign(r.owner, r.Hold(1));
       Assign(r.owner, r.Hold(2));  // replaces 1: its reference goes, 1 is still out
       EXPECT_FALSE(r.frees.Has(1)) << "a Tasker the kernel still has was freed";
       EXPECT_EQ(r.Kept(), 1);
       EXPECT_EQ(r.Entries(), 1);
       r.Report();  // for 2, as the newest entry; 1 is still out
       r.Report();
       NextReportOnThisThread();
     }},
    {"with kernel", "last holder gone, id settled meanwhile", "freed",
     [](Row& r) {
       AnyHold first = r.Hold(1);  // held on, as by a timed-out waiter
       Assign(r.owner, first);
       Assign(r.owner, r.Hold(2));  // replaces it
       r.Report();
       r.Report();  // the id settles
       NextReportOnThisThread();
       EXPECT_FALSE(r.frees.Has(1));
       first.reset();
       EXPECT_TRUE(r.frees.Has(1)) << "a hold of a settled id was kept";
       EXPECT_EQ(r.Kept(), 0);
     }},
    {"kept", "its id settled", "freed, after the settling report",
     [](Row& r) {
       Assign(r.owner, r.Hold(1));
       Assign(r.owner, r.Hold(2));  // 1 kept
       ASSERT_EQ(r.Kept(), 1);
       r.Report();
       EXPECT_FALSE(r.frees.Has(1)) << "freed with a task of its id outstanding";
       r.Report();  // settles
       EXPECT_FALSE(r.frees.Has(1)) << "freed before the settling report's thread reported again";
       EXPECT_EQ(r.Kept(), 0);
       NextReportOnThisThread();
       EXPECT_TRUE(r.frees.Has(1));
       EXPECT_TRUE(r.frees.Has(2));
     }},
    {"with kernel", "its owner retires (Retire)", "swept: held by its id's record, counted as kept",
     [](Row& r) {
       Assign(r.owner, r.Hold(1));
       std::vector<AnyHold> left;
       table::Retire(r.owner, &left);
       ASSERT_EQ(left.size(), 1u);
       left.clear();
       EXPECT_FALSE(r.frees.Has(1)) << "a swept Tasker the kernel still has was freed";
       EXPECT_EQ(r.Entries(), 0);
       EXPECT_EQ(r.Kept(), 1);
       r.Report();  // nobody's now; settles the id
       EXPECT_FALSE(r.frees.Has(1));
       NextReportOnThisThread();
       EXPECT_TRUE(r.frees.Has(1));
     }},
    {"with kernel", "its environment drops it (DropIf)", "swept: held by its id's record, counted as kept",
     [](Row& r) {
       Assign(r.owner, r.Hold(1));
       std::vector<AnyHold> dropped;
       const napi_env env = r.env;
       table::DropIf([env](TaskerHold& h) { return h.env == env; }, &dropped);
       ASSERT_EQ(dropped.size(), 1u);
       dropped.clear();
       EXPECT_FALSE(table::Find(r.owner, r.id));
       EXPECT_EQ(r.Kept(), 1);
       EXPECT_FALSE(r.frees.Has(1));
       r.Report();
       NextReportOnThisThread();
       EXPECT_TRUE(r.frees.Has(1));
     }},
    {"swept", "its id settled", "freed, after the settling report",
     [](Row& r) {
       AnyHold hold = r.Hold(1);
       Assign(r.owner, hold);
       Assign(r.owner, r.Hold(2));  // 1 replaced, held on
       std::vector<AnyHold> left;
       table::Retire(r.owner, &left);  // 2 swept
       left.clear();
       hold.reset();  // 1 kept
       EXPECT_EQ(r.Kept(), 2);
       r.Report();
       EXPECT_FALSE(r.frees.Has(1) || r.frees.Has(2)) << "freed with a task of the id outstanding";
       r.Report();
       EXPECT_FALSE(r.frees.Has(1) || r.frees.Has(2)) << "freed inside the settling report";
       NextReportOnThisThread();
       EXPECT_TRUE(r.frees.Has(1) && r.frees.Has(2));
       EXPECT_EQ(r.Kept(), 0);
     }},
    {"with kernel, taken by a report", "PutBack (handing it on failed)", "with kernel (its owner's entry again)",
     [](Row& r) {
       Assign(r.owner, r.Hold(1));
       {
         table::Report failed(r.id);
         ASSERT_TRUE(failed.PutBack([](const TaskerHold&) { return true; }));
       }
       NextReportOnThisThread();
       EXPECT_FALSE(r.frees.Has(1)) << "an entry put back was freed";
       EXPECT_EQ(r.Entries(), 1);
       {
         table::Report again(r.id);
         ASSERT_TRUE(again.hold()) << "the next report did not find the entry put back";
         EXPECT_EQ(SerialOf(again.hold()), 1);
       }
       NextReportOnThisThread();
       EXPECT_TRUE(r.frees.Has(1));
     }},
};

TEST(TaskTableStates, EveryTransitionOfAHold) {
  int n = 0;
  for (const Transition& t : kTransitions) {
    SCOPED_TRACE(std::string(t.from) + " --" + t.event + "--> " + t.to);
    Row row(n++);
    t.run(row);
    EXPECT_EQ(row.frees.twice, 0) << "a hold was freed twice";
  }
}

// Refused: an entry put back into an owner that retired while its report
// was at work. It stays out, and goes as a reported task's hold does.
TEST(TaskTableStates, AnEntryIsNotPutBackIntoARetiredOwner) {
  Row r(63);
  Assign(r.owner, r.Hold(1));
  {
    table::Report failed(r.id);
    ASSERT_TRUE(failed.hold());
    std::vector<AnyHold> left;
    table::Retire(r.owner, &left);
    EXPECT_TRUE(left.empty());
    EXPECT_FALSE(failed.PutBack([](const TaskerHold&) { return true; }))
        << "an entry was put back into a retired owner";
  }
  EXPECT_FALSE(table::Find(r.owner, r.id));
  EXPECT_EQ(r.Entries(), 0);
  NextReportOnThisThread();
  EXPECT_TRUE(r.frees.Has(1)) << "the entry refused its way back was kept";
  EXPECT_EQ(r.Kept(), 0);
}

}  // namespace
