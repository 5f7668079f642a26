'use strict';
// Row 5: synchronous AssignTask (no callback), method 0 (echo): the script
// thread hands the task to a kernel worker and waits for its report.
//   addon:    kernel.AssignTask(task), microseconds per round trip
//   baseline: handoff(N) of bench_baseline.node: N round trips between the
//             calling thread and an already running worker thread with a
//             mutex and condition variables, timed in C++: the floor this
//             machine allows for one thread-to-thread round trip
// Both sides in one process, repeats interleaved.
const c = require('../lib/common');

c.main((o) => {
  const n = o.n || (o.long ? 20000 : 5000);
  return c.interleave(o, {
    addon: () => {
      const { Kernel } = c.loadAddon();
      const kernel = new Kernel(c.kernelConfig);
      const task = c.echoTask({ common_args: 'bench' });
      const notes = { n };
      const loop = (count) => {
        const t0 = c.nowNs();
        let last;
        for (let i = 0; i < count; i++) last = kernel.AssignTask(task);
        notes.sample = last;
        return (c.nowNs() - t0) / count / 1000;
      };
      return { notes, warm: () => loop(Math.min(n, 1000)), once: () => ({ us_per_round_trip: loop(n) }) };
    },
    baseline: () => {
      const b = c.loadBaseline();
      return {
        notes: { n },
        warm: () => b.handoff(Math.min(n, 1000)),
        once: () => ({ us_per_round_trip: b.handoff(n) / 1000 }),
      };
    },
  });
});
