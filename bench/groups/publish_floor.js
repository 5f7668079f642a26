'use strict';
// Reference for the producer rows 2 and 3: what the harness's publish() costs
// per event with a do-nothing Plugin_C registered with "ticker" (the plugin
// library's delivery path, the event's string copy and the harness's own
// bookkeeping). The addon's producer figure contains this part too; minus it
// is the addon's own ReturnInfo / ReturnData cost. Baseline side only (it
// builds its own kernel and registers its own receiver).
//   info_floor_ns / data_floor_ns: publish call duration / N (process.hrtime)
const c = require('../lib/common');

c.main((o) => {
  if (o.side !== 'baseline') throw new Error('needs --side=baseline');
  const n = o.n || (o.long ? 400000 : 100000);
  const b = c.loadBaseline();
  const h = c.loadHarness();
  h.reset();
  h.plugin.setTickerRate(0);
  b.createKernel(c.KERNEL_THREADS);
  h.plugin.setTickerRate(0);
  b.setNoopPluginReceiver('ticker', true);
  const info = 'ticker event text';
  const data = Buffer.alloc(64, 0x5a);
  const time = (kind, count) => {
    const args = kind === 'info' ? { threads: 1, perThread: count, kind, info } : { threads: 1, perThread: count, kind, data };
    const t0 = c.nowNs();
    const r = h.plugin.publish('ticker', args);
    const ns = (c.nowNs() - t0) / count;
    if (!r || r.delivered !== count) throw new Error(`publish delivered ${r && r.delivered} of ${count}`);
    return ns;
  };
  time('info', Math.min(n, 20000));
  time('data', Math.min(n, 20000));
  const metrics = { info_floor_ns: [], data_floor_ns: [] };
  for (let r = 0; r < o.repeats; r++) {
    metrics.info_floor_ns.push(time('info', n));
    metrics.data_floor_ns.push(time('data', n));
  }
  b.setNoopPluginReceiver('ticker', false);
  b.releaseKernel();
  return { metrics, notes: { n } };
});
