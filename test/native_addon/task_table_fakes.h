// Stand-ins for the task table's tests: holds that record when they are
// freed, owners, fresh ids, and the steps a binding takes around the table.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include "task_table.h"

namespace tabletest {

using kovren_js::AnyHold;
using kovren_js::TaskerHold;
using kovren_js::TaskOwner;
namespace table = kovren_js::task_table;

// Which holds are freed, by serial number; a second free of one fails.
struct Frees {
  std::mutex mutex;
  std::set<int> freed;
  int twice = 0;
  void Add(int serial) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!freed.insert(serial).second) ++twice;
  }
  bool Has(int serial) {
    std::lock_guard<std::mutex> lock(mutex);
    return freed.count(serial) != 0;
  }
  size_t Size() {
    std::lock_guard<std::mutex> lock(mutex);
    return freed.size();
  }
};

struct FakeHold final : TaskerHold {
  FakeHold(Frees& f, int id, int s, napi_env e) : frees(f), serial(s) {
    tasker.tasker_id = id;
    env = e;
  }
  ~FakeHold() override { frees.Add(serial); }
  Frees& frees;
  const int serial;
};

struct FakeOwner : TaskOwner {};

// Ids of each test apart from every other test's (the table is the
// process's).
inline std::atomic<int> next_id_base{1000};
inline int FreshIds(int count) { return next_id_base.fetch_add(count); }

// `env`: whose share of the table's counts it is (none by default).
inline AnyHold NewHold(Frees& frees, int id, int serial, napi_env env = nullptr) {
  return AnyHold::Adopt(new FakeHold(frees, id, serial, env));
}

inline int SerialOf(const AnyHold& hold) { return static_cast<FakeHold&>(*hold).serial; }

// What this thread's last report let go of goes when the thread reports
// again (its earlier call has returned by then): a report of an id nobody
// uses.
inline void NextReportOnThisThread() { table::Report nothing(-1); }

// Enters `hold` as `owner`'s entry and lets the caller's reference go: the
// table's entry is then its only holder, as after a task was accepted.
inline void Assign(FakeOwner& owner, AnyHold hold) {
  AnyHold replaced;
  ASSERT_TRUE(table::Enter(owner, hold, &replaced));
}

}  // namespace tabletest
