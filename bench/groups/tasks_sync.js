'use strict';
// Row 5: synchronous AssignTask (no callback), method 0 (echo): the script
// thread hands the task to a kernel worker and waits for its report.
//   addon:    kernel.AssignTask(task), microseconds per round trip
//   floor:    handoff(N) of bench_baseline.node: N round trips between the
//             calling thread and an already running worker thread, mutex and
//             two condition variables, each side notifying after it unlocked
//             (the woken thread never wakes into a held lock), timed in C++
//   spin:     handoffSpin(N, S): the same round trip, each side spinning up
//             to S times on an atomic flag before it blocks: what a hand-off
//             costs when the other thread is awake
// All sides in one process, repeats interleaved.
const c = require('../lib/common');

const SPINS = 20000;

c.main((o) => {
  const n = o.n || (o.long ? 10000 : 5000);
  const floor = (fn) => () => {
    const b = c.loadBaseline();
    return {
      notes: { n, spins: SPINS },
      warm: () => fn(b, Math.min(n, 1000)),
      once: () => ({ us_per_round_trip: fn(b, n) / 1000 }),
    };
  };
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
    floor: floor((b, k) => b.handoff(k)),
    spin: floor((b, k) => b.handoffSpin(k, SPINS)),
  });
});
