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
// Both sides in one process, repeats interleaved (each repeat drains fully
// before the next starts). Both publish calls block the script thread until
// the producer is done, so nothing is delivered while it runs. Figures, from
// process.hrtime on the script thread:
//   rate      deliveries per second: subs*N / (last delivery - before publish)
//             (the last callback records its own time)
//   producer  ns per published event: publish call duration / N
//   producer_native (baseline only) the same, timed on the producer thread
const c = require('../lib/common');

c.main((o) => {
  const kind = o.kind === 'data' ? 'data' : 'info';
  const subs = o.subs || 1;
  const n = o.n || (o.long ? 400000 : (subs > 1 ? 50000 : 100000));
  const info = 'ticker event text';
  const dataBytes = Buffer.alloc(64, 0x5a);

  // publish(count) blocks until the producer is done; returns native ns or
  // undefined.
  const measurer = (publish, notes) => {
    let count = 0;
    let target = 0;
    let tEnd = 0;
    const onEvent = () => {
      if (++count === target) tEnd = c.nowNs();
    };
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
    return {
      onEvent,
      notes: { n, subs, kind, ...notes },
      warm: () => once(Math.min(n, 20000)),
      once: () => once(n),
    };
  };

  return c.interleave(o, {
    addon: () => {
      const { Kernel, Create } = c.loadAddon();
      const h = c.loadHarness();
      h.reset();
      h.plugin.setTickerRate(0);
      const kernel = new Kernel(c.kernelConfig);
      h.plugin.setTickerRate(0);
      const ticker = new Create('ticker');
      const base = kind === 'info'
        ? { threads: 1, kind, info }
        : { threads: 1, kind, data: dataBytes };
      const m = measurer((events) => {
        const r = h.plugin.publish('ticker', { ...base, perThread: events });
        if (r && r.thrown) m.notes.thrown += r.thrown;
        return undefined;
      }, { thrown: 0 });
      const ids = [];
      for (let s = 0; s < subs; s++) {
        ids.push(kind === 'info' ? ticker.SubscribeInfo(m.onEvent) : ticker.SubscribeData(m.onEvent));
      }
      m.cleanup = () => {
        for (const id of ids) {
          if (kind === 'info') ticker.UnsubscribeInfo(id);
          else ticker.UnsubscribeData(id);
        }
        void kernel;
      };
      return m;
    },
    baseline: () => {
      const b = c.loadBaseline();
      const ch = new b.Channel();
      const m = measurer((events) => (kind === 'info'
        ? ch.publishInfo(events, info)
        : ch.publishData(events, dataBytes.length)), {});
      for (let s = 0; s < subs; s++) {
        if (kind === 'info') ch.subscribeInfo(m.onEvent);
        else ch.subscribeData(m.onEvent);
      }
      m.cleanup = () => ch.close();
      return m;
    },
  });
});
