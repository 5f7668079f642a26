'use strict';
// Asynchronous DirectCall(1, 2, text, callback) to the "echo" plugin, which
// reports every call from its own thread; one side per process.
//   addon:    new Create('echo').DirectCall(1, 2, text, callback)
//   baseline: callAsync(1, 2, text, callback) of bench_baseline.node: a caller
//             id from the kernel, one raw thread-safe function per call found
//             by caller id in the module's own Plugin_C, the same JSON reply
//             text, the result object made by a cached factory
// Figures:
//   rate_w<W>  calls per second with W in flight (lib/in_flight.js)
//   script_ns / script_cpu_ns  wall / CPU time of one call issued in a loop of
//              N back to back / N (callbacks cannot run inside the loop)
const c = require('../lib/common');
const { inFlight, WIDTHS, totalFor } = require('../lib/in_flight');

c.main(async (o) => {
  if (o.side !== 'addon' && o.side !== 'baseline') throw new Error('needs --side=addon or --side=baseline');
  const n = o.n || (o.long ? 50000 : 20000);
  const text = 'hello plugin';
  const b = c.loadBaseline();
  const cpuNs = b.threadCpuNs;
  let call;
  let cleanup;
  if (o.side === 'addon') {
    const { Kernel, Create } = c.loadAddon();
    const kernel = new Kernel(c.kernelConfig);
    const echo = new Create('echo');
    call = (cb) => echo.DirectCall(1, 2, text, cb);
    cleanup = () => { void kernel; void echo; };
  } else {
    b.createKernel(c.KERNEL_THREADS);
    b.useCallReceiver('echo', true);
    call = (cb) => b.callAsync(1, 2, text, cb);
    cleanup = () => { b.useCallReceiver('echo', false); b.releaseKernel(); };
  }
  const notes = { n, reply: String(call(() => {})) };
  const issue = (cb) => JSON.parse(call(cb)).return_code >= 0;

  const burst = async (count) => {
    let done = 0;
    const onResult = () => { done += 1; };
    c.gc();
    const c0 = cpuNs();
    const t0 = c.nowNs();
    for (let i = 0; i < count; i++) call(onResult);
    const t1 = c.nowNs();
    const c1 = cpuNs();
    await c.waitFor(() => done, count);
    return { script: (t1 - t0) / count, cpu: (c1 - c0) / count };
  };

  await burst(Math.min(n, 5000));
  await inFlight(issue, 1, 300);
  const metrics = { script_ns: [], script_cpu_ns: [] };
  const push = (k, v) => { (metrics[k] ||= []).push(v); };
  for (let r = 0; r < o.repeats; r++) {
    const bu = await burst(n);
    push('script_ns', bu.script);
    push('script_cpu_ns', bu.cpu);
    for (const w of WIDTHS) {
      c.gc();
      push(`rate_w${w}`, await inFlight(issue, w, totalFor(w, o.long)));
    }
  }
  cleanup();
  return { metrics, notes };
});
