// Local build of the plugin library, written from interfaces/plugin/Plugin.h.
//
// The service runs while a kernel instance exists and hosts the plugins of
// the kernel's configuration that are enabled (`work`) and known here:
//   "echo"   CallSync returns its text; CallAsync reports the text back
//            through ReturnCall from the plugin's own thread.
//   "ticker" like echo, and while a callback is registered it publishes one
//            info event and one data event per tick from its own thread.
// Plugin objects are never freed: callers may keep them for the whole process.
#include "Plugin.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "fault_switches.h"
#include "kernel_control.h"
#include "plugin_control.h"
#include "receiver_slot.h"
#include "unfriendly_switches.h"

namespace lutami {

using control::AsyncCall;
using control::AsyncMode;
using control::AsyncScript;
using control::CallReport;
using control::DataEvent;
using control::InfoEvent;
using control::SyncCall;
using kovren::detail::Delivery;
using kovren::detail::UnfriendlySwitches;
namespace uf = kovren::detail;

namespace {

// Ticks per second; at 100 the period computed in Ticker::Run is 10 ms.
constexpr int kDefaultTickerRate = 100;
// Travels as return_code inside the report that CancelCall queues; it is not what CancelCall
// itself returns.
constexpr int kCodeCancelled = -9;
// At the default 100 ticks per second a slot is rewritten about 10 s after it was published.
constexpr size_t kTickerRing = 1024;

// Leaked on purpose: plugin threads run until the process ends.
struct Global {
  // Guards service, last_sync and last_async; caught locks itself and unfriendly is atomic, so
  // neither needs it.
  std::mutex m;
  bool service = true;
  std::optional<SyncCall> last_sync;
  std::optional<AsyncCall> last_async;
  kovren::detail::CaughtList caught;
  UnfriendlySwitches unfriendly;
  // The names must match the strings passed to faults.Check in this library.
  kovren::detail::FaultSwitches faults{{"GetInstance", "GetPluginX",
                                        "SetCallback", "CallSync",
                                        "CallAsync", "CancelCall"}};
};

Global& G() {
  static Global* g = new Global;
  return *g;
}

// True only when the service is switched on and a kernel instance exists. The lock is dropped
// before the question goes to the kernel library, so m is never held across that call.
bool ServiceRunning() {
  {
    std::lock_guard<std::mutex> lk(G().m);
    if (!G().service) return false;
  }
  return kovren::control::InstancePlugins(nullptr);
}

// Behaviour shared by both plugins. m_ guards the plain state, qm_ the report queue, and slot_
// locks itself; none of them is held while a receiver runs, so a receiver may call back into the
// plugin.
class PluginBase : public Plugin_X {
 public:
  explicit PluginBase(std::string name) : name_(std::move(name)) {}

  // --- Plugin_X ---------------------------------------------------------
  int Initialize(const std::string& options) override {
    std::lock_guard<std::mutex> lk(m_);
    options_["options"] = options;
    // Only lifts 0 to 1; initializing a started plugin leaves it at 2.
    if (state_ < 1) state_ = 1;
    return 0;
  }

  // The fault check and the refusal come before any change, so a call that throws leaves receiver
  // and counters as they were.
  void SetCallback(Plugin_C* callback) override {
    G().faults.Check("SetCallback");
    // Passing null while nothing is registered is not a withdrawal and goes through.
    if (G().unfriendly.On(uf::kThrowWithdraw) && !callback && slot_.Get())
      throw std::runtime_error(name_ + ": receiver withdrawal refused");
    {
      // Released before slot_.Set, which may wait for running receiver calls; such a call could
      // itself need m_, for instance through GetState, and would then never finish.
      std::lock_guard<std::mutex> lk(m_);
      ++set_callback_calls_;
      // The address is kept as a number for counting and is never dereferenced; registering the
      // same receiver twice counts once.
      if (callback) receivers_.insert(reinterpret_cast<uintptr_t>(callback));
    }
    // By default this returns only after calls into the earlier receiver on other threads have
    // ended, so the caller may then destroy it.
    slot_.Set(callback, !G().unfriendly.On(uf::kNonQuiescent));
    // Comes after the slot is changed, so a ticker woken here finds the new receiver in place.
    OnCallbackChanged(callback != nullptr);
  }

