// The local builds' unfriendly switches: each shows the behaviour the
// interface tables allow and the default build does not (replacement that
// returns while the earlier receiver is still being called, withdrawals that
// throw, reports inside the call or from fresh threads, reused ids, ids
// reused as soon as their report begins, a disposal some time after the last
// reference went, a Tasker read until its report's call returns).
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <dirent.h>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "Plugin.h"
#include "test_util.h"
#include "unfriendly_switches.h"

namespace {

using kovren::Kernel;
using kovren::Tasker;
using testutil::Config;
using testutil::KernelScope;
using testutil::MakeTask;
using testutil::Recorder;
using testutil::WaitUntil;
namespace kc = kovren::control;
namespace pc = lutami::control;
namespace uf = kovren::detail;

// Turns on one unfriendly switch per kernel test and shows the behaviour it brings out, using
// receivers that block, count, or note their thread. Use sets the same bits in the kernel and the
// plugin controls, and the tests call it before creating their kernel. Receivers are mostly
// declared after the KernelScope and so die before it, which is why tests release the kernel by
// hand at the end. TearDown switches everything off again before resetting.
class UnfriendlyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kc::Reset();
    pc::Reset();
    ASSERT_EQ(Kernel::GetInstance(), nullptr) << "a previous test left a kernel";
  }
  void TearDown() override {
    // Comes first so that the resets run with the default behaviour.
    Use(0);
    kc::Reset();
    pc::Reset();
  }
  static void Use(unsigned bits) {
    kc::SetUnfriendly(bits);
    pc::SetUnfriendly(bits);
  }
  static kovren::CfgKernel WithEcho(int threads) {
    kovren::CfgPlugin echo;
    echo.work = true;
    echo.name = "echo";
    return Config(threads, {echo});
  }
};

TEST_F(UnfriendlyTest, SwitchListsParse) {
  struct Case {
    const char* list;
    unsigned bits;
    const char* unknown;
  } cases[] = {
      {"", 0, ""},
      {"all", uf::kAllUnfriendly, ""},
      {"slow_ref,reuse_ids", uf::kSlowRef | uf::kReuseIds, ""},
      {"reuse_at_entry,tasker_until_return", uf::kReuseAtEntry | uf::kTaskerUntilReturn, ""},
      {"dispose_later", uf::kDisposeLater, ""},
      {"nonquiescent,,bogus", uf::kNonQuiescent, "bogus"},
  };
  for (const Case& c : cases) {
    std::string unknown;
    EXPECT_EQ(uf::ParseUnfriendly(c.list, &unknown), c.bits) << c.list;
    EXPECT_EQ(unknown, c.unknown) << c.list;
  }
}

// A receiver that stays inside its first call until let go.
struct Blocker : kovren::Kernel_T {
  std::mutex m;
  std::condition_variable cv;
  // Neither flag goes back to false, so calls after Release pass straight through. Both are
  // guarded by m.
  bool inside = false, go = false;
  std::atomic<int> calls{0};
  void ReturnTask(int, int, int, int, int, int, std::string&, std::string&) override {
    ++calls;
    std::unique_lock<std::mutex> lk(m);
    // Set under the lock before waiting, so WaitInside cannot miss it even when it starts after
    // the notification.
    inside = true;
    cv.notify_all();
    cv.wait(lk, [&] { return go; });
  }
  void WaitInside() {
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [&] { return inside; });
  }
  void Release() {
    std::lock_guard<std::mutex> lk(m);
    go = true;
    cv.notify_all();
  }
};

TEST_F(UnfriendlyTest, NonQuiescentReplacementReturnsWhileTheEarlierReceiverRuns) {
  Use(uf::kNonQuiescent);
  KernelScope k(Config(2));
  Blocker first;
  Recorder next;
  k->SetCallback_Task(&first);
  Tasker t = MakeTask(k.get(), 0, "x");
  ASSERT_EQ(std::get<0>(k->AssignTask(&t)), 0);
  // Without this wait the replacement could come before the task's report had begun, and the test
  // would show nothing.
  first.WaitInside();
  k->SetCallback_Task(&next);  // returns although `first` is still called
  {
    std::lock_guard<std::mutex> lk(first.m);
    // As long as go is false the receiver cannot have left its wait, so it is certain that
    // SetCallback_Task returned during the call.
    EXPECT_TRUE(first.inside && !first.go);
  }
  // Must come before the kernel is released: releasing joins the pool, and a worker still blocked
  // in first would never finish.
  first.Release();
  k.Release();
}

