'use strict';
// Row 6: resident memory per queued info event while the script thread is
// blocked. One measurement per process (bench/run.js starts several).
// The publish call blocks the script thread while a native thread publishes
// N info events (--n, default 1,000,000) with a text of --text-bytes bytes
// (default 9) to one subscriber; nothing is delivered meanwhile, so every
// event sits in a queue when it returns.
//   bytes/event = (VmHWM after publish - VmRSS before) / N - text length
// (VmHWM is reset to the current size just before publishing via
// /proc/self/clear_refs; without that VmRSS after publish is used.)
//   addon:    harness h.plugin.publish('ticker', {kind: 'info', ...}) into a
//             Create('ticker').SubscribeInfo subscription
//   baseline: Channel.publishInfo into one raw thread-safe function
//   floor:    BatchFloor.publish (one record per event on a lock-free stack)
const c = require('../lib/common');

c.main(async (o) => {
  if (!['addon', 'baseline', 'floor'].includes(o.side)) throw new Error('needs --side=addon, baseline or floor');
  const n = o.n || 1000000;
  const textBytes = o['text-bytes'] || 9;
  const text = 'short msg'.padEnd(textBytes, '.').slice(0, textBytes);
  let received = 0;
  const onEvent = () => { received++; };
  let publish;
  let cleanup;
  if (o.side === 'addon') {
    const { Kernel, Create } = c.loadAddon();
    const h = c.loadHarness();
    h.reset();
    h.plugin.setTickerRate(0);
    const kernel = new Kernel(c.kernelConfig);
    h.plugin.setTickerRate(0);
    const ticker = new Create('ticker');
    const id = ticker.SubscribeInfo(onEvent);
    publish = () => h.plugin.publish('ticker', { threads: 1, perThread: n, kind: 'info', info: text });
    cleanup = () => { ticker.UnsubscribeInfo(id); void kernel; };
  } else if (o.side === 'floor') {
    const b = c.loadBaseline();
    const f = new b.BatchFloor(onEvent, 'info', true);
    publish = () => f.publish(n, text);
    cleanup = () => f.close();
  } else {
    const b = c.loadBaseline();
    const ch = new b.Channel();
    ch.subscribeInfo(onEvent);
    publish = () => ch.publishInfo(n, text);
    cleanup = () => ch.close();
  }
  // Warm the path so first-use allocations are not counted.
  await new Promise((r) => setTimeout(r, 20));
  c.gc();
  await new Promise((r) => setImmediate(r));
  received = 0;
  const rssBefore = c.procStatus('VmRSS');
  const peakReset = c.resetPeak();
  publish();
  const rssAfter = c.procStatus('VmRSS');
  const peak = peakReset ? Math.max(c.procStatus('VmHWM'), rssAfter) : rssAfter;
  await c.waitFor(() => received, n, 60000);
  cleanup();
  const perEvent = (peak - rssBefore) / n - Buffer.byteLength(text);
  return {
    metrics: { bytes_per_event: [perEvent] },
    notes: { n, payload: Buffer.byteLength(text), rssBefore, rssAfter, peak, peakReset },
  };
});