  void SetTimer(Plugin_T* timer) override {
    std::lock_guard<std::mutex> lk(m_);
    timer_ = timer;  // kept, never called: no plugin here uses timers
  }

  int Start() override {
    std::lock_guard<std::mutex> lk(m_);
    // Taken from any state, so Initialize is not a precondition.
    state_ = 2;
    return 0;
  }

  int Stop() override {
    std::lock_guard<std::mutex> lk(m_);
    // A plugin that was never started keeps its state, 0 included.
    if (state_ > 1) state_ = 1;
    return 0;
  }

  std::string GetName() const override { return name_; }
  std::string GetVersion() const override { return "1.0.0"; }

  int GetState() const override {
    std::lock_guard<std::mutex> lk(m_);
    return state_;
  }

  int SetOption(const std::string& key, const std::string& value) override {
    std::lock_guard<std::mutex> lk(m_);
    options_[key] = value;
    return 0;
  }

  std::string GetOption(const std::string& key) const override {
    std::lock_guard<std::mutex> lk(m_);
    auto it = options_.find(key);
    // An unknown key and a key set to an empty value look the same to the caller.
    return it == options_.end() ? std::string() : it->second;
  }

  // Drops the options only; state, receiver and held calls stay.
  int Reset() override {
    std::lock_guard<std::mutex> lk(m_);
    options_.clear();
    return 0;
  }

  // Takes m_ and the global lock one after the other, never nested, so the two have no order to
  // respect.
  std::string CallSync(int first, int second, const std::string& text) override {
    std::optional<std::string> answer;
    {
      std::lock_guard<std::mutex> lk(m_);
      ++sync_calls_;
      answer = sync_answer_;
    }
    {
      std::lock_guard<std::mutex> lk(G().m);
      G().last_sync = SyncCall{name_, first, second, text};
    }
    // After the call is recorded, so a test sees what the failed call got.
    G().faults.Check("CallSync");
    // A scripted answer that is empty still replaces the echo, because the optional tells unset
    // from empty.
    return answer ? *answer : text;
  }

  // The bytes are not read; the size comes back as the result.
  int CallSyncData(int, int, const void*, unsigned size) override {
    return static_cast<int>(size);
  }

  int CallAsync(int caller_id, int first, int second,
                const std::string& text) override {
    // A copy, so a script changed by another thread during the call affects the next call only.
    AsyncScript script;
    {
      std::lock_guard<std::mutex> lk(m_);
      ++async_calls_;
      script = async_;
    }
    {
      std::lock_guard<std::mutex> lk(G().m);
      G().last_async = AsyncCall{name_, caller_id, first, second, text};
    }
    G().faults.Check("CallAsync");
    switch (script.mode) {
      case AsyncMode::kRefuse:
        return script.code;
      case AsyncMode::kHold:
        // A negative code tells the caller the call was refused, so there is nothing to keep for a
        // later cancel.
        if (script.code >= 0) {
          std::lock_guard<std::mutex> lk(m_);
          // A second held call with the same id replaces the first.
          held_[caller_id] = AsyncCall{name_, caller_id, first, second, text};
        }
        return script.code;
      // The report is made on the calling thread before the code is returned, so the receiver sees
      // it while the caller is still inside CallAsync. It is made whatever the code is, negative
      // included.
      case AsyncMode::kReport: {
        CallReport r = script.report;
        if (script.report_own_id) r.caller_id = caller_id;
        if (script.report_own_first) r.func = first;
        DeliverCall(r);
        return script.code;
      }
      case AsyncMode::kRun:
        break;
    }
    if (script.code < 0) return script.code;  // refused: never reported
    CallReport r;
    r.caller_id = caller_id;
    r.func = first;
    r.return_info = "ok";
    r.result_data = text;
    // Same order as kReport: the receiver has been called by the time the caller gets its code.
    if (G().unfriendly.On(uf::kReportInline)) {
      DeliverCall(r);
      return script.code;
    }
    // The report is captured by value because this call may return before it is delivered;
    // capturing this is fine as plugins are never freed.
    Post([this, r] { DeliverCall(r); });
    return script.code;
  }