TEST_F(UnfriendlyTest, NonQuiescentCallsReachReplacedReceiversLate) {
  Use(uf::kNonQuiescent);
  struct Probe : kovren::Kernel_T {
    std::atomic<bool> retired{false};
    std::atomic<int> late{0};
    void ReturnTask(int, int, int, int, int, int, std::string&, std::string&) override {
      if (retired) ++late;
    }
  };
  // Whether a paused call overlaps a replacement is up to the scheduler, so
  // replace round after round until one did, within a deadline (and a bound
  // on the Taskers kept, which the kernel may read until it is released).
  std::deque<Probe> probes(1);
  std::deque<Tasker> tasks;
  KernelScope k(Config(4));
  k->SetCallback_Task(&probes[0]);
  auto late = [&] {
    int n = 0;
    for (auto& p : probes) n += p.late;
    return n;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (late() == 0 && probes.size() < 5000 &&
         std::chrono::steady_clock::now() < deadline) {
    for (int j = 0; j < 40; ++j) {
      tasks.push_back(MakeTask(k.get(), 0, "x"));
      ASSERT_EQ(std::get<0>(k->AssignTask(&tasks.back())), 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    probes.emplace_back();
    k->SetCallback_Task(&probes.back());
    probes[probes.size() - 2].retired = true;
  }
  k.Release();  // joins the pool: every late call is over
  EXPECT_GT(late(), 0) << "no call reached a replaced receiver in " << probes.size() - 1
                       << " replacements";
}

TEST_F(UnfriendlyTest, WithdrawalsThrowAndChangeNothing) {
  Use(uf::kThrowWithdraw);
  KernelScope k(Config(1));
  Recorder a, b;
  k->SetCallback_Task(&a);
  k->SetCallback_Task(&b);  // a registration, not a withdrawal
  EXPECT_THROW(k->SetCallback_Task(&a), std::runtime_error);  // back to an earlier one
  EXPECT_THROW(k->SetCallback_Task(nullptr), std::runtime_error);
  // The report must reach b, which shows that both refused withdrawals left the registration as it
  // was.
  Tasker t = MakeTask(k.get(), 0, "still b");
  ASSERT_EQ(std::get<0>(k->AssignTask(&t)), 0);
  ASSERT_TRUE(b.WaitFor(1));
  EXPECT_EQ(a.Count(), 0u);

  // This kernel's configuration lists no plugins, so echo is taken from the controls and not from
  // the service.
  lutami::Plugin_X* echo = pc::Find("echo");
  struct Calls : lutami::Plugin_C {
    std::atomic<int> n{0};
    void ReturnInfo(int, int, int, int, const std::string&) override {}
    void ReturnData(int, int, int, int, unsigned, const void*) override {}
    void ReturnCall(int, int, int, int, int, const std::string&, const std::string&) override {
      ++n;
    }
  } c;
  echo->SetCallback(&c);
  EXPECT_THROW(echo->SetCallback(nullptr), std::runtime_error);
  ASSERT_EQ(echo->CallAsync(k->GetCallerID(), 1, 0, "x"), 0);
  EXPECT_TRUE(WaitUntil([&] { return c.n == 1; }));
  // Needed before cleaning up: clearing a callback would still throw, and KernelScope clears one
  // when it releases, possibly from its destructor, where an exception ends the process.
  Use(0);
  echo->SetCallback(nullptr);
  k.Release();
}

TEST_F(UnfriendlyTest, InlineReportsComeBeforeTheCallReturns) {
  Use(uf::kReportInline);
  KernelScope k(WithEcho(2));
  Recorder rec;
  k->SetCallback_Task(&rec);
  // The task is split into two parts, but one report with the joined data "ab" is expected.
  Tasker split = MakeTask(k.get(), 0, "", {"a", "b"}, 2);
  ASSERT_EQ(std::get<0>(k->AssignTask(&split)), 0);
  // Read without waiting, since the report has to be there already when AssignTask returns.
  auto seen = rec.Seen_();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].data, "ab");
  EXPECT_EQ(seen[0].thread, std::this_thread::get_id());
  // A waiting task still runs on the pool, so it can be cancelled.
  Tasker wait = MakeTask(k.get(), 1, "5");
  ASSERT_EQ(std::get<0>(k->AssignTask(&wait)), 0);
  EXPECT_EQ(rec.Count(), 1u);
  ASSERT_TRUE(rec.WaitFor(2));

  struct Calls : lutami::Plugin_C {
    std::thread::id where;
    std::atomic<int> n{0};
    void ReturnInfo(int, int, int, int, const std::string&) override {}
    void ReturnData(int, int, int, int, unsigned, const void*) override {}
    void ReturnCall(int, int, int, int, int, const std::string&, const std::string&) override {
      where = std::this_thread::get_id();
      ++n;
    }
  } c;
  lutami::Plugin_X* echo = lutami::Plugin_S::GetInstance()->GetPluginX("echo");
  echo->SetCallback(&c);
  ASSERT_EQ(echo->CallAsync(k->GetCallerID(), 1, 0, "x"), 0);
  EXPECT_EQ(c.n.load(), 1);
  EXPECT_EQ(c.where, std::this_thread::get_id());
  echo->SetCallback(nullptr);
  k.Release();
}

TEST_F(UnfriendlyTest, ThreadReportsComeFromFreshThreads) {
  Use(uf::kReportThread);
  // Kernel thread ids (pthread ids are reused as soon as a thread ends).
  struct Tids : kovren::Kernel_T {
    std::mutex m;
    std::set<long> tids;
    void ReturnTask(int, int, int, int, int, int, std::string&, std::string&) override {
      std::lock_guard<std::mutex> lk(m);
      tids.insert(static_cast<long>(::syscall(SYS_gettid)));
    }
    size_t Count() {
      std::lock_guard<std::mutex> lk(m);
      return tids.size();
    }
  } rec;
  KernelScope k(Config(1));
  k->SetCallback_Task(&rec);
  std::deque<Tasker> tasks;
  for (int i = 0; i < 5; ++i) {
    tasks.push_back(MakeTask(k.get(), 0, "x"));
    ASSERT_EQ(std::get<0>(k->AssignTask(&tasks.back())), 0);
  }
  // One worker, yet a thread of its own for each report.
  EXPECT_TRUE(WaitUntil([&] { return rec.Count() == 5; }));
  k.Release();
}

TEST_F(UnfriendlyTest, ReportedIdsAreHandedOutAgain) {
  Use(uf::kReuseIds);
  KernelScope k(Config(1));
  Recorder rec;
  k->SetCallback_Task(&rec);
  Tasker t = MakeTask(k.get(), 0, "x");
  const int pending = k->GetTaskerID();  // drawn, never reported
  ASSERT_EQ(std::get<0>(k->AssignTask(&t)), 0);
  ASSERT_TRUE(rec.WaitFor(1));
  // GetCallerID returns an id first drawn with GetTaskerID, so the two share one supply of ids.
  EXPECT_EQ(k->GetCallerID(), t.tasker_id);
  // An id that was drawn but never reported is still in use and must not be handed out twice.
  EXPECT_NE(k->GetTaskerID(), pending);
  k.Release();
}

// Draws a tasker id from inside each report, and counts the process's
// threads while the report runs.
class DrawingReceiver : public kovren::Kernel_T {
 public:
  explicit DrawingReceiver(Kernel* k) : k_(k) {}
  void ReturnTask(int, int tasker_id, int, int, int, int, std::string&,
                  std::string&) override {
    // Under reuse_at_entry the id is freed shortly after this call began.
    if (wait_for_free_id) {
      WaitUntil([&] {
        const std::vector<int> free = kc::FreeIds();
        return !free.empty() && free.back() == tasker_id;
      });
    }
    const int drawn = k_->GetTaskerID();
    const int threads = Threads();
    std::lock_guard<std::mutex> lk(m_);
    reported.push_back(tasker_id);
    drawn_inside.push_back(drawn);
    threads_inside.push_back(threads);
  }
  static int Threads() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
      while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
      closedir(d);
    }
    return n;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lk(m_);
    return reported.size();
  }
  bool wait_for_free_id = false;
  std::mutex m_;
  std::vector<int> reported, drawn_inside, threads_inside;

 private:
  Kernel* k_;
};

