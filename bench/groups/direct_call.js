'use strict';
// Row 1: synchronous DirectCall(int, int, text) to the "echo" plugin.
//   addon:    new Create('echo').DirectCall(1, 2, text)
//   baseline: new Echo('echo').call(1, 2, text) of bench_baseline.node (raw
//             napi_wrap'd object: unwrap, three type checks, two int32 reads,
//             one string read, Plugin_X::CallSync, string back)
// Both sides run in one process, repeats interleaved: the addon's Kernel
// creates the kernel (and with it the plugin service) that both use; with
// --side=baseline alone the baseline builds its own kernel.
// Figure: ns per call, from process.hrtime around a loop of N calls.
const c = require('../lib/common');

const text = 'hello plugin';
let kernel = null; // the addon's, kept for the whole process

function measurer(o, call) {
  const n = o.n || (o.long ? 400000 : 200000);
  const loop = (count) => {
    const t0 = c.nowNs();
    for (let i = 0; i < count; i++) call();
    return (c.nowNs() - t0) / count;
  };
  return {
    notes: { n, reply: String(call()).slice(0, 60) },
    warm: () => { loop(Math.min(n, 50000)); },
    once: () => ({ ns_per_call: loop(n) }),
  };
}

c.main((o) => c.interleave(o, {
  addon: () => {
    const { Kernel, Create } = c.loadAddon();
    kernel = new Kernel(c.kernelConfig);
    const echo = new Create('echo');
    return measurer(o, () => echo.DirectCall(1, 2, text));
  },
  baseline: () => {
    const b = c.loadBaseline();
    let own = false;
    if (!kernel) {
      b.createKernel(c.KERNEL_THREADS);
      own = true;
    }
    const echo = new b.Echo('echo');
    const m = measurer(o, () => echo.call(1, 2, text));
    if (own) m.cleanup = () => b.releaseKernel();
    return m;
  },
}));
