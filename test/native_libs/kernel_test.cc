// The local kernel build's own contract: ids, task reporting, cancelling,
// reference counting, receiver replacement, exceptions from receivers,
// remote connections, and the test control the harness relies on.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <set>
#include <stdexcept>

#include "test_util.h"

namespace {

using kovren::Kernel;
using kovren::Tasker;
using testutil::Config;
using testutil::KernelScope;
using testutil::MakeTask;
using testutil::Recorder;
using testutil::WaitUntil;
namespace kc = kovren::control;

class KernelTest : public ::testing::Test {
 protected:
  // A fatal assertion in SetUp makes gtest skip the test body, so a kernel left behind is reported
  // here instead of upsetting the tests that compare counters with absolute values.
  void SetUp() override {
    kc::Reset();
    kc::SetUnfriendly(0);  // this file tests the default behaviour
    ASSERT_EQ(Kernel::GetInstance(), nullptr) << "a previous test left a kernel";
  }
  // gtest calls this also when a fatal assertion ended the body early, so Reset follows each test
  // whichever way it went.
  void TearDown() override { kc::Reset(); }
};

// Eight threads draw 2000 ids each, taking caller and tasker ids in turn, so the two kinds are
// drawn at the same time and must share one number space without overlap.
TEST_F(KernelTest, IdsArePositiveAndDistinctAcrossThreadsAndKinds) {
  KernelScope k(Config(1));
  constexpr int kThreads = 8, kEach = 2000;
  // The outer vector gets its full size before any thread starts. Each thread then appends only to
  // its own element, which needs no lock.
  std::vector<std::vector<int>> got(kThreads);
  std::vector<std::thread> pool;
  for (int t = 0; t < kThreads; ++t)
    pool.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        got[t].push_back(i % 2 ? k->GetTaskerID() : k->GetCallerID());
    });
  for (auto& th : pool) th.join();
  std::set<int> all;
  for (auto& v : got)
    for (int id : v) {
      EXPECT_GT(id, 0);
      all.insert(id);
    }
  // A set drops duplicates, so the size is 16000 only if no id came twice. One id handed out both
  // as a caller and as a tasker id would leave 15999.
  EXPECT_EQ(all.size(), size_t(kThreads * kEach));
  EXPECT_EQ(kc::GetCounters().tasker_ids + kc::GetCounters().caller_ids,
            uint64_t(kThreads * kEach));
}

TEST_F(KernelTest, EchoIsReportedOnceFromAPoolThread) {
  // The recorder and the tasks are declared before the kernel scope and so destroyed after it:
  // pool threads report into the recorder, and AssignTask is given the address of a Tasker.
  Recorder rec;
  // A deque keeps its elements where they are on push_back. A vector could move them as it grows
  // and leave the addresses already given to AssignTask dangling.
  std::deque<Tasker> tasks;
  KernelScope k(Config(3));
  k->SetCallback_Task(&rec);
  // The length is passed because the text contains a zero byte; built from the bare literal, the
  // string would end after "he" and the test would not show that all six bytes come back.
  tasks.push_back(MakeTask(k.get(), 0, std::string("he\0llo", 6)));
  auto [code, text] = k->AssignTask(&tasks.back());
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(text.empty());
  ASSERT_TRUE(rec.WaitFor(1));
  k.Release();  // joins the pool: nothing else can arrive after this
  auto seen = rec.Seen_();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].tasker_id, tasks.back().tasker_id);
  EXPECT_EQ(seen[0].a, 0);  // method
  EXPECT_EQ(seen[0].c, 1);  // parts
  // With three workers the index must lie in 0 to 2; which one takes the task is left open.
  EXPECT_GE(seen[0].d, 0);  // worker index
  EXPECT_LT(seen[0].d, 3);
  EXPECT_EQ(seen[0].serialize_type, 3);
  EXPECT_EQ(seen[0].return_code, 0);
  EXPECT_EQ(seen[0].data, std::string("he\0llo", 6));
  EXPECT_NE(seen[0].thread, std::this_thread::get_id());
}