TEST_F(UnfriendlyTest, IdsGoOutAgainAsSoonAsTheirReportBegins) {
  Use(uf::kReuseAtEntry);
  KernelScope k(Config(2));
  DrawingReceiver rec(k.get());
  rec.wait_for_free_id = true;
  k->SetCallback_Task(&rec);
  std::deque<Tasker> tasks;
  for (int i = 0; i < 4; ++i) {
    tasks.push_back(MakeTask(k.get(), 0, "x"));
    ASSERT_EQ(std::get<0>(k->AssignTask(&tasks.back())), 0);
  }
  ASSERT_TRUE(WaitUntil([&] { return rec.Count() == 4; }));
  // Inside each report its own id went out again.
  std::lock_guard<std::mutex> lk(rec.m_);
  EXPECT_EQ(rec.drawn_inside, rec.reported);
  k.Release();
}

TEST_F(UnfriendlyTest, TheTaskerIsReadUntilTheReportsCallReturns) {
  int inside[2] = {0, 0};
  for (int on = 0; on < 2; ++on) {
    Use(on ? static_cast<unsigned>(uf::kTaskerUntilReturn) : 0u);
    KernelScope k(Config(1));
    DrawingReceiver rec(k.get());
    k->SetCallback_Task(&rec);
    Tasker t = MakeTask(k.get(), 0, "x");
    ASSERT_EQ(std::get<0>(k->AssignTask(&t)), 0);
    ASSERT_TRUE(WaitUntil([&] { return rec.Count() == 1; }));
    inside[on] = rec.threads_inside[0];
    k.Release();
  }
  // One more thread of the kernel's, reading the Tasker, while the call runs.
  EXPECT_EQ(inside[1], inside[0] + 1);
}