  // Only held calls can be cancelled; they are then reported as cancelled.
  int CancelCall(int caller_id) override {
    G().faults.Check("CancelCall");
    AsyncCall held;
    {
      // Finding and erasing under one lock means that of two concurrent cancels of an id just one
      // queues a report; the other gets -1.
      std::lock_guard<std::mutex> lk(m_);
      auto it = held_.find(caller_id);
      if (it == held_.end()) return -1;
      held = it->second;
      held_.erase(it);
    }
    CallReport r;
    r.caller_id = caller_id;
    // The report carries the first argument of the original call, as a completed call's report
    // does.
    r.func = held.first;
    r.return_code = kCodeCancelled;
    r.return_info = "call cancelled";
    // Queued rather than delivered here, so CancelCall does not wait for the receiver.
    Post([this, r] { DeliverCall(r); });
    return 0;
  }

  std::string GetStatus() const override {
    std::lock_guard<std::mutex> lk(m_);
    return "{\"name\":\"" + name_ + "\",\"state\":" + std::to_string(state_) + "}";
  }

  // --- reporting ----------------------------------------------------------
  Delivery DeliverCall(const CallReport& r) {
    // Without a receiver the lambda does not run at all: no ReturnCall, no pause, and delivered
    // stays false.
    Delivery d = Deliver([&](Plugin_C* c) {
      // Reported from the moment the report is entered: under
      // reuse_at_entry the id goes out again shortly after the call began.
      if (!G().unfriendly.On(uf::kReuseAtEntry)) {
        c->ReturnCall(r.caller_id, r.func, r.serialize_type, r.reserved,
                      r.return_code, r.return_info, r.result_data);
        return;
      }
      // Pausing has to come before Post, which belongs right before the call into the receiver.
      uf::UnfriendlySwitches::BurstPause();
      const uint64_t ticket =
          uf::Releaser().Post(r.caller_id, &kovren::control::ReleaseReportedId);
      // Returned has to run on the throwing path too: it frees the id if that has not happened yet
      // and removes the entry that refers to this thread's CPU clock. The rethrow lets the slot
      // record the text.
      try {
        c->ReturnCall(r.caller_id, r.func, r.serialize_type, r.reserved,
                      r.return_code, r.return_info, r.result_data);
      } catch (...) {
        uf::Releaser().Returned(ticket);
        throw;
      }
      uf::Releaser().Returned(ticket);
    });
    // (Under reuse_at_entry it was freed as the report began.)
    if (G().unfriendly.On(uf::kReuseIds) && !G().unfriendly.On(uf::kReuseAtEntry))
      kovren::control::ReleaseReportedId(r.caller_id);
    // Counts receivers called, including those that threw.
    if (d.delivered) reports_.fetch_add(1, std::memory_order_relaxed);
    return d;
  }

  // hold is spent between reading the receiver and calling it, which keeps the call in flight
  // across a replacement.
  Delivery DeliverInfo(const InfoEvent& e,
                       std::chrono::milliseconds hold = std::chrono::milliseconds(0)) {
    Delivery d = Deliver(
        [&](Plugin_C* c) { c->ReturnInfo(e.call, e.func, e.form, e.type, e.info); },
        hold);
    if (d.delivered) info_events_.fetch_add(1, std::memory_order_relaxed);
    return d;
  }

  // The data pointer is handed on uncopied, so the bytes must stay valid until the receiver
  // returns.
  Delivery DeliverData(const DataEvent& e) {
    Delivery d = Deliver([&](Plugin_C* c) {
      c->ReturnData(e.call, e.func, e.form, e.type, e.size, e.data);
    });
    if (d.delivered) data_events_.fetch_add(1, std::memory_order_relaxed);
    return d;
  }

  // --- test control -------------------------------------------------------
  bool Hosted() const {
    // An override beats the configuration but not a stopped service or an absent kernel: with the
    // override true and no instance the result is still false.
    std::optional<bool> ov;
    {
      std::lock_guard<std::mutex> lk(m_);
      ov = override_;
    }
    {
      std::lock_guard<std::mutex> lk(G().m);
      if (!G().service) return false;
    }
    std::vector<kovren::CfgPlugin> cfg;
    if (!kovren::control::InstancePlugins(&cfg)) return false;
    if (ov) return *ov;
    // If a name is configured more than once, one enabled entry is enough.
    return std::any_of(cfg.begin(), cfg.end(), [&](const kovren::CfgPlugin& p) {
      return p.work && p.name == name_;
    });
  }

