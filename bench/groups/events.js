'use strict';
// Rows 2 and 3: info / data events from a native producer thread to one or
// four script subscribers.
//   addon:    Create('ticker') with `subs` SubscribeInfo/SubscribeData
//             callbacks; the harness's h.plugin.publish('ticker', {threads: 1,
//             perThread: N, kind}) calls the addon's Plugin_C receiver N times
//             from one native thread and joins it (ticker's own rate set to 0)
//   baseline: bench_baseline.node Channel: one raw thread-safe function per
//             subscriber; publishInfo/publishData run a producer thread that
//             allocates one record per subscriber per event (string copy for
//             info) and calls napi_call_threadsafe_function, then joins
// Both publish calls block the script thread until the producer is done, so
// nothing is delivered while it runs. Figures, from process.hrtime:
//   rate      deliveries per second: subs*N / (last delivery - before publish)
//   producer  ns per published event: publish call duration / N
//   producer_native (baseline only) the same measured on the producer thread
const c = require('../lib/common');

c.main(async (o) => {
  const kind = o.kind === 'data' ? 'data' : 'info';
  const subs = o.subs || 1;
  const n = o.n || (o.long ? 400000 : (subs > 1 ? 50000 : 100000));
  const info = 'ticker event text';
  const dataBytes = Buffer.alloc(64, 0x5a);

  let count = 0;
  let target = 0;
  let tEnd = 0;
  const onEvent = () => {
    if (++count === target) tEnd = c.nowNs();
  };

  let publish;
  let cleanup;
  const notes = { n, subs, kind };
  if (o.side === 'addon') {
    const { Kernel, Create } = c.loadAddon();
    const h = c.loadHarness();
    h.reset();
    h.plugin.setTickerRate(0);
    const kernel = new Kernel(c.kernelConfig);
    h.plugin.setTickerRate(0);
    const ticker = new Create('ticker');
    const ids = [];
    for (let s = 0; s < subs; s++) {
      ids.push(kind === 'info' ? ticker.SubscribeInfo(onEvent) : ticker.SubscribeData(onEvent));
    }
    const args = kind === 'info'
      ? { threads: 1, perThread: 0, kind, info }
      : { threads: 1, perThread: 0, kind, data: dataBytes };
    publish = (count_) => {
      const r = h.plugin.publish('ticker', { ...args, perThread: count_ });
      if (r && r.thrown) notes.thrown = (notes.thrown || 0) + r.thrown;
      return undefined;
    };
    cleanup = () => {
      for (const id of ids) {
        if (kind === 'info') ticker.UnsubscribeInfo(id);
        else ticker.UnsubscribeData(id);
      }
      void kernel;
    };
  } else {
    const b = c.loadBaseline();
    const ch = new b.Channel();
    for (let s = 0; s < subs; s++) {
      if (kind === 'info') ch.subscribeInfo(onEvent);
      else ch.subscribeData(onEvent);
    }
    publish = (count_) => (kind === 'info'
      ? ch.publishInfo(count_, info)
      : ch.publishData(count_, dataBytes.length));
    cleanup = () => ch.close();
  }

  const once = async (events) => {
    count = 0;
    target = events * subs;
    tEnd = 0;
    c.gc();
    const t0 = c.nowNs();
    const native = publish(events);
    const t1 = c.nowNs();
    await c.waitFor(() => count, target);
    return {
      rate: target / ((tEnd - t0) / 1e9),
      producer: (t1 - t0) / events,
      producer_native: native === undefined ? undefined : native / events,
    };
  };

  await once(Math.min(n, 20000)); // warm-up
  const metrics = { rate: [], producer: [] };
  for (let r = 0; r < o.repeats; r++) {
    const m = await once(n);
    metrics.rate.push(m.rate);
    metrics.producer.push(m.producer);
    if (m.producer_native !== undefined) (metrics.producer_native ||= []).push(m.producer_native);
  }
  cleanup();
  return { metrics, notes };
});