TEST_F(KernelTest, SplitTasksJoinPartsInOrder) {
  // Custom parts are joined only when split is at least 2 and there are some; otherwise the common
  // text is echoed as one part. The part count follows the custom list, not split: split 2 with
  // "first-", "" and "last" gives 3 parts, the empty one included.
  struct Case {
    int split;
    std::vector<std::string> custom;
    std::string common, expected;
    int parts;
  } cases[] = {
      {3, {"a", "b", "c"}, "x", "abc", 3},
      {2, {"first-", "", "last"}, "x", "first-last", 3},
      {2, {}, "whole", "whole", 1},         // nothing to split
      {1, {"a", "b"}, "whole", "whole", 1},  // split below 2 is one part
      {0, {}, "", "", 1},
  };
  Recorder rec;
  std::deque<Tasker> tasks;
  KernelScope k(Config(4));
  k->SetCallback_Task(&rec);
  for (auto& c : cases) {
    tasks.push_back(MakeTask(k.get(), 0, c.common, c.custom, c.split));
    ASSERT_EQ(std::get<0>(k->AssignTask(&tasks.back())), 0);
  }
  ASSERT_TRUE(rec.WaitFor(std::size(cases)));
  k.Release();
  auto seen = rec.Seen_();
  ASSERT_EQ(seen.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Four workers may finish in any order, so a report is matched to its case by tasker id and
    // not by position.
    auto it = std::find_if(seen.begin(), seen.end(),
                           [&](auto& s) { return s.tasker_id == tasks[i].tasker_id; });
    ASSERT_NE(it, seen.end()) << "case " << i;
    EXPECT_EQ(it->data, cases[i].expected) << "case " << i;
    EXPECT_EQ(it->c, cases[i].parts) << "case " << i;
    EXPECT_EQ(it->return_code, 0);
  }
}

// Mixes three kinds of task so that short, split and waiting ones compete for the workers: i = 0
// is a split echo of "pq0", i = 1 runs method 1 with "0", i = 2 echoes "2", and so on.
TEST_F(KernelTest, EveryAcceptedTaskIsReportedExactlyOnce) {
  Recorder rec;
  std::deque<Tasker> tasks;
  KernelScope k(Config(4));
  k->SetCallback_Task(&rec);
  constexpr int kTasks = 2000;
  for (int i = 0; i < kTasks; ++i) {
    if (i % 3 == 0) {
      tasks.push_back(MakeTask(k.get(), 0, "", {"p", "q", std::to_string(i)}, 3));
    } else if (i % 3 == 1) {
      tasks.push_back(MakeTask(k.get(), 1, "0"));
    } else {
      tasks.push_back(MakeTask(k.get(), 0, std::to_string(i)));
    }
    ASSERT_EQ(std::get<0>(k->AssignTask(&tasks.back())), 0);
  }
  ASSERT_TRUE(rec.WaitFor(kTasks));
  k.Release();
  // Taken after the pool has been joined, so a late duplicate would be counted too. 2000 distinct
  // ids, with a count of 1 for each assigned task, rule out lost, doubled and foreign reports
  // together.
  auto counts = rec.CountsById();
  ASSERT_EQ(counts.size(), size_t(kTasks));
  for (auto& t : tasks) EXPECT_EQ(counts[t.tasker_id], 1) << t.tasker_id;
  for (auto& s : rec.Seen_()) {
    EXPECT_EQ(s.return_code, 0);
    EXPECT_NE(s.thread, std::this_thread::get_id());
  }
}