  // Resets scripts, held calls and counters. The registered receiver, the state, the options and
  // reports already queued are left alone.
  virtual void ResetControl() {
    std::lock_guard<std::mutex> lk(m_);
    override_.reset();
    sync_answer_.reset();
    async_ = AsyncScript();
    held_.clear();
    set_callback_calls_ = 0;
    receivers_.clear();
    // A receiver that survives the reset is counted again, so distinct_receivers starts at 1 while
    // set_callback_calls starts at 0.
    if (Plugin_C* c = slot_.Get()) receivers_.insert(reinterpret_cast<uintptr_t>(c));
    sync_calls_ = 0;
    async_calls_ = 0;
    reports_ = 0;
    info_events_ = 0;
    data_events_ = 0;
  }

  // An empty optional hands the decision back to the kernel's configuration.
  void SetOverride(std::optional<bool> on) {
    std::lock_guard<std::mutex> lk(m_);
    override_ = on;
  }
  void SetSyncAnswer(std::optional<std::string> a) {
    std::lock_guard<std::mutex> lk(m_);
    sync_answer_ = std::move(a);
  }
  void SetAsyncScript(const AsyncScript& s) {
    std::lock_guard<std::mutex> lk(m_);
    async_ = s;
  }
  // Ids come in ascending order, the order of the map, not in the order the calls arrived.
  std::vector<int> HeldCalls() const {
    std::lock_guard<std::mutex> lk(m_);
    std::vector<int> out;
    for (auto& kv : held_) out.push_back(kv.first);
    return out;
  }
  // Used when a test reports a call itself, so that a later CancelCall does not report the same id
  // again.
  void ForgetHeld(int caller_id) {
    std::lock_guard<std::mutex> lk(m_);
    held_.erase(caller_id);
  }
  control::PluginCounters Counters() const {
    control::PluginCounters c;
    // Hosted locks m_ itself, and m_ is not recursive, so it has to be asked before the lock
    // below. The result is therefore not one single snapshot.
    c.hosted = Hosted();
    Plugin_C* cb = slot_.Get();
    c.callback_set = cb != nullptr;
    c.receiver = reinterpret_cast<uintptr_t>(cb);
    std::lock_guard<std::mutex> lk(m_);
    c.set_callback_calls = set_callback_calls_;
    c.distinct_receivers = receivers_.size();
    c.sync_calls = sync_calls_;
    c.async_calls = async_calls_;
    c.reports = reports_;
    c.info_events = info_events_;
    c.data_events = data_events_;
    return c;
  }
  const std::string& name() const { return name_; }

 protected:
  // Runs on the thread that called SetCallback, with no lock of this class held.
  virtual void OnCallbackChanged(bool) {}

  template <class F>
  Delivery Deliver(F&& fn,
                   std::chrono::milliseconds hold = std::chrono::milliseconds(0)) {
    // Invoke catches what the receiver throws, so no receiver exception reaches the plugin's
    // threads.
    Delivery d = slot_.Invoke(std::forward<F>(fn),
                              G().unfriendly.On(uf::kNonQuiescent), hold);
    // A receiver of echo that throws "boom" is recorded as "echo: boom".
    if (d.thrown) G().caught.Add(name_ + ": " + *d.thrown);
    return d;
  }

  // Runs fn on the plugin's own thread, started on first use and parked
  // while idle for the rest of the process.
  // Under report_thread each runs on a fresh thread of its own instead.
  void Post(std::function<void()> fn) {
    // Separate threads give no order between reports, unlike the queue below.
    if (G().unfriendly.On(uf::kReportThread)) {
      std::thread(std::move(fn)).detach();
      return;
    }
    {
      // One worker serves the queue, so reports arrive one at a time in posting order and a slow
      // receiver delays those behind it. Starting it under the same lock keeps it to one thread.
      std::lock_guard<std::mutex> lk(qm_);
      queue_.push_back(std::move(fn));
      if (!worker_started_) {
        worker_started_ = true;
        std::thread([this] { RunQueue(); }).detach();
      }
    }
    qcv_.notify_one();
  }