TEST_F(UnfriendlyTest, DisposalComesLaterAndStillReportsEveryTask) {
  Use(uf::kDisposeLater);
  Recorder rec;
  kovren::CfgKernel cfg = Config(2);
  // KernelScope is avoided because its Release clears the callback before dropping the reference,
  // and the reports sent at disposal would then have no receiver.
  Kernel* k = new Kernel(cfg);
  k->AddRef();
  k->SetCallback_Task(&rec);
  std::deque<Tasker> tasks;
  for (int i = 0; i < 3; ++i) {
    // The tasks wait long enough to be unfinished when the reference goes. With three tasks and
    // two workers, at least one has not even started.
    tasks.push_back(MakeTask(k, 1, "5000"));
    ASSERT_EQ(std::get<0>(k->AssignTask(&tasks.back())), 0);
  }
  k->DelRef();
  // Gone for GetInstance at once, disposed of later.
  EXPECT_EQ(Kernel::GetInstance(), nullptr);
  EXPECT_EQ(kc::GetCounters().disposals, 0u);
  EXPECT_EQ(rec.Count(), 0u);
  // Waiting here also keeps rec and the tasks alive until the kernel has finished with them.
  ASSERT_TRUE(WaitUntil([&] { return kc::GetCounters().disposals == 1; }));
  std::map<int, int> want;
  for (const Tasker& t : tasks) want[t.tasker_id] = 1;
  // Comparing the whole map shows that each task is reported exactly once, with no missing and no
  // foreign ids.
  EXPECT_EQ(rec.CountsById(), want);
  for (const auto& seen : rec.Seen_()) EXPECT_EQ(seen.return_code, -10);
}

}  // namespace