TEST_F(KernelTest, RefusalsAreNegativeAndNeverReported) {
  Recorder rec;
  std::deque<Tasker> tasks;
  KernelScope k(Config(1));
  k->SetCallback_Task(&rec);
  // An empty text here means that the wording is not compared, only that some text comes back. The
  // last two cases use a known method whose parameter is not a number.
  struct Case {
    int method;
    std::string common;
    std::string text;
  } cases[] = {
      {7, "", "unknown method 7"},
      {-1, "", "unknown method -1"},
      {1, "soon", ""},
      {1, "", ""},
  };
  for (auto& c : cases) {
    tasks.push_back(MakeTask(k.get(), c.method, c.common));
    auto [code, text] = k->AssignTask(&tasks.back());
    EXPECT_LT(code, 0) << c.method << " " << c.common;
    EXPECT_FALSE(text.empty());
    if (!c.text.empty()) {
      EXPECT_EQ(text, c.text);
    }
  }
  // A null tasker has to be answered with a negative code like the other refusals.
  EXPECT_LT(std::get<0>(k->AssignTask(nullptr)), 0);
  // One worker runs in queue order: once a later task is reported, a report
  // of a refused one would have come first.
  tasks.push_back(MakeTask(k.get(), 0, "after"));
  ASSERT_EQ(std::get<0>(k->AssignTask(&tasks.back())), 0);
  ASSERT_TRUE(rec.WaitFor(1));
  k.Release();
  auto seen = rec.Seen_();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].tasker_id, tasks.back().tasker_id);
}

TEST_F(KernelTest, AssigningTheSameTaskerTwiceWhilePendingIsRefused) {
  Recorder rec;
  // Declared ahead of the kernel so that it outlives it, but filled in only below, because
  // MakeTask takes its id from the kernel.
  Tasker t;
  KernelScope k(Config(1));
  k->SetCallback_Task(&rec);
  // The long wait keeps the first assignment pending while the second one and the cancel are made;
  // a short task might finish in between and make the outcome depend on timing.
  t = MakeTask(k.get(), 1, "60000");
  ASSERT_EQ(std::get<0>(k->AssignTask(&t)), 0);
  EXPECT_LT(std::get<0>(k->AssignTask(&t)), 0);
  EXPECT_EQ(std::get<0>(k->CancelTask(&t)), 0);
  ASSERT_TRUE(rec.WaitFor(1));
  k.Release();
  // One report in total: the cancelled assignment produced it, and the refused second one added
  // none.
  EXPECT_EQ(rec.Count(), 1u);
}

TEST_F(KernelTest, CancelPendingAndRunningReportsCancelOnce) {
  Recorder rec;
  std::deque<Tasker> tasks;
  KernelScope k(Config(1));
  k->SetCallback_Task(&rec);
  tasks.push_back(MakeTask(k.get(), 1, "60000"));  // occupies the only worker
  tasks.push_back(MakeTask(k.get(), 0, "queued"));   // waits behind it
  Tasker& running = tasks[0];
  Tasker& pending = tasks[1];
  ASSERT_EQ(std::get<0>(k->AssignTask(&running)), 0);
  ASSERT_EQ(std::get<0>(k->AssignTask(&pending)), 0);

  // The queued task is cancelled first, while the other still occupies the only worker. In the
  // opposite order the freed worker could pick it up and report a normal echo instead of -9.
  auto [pc, ptext] = k->CancelTask(&pending);
  EXPECT_EQ(pc, 0) << ptext;
  auto [rc, rtext] = k->CancelTask(&running);
  EXPECT_EQ(rc, 0) << rtext;
  ASSERT_TRUE(rec.WaitFor(2));

  // Both are finished now: cancelling again, or a tasker never assigned, is
  // refused.
  Tasker never = MakeTask(k.get(), 0, "");
  for (Tasker* t : {&pending, &running, &never}) {
    auto [code, text] = k->CancelTask(t);
    EXPECT_LT(code, 0);
    EXPECT_FALSE(text.empty());
  }
  k.Release();
  auto seen = rec.Seen_();
  ASSERT_EQ(seen.size(), 2u);
  for (auto& s : seen) {
    EXPECT_EQ(s.return_code, -9);
    EXPECT_EQ(s.info, "task cancelled");
  }
  // The last tasker in the loop above was refused, yet its id is recorded: the control keeps the
  // last cancel asked for, not the last that succeeded.
  EXPECT_EQ(kc::LastCancelled(), never.tasker_id);
}

TEST_F(KernelTest, WaitTaskEchoesAfterItsTime) {
  Recorder rec;
  Tasker t;
  KernelScope k(Config(1));
  k->SetCallback_Task(&rec);
  // Method 1 takes its waiting time as text and hands the same text back, so "20" is both the
  // parameter and the expected data.
  t = MakeTask(k.get(), 1, "20");
  ASSERT_EQ(std::get<0>(k->AssignTask(&t)), 0);
  ASSERT_TRUE(rec.WaitFor(1));
  auto seen = rec.Seen_();
  EXPECT_EQ(seen[0].a, 1);
  EXPECT_EQ(seen[0].return_code, 0);
  EXPECT_EQ(seen[0].data, "20");
}

