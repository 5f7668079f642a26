'use strict';
// Row 4: asynchronous AssignTask with a callback, method 0 (echo) on the
// local kernel; one side per process.
//   addon:    kernel.AssignTask(task, callback)
//   baseline: assign(task, callback) of bench_baseline.node: reads the ten
//             task properties with cached keys, one raw thread-safe function
//             per task, its own Kernel_T receiver, kovren::Kernel::AssignTask;
//             the result is queued from the kernel thread, the function
//             released there, and the result object made by a cached factory
// Figures (process.hrtime on the script thread, CPU from
// CLOCK_THREAD_CPUTIME_ID through bench_baseline.node's threadCpuNs, loaded on
// both sides for the clock only):
//   rate_w<W>  tasks per second with W in flight (lib/in_flight.js), W in
//              1, 100, 10,000, 100,000
//   script_ns / script_cpu_ns  wall / CPU time of one AssignTask call: a loop
//              of N calls issued back to back (one task object reused;
//              callbacks cannot run inside the loop) / N
//   own_cpu_ns the binding's own share of that CPU time: the kernel, scripted
//              through the harness, accepts each task and holds it without
//              waking a worker (the held tasks are reported afterwards)
//   own_cycle_cpu_ns  script-thread CPU per task for the whole held cycle:
//              the issuing loop, the delivery of every result and the
//              finalisation of what each task left behind (the harness's
//              reporting call itself is left out)
//   tsfn_cycle_ns / tsfn_cycle_cpu_ns  (baseline) one thread-safe function
//              created, released and finalised, per function, wall / CPU
//   kernel_ns  (baseline) Kernel::GetTaskerID + Kernel::AssignTask issued
//              from C++ with a bare native receiver
const c = require('../lib/common');
const { repeatFigures, warmUp } = require('../lib/in_flight');

c.main(async (o) => {
  if (o.side !== 'addon' && o.side !== 'baseline') throw new Error('needs --side=addon or --side=baseline');
  const n = o.n || (o.long ? 50000 : 10000);
  const notes = { n, refused: 0 };
  const b = c.loadBaseline();
  const cpuNs = b.threadCpuNs;
  let assign;
  let cleanup;
  if (o.side === 'addon') {
    const { Kernel } = c.loadAddon();
    const kernel = new Kernel(c.kernelConfig);
    assign = (t, cb) => kernel.AssignTask(t, cb);
    cleanup = () => { void kernel; };
  } else {
    b.createKernel(c.KERNEL_THREADS);
    assign = (t, cb) => b.assign(t, cb);
    cleanup = () => b.releaseKernel();
  }
  let h = null;
  try { h = c.loadHarness(); } catch (_) { h = null; }
  const task = c.echoTask({ common_args: 'bench' });
  const accepted = (r) => !(r && typeof r.return_code === 'number' && r.return_code < 0);
  const issue = (cb) => accepted(assign(task, cb));
  const turns = async (k) => { for (let i = 0; i < k; i++) await new Promise((r) => setImmediate(r)); };

  // The binding's own script-thread share, with the kernel holding tasks.
  const held = h && (async (count) => {
    let delivered = 0;
    const done = () => { delivered += 1; };
    c.gc();
    await turns(2);
    h.kernel.scriptAssign({ mode: 'hold' });
    const c0 = cpuNs();
    for (let i = 0; i < count; i++) assign(task, done);
    const c1 = cpuNs();
    h.kernel.scriptAssign({ mode: 'run' });
    const r0 = cpuNs();
    h.kernel.reportTasks({ ids: h.kernel.heldTasks(), threads: 2, resultData: 'bench' });
    const r1 = cpuNs();
    await c.waitFor(() => delivered, count);
    await turns(3);
    const c2 = cpuNs();
    return { own: (c1 - c0) / count, cycle: (c2 - c0 - (r1 - r0)) / count };
  });

  const tsfnCycle = o.side === 'baseline' && (async (count) => {
    const fn = () => {};
    const f0 = b.tsfnFinalized();
    c.gc();
    await turns(2);
    const c0 = cpuNs();
    const t0 = c.nowNs();
    b.tsfnCycle(fn, count);
    await c.waitFor(() => b.tsfnFinalized() - f0, count);
    return { wall: (c.nowNs() - t0) / count, cpu: (cpuNs() - c0) / count };
  });

  const plan = { start: (cb) => assign(task, cb), issue, accepted, n, long: o.long, cpuNs };
  await warmUp(plan);
  if (held) await held(2000);
  if (tsfnCycle) await tsfnCycle(2000);

  const metrics = {};
  const push = (k, v) => { (metrics[k] ||= []).push(v); };
  for (let r = 0; r < o.repeats; r++) {
    notes.refused += (await repeatFigures({ ...plan, push })).refused;
    if (held) {
      const hc = await held(Math.min(n, 10000));
      push('own_cpu_ns', hc.own);
      push('own_cycle_cpu_ns', hc.cycle);
    }
    if (tsfnCycle) {
      const tc = await tsfnCycle(Math.min(n, 10000));
      push('tsfn_cycle_ns', tc.wall);
      push('tsfn_cycle_cpu_ns', tc.cpu);
    }
    if (o.side === 'baseline') push('kernel_ns', b.kernelAssignOnly(Math.min(n, 20000)));
  }
  cleanup();
  return { metrics, notes };
});
