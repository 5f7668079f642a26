'use strict';
// Row 1: synchronous DirectCall(int, int, text) to the "echo" plugin.
//   addon:    new Create('echo').DirectCall(1, 2, text)
//   baseline: new Echo('echo').call(1, 2, text) of bench_baseline.node (raw
//             napi_wrap'd object: unwrap, three type checks, two int32 reads,
//             one string read, Plugin_X::CallSync, string back)
// Figure: ns per call, from process.hrtime around a loop of N calls.
const c = require('../lib/common');

c.main((o) => {
  const n = o.n || (o.long ? 1000000 : 200000);
  const text = 'hello plugin';
  let call;
  let cleanup = () => {};
  if (o.side === 'addon') {
    const { Kernel, Create } = c.loadAddon();
    const kernel = new Kernel(c.kernelConfig);
    const echo = new Create('echo');
    call = () => echo.DirectCall(1, 2, text);
    cleanup = () => { void kernel; };
  } else {
    const b = c.loadBaseline();
    b.createKernel(c.KERNEL_THREADS);
    const echo = new b.Echo('echo');
    call = () => echo.call(1, 2, text);
    cleanup = () => b.releaseKernel();
  }
  const sample = call();
  const loop = (count) => {
    const t0 = c.nowNs();
    for (let i = 0; i < count; i++) call();
    return (c.nowNs() - t0) / count;
  };
  loop(Math.min(n, 50000)); // warm-up
  const nsPerCall = [];
  for (let r = 0; r < o.repeats; r++) nsPerCall.push(loop(n));
  cleanup();
  return { metrics: { ns_per_call: nsPerCall }, notes: { n, reply: String(sample).slice(0, 60) } };
});
