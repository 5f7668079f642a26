// Gathering one environment's outstanding work from the task table, the
// registered plugin bindings, the Kernel objects' TestAsync callbacks and
// the environment's delivery channel.
#include "outstanding_work.h"

#include <unordered_set>

#include "channel.h"
#include "create_registry.h"
#include "env_instance_data.h"
#include "kernel_core.h"
#include "kernel_directory.h"
#include "task_receiver.h"

namespace kovren_js {

void DescribeTarget(const ChannelTarget& target, WorkEntry* entry) {
  entry->object = KeeperRef(target.keeper());
  entry->holds_object = target.keeper() != nullptr;
  entry->holds_loop = true;
  entry->target = &target;
}
namespace {

struct TestAsyncWalk {
  napi_env env;
  OutstandingWork* out;
};

// Under the directory's lock.
void VisitKernel(void* context, const KernelCore& core, napi_env home) {
  auto* walk = static_cast<TestAsyncWalk*>(context);
  if (home != walk->env) {
    if (core.TestAsyncRegistered()) ++walk->out->elsewhere.test_async;
    return;
  }
  WorkEntry e;
  if (core.DescribeTestAsync(&e)) walk->out->test_async.push_back(std::move(e));
}

}  // namespace

OutstandingWork GatherOutstanding(napi_env env) {
  OutstandingWork out;
  const Channel* channel = env_instance_data::SharedChannelIfMade(env);
  task_receiver::ListPending(env, &out);
  create_registry::ListOutstanding(channel, &out);
  TestAsyncWalk walk{env, &out};
  kernel_directory::ForEach(&VisitKernel, &walk);
  if (channel == nullptr) return out;

  // Last, on this thread like every change of the list: a target that
  // moved from its entry into a queued record since its entry was read is
  // counted once, with the entry.
  out.loop_held = channel->HoldsLoop();
  std::unordered_set<const void*> listed;
  for (const auto* list :
       {&out.tasks, &out.calls, &out.subscriptions, &out.test_async}) {
    for (const WorkEntry& e : *list) {
      if (e.target != nullptr) listed.insert(e.target);
    }
  }
  channel->ForEachLiveTarget([&](const ChannelTarget* t) {
    if (listed.count(t) == 0) ++out.queued_deliveries;
  });
  return out;
}

}  // namespace kovren_js
