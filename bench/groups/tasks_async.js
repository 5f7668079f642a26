'use strict';
// Row 4: asynchronous AssignTask with a callback, method 0 (echo) on the
// local kernel.
//   addon:    kernel.AssignTask(task, callback)
//   baseline: assign(task, callback) of bench_baseline.node: reads the ten
//             task properties, one raw thread-safe function per task, its
//             own Kernel_T receiver, kovren::Kernel::AssignTask; the result
//             is queued from the kernel thread and the function released
//             there. Also tsfnCreateRelease: napi_create_threadsafe_function
//             + napi_release_threadsafe_function alone, timed natively.
// Figures (process.hrtime on the script thread):
//   rate       tasks per second with N in flight: N / (last callback - first
//              AssignTask)
//   script_ns  script-thread cost of one AssignTask call: the issuing loop's
//              duration / N (one task object reused; callbacks cannot run
//              inside the loop)
//   script_cpu_ns  the same loop's CPU time on the script thread
//              (CLOCK_THREAD_CPUTIME_ID through bench_baseline.node's
//              threadCpuNs, loaded on both sides for the clock only): leaves
//              out the time the thread sleeps on locks it shares with the
//              kernel's workers
//   latency_us one task at a time (the next one issued from the callback):
//              microseconds per task
//   tsfn_ns    (baseline) one create+release pair
//   kernel_ns  (baseline) the kernel's own share: Kernel::GetTaskerID +
//              Kernel::AssignTask issued from C++ with a bare native receiver
//   own_cpu_ns (addon) the binding's own share: script-thread CPU time per
//              AssignTask while the kernel (scripted through the harness)
//              accepts each task without waking a worker
const c = require('../lib/common');

c.main(async (o) => {
  if (o.side !== 'addon' && o.side !== 'baseline') throw new Error('needs --side=addon or --side=baseline');
  const n = o.n || (o.long ? 100000 : 20000);
  const m = o.m || (o.long ? 10000 : 2000);
  const notes = { n, m, refused: 0 };
  let assign;
  let cleanup;
  let tsfnPair = null;
  let kernelOnly = null;
  let ownCost = null;
  if (o.side === 'addon') {
    const { Kernel } = c.loadAddon();
    const kernel = new Kernel(c.kernelConfig);
    assign = (t, cb) => kernel.AssignTask(t, cb);
    cleanup = () => { void kernel; };
    // The binding's own share of an AssignTask: the kernel, scripted through
    // the harness, accepts the task and keeps it without waking a thread;
    // the held tasks are reported afterwards so every function is released.
    let h = null;
    try { h = c.loadHarness(); } catch (_) { h = null; }
    if (h) {
      ownCost = async (count) => {
        h.kernel.scriptAssign({ mode: 'hold' });
        let delivered = 0;
        const done = () => { delivered += 1; };
        c.gc();
        const c0 = cpuNs();
        for (let i = 0; i < count; i++) kernel.AssignTask(task, done);
        const cpu = (cpuNs() - c0) / count;
        h.kernel.scriptAssign({ mode: 'run' });
        h.kernel.reportTasks({ ids: h.kernel.heldTasks(), threads: 2 });
        await c.waitFor(() => delivered, count);
        return cpu;
      };
    }
  } else {
    const b = c.loadBaseline();
    b.createKernel(c.KERNEL_THREADS);
    assign = (t, cb) => b.assign(t, cb);
    cleanup = () => b.releaseKernel();
    tsfnPair = (count) => b.tsfnCreateRelease(() => {}, count);
    kernelOnly = (count) => b.kernelAssignOnly(count);
  }
  const cpuNs = c.loadBaseline().threadCpuNs;
  const task = c.echoTask({ common_args: 'bench' });
  const accepted = (r) => !(r && typeof r.return_code === 'number' && r.return_code < 0);

  let done = 0;
  let target = 0;
  let tEnd = 0;
  const onResult = () => {
    if (++done === target) tEnd = c.nowNs();
  };

  const burst = async (count) => {
    done = 0;
    target = Infinity;
    tEnd = 0;
    let ok = 0;
    c.gc();
    const c0 = cpuNs();
    const t0 = c.nowNs();
    for (let i = 0; i < count; i++) {
      if (accepted(assign(task, onResult))) ok++;
    }
    const t1 = c.nowNs();
    const c1 = cpuNs();
    notes.refused += count - ok;
    target = ok;
    if (done >= ok) tEnd = c.nowNs();
    await c.waitFor(() => done, ok);
    return { rate: ok / ((tEnd - t0) / 1e9), script: (t1 - t0) / count, cpu: (c1 - c0) / count };
  };

  const chain = (count) => new Promise((resolve, reject) => {
    let left = count;
    const t0 = c.nowNs();
    const next = () => {
      if (left-- === 0) return resolve((c.nowNs() - t0) / count / 1000);
      const r = assign(task, next);
      if (!accepted(r)) reject(new Error(`task refused: ${JSON.stringify(r)}`));
      return undefined;
    };
    next();
  });

  await burst(Math.min(n, 5000)); // warm-up
  await chain(Math.min(m, 500));
  if (tsfnPair) tsfnPair(Math.min(n, 5000));
  const metrics = { rate: [], script_ns: [], script_cpu_ns: [], latency_us: [] };
  if (ownCost) {
    await ownCost(Math.min(n, 2000)); // warm-up
    metrics.own_cpu_ns = [];
  }
  if (tsfnPair) metrics.tsfn_ns = [];
  if (kernelOnly) {
    kernelOnly(Math.min(n, 5000));
    metrics.kernel_ns = [];
  }
  for (let r = 0; r < o.repeats; r++) {
    const b = await burst(n);
    metrics.rate.push(b.rate);
    metrics.script_ns.push(b.script);
    metrics.script_cpu_ns.push(b.cpu);
    metrics.latency_us.push(await chain(m));
    if (tsfnPair) {
      c.gc();
      metrics.tsfn_ns.push(tsfnPair(n));
    }
    if (kernelOnly) metrics.kernel_ns.push(kernelOnly(n));
    if (ownCost) metrics.own_cpu_ns.push(await ownCost(Math.min(n, 5000)));
  }
  cleanup();
  return { metrics, notes };
});
