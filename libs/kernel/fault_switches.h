// Operation faults of the local library builds: a test names an operation
// and it throws on its next calls, until cleared. Lets the tests show what
// the addon does when a library call throws, which the real libraries may do
// at any time.
//
// Shared by the kernel and the plugin builds (header only, each library
// keeps its own set). Checking costs one relaxed atomic load while nothing
// is switched on, so the benchmarks against these builds are not affected.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kovren {
namespace detail {

enum class FaultKind { kNone, kStd, kNonStd };

// What a non-std fault throws: deliberately not a std::exception.
constexpr int kNonStdFault = 7;

class FaultSwitches {
 public:
  explicit FaultSwitches(std::vector<std::string> operations)
      : known_(operations.begin(), operations.end()) {}

  // False for an operation this build does not know.
  bool Set(const std::string& op, FaultKind kind, const std::string& what) {
    if (!known_.count(op)) return false;
    std::lock_guard<std::mutex> lk(m_);
    if (kind == FaultKind::kNone) {
      set_.erase(op);
    } else {
      set_[op] = {kind, what};
    }
    armed_.store(static_cast<int>(set_.size()), std::memory_order_release);
    return true;
  }

  void Clear() {
    std::lock_guard<std::mutex> lk(m_);
    set_.clear();
    armed_.store(0, std::memory_order_release);
  }

  std::vector<std::string> Known() const {
    return std::vector<std::string>(known_.begin(), known_.end());
  }

  // Called first thing in each operation; throws when `op` is switched on.
  void Check(const char* op) {
    if (armed_.load(std::memory_order_acquire) == 0) return;
    FaultKind kind = FaultKind::kNone;
    std::string what;
    {
      std::lock_guard<std::mutex> lk(m_);
      auto it = set_.find(op);
      if (it == set_.end()) return;
      kind = it->second.first;
      what = it->second.second;
    }
    if (kind == FaultKind::kStd) throw std::runtime_error(what);
    throw kNonStdFault;
  }

 private:
  const std::set<std::string> known_;
  std::atomic<int> armed_{0};
  std::mutex m_;
  std::map<std::string, std::pair<FaultKind, std::string>> set_;
};

}  // namespace detail
}  // namespace kovren
