'use strict';
// Row 7: what the promise forms of kovren-js/promises cost over the callback
// forms they are built on, both sides in one process with their repeats
// interleaved, over the same Kernel and Create objects.
//   callback: kernel.AssignTask(task, cb) / echo.DirectCall(1, 2, text, cb)
//   promise:  assignTask(kernel, task).then(cb) / directCall(echo, 1, 2, text).then(cb)
// Figures, for tasks (task_*) and asynchronous direct calls (call_*):
//   *_w1, *_w100  operations per second with 1 and 100 in flight
//                 (lib/in_flight.js)
//   *_cpu_ns      script-thread CPU per operation of N issued back to back
//                 (CLOCK_THREAD_CPUTIME_ID through bench_baseline.node's
//                 threadCpuNs), the issuing loop alone
const c = require('../lib/common');
const { inFlight, burst, totalFor } = require('../lib/in_flight');

let shared = null;
function objects() {
  if (!shared) {
    const { Kernel, Create } = c.loadAddon();
    const kernel = new Kernel(c.kernelConfig);
    shared = { kernel, echo: new Create('echo'), task: c.echoTask({ common_args: 'bench' }) };
  }
  return shared;
}

c.main((o) => {
  const n = o.n || (o.long ? 50000 : 10000);
  const cpuNs = c.loadBaseline().threadCpuNs;
  const side = (forms) => () => {
    const once = async () => {
      const m = {};
      for (const [what, start] of Object.entries(forms())) {
        const b = await burst(start, n, cpuNs);
        m[`${what}_cpu_ns`] = b.cpu;
        for (const w of [1, 100]) {
          c.gc();
          m[`${what}_w${w}`] = await inFlight((cb) => { start(cb); return true; }, w, totalFor(w, o.long));
        }
      }
      return m;
    };
    return { notes: { n }, warm: once, once };
  };
  const { assignTask, directCall } = require('../../promises');
  return c.interleave(o, {
    callback: side(() => {
      const { kernel, echo, task } = objects();
      return {
        task: (cb) => kernel.AssignTask(task, cb),
        call: (cb) => echo.DirectCall(1, 2, 'hello plugin', cb),
      };
    }),
    promise: side(() => {
      const { kernel, echo, task } = objects();
      return {
        task: (cb) => assignTask(kernel, task).then(cb),
        call: (cb) => directCall(echo, 1, 2, 'hello plugin').then(cb),
      };
    }),
  });
});