TEST_F(KernelTest, ReferenceCountingDisposesInTheLastDelRef) {
  // The baseline is taken before construction, so the checks below can tell the kernel's three
  // workers from the threads the process already had.
  const int before = testutil::ThreadsInProcess();
  kovren::CfgKernel cfg = Config(3);
  // Handled by raw pointer, without KernelScope, because the test itself decides when each
  // reference goes. There is no delete: the last DelRef disposes of the object.
  Kernel* k = new Kernel(cfg);
  EXPECT_EQ(Kernel::GetInstance(), k);
  EXPECT_EQ(k->Test(), 3);
  EXPECT_EQ(testutil::ThreadsInProcess(), before + 3);
  k->AddRef();
  k->AddRef();
  // The count starts at 0, not 1: two AddRef calls make 2, the first DelRef leaves 1 and the
  // kernel stays, the second reaches 0 and disposes of it.
  EXPECT_EQ(kc::GetCounters().ref_count, 2);
  k->DelRef();
  EXPECT_EQ(Kernel::GetInstance(), k);
  EXPECT_EQ(kc::GetCounters().disposals, 0u);

  // A task still running when the last reference goes is reported as
  // stopped before DelRef returns.
  Recorder rec;
  k->SetCallback_Task(&rec);
  Tasker t = MakeTask(k, 1, "60000");
  ASSERT_EQ(std::get<0>(k->AssignTask(&t)), 0);
  // From here on k must not be used. The checks go through GetInstance and the control counters,
  // which can still be read without an instance.
  k->DelRef();
  EXPECT_EQ(Kernel::GetInstance(), nullptr);
  auto c = kc::GetCounters();
  EXPECT_FALSE(c.instance);
  EXPECT_EQ(c.disposals, 1u);
  EXPECT_EQ(c.add_ref, 2u);
  EXPECT_EQ(c.del_ref, 2u);
  EXPECT_EQ(testutil::ThreadsInProcessSettledAt(before), before);
  auto seen = rec.Seen_();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].tasker_id, t.tasker_id);
  EXPECT_LT(seen[0].return_code, 0);

  // A new kernel is a fresh instance.
  Kernel* k2 = new Kernel(cfg);
  EXPECT_EQ(Kernel::GetInstance(), k2);
  k2->AddRef();
  k2->DelRef();
  EXPECT_EQ(Kernel::GetInstance(), nullptr);
  // The counters run on through the whole test, so the first kernel is included.
  EXPECT_EQ(kc::GetCounters().constructions, 2u);
}

// The last DelRef may come from inside ReturnTask, on a pool thread.
TEST_F(KernelTest, LastDelRefFromInsideAReport) {
  struct Dropper : kovren::Kernel_T {
    Kernel* k = nullptr;
    std::atomic<int> calls{0};
    void ReturnTask(int, int, int, int, int, int, std::string&, std::string&) override {
      // Only the first report gives up the reference. There is just one to give, so a second
      // DelRef would act on a disposed kernel.
      if (calls++ == 0) k->DelRef();
    }
  } dropper;
  kovren::CfgKernel cfg = Config(2);
  Kernel* k = new Kernel(cfg);
  k->AddRef();
  dropper.k = k;
  k->SetCallback_Task(&dropper);
  Tasker t = MakeTask(k, 0, "bye");
  ASSERT_EQ(std::get<0>(k->AssignTask(&t)), 0);
  // Polls a control counter and not the kernel, since a pool thread may dispose of k at any moment
  // once the task is assigned.
  ASSERT_TRUE(WaitUntil([] { return kc::GetCounters().disposals == 1; }));
  EXPECT_EQ(Kernel::GetInstance(), nullptr);
  EXPECT_EQ(dropper.calls.load(), 1);
}

