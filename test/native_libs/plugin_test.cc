// The local plugin build's own contract: the service follows the kernel and
// its configuration, echo answers synchronously and asynchronously, the
// ticker publishes at about the rate asked while a callback is registered,
// callback replacement is quiescent (this build's default, beyond the
// interface) and exceptions from receivers are kept. The unfriendly switches
// are off here whatever the environment says; unfriendly_test.cc covers them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <set>
#include <stdexcept>

#include "Plugin.h"
#include "test_util.h"

namespace {

using kovren::CfgPlugin;
using lutami::Plugin_C;
using lutami::Plugin_S;
using lutami::Plugin_X;
using testutil::Config;
using testutil::KernelScope;
using testutil::WaitUntil;
namespace pc = lutami::control;

// Runs the echo and ticker plugins under a real kernel and checks what their receivers are told,
// on which thread and how often. The fixture resets the kernel and plugin controls around each
// test, a KernelScope brings the plugin service up, and Get then finds a plugin. Receivers such as
// Sink are registered with SetCallback, while the pc functions script answers, raise reports and
// read counters. Many reports come from other threads, so tests poll with WaitUntil and unregister
// a receiver before it goes out of scope.
struct Event {
  std::string kind;
  int a, b, c, d, e;
  std::string s1, s2;
  std::thread::id thread;
};

// Flattens the three report shapes into one Event so that a test can look at them in arrival
// order. In each kind a is the call or caller id and b is func; places a kind does not use stay 0
// or empty.
class Sink : public Plugin_C {
 public:
  void ReturnInfo(int call, int func, int form, int type, const std::string& info) override {
    Add({"info", call, func, form, type, 0, info, {}, std::this_thread::get_id()});
  }
  void ReturnData(int call, int func, int form, int type, unsigned size,
                  const void* data) override {
    // Copied by length while the call is running, so embedded zero bytes survive and the event
    // does not depend on the sender's buffer afterwards.
    std::string bytes(static_cast<const char*>(data), size);
    Add({"data", call, func, form, type, static_cast<int>(size), bytes, {},
         std::this_thread::get_id()});
  }
  void ReturnCall(int caller_id, int func, int serialize_type, int reserved, int return_code,
                  const std::string& info, const std::string& data) override {
    Add({"call", caller_id, func, serialize_type, reserved, return_code, info, data,
         std::this_thread::get_id()});
  }
  // Hands out a copy, so a test can walk the events without holding the lock while plugin threads
  // go on adding.
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lk(m_);
    return events_;
  }
  size_t Count(const std::string& kind) {
    std::lock_guard<std::mutex> lk(m_);
    size_t n = 0;
    for (auto& e : events_) n += e.kind == kind;
    return n;
  }

 private:
  void Add(Event e) {
    std::lock_guard<std::mutex> lk(m_);
    events_.push_back(std::move(e));
  }
  std::mutex m_;
  std::vector<Event> events_;
};

// The bool becomes the entry's work flag, which decides whether the service hosts that plugin.
std::vector<CfgPlugin> Plugins(std::initializer_list<std::pair<const char*, bool>> list) {
  std::vector<CfgPlugin> out;
  for (auto& p : list) {
    CfgPlugin c;
    c.name = p.first;
    c.work = p.second;
    c.version = "1";
    out.push_back(c);
  }
  return out;
}

class PluginTest : public ::testing::Test {
 protected:
  // The switches are set to 0 after the resets so that this is the last word on them. A failed
  // ASSERT here keeps the test body from running on top of a leftover kernel.
  void SetUp() override {
    kovren::control::Reset();
    pc::Reset();
    kovren::control::SetUnfriendly(0);
    pc::SetUnfriendly(0);
    ASSERT_EQ(kovren::Kernel::GetInstance(), nullptr);
  }
  void TearDown() override {
    // Plugins outlive the kernel, so a test that stopped early could hand its dead receiver on to
    // the next one. Find is used because the kernel is normally gone by now and Get would return
    // null.
    for (auto& n : pc::KnownPlugins()) pc::Find(n)->SetCallback(nullptr);
    pc::Reset();
    kovren::control::Reset();
  }
  // The scope is built directly in the caller's variable. A copy would hold the same kernel
  // pointer and drop its single reference twice.
  static KernelScope WithBoth() {
    return KernelScope(Config(1, Plugins({{"echo", true}, {"ticker", true}})));
  }
  // Null means either that no service is running or that the service does not host the name.
  static Plugin_X* Get(const std::string& name) {
    Plugin_S* s = Plugin_S::GetInstance();
    return s ? s->GetPluginX(name) : nullptr;
  }
};