 private:
  void RunQueue() {
    std::unique_lock<std::mutex> lk(qm_);
    for (;;) {
      qcv_.wait(lk, [&] { return !queue_.empty(); });
      // Moved out before unlocking, since other threads may change the queue while fn runs.
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      // Unlocked so that a receiver can issue another CallAsync, which posts to this queue,
      // without deadlock.
      lk.unlock();
      fn();
      lk.lock();
    }
  }

  const std::string name_;
  mutable std::mutex m_;
  // 0 when new, 1 once initialized or stopped, 2 once started.
  int state_ = 0;
  std::map<std::string, std::string> options_;
  Plugin_T* timer_ = nullptr;
  std::optional<bool> override_;
  std::optional<std::string> sync_answer_;
  AsyncScript async_;
  // Accepted calls awaiting a cancel or a report raised by a test, by caller id.
  std::map<int, AsyncCall> held_;
  std::set<uintptr_t> receivers_;
  uint64_t set_callback_calls_ = 0;
  uint64_t sync_calls_ = 0;
  uint64_t async_calls_ = 0;
  // Atomic because reporting threads raise these without taking m_.
  std::atomic<uint64_t> reports_{0};
  std::atomic<uint64_t> info_events_{0};
  std::atomic<uint64_t> data_events_{0};

  kovren::detail::ReceiverSlot<Plugin_C> slot_;

  std::mutex qm_;
  std::condition_variable qcv_;
  std::deque<std::function<void()>> queue_;
  bool worker_started_ = false;
};

// Adds a publishing thread that starts with the first callback and then lives on, parked when
// there is no callback or the rate is 0. Its state has its own lock, tm_, separate from the base's
// m_.
class Ticker : public PluginBase {
 public:
  Ticker() : PluginBase("ticker") {}

  int SetOption(const std::string& key, const std::string& value) override {
    if (key == "rate") {
      char* end = nullptr;
      long v = std::strtol(value.c_str(), &end, 10);
      // The empty check is needed because strtol stops at the terminator of "" and returns 0,
      // which would pass as a rate. "250" is taken; "250x" and "-1" return -1 and are not stored.
      if (value.empty() || *end != '\0' || v < 0 || v > 100000) return -1;
      SetRate(static_cast<int>(v));
    }
    return PluginBase::SetOption(key, value);
  }

  void SetRate(int per_second) {
    {
      std::lock_guard<std::mutex> lk(tm_);
      rate_ = per_second < 0 ? 0 : per_second;
      // Raised even if the rate is unchanged, which makes Run leave its inner loop and start a new
      // period.
      ++rate_epoch_;
    }
    tcv_.notify_all();
  }

  // Only the rate goes back to default; tick numbers continue and a stored "rate" option keeps its
  // text.
  void ResetControl() override {
    PluginBase::ResetControl();
    SetRate(kDefaultTickerRate);
  }

 protected:
  void OnCallbackChanged(bool set) override {
    {
      std::lock_guard<std::mutex> lk(tm_);
      // Withdrawing only parks the thread; a tick already past its check finds an empty slot and
      // is not delivered.
      active_ = set;
      if (set && !started_) {
        started_ = true;
        std::thread([this] { Run(); }).detach();
      }
    }
    tcv_.notify_all();
  }

 private:
  void Run() {
    using clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lk(tm_);
    for (;;) {
      // Parked while nobody listens or the rate is zero.
      tcv_.wait(lk, [&] { return active_ && rate_ > 0; });
      const uint64_t epoch = rate_epoch_;
      // The wait above guarantees a rate above zero, so the division is valid; 250 per second
      // gives 4 ms.
      const auto period = std::chrono::nanoseconds(1000000000LL / rate_);
      auto next = clock::now() + period;
      while (active_ && rate_epoch_ == epoch) {
        // True means the callback went or the rate was set, so the outer loop starts over; false
        // means the time came and a tick is due.
        if (tcv_.wait_until(lk, next, [&] {
              return !active_ || rate_epoch_ != epoch;
            }))
          break;
        const int seq = ++seq_;
        // Numbering starts at 1, so tick 1025 lands in slot 1, where tick 1 was.
        uint64_t* slot = &ring_[static_cast<size_t>(seq) % kTickerRing];
        uint64_t v = static_cast<uint64_t>(seq);
        std::memcpy(slot, &v, sizeof v);
        // The receiver may call SetCallback or set the rate from inside a tick, and both need tm_.
        lk.unlock();
        InfoEvent info{seq, 0, 0, 1, "tick " + std::to_string(seq)};
        auto tick = [&] {
          DeliverInfo(info);
          DeliverData(DataEvent{seq, 0, 0, 2, sizeof(uint64_t), slot});
        };
        if (G().unfriendly.On(uf::kReportThread)) {
          // The thread is joined before this returns, so the references to info and slot hold and
          // the info event still precedes the data event.
          UnfriendlySwitches::OnFreshThread(tick);
        } else {
          tick();
        }
        lk.lock();
        // Counted from the planned time, not from now, so short receiver calls do not make the
        // rate drift.
        next += period;
        // After a long receiver call, carry on at the rate instead of
        // bursting to catch up.
        auto now = clock::now();
        // With a 10 ms period, a tick due at 10 that ends at 45 moves next from 20 to 45: one tick
        // follows at once and the one after it is due at 55.
        if (next < now) next = now;
      }
    }
  }