TEST_F(KernelTest, ConstructorFaults) {
  kovren::CfgKernel cfg = Config(1);
  kc::SetConstructFault(kc::ConstructFault::kStd, "no licence");
  try {
    // The result of new is not kept: when a constructor throws, the language frees the memory
    // itself and there is no object to delete.
    new Kernel(cfg);
    ADD_FAILURE() << "constructor did not throw";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "no licence");
  }
  kc::SetConstructFault(kc::ConstructFault::kNonStd, "");
  bool non_std = false;
  // The first handler takes standard exceptions and leaves the flag false, so the flag is set only
  // by a throw of some other type. No throw at all fails the check as well.
  try {
    new Kernel(cfg);
  } catch (const std::exception&) {
  } catch (...) {
    non_std = true;
  }
  EXPECT_TRUE(non_std);
  EXPECT_EQ(Kernel::GetInstance(), nullptr);
  auto c = kc::GetCounters();
  EXPECT_EQ(c.construct_faults, 2u);
  EXPECT_EQ(c.constructions, 0u);
}

TEST_F(KernelTest, ExceptionsFromTheReceiverAreCaughtAndKept) {
  struct Thrower : kovren::Kernel_T {
    std::atomic<int> calls{0};
    void ReturnTask(int, int, int, int, int, int, std::string&, std::string& data) override {
      // Counted before throwing, so that the wait for three calls below also sees the two that end
      // in an exception.
      ++calls;
      if (data == "std") throw std::runtime_error("receiver broke");
      if (data == "int") throw 42;
    }
  } thrower;
  std::deque<Tasker> tasks;
  KernelScope k(Config(2));
  k->SetCallback_Task(&thrower);
  for (const char* what : {"std", "int", "fine"}) {
    tasks.push_back(MakeTask(k.get(), 0, what));
    ASSERT_EQ(std::get<0>(k->AssignTask(&tasks.back())), 0);
  }
  ASSERT_TRUE(WaitUntil([&] { return thrower.calls == 3; }));
  // The third call may be counted while its exception is still on the way out. Joining the pool
  // first makes sure that both exceptions are recorded before Caught is read.
  k.Release();
  auto caught = kc::Caught();
  // A multiset, because two workers may throw in either order. The thrown int carries no message
  // and is kept as "unknown".
  std::multiset<std::string> got(caught.begin(), caught.end());
  EXPECT_EQ(got, (std::multiset<std::string>{"receiver broke", "unknown"}));
  EXPECT_EQ(kc::GetCounters().caught_total, 2u);
}

