// Holds the receiver a library reports to and, by default, makes replacing
// it quiescent: once Set() returns, no call into an earlier receiver is
// running or will start. (The interface does not promise that; the
// unfriendly switches turn it off, see unfriendly_switches.h.) Calls are counted instead of holding a lock across them, so a
// receiver may be called on a thread that is itself inside the library (or
// inside another receiver call) without deadlock, and replacing the receiver
// from inside a receiver call only waits for the other threads' calls.
//
// Shared by the kernel and the plugin builds (header only, each library
// instantiates its own slots).
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "unfriendly_switches.h"

namespace kovren {
namespace detail {

// Result of one attempt to call the receiver.
struct Delivery {
  bool delivered = false;            // a receiver was registered and called
  std::optional<std::string> thrown;  // what it threw back, if anything
};

template <class R>
class ReceiverSlot {
 public:
  // Replaces the receiver and waits until calls into earlier ones are over
  // (except calls that are on this thread's own stack: those cannot finish
  // before we return, and waiting for them would deadlock).
  // With wait false it returns at once, calls into earlier receivers may
  // still be running or about to start. With remember, the receiver it
  // replaces is kept for Withdraws() (only while that is asked for, so the
  // set does not grow otherwise).
  void Set(R* r, bool wait = true, bool remember = false) {
    std::unique_lock<std::mutex> lk(m_);
    if (remember && current_ && current_ != r) replaced_.insert(current_);
    current_ = r;
    ++generation_;
    old_active_ += cur_active_;
    cur_active_ = 0;
    if (!wait) return;
    const int own = OwnCalls();
    done_.wait(lk, [&] { return old_active_ <= own; });
  }

  R* Get() const {
    std::lock_guard<std::mutex> lk(m_);
    return current_;
  }

  // Whether Set(r) would take a receiver away: r is null while one is set,
  // or r is one that was registered and replaced (remembered) before: going
  // back to an earlier receiver. Addresses are compared, so a new receiver at a
  // replaced one's address counts too.
  bool Withdraws(R* r) const {
    std::lock_guard<std::mutex> lk(m_);
    if (!r) return current_ != nullptr;
    return r != current_ && replaced_.count(r) != 0;
  }

  // Calls fn(receiver) on the current receiver, if any. Exceptions are
  // caught: std::exception keeps what(), anything else becomes "unknown".
  // With linger, the call dawdles between reading the receiver and calling
  // it (see UnfriendlySwitches::LingerPause), the more so when the receiver
  // was replaced meanwhile. `hold` is a further pause at the same place, for
  // tests that need a call in flight across a replacement.
  template <class F>
  Delivery Invoke(F&& fn, bool linger = false,
                  std::chrono::milliseconds hold = std::chrono::milliseconds(0)) {
    R* r;
    uint64_t gen;
    {
      std::lock_guard<std::mutex> lk(m_);
      r = current_;
      if (!r) return {};
      gen = generation_;
      ++cur_active_;
    }
    if (linger) {
      UnfriendlySwitches::LingerPause();
      bool replaced;
      {
        std::lock_guard<std::mutex> lk(m_);
        replaced = gen != generation_;
      }
      if (replaced) UnfriendlySwitches::StalePause();
    }
    if (hold.count() > 0) std::this_thread::sleep_for(hold);
    Stack().push_back(this);
    Delivery d;
    d.delivered = true;
    try {
      fn(r);
    } catch (const std::exception& e) {
      d.thrown = std::string(e.what());
    } catch (...) {
      d.thrown = std::string("unknown");
    }
    auto& st = Stack();
    st.erase(std::find(st.rbegin(), st.rend(), this).base() - 1);
    {
      std::lock_guard<std::mutex> lk(m_);
      if (gen == generation_) {
        --cur_active_;
      } else {
        --old_active_;
      }
    }
    // Notify without the lock is fine: Set() re-checks under it.
    done_.notify_all();
    return d;
  }

 private:
  // Slots this thread is currently calling through, innermost last.
  static std::vector<const void*>& Stack() {
    thread_local std::vector<const void*> stack;
    return stack;
  }
  int OwnCalls() const {
    const auto& st = Stack();
    return static_cast<int>(std::count(st.begin(), st.end(), this));
  }

  mutable std::mutex m_;
  std::condition_variable done_;
  R* current_ = nullptr;
  uint64_t generation_ = 0;
  int cur_active_ = 0;
  int old_active_ = 0;
  std::set<R*> replaced_;
};

// Bounded record of exception texts a library caught from its receivers.
class CaughtList {
 public:
  static constexpr size_t kKeep = 256;
  void Add(std::string text) {
    std::lock_guard<std::mutex> lk(m_);
    ++total_;
    texts_.push_back(std::move(text));
    if (texts_.size() > kKeep) texts_.erase(texts_.begin());
  }
  std::vector<std::string> Texts() const {
    std::lock_guard<std::mutex> lk(m_);
    return texts_;
  }
  uint64_t Total() const {
    std::lock_guard<std::mutex> lk(m_);
    return total_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lk(m_);
    texts_.clear();
    total_ = 0;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> texts_;
  uint64_t total_ = 0;
};

}  // namespace detail
}  // namespace kovren