  std::mutex tm_;
  std::condition_variable tcv_;
  bool active_ = false;
  bool started_ = false;
  int rate_ = kDefaultTickerRate;
  uint64_t rate_epoch_ = 0;
  int seq_ = 0;
  // Data events point into this ring; a slot is rewritten kTickerRing ticks
  // later.
  uint64_t ring_[kTickerRing] = {};
};

// Holds no state; the single object exists so that GetInstance has something to return.
class Service : public Plugin_S {
 public:
  Service() = default;
};

// The single set of plugin objects, which tests and callers share. A plugin added here must also
// be in all() to be found or reset, and in KnownPlugins to be listed.
struct Registry {
  PluginBase* echo = new PluginBase("echo");
  Ticker* ticker = new Ticker;
  Service* service = new Service;
  std::vector<PluginBase*> all() const { return {echo, ticker}; }
};

Registry& R() {
  static Registry* r = new Registry;
  return *r;
}

PluginBase* FindBase(const std::string& name) {
  for (PluginBase* p : R().all())
    if (p->name() == name) return p;
  return nullptr;
}

}  // namespace

// Null while the service is off or no kernel instance exists; otherwise the same pointer each
// time.
Plugin_S* Plugin_S::GetInstance() {
  G().faults.Check("GetInstance");
  return ServiceRunning() ? R().service : nullptr;
}

// Unknown and not hosted both give null. Hosting is checked only here, so a pointer obtained
// earlier keeps working after the plugin stops being hosted.
Plugin_X* Plugin_S::GetPluginX(const std::string& name) const {
  G().faults.Check("GetPluginX");
  PluginBase* p = FindBase(name);
  return p && p->Hosted() ? p : nullptr;
}

// ---------------------------------------------------------------------------
// Test control

namespace control {

std::vector<std::string> KnownPlugins() { return {"echo", "ticker"}; }

// Callbacks stay registered. The global lock is released before the plugins are reset, so it is
// not held while their own locks are taken.
void Reset() {
  {
    std::lock_guard<std::mutex> lk(G().m);
    G().service = true;
    G().last_sync.reset();
    G().last_async.reset();
  }
  G().caught.Clear();
  G().faults.Clear();
  G().unfriendly.Restore();
  for (PluginBase* p : R().all()) p->ResetControl();
}

bool SetOperationFault(const std::string& op, kovren::detail::FaultKind kind,
                       const std::string& what) {
  return G().faults.Set(op, kind, what);
}

std::vector<std::string> FaultOperations() { return G().faults.Known(); }

void SetService(bool on) {
  std::lock_guard<std::mutex> lk(G().m);
  G().service = on;
}

void SetPluginOverride(const std::string& name, std::optional<bool> on) {
  if (PluginBase* p = FindBase(name)) p->SetOverride(on);
}

void SetSyncAnswer(const std::string& name, std::optional<std::string> answer) {
  if (PluginBase* p = FindBase(name)) p->SetSyncAnswer(std::move(answer));
}

void SetAsyncScript(const std::string& name, const AsyncScript& script) {
  if (PluginBase* p = FindBase(name)) p->SetAsyncScript(script);
}

void SetTickerRate(int per_second) { R().ticker->SetRate(per_second); }

std::optional<SyncCall> LastSync() {
  std::lock_guard<std::mutex> lk(G().m);
  return G().last_sync;
}

std::optional<AsyncCall> LastAsync() {
  std::lock_guard<std::mutex> lk(G().m);
  return G().last_async;
}

std::vector<int> HeldCalls(const std::string& name) {
  PluginBase* p = FindBase(name);
  return p ? p->HeldCalls() : std::vector<int>();
}

Counters GetCounters() {
  Counters c;
  {
    std::lock_guard<std::mutex> lk(G().m);
    c.service = G().service;
  }
  // False also when the service is switched off, even if a kernel exists. Asked outside the block
  // above because ServiceRunning takes the same lock.
  c.instance = ServiceRunning();
  for (PluginBase* p : R().all()) c.plugins[p->name()] = p->Counters();
  return c;
}

std::vector<std::string> Caught() { return G().caught.Texts(); }

// Unlike GetPluginX, finds a plugin that is not hosted and is not subject to operation faults.
Plugin_X* Find(const std::string& name) { return FindBase(name); }

void SetUnfriendly(unsigned bits) { G().unfriendly.SetBits(bits); }
unsigned GetUnfriendly() { return G().unfriendly.Bits(); }

namespace {
Outcome FromDelivery(const Delivery& d) { return Outcome{d.delivered, d.thrown}; }

// Runs fn on a new thread so the receiver is called from a thread other than the test's; the join
// makes out complete before it is read.
template <class F>
Outcome OnThread(F&& fn) {
  Outcome out;
  std::thread t([&] { out = FromDelivery(fn()); });
  t.join();
  return out;
}
}  // namespace

Outcome RaiseCall(const std::string& name, const CallReport& r) {
  PluginBase* p = FindBase(name);
  if (!p) return {};
  // Done before reporting, so a cancel made from inside the receiver already finds the id gone.
  p->ForgetHeld(r.caller_id);
  return OnThread([&] { return p->DeliverCall(r); });
}

Outcome RaiseInfo(const std::string& name, const InfoEvent& e) {
  PluginBase* p = FindBase(name);
  if (!p) return {};
  return OnThread([&] { return p->DeliverInfo(e); });
}

Outcome RaiseData(const std::string& name, const DataEvent& e) {
  PluginBase* p = FindBase(name);
  if (!p) return {};
  return OnThread([&] { return p->DeliverData(e); });
}

void RaiseCallLater(const std::string& name, const CallReport& r) {
  PluginBase* p = FindBase(name);
  if (!p) return;
  p->ForgetHeld(r.caller_id);
  // Name lookup and forgetting happen before this returns; only the delivery is left to the
  // thread, which works on its own copy of the report.
  std::thread([p, r] { p->DeliverCall(r); }).detach();
}

void RaiseInfoLater(const std::string& name, const InfoEvent& e, int hold_ms) {
  PluginBase* p = FindBase(name);
  if (!p) return;
  // The new thread reads the receiver first and then waits hold_ms, so by default a SetCallback
  // made meanwhile blocks until this call is over.
  std::thread([p, e, hold_ms] {
    p->DeliverInfo(e, std::chrono::milliseconds(hold_ms));
  }).detach();
}

// Makes threads times per_thread deliveries, for example 4 and 250 give 1000 calls. Each event
// carries its index in call and its thread number in func, so a receiver can tell them apart.
BulkOutcome Publish(const std::string& name, int threads, int per_thread,
                    bool data, const std::string& info, const void* bytes,
                    unsigned size) {
  BulkOutcome out;
  PluginBase* p = FindBase(name);
  if (!p) return out;
  if (threads < 1) threads = 1;
  std::mutex m;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        Delivery d = data ? p->DeliverData(DataEvent{i, t, 0, 2, size, bytes})
                          : p->DeliverInfo(InfoEvent{i, t, 0, 1, info});
        // Taken only after the delivery, so the receiver really is called concurrently and only
        // the tally is serialized.
        std::lock_guard<std::mutex> lk(m);
        ++out.calls;
        if (d.delivered) ++out.delivered;
        if (d.thrown) {
          ++out.thrown;
          ++out.texts[*d.thrown];
        }
      }
    });
  }
  // The threads use out, m and the arguments by reference, so all must end before this returns.
  for (auto& th : pool) th.join();
  return out;
}

}  // namespace control
}  // namespace lutami
