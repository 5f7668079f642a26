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
const { repeatFigures, warmUp } = require('../lib/in_flight');

c.main(async (o) => {
  if (o.side !== 'addon' && o.side !== 'baseline') throw new Error('needs --side=addon or --side=baseline');
  const n = o.n || (o.long ? 50000 : 10000);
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

  const plan = { start: call, issue, n, long: o.long, cpuNs };
  await warmUp(plan);
  const metrics = {};
  const push = (k, v) => { (metrics[k] ||= []).push(v); };
  for (let r = 0; r < o.repeats; r++) await repeatFigures({ ...plan, push });
  cleanup();
  return { metrics, notes };
});