// By default, when SetCallback_Task returns, the old receiver is not running
// and is never called again, even while reports stream in from every worker.
// (The interface does not promise it; the addon must not rely on it.)
TEST_F(KernelTest, ReplacingTheReceiverIsQuiescentByDefault) {
  struct Probe : kovren::Kernel_T {
    std::atomic<int> inside{0};
    std::atomic<bool> retired{false};
    std::atomic<int> late{0};
    std::atomic<int> calls{0};
    void ReturnTask(int, int, int, int, int, int, std::string&, std::string&) override {
      if (retired) ++late;
      ++inside;
      ++calls;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      --inside;
    }
  };
  std::deque<Probe> probes(40);
  std::deque<Tasker> tasks;
  KernelScope k(Config(4));
  k->SetCallback_Task(&probes[0]);
  for (size_t i = 1; i < probes.size(); ++i) {
    for (int j = 0; j < 20; ++j) {
      tasks.push_back(MakeTask(k.get(), 0, "x"));
      ASSERT_EQ(std::get<0>(k->AssignTask(&tasks.back())), 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Probe& old = probes[i - 1];
    // Swapped only once reports reach it, however slowly the pool runs.
    ASSERT_TRUE(WaitUntil([&] { return old.calls > 0; })) << "no report reached receiver " << i - 1;
    k->SetCallback_Task(&probes[i]);
    EXPECT_EQ(old.inside.load(), 0) << "swap " << i;
    old.retired = true;
  }
  k.Release();
  for (size_t i = 0; i + 1 < probes.size(); ++i) EXPECT_EQ(probes[i].late.load(), 0) << i;
  // The swaps really happened while reports were flowing.
  int used = 0;
  for (auto& p : probes) used += p.calls > 0;
  EXPECT_GT(used, 1);
}

// A receiver may replace itself from inside a report, on a pool thread or on
// the thread inside AssignTask, without deadlock.
TEST_F(KernelTest, ReplacingTheReceiverFromInsideAReport) {
  struct SelfSwap : kovren::Kernel_T {
    Kernel* k = nullptr;
    kovren::Kernel_T* next = nullptr;
    std::atomic<int> calls{0};
    void ReturnTask(int, int, int, int, int, int, std::string&, std::string&) override {
      ++calls;
      k->SetCallback_Task(next);
    }
  };
  Recorder rec;
  std::deque<Tasker> tasks;
  KernelScope k(Config(2));
  SelfSwap swap;
  swap.k = k.get();
  swap.next = &rec;

  k->SetCallback_Task(&swap);
  tasks.push_back(MakeTask(k.get(), 0, "pool"));
  ASSERT_EQ(std::get<0>(k->AssignTask(&tasks.back())), 0);
  ASSERT_TRUE(WaitUntil([&] { return swap.calls == 1; }));

  k->SetCallback_Task(&swap);
  kc::AssignScript s;
  // In this mode the report is made by AssignTask itself on the calling thread, so the receiver
  // replaces itself while the kernel is still inside that call.
  s.mode = kc::AssignMode::kReport;
  kc::SetAssignScript(s);
  tasks.push_back(MakeTask(k.get(), 0, "inline"));
  ASSERT_EQ(std::get<0>(k->AssignTask(&tasks.back())), 0);
  // Needs no wait, unlike the pool case above: the report was over before AssignTask returned.
  EXPECT_EQ(swap.calls.load(), 2);
  // A default script brings back normal assignment, so the next task goes through the pool and
  // must reach the recorder, leaving the swap count at 2.
  kc::SetAssignScript(kc::AssignScript());
  tasks.push_back(MakeTask(k.get(), 0, "after"));
  ASSERT_EQ(std::get<0>(k->AssignTask(&tasks.back())), 0);
  ASSERT_TRUE(rec.WaitFor(1));
  EXPECT_EQ(swap.calls.load(), 2);
}

TEST_F(KernelTest, ScriptedAssignAndCancel) {
  Recorder rec;
  std::deque<Tasker> tasks;
  KernelScope k(Config(1));
  k->SetCallback_Task(&rec);

  kc::AssignScript refuse;
  refuse.mode = kc::AssignMode::kRefuse;
  refuse.code = -7;
  refuse.text = "busy";
  kc::SetAssignScript(refuse);
  tasks.push_back(MakeTask(k.get(), 0, "r"));
  EXPECT_EQ(k->AssignTask(&tasks.back()), std::make_tuple(-7, std::string("busy")));
  auto last = kc::LastTasker();
  // The scripted refusal still recorded the tasker. The assertion is fatal because the next lines
  // dereference the optional.
  ASSERT_TRUE(last);
  EXPECT_EQ(last->tasker_id, tasks.back().tasker_id);
  EXPECT_EQ(last->serialize_type, 3);

  kc::AssignScript inl;
  inl.mode = kc::AssignMode::kReport;
  inl.code = 0;
  inl.text = "inline";
  // The second number stands in the place of the tasker id, and the 0 is not what arrives: the
  // receiver gets the id of the task being assigned. The other values are all different, so a
  // mixed-up field would show.
  inl.report = {1, 0, 2, 3, 4, 5, "info", "data"};
  kc::SetAssignScript(inl);
  tasks.push_back(MakeTask(k.get(), 0, "i"));
  EXPECT_EQ(k->AssignTask(&tasks.back()), std::make_tuple(0, std::string("inline")));
  ASSERT_EQ(rec.Count(), 1u);  // before AssignTask returned, on this thread
  auto seen = rec.Seen_()[0];
  EXPECT_EQ(seen.thread, std::this_thread::get_id());
  EXPECT_EQ(seen.tasker_id, tasks.back().tasker_id);
  EXPECT_EQ(std::make_tuple(seen.a, seen.c, seen.d, seen.serialize_type, seen.return_code,
                            seen.info, seen.data),
            std::make_tuple(1, 2, 3, 4, 5, std::string("info"), std::string("data")));

  kc::AssignScript hold;
  hold.mode = kc::AssignMode::kHold;
  hold.text = "held";
  kc::SetAssignScript(hold);
  tasks.push_back(MakeTask(k.get(), 0, "h1"));
  // This reference stays valid across the next push_back because tasks is a deque.
  Tasker& h1 = tasks.back();
  tasks.push_back(MakeTask(k.get(), 0, "h2"));
  Tasker& h2 = tasks.back();
  EXPECT_EQ(std::get<0>(k->AssignTask(&h1)), 0);
  EXPECT_EQ(std::get<0>(k->AssignTask(&h2)), 0);
  EXPECT_EQ(kc::HeldTasks(), (std::vector<int>{h1.tasker_id, h2.tasker_id}));

  // A held task is still pending: the real cancel reports it.
  EXPECT_EQ(std::get<0>(k->CancelTask(&h1)), 0);
  ASSERT_TRUE(rec.WaitFor(2));
  // Index 0 is the inline report from above, so the cancelled task is at index 1 and the harness
  // report further down at index 2.
  EXPECT_EQ(rec.Seen_()[1].tasker_id, h1.tasker_id);
  EXPECT_EQ(rec.Seen_()[1].return_code, -9);

  // A harness report ends the hold of the other one.
  kc::Report r;
  r.tasker_id = h2.tasker_id;
  r.result_data = "late";
  auto out = kc::ReportFromThread(r);
  EXPECT_TRUE(out.delivered);
  EXPECT_FALSE(out.thrown);
  EXPECT_TRUE(kc::HeldTasks().empty());
  ASSERT_EQ(rec.Count(), 3u);
  EXPECT_NE(rec.Seen_()[2].thread, std::this_thread::get_id());

  // The scripted answer replaces the real one, but the cancelled id is still recorded.
  kc::CancelScript cs;
  cs.scripted = true;
  cs.code = -4;
  cs.text = "nope";
  kc::SetCancelScript(cs);
  EXPECT_EQ(k->CancelTask(&h2), std::make_tuple(-4, std::string("nope")));
  EXPECT_EQ(kc::LastCancelled(), h2.tasker_id);
}

TEST_F(KernelTest, HarnessReportsReturnWhatTheReceiverThrew) {
  struct Thrower : kovren::Kernel_T {
    void ReturnTask(int, int id, int, int, int, int, std::string&, std::string&) override {
      // The id picks the outcome: remainder 0 throws a standard exception, 1 throws an int, 2
      // returns normally. Hence 3 gives "three" and 5 gives no exception.
      if (id % 3 == 0) throw std::runtime_error("three");
      if (id % 3 == 1) throw 1;
    }
  } thrower;
  KernelScope k(Config(1));
  EXPECT_FALSE(kc::ReportFromThread({}).delivered);  // no receiver yet
  k->SetCallback_Task(&thrower);
  kc::Report r;
  r.tasker_id = 3;
  EXPECT_EQ(kc::ReportFromThread(r).thrown, std::optional<std::string>("three"));
  r.tasker_id = 5;
  auto ok = kc::ReportFromThread(r);
  EXPECT_TRUE(ok.delivered);
  EXPECT_FALSE(ok.thrown);

  std::vector<int> ids;
  // Ids 0 to 899 hold 300 of each remainder, so 600 calls throw, half of them with each text. All
  // 900 count as delivered, since a call that threw did reach the receiver.
  for (int i = 0; i < 900; ++i) ids.push_back(i);
  auto bulk = kc::ReportManyFromThreads(ids, 6, kc::Report());
  EXPECT_EQ(bulk.calls, 900u);
  EXPECT_EQ(bulk.delivered, 900u);
  EXPECT_EQ(bulk.thrown, 600u);
  EXPECT_EQ(bulk.texts["three"], 300u);
  EXPECT_EQ(bulk.texts["unknown"], 300u);
}

TEST_F(KernelTest, TestEntryPoints) {
  KernelScope k(Config(2));
  EXPECT_EQ(k->Test(), 2);
  // The expected strings are raw literals, so their backslashes are real characters: a newline in
  // the input must come out as a backslash and an n, and the byte 1 as a six-character escape.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", R"({"echo":""})"},
      {"plain", R"({"echo":"plain"})"},
      {"q\"b\\s\n\t", R"({"echo":"q\"b\\s\n\t"})"},
      {std::string("\x01", 1), R"({"echo":"\u0001"})"},
  };
  for (auto& c : cases) EXPECT_EQ(k->TestJson(c.in), c.out);
  std::string info = "i", data = "d";
  EXPECT_FALSE(k->TestAsync(1, 2, 3, 4, 5, 6, info, data).empty());
}