TEST_F(PluginTest, ServiceRunsWhileAKernelExistsAndHostsEnabledKnownPlugins) {
  EXPECT_EQ(Plugin_S::GetInstance(), nullptr);
  Plugin_X* echo_before = nullptr;
  {
    // One entry for each case: known and enabled, known but disabled, enabled but unknown. Only
    // the first is hosted.
    KernelScope k(Config(1, Plugins({{"echo", true}, {"ticker", false}, {"nosuch", true}})));
    ASSERT_NE(Plugin_S::GetInstance(), nullptr);
    echo_before = Get("echo");
    ASSERT_NE(echo_before, nullptr);
    EXPECT_EQ(echo_before->GetName(), "echo");
    EXPECT_EQ(Get("ticker"), nullptr);
    EXPECT_EQ(Get("nosuch"), nullptr);
    EXPECT_EQ(Get(""), nullptr);

    // An override beats the configuration in both directions, and nullopt hands the decision back
    // to it. The unchanged echo pointer shows that hiding a plugin does not recreate it.
    pc::SetPluginOverride("ticker", true);
    EXPECT_NE(Get("ticker"), nullptr);
    pc::SetPluginOverride("echo", false);
    EXPECT_EQ(Get("echo"), nullptr);
    pc::SetPluginOverride("echo", std::nullopt);
    EXPECT_EQ(Get("echo"), echo_before);

    pc::SetService(false);
    EXPECT_EQ(Plugin_S::GetInstance(), nullptr);
    EXPECT_FALSE(pc::GetCounters().instance);
    // Switched back on before the scope ends, so that the null checked next comes from the kernel
    // going away and not from this switch.
    pc::SetService(true);
  }
  EXPECT_EQ(Plugin_S::GetInstance(), nullptr);
  // Plugins outlive the kernel: the next kernel hosts the same object.
  KernelScope k(Config(1, Plugins({{"echo", true}})));
  EXPECT_EQ(Get("echo"), echo_before);
}

TEST_F(PluginTest, CallSyncEchoesBytesOrTheScriptedAnswer) {
  KernelScope k = WithBoth();
  Plugin_X* echo = Get("echo");
  ASSERT_NE(echo, nullptr);
  // The explicit length keeps both zero bytes; built from a plain C string, the text would end
  // after the a.
  const std::string zeros("a\0b\0", 4);
  for (const std::string& text : {std::string(), std::string("plain"), zeros}) {
    EXPECT_EQ(echo->CallSync(1, 2, text), text);
  }
  auto last = pc::LastSync();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->plugin, "echo");
  EXPECT_EQ(last->first, 1);
  EXPECT_EQ(last->second, 2);
  EXPECT_EQ(last->text, zeros);

  // A scripted answer replaces the echo whatever text is sent, until nullopt removes it.
  pc::SetSyncAnswer("echo", std::string("\0x", 2));
  EXPECT_EQ(echo->CallSync(0, 0, "ignored"), std::string("\0x", 2));
  pc::SetSyncAnswer("echo", std::nullopt);
  EXPECT_EQ(echo->CallSync(0, 0, "back"), "back");
  // Three echoed texts, one scripted answer and one echo afterwards make 5, so scripted calls are
  // counted as well.
  EXPECT_EQ(pc::GetCounters().plugins["echo"].sync_calls, 5u);
}

