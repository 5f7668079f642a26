// The baseline's pending operations by id (tasker id or caller id): entered
// on the script thread, taken out once by whichever thread gets there first.
#pragma once

#include <mutex>
#include <unordered_map>

namespace bench {

template <class Pending>
class PendingMap {
 public:
  void Put(int id, Pending* p) {
    std::lock_guard<std::mutex> lk(m_);
    map_[id] = p;
  }

  // The entry for `id`, removed; nullptr when there is none.
  Pending* Take(int id) {
    std::lock_guard<std::mutex> lk(m_);
    auto it = map_.find(id);
    if (it == map_.end()) return nullptr;
    Pending* p = it->second;
    map_.erase(it);
    return p;
  }

  // Removes the entry only if it is still `p`; true when it was.
  bool TakeIf(int id, Pending* p) {
    std::lock_guard<std::mutex> lk(m_);
    auto it = map_.find(id);
    if (it == map_.end() || it->second != p) return false;
    map_.erase(it);
    return true;
  }

 private:
  std::mutex m_;
  std::unordered_map<int, Pending*> map_;
};

}  // namespace bench