// --- remote connections ------------------------------------------------------

class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing the address leaves the port at 0, which asks the system for any free port. That
    // avoids clashes with other processes; the port chosen is read back below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }
  void AcceptAndCloseAll() {
    // The kernel connected already: its connection waits in the backlog.
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    // With the socket non-blocking, accept4 fails once the backlog is empty, and that ends the
    // loop; on a blocking socket it would wait for a further connection.
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK);
      if (c < 0) break;
      ::close(c);
    }
  }
  void Close() {
    ::close(fd_);
    // Marks the socket as closed so that the destructor does not close the same number again,
    // which by then may belong to another descriptor.
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

kovren::CfgClient Client(bool work, int port) {
  kovren::CfgClient c;
  c.work = work;
  c.address = "127.0.0.1";
  c.port = port;
  return c;
}

TEST_F(KernelTest, RemoteConnectsToEnabledClientsAndNoticesLoss) {
  Listener a, b;
  kovren::CfgKernel cfg = Config(1);
  cfg.con_timeout = 2000;
  // The middle client is disabled and points to a port that no listener here opened. StartRemote
  // must still succeed, which shows that disabled entries are passed over.
  cfg.clients = {Client(true, a.port()), Client(false, 1), Client(true, b.port())};
  KernelScope k(cfg);
  EXPECT_FALSE(k->CheckConnect());
  EXPECT_FALSE(k->GetErrorMessage().empty());
  ASSERT_TRUE(k->StartRemote()) << k->GetErrorMessage();
  EXPECT_EQ(k->GetErrorMessage(), "");
  EXPECT_TRUE(k->CheckConnect());
  b.AcceptAndCloseAll();
  // The loss reaches the kernel's side with some delay, so it is polled for. Only b's connection
  // is closed; a's stays up, so losing one of two is enough to make CheckConnect false.
  EXPECT_TRUE(WaitUntil([&] { return !k->CheckConnect(); }));
  // The message must name the port of the lost connection, which tells it from the healthy one.
  EXPECT_NE(k->GetErrorMessage().find(std::to_string(b.port())), std::string::npos)
      << k->GetErrorMessage();
  EXPECT_TRUE(k->StopRemote());
  EXPECT_FALSE(k->CheckConnect());
}

TEST_F(KernelTest, RemoteFailuresSayWhatFailed) {
  Listener closed;
  // Opening and closing a listener yields a port number on which this test no longer listens, so a
  // connection attempt should be refused at once.
  const int dead_port = closed.port();
  closed.Close();
  struct Case {
    const char* name;
    std::vector<kovren::CfgClient> clients;
    const char* mentions;
  } cases[] = {
      {"refused", {Client(true, dead_port)}, "failed"},
      {"none enabled", {Client(false, dead_port)}, "no remote client"},
      {"no clients", {}, "no remote client"},
  };
  for (auto& c : cases) {
    kovren::CfgKernel cfg = Config(1);
    cfg.con_timeout = 500;
    cfg.clients = c.clients;
    // Built anew for each case and gone at the end of the iteration, so an error message cannot
    // carry over from one case to the next.
    KernelScope k(cfg);
    EXPECT_FALSE(k->StartRemote()) << c.name;
    EXPECT_NE(k->GetErrorMessage().find(c.mentions), std::string::npos)
        << c.name << ": " << k->GetErrorMessage();
    EXPECT_FALSE(k->CheckConnect()) << c.name;
  }
}

}  // namespace