TEST_F(PluginTest, CallAsyncReportsOnceFromAPluginThread) {
  KernelScope k = WithBoth();
  Sink sink;
  Plugin_X* echo = Get("echo");
  echo->SetCallback(&sink);
  const std::string text("x\0y", 3);
  // The ids run from 100 to 149 and first cycles through 0 to 4, so each report can be matched to
  // its call: id 107 must come back with func 2.
  for (int id = 100; id < 150; ++id) ASSERT_EQ(echo->CallAsync(id, id % 5, 9, text), 0);
  ASSERT_TRUE(WaitUntil([&] { return sink.Count("call") == 50; }));
  echo->SetCallback(nullptr);
  std::set<int> ids;
  for (auto& e : sink.Events()) {
    ids.insert(e.a);
    EXPECT_EQ(e.b, e.a % 5);  // func = first
    EXPECT_EQ(std::make_tuple(e.c, e.d, e.e), std::make_tuple(0, 0, 0));
    EXPECT_EQ(e.s1, "ok");
    EXPECT_EQ(e.s2, text);
    EXPECT_NE(e.thread, std::this_thread::get_id());
  }
  // Fifty events with fifty different ids mean that no call was reported twice and none was lost.
  EXPECT_EQ(ids.size(), 50u);
  auto last = pc::LastAsync();
  ASSERT_TRUE(last);
  // The last call is the last one submitted, whatever order the reports came in.
  EXPECT_EQ(last->caller_id, 149);
}

TEST_F(PluginTest, ScriptedAsyncModes) {
  KernelScope k = WithBoth();
  Sink sink;
  Plugin_X* echo = Get("echo");
  echo->SetCallback(&sink);

  // A refusal returns the scripted code from CallAsync itself and sends no report, which the loop
  // at the end of the test confirms.
  pc::AsyncScript refuse;
  refuse.mode = pc::AsyncMode::kRefuse;
  refuse.code = -3;
  pc::SetAsyncScript("echo", refuse);
  EXPECT_EQ(echo->CallAsync(1, 0, 0, "r"), -3);

  pc::AsyncScript inl;
  inl.mode = pc::AsyncMode::kReport;
  inl.code = 0;
  // The first two places are left at 0 and are filled from the call, so the report arrives with
  // caller id 2 and func 4, followed by the scripted 7, 8 and 9.
  inl.report = {0, 0, 7, 8, 9, "inf", "dat"};
  pc::SetAsyncScript("echo", inl);
  EXPECT_EQ(echo->CallAsync(2, 4, 0, "i"), 0);
  ASSERT_EQ(sink.Count("call"), 1u);  // before CallAsync returned
  Event e = sink.Events()[0];
  EXPECT_EQ(e.thread, std::this_thread::get_id());
  EXPECT_EQ(std::make_tuple(e.a, e.b, e.c, e.d, e.e, e.s1, e.s2),
            std::make_tuple(2, 4, 7, 8, 9, std::string("inf"), std::string("dat")));

  pc::AsyncScript hold;
  hold.mode = pc::AsyncMode::kHold;
  pc::SetAsyncScript("echo", hold);
  // Held calls are accepted with 0 but stay unreported, and they are listed in the order they were
  // made.
  EXPECT_EQ(echo->CallAsync(3, 0, 0, "h"), 0);
  EXPECT_EQ(echo->CallAsync(4, 0, 0, "h"), 0);
  EXPECT_EQ(pc::HeldCalls("echo"), (std::vector<int>{3, 4}));
  // Cancelling takes the call off the held list, so a second attempt finds nothing and is
  // negative. The cancelled call still gets its one report, with a negative return code.
  EXPECT_EQ(echo->CancelCall(3), 0);
  EXPECT_LT(echo->CancelCall(3), 0);
  ASSERT_TRUE(WaitUntil([&] { return sink.Count("call") == 2; }));
  EXPECT_EQ(sink.Events()[1].a, 3);
  EXPECT_LT(sink.Events()[1].e, 0);

  pc::CallReport r;
  r.caller_id = 4;
  r.result_data = "late";
  // Raising a report for a held id completes that call and empties the list. RaiseCall returns
  // after delivery, so the count is checked without waiting, although the receiver ran on another
  // thread.
  auto out = pc::RaiseCall("echo", r);
  EXPECT_TRUE(out.delivered);
  EXPECT_FALSE(out.thrown);
  EXPECT_TRUE(pc::HeldCalls("echo").empty());
  ASSERT_EQ(sink.Count("call"), 3u);
  EXPECT_NE(sink.Events()[2].thread, std::this_thread::get_id());
  echo->SetCallback(nullptr);
  // The refused call never showed up.
  for (auto& ev : sink.Events()) EXPECT_NE(ev.a, 1);
}

TEST_F(PluginTest, TickerPublishesAtAboutTheRateWhileACallbackIsSet) {
  KernelScope k = WithBoth();
  Plugin_X* ticker = Get("ticker");
  ASSERT_NE(ticker, nullptr);
  // A rate that is not a number is refused with a negative result.
  EXPECT_LT(ticker->SetOption("rate", "fast"), 0);
  ASSERT_EQ(ticker->SetOption("rate", "200"), 0);
  Sink sink;
  ticker->SetCallback(&sink);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // With quiescent replacement no report is running after this returns, so the counts read below
  // are final.
  ticker->SetCallback(nullptr);
  const size_t infos = sink.Count("info");
  const size_t datas = sink.Count("data");
  // 200 per second over half a second is 100; the bounds are loose on
  // purpose (slow machines, scheduling).
  EXPECT_GE(infos, 20u);
  EXPECT_LE(infos, 130u);
  // Each tick is an info then a data event; the callback may go in between.
  EXPECT_TRUE(datas == infos || datas + 1 == infos) << datas << " / " << infos;

  // Sequence numbers in call count up by one; the data points at the number.
  int prev_info = 0;
  for (auto& e : sink.Events()) {
    if (e.kind == "info") {
      // The first number seen is not checked, since only the steps between ticks matter. 0 stands
      // for none seen yet.
      if (prev_info) {
        EXPECT_EQ(e.a, prev_info + 1);
      }
      prev_info = e.a;
      EXPECT_EQ(e.s1, "tick " + std::to_string(e.a));
    } else if (e.kind == "data") {
      // Must stop the test on a mismatch, because the copy below reads 8 bytes whatever the size
      // was.
      ASSERT_EQ(e.e, 8);
      uint64_t v;
      std::memcpy(&v, e.s1.data(), 8);
      EXPECT_EQ(v, uint64_t(e.a));
    }
    EXPECT_NE(e.thread, std::this_thread::get_id());
  }

  // Parked: nothing arrives once the callback is gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // At 200 per second the 30 ms wait would have brought about six more ticks.
  EXPECT_EQ(sink.Count("info"), infos);
  auto c = pc::GetCounters().plugins["ticker"];
  EXPECT_FALSE(c.callback_set);
  // Setting and clearing make two calls, but null does not count as a receiver, so one distinct
  // receiver remains.
  EXPECT_EQ(c.set_callback_calls, 2u);
  EXPECT_EQ(c.distinct_receivers, 1u);
}

TEST_F(PluginTest, TickerRateZeroPauses) {
  KernelScope k = WithBoth();
  Plugin_X* ticker = Get("ticker");
  pc::SetTickerRate(0);
  Sink sink;
  ticker->SetCallback(&sink);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(sink.Count("info"), 0u);
  // A new rate takes effect on the ticker while the same callback stays registered; no second
  // SetCallback is needed.
  pc::SetTickerRate(1000);
  EXPECT_TRUE(WaitUntil([&] { return sink.Count("info") >= 5; }));
  ticker->SetCallback(nullptr);
}

// By default, when SetCallback returns, the previous receiver is not running
// and is never called again, with the ticker and harness publishers all
// reporting. (The interface does not promise it; the addon must not rely on
// it.)
TEST_F(PluginTest, ReplacingTheCallbackIsQuiescentByDefault) {
  struct Probe : Plugin_C {
    std::atomic<int> inside{0}, late{0}, calls{0};
    std::atomic<bool> retired{false};
    void Enter() {
      if (retired) ++late;
      ++inside;
      ++calls;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      --inside;
    }
    void ReturnInfo(int, int, int, int, const std::string&) override { Enter(); }
    void ReturnData(int, int, int, int, unsigned, const void*) override { Enter(); }
    void ReturnCall(int, int, int, int, int, const std::string&, const std::string&) override {
      Enter();
    }
  };
  KernelScope k = WithBoth();
  Plugin_X* ticker = Get("ticker");
  pc::SetTickerRate(5000);
  std::deque<Probe> probes(30);
  std::atomic<bool> run{true};
  ticker->SetCallback(&probes[0]);
  std::thread publisher([&] {
    while (run) pc::Publish("ticker", 3, 20, false, "p", nullptr, 0);
  });
  for (size_t i = 1; i < probes.size(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Swapped only once events reach it, however slowly the publisher runs.
    if (!WaitUntil([&] { return probes[i - 1].calls > 0; })) {
      ADD_FAILURE() << "no event reached callback " << i - 1;
      break;
    }
    ticker->SetCallback(&probes[i]);
    EXPECT_EQ(probes[i - 1].inside.load(), 0) << i;
    probes[i - 1].retired = true;
  }
  run = false;
  publisher.join();
  ticker->SetCallback(nullptr);
  int used = 0;
  for (size_t i = 0; i < probes.size(); ++i) {
    EXPECT_EQ(probes[i].late.load(), 0) << i;
    used += probes[i].calls > 0;
  }
  EXPECT_GT(used, 1);
}

TEST_F(PluginTest, CallbackMayBeReplacedFromInsideAReport) {
  struct SelfSwap : Plugin_C {
    Plugin_X* plugin = nullptr;
    std::atomic<int> calls{0};
    void ReturnInfo(int, int, int, int, const std::string&) override {
      ++calls;
      // The thread making this call is the one running the receiver. If SetCallback waited for
      // that call to finish, it would wait for itself forever.
      plugin->SetCallback(nullptr);
    }
    void ReturnData(int, int, int, int, unsigned, const void*) override {}
    void ReturnCall(int, int, int, int, int, const std::string&, const std::string&) override {}
  };
  KernelScope k = WithBoth();
  SelfSwap swap;
  swap.plugin = Get("ticker");
  pc::SetTickerRate(1000);
  swap.plugin->SetCallback(&swap);
  ASSERT_TRUE(WaitUntil([&] { return !pc::GetCounters().plugins["ticker"].callback_set; }));
  // The first report removes the callback, so a second call would mean the ticker went on using
  // the old receiver.
  EXPECT_EQ(swap.calls.load(), 1);
}

TEST_F(PluginTest, ExceptionsFromReceiversAreCaughtAndKept) {
  struct Thrower : Plugin_C {
    std::atomic<int> infos{0};
    void ReturnInfo(int, int, int, int, const std::string& info) override {
      ++infos;
      if (info == "std") throw std::runtime_error("info broke");
      // An int carries no message, so this path is recorded as "unknown", while a std::exception
      // keeps its what() text.
      throw 5;
    }
    void ReturnData(int, int, int, int, unsigned, const void*) override {
      throw std::runtime_error("data broke");
    }
    void ReturnCall(int, int, int, int, int, const std::string&, const std::string&) override {
      throw std::runtime_error("call broke");
    }
  } thrower;
  KernelScope k = WithBoth();
  Plugin_X* echo = Get("echo");
  echo->SetCallback(&thrower);

  struct Case {
    std::function<pc::Outcome()> raise;
    const char* thrown;
  } cases[] = {
      {[] { return pc::RaiseInfo("echo", {1, 0, 0, 0, "std"}); }, "info broke"},
      {[] { return pc::RaiseInfo("echo", {2, 0, 0, 0, "other"}); }, "unknown"},
      {[] { return pc::RaiseData("echo", {3, 0, 0, 0, 0, nullptr}); }, "data broke"},
      {[] { return pc::RaiseCall("echo", {}); }, "call broke"},
  };
  for (auto& c : cases) {
    auto out = c.raise();
    // A report whose receiver throws still counts as delivered; the exception is told separately
    // in thrown.
    EXPECT_TRUE(out.delivered);
    EXPECT_EQ(out.thrown, std::optional<std::string>(c.thrown));
  }
  // The plugin's own thread survives a throwing receiver.
  EXPECT_EQ(echo->CallAsync(9, 0, 0, "x"), 0);
  // The second call shows that the thread lived through the first throw. With the four raised
  // above, six exceptions are kept.
  EXPECT_EQ(echo->CallAsync(10, 0, 0, "x"), 0);
  ASSERT_TRUE(WaitUntil([] { return pc::Caught().size() == 6; }));
  echo->SetCallback(nullptr);
  auto caught = pc::Caught();
  // A multiset compares how often each message was kept and leaves their order open.
  std::multiset<std::string> got(caught.begin(), caught.end());
  EXPECT_EQ(got, (std::multiset<std::string>{"echo: info broke", "echo: unknown",
                                             "echo: data broke", "echo: call broke",
                                             "echo: call broke", "echo: call broke"}));

  auto bulk = pc::Publish("echo", 4, 50, false, "std", nullptr, 0);
  // Attempts are counted even with nobody registered: 4 threads times 50 is 200 calls, none of
  // them delivered.
  EXPECT_EQ(bulk.calls, 200u);
  EXPECT_EQ(bulk.delivered, 0u);  // no callback any more
}

TEST_F(PluginTest, BulkPublishCarriesPerThreadSequences) {
  KernelScope k = WithBoth();
  Sink sink;
  Plugin_X* echo = Get("echo");
  echo->SetCallback(&sink);
  const char payload[] = "abc";
  // Four threads send 100 data reports each. The size 3 leaves out the terminating zero of the
  // payload.
  auto out = pc::Publish("echo", 4, 100, true, "", payload, 3);
  echo->SetCallback(nullptr);
  EXPECT_EQ(out.calls, 400u);
  EXPECT_EQ(out.delivered, 400u);
  EXPECT_EQ(out.thrown, 0u);
  std::map<int, int> next;  // func (thread) -> expected call
  for (auto& e : sink.Events()) {
    ASSERT_EQ(e.kind, "data");
    // A missing map entry starts at 0, so each thread's calls must run 0, 1, 2 and so on. Reports
    // of different threads may mix freely.
    EXPECT_EQ(e.a, next[e.b]++) << "thread " << e.b;
    EXPECT_EQ(e.d, 2);
    EXPECT_EQ(e.s1, "abc");
  }
  EXPECT_EQ(next.size(), 4u);
}

TEST_F(PluginTest, OtherOperationsAreHarmless) {
  KernelScope k = WithBoth();
  for (const std::string name : {"echo", "ticker"}) {
    Plugin_X* p = Get(name);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->GetName(), name);
    EXPECT_FALSE(p->GetVersion().empty());
    EXPECT_EQ(p->Initialize("opts"), 0);
    EXPECT_EQ(p->Start(), 0);
    // The state numbers themselves are left open; what is required is that Stop leads to a
    // different one than Start.
    const int started = p->GetState();
    EXPECT_EQ(p->Stop(), 0);
    EXPECT_NE(p->GetState(), started);
    EXPECT_EQ(p->SetOption("k", "v"), 0);
    EXPECT_EQ(p->GetOption("k"), "v");
    EXPECT_EQ(p->GetOption("missing"), "");
    // Reset drops stored options, after which k reads as empty, just like an option that was never
    // set.
    EXPECT_EQ(p->Reset(), 0);
    EXPECT_EQ(p->GetOption("k"), "");
    // The result is the number of bytes passed in, not a status, so 4 means success here.
    EXPECT_EQ(p->CallSyncData(0, 0, "abcd", 4), 4);
    EXPECT_LT(p->CancelCall(12345), 0);
    EXPECT_NE(p->GetStatus().find(name), std::string::npos);
    p->SetTimer(nullptr);
  }
}

}  // namespace
