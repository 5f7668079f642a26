'use strict';
// Info / data events from a native producer thread to `subs` script
// subscribers (rows 2 and 3, and the subscriber growth of --long).
//   addon:    Create('ticker') with `subs` SubscribeInfo/SubscribeData
//             callbacks; the harness's h.plugin.publish('ticker', {threads: 1,
//             perThread: N, kind}) calls the addon's Plugin_C receiver N times
//             from one native thread and joins it (ticker's own rate set to 0)
//   raw:      bench_baseline.node Channel: one raw thread-safe function per
//             subscriber; publishInfo/publishData run a producer thread that
//             queues one record per subscriber per event (string copy for
//             info), then joins
//   floor:    BatchFloor, perItem: the producer pushes each event once onto
//             a lock-free stack and signals one thread-safe function on
//             empty -> non-empty; each (event, subscriber) is delivered in
//             its own callback scope (ticks and microtasks run between two
//             deliveries), the `subs` subscribers of an event in turn
//   floor_noscope: the same, the whole batch delivered in one scope
//   floor_lib: (one subscriber only) the per-item floor fed through the
//             plugin library: its Plugin_C, registered with "echo", pushes
//             each event it is given, and the harness's publish drives the
//             plugin as on the addon side, so both pay the library's path
//             (needs the addon side's kernel, which makes the plugins)
// Every object reaches the callback through a cached factory on all sides.
// All sides in one process, repeats interleaved (each repeat drains fully
// before the next starts). Every publish call blocks the script thread until
// the producer is done, so nothing is delivered while it runs. Figures, from
// process.hrtime on the script thread:
//   rate      deliveries per second: subs*N / (last delivery - before publish)
//             (the last callback records its own time)
//   producer  ns per published event: publish call duration / N
//   producer_per_sub  producer / subs
//   microtask_gaps  from one extra checking pass of 10,000 events after the
//             timed repeats: how many deliveries found the microtask queued by
//             the previous delivery of the same subscriber not yet run (0 when
//             every event has its own callback scope)
// With --flood (rows 8, addon side only): a subscriber that takes 1 ms per
// event is handed a backlog of `n` events at once (default 400, 1000 with
// --long); while it is worked off, ten held tasks are reported from native
// threads (the harness's reportLater) at moments spread over the backlog,
// and a chain of immediates runs. Figures per repeat:
//   result_latency_ms  the longest wait of a result, from the moment the
//                      kernel reported it to its callback
//   loop_gap_ms        the longest gap between two immediates
// With --burst (rows 9, addon side only): `subs` subscribers (default 64)
// of one ticker get a burst of `n` events each (default 100,000: 6.4 M
// deliveries) queued while the script thread is blocked in the publish
// call; right after it a timer of 0 ms is set and a chain of immediates
// starts. Figures per repeat:
//   first_turn_ms     from the publish call's return to the timer's callback
//   before_first_turn deliveries made before it
//   longest_turn      the most deliveries between two immediates while the
//                     burst is worked off (a run the runtime ended at its
//                     own limit of 1000 calls in a row shows 999)
// With --share (rows 10 and 11, addon side only): subscribers of one ticker
// whose callbacks take `--costs` ms each (default 0.001,1: 1 us beside
// 1 ms; rows 11: 0.001,0.1,1) get a flood of 2,000 events per second (10
// every 5 ms from a timer) for 1.5 s. Figures per repeat and subscriber
// (suffix _0, _1, ... in the order of --costs):
//   p99_ms_K      99th percentile of the wait from an event's publish call
//                 to its callback, over the events it got during the flood
//   missing_K     events published but not delivered 50 ms after the flood
//   share_K       its callbacks' time during the flood / the flood's time
//   loop_gap_ms   the longest gap between two immediates during the flood
const c = require('../lib/common');

const spin = (ms) => {
  const end = process.hrtime.bigint() + BigInt(Math.round(ms * 1e6));
  while (process.hrtime.bigint() < end);
};

function flood(o) {
  const n = o.n || (o.long ? 1000 : 400);
  const results = 10;
  const nowMs = () => c.nowNs() / 1e6;
  const { Kernel, Create } = c.loadAddon();
  const h = c.loadHarness();
  h.reset();
  h.plugin.setTickerRate(0);
  const kernel = new Kernel(c.kernelConfig);
  h.plugin.setTickerRate(0);
  h.kernel.scriptAssign({ mode: 'hold' });
  const ticker = new Create('ticker');
  let delivered = 0;
  const id = ticker.SubscribeInfo(() => { delivered++; spin(1); });
  const once = async () => {
    delivered = 0;
    c.gc();
    let worst = 0;
    let arrived = 0;
    let maxGap = 0;
    const due = new Map();
    const ids = [];
    for (let i = 0; i < results; i++) {
      const { tasker_id: tid } = kernel.AssignTask(c.echoTask(), (r) => {
        arrived++;
        worst = Math.max(worst, nowMs() - due.get(r.tasker_id));
      });
      ids.push(tid);
    }
    h.plugin.publish('ticker', { threads: 1, kind: 'info', info: 'flood', perThread: n });
    const t0 = nowMs();
    ids.forEach((tid, i) => {
      const hold = Math.round((n * 0.8 * i) / results);
      due.set(tid, t0 + hold);
      h.kernel.reportLater({ taskerId: tid, returnInfo: 'ok', resultData: 'flood' }, hold);
    });
    let last = t0;
    const turn = () => {
      const t = nowMs();
      maxGap = Math.max(maxGap, t - last);
      last = t;
      if (delivered < n) setImmediate(turn);
    };
    setImmediate(turn);
    await c.waitFor(() => delivered, n);
    await c.waitFor(() => arrived, results);
    return { result_latency_ms: worst, loop_gap_ms: maxGap };
  };
  return c.interleave(o, {
    addon: () => ({
      once,
      notes: { n, results, ms_per_event: 1 },
      cleanup: () => { ticker.UnsubscribeInfo(id); void kernel; },
    }),
  });
}

function burst(o) {
  const subs = o.subs || 64;
  const n = o.n || 100000;
  const nowMs = () => c.nowNs() / 1e6;
  const { Kernel, Create } = c.loadAddon();
  const h = c.loadHarness();
  h.reset();
  h.plugin.setTickerRate(0);
  const kernel = new Kernel(c.kernelConfig);
  h.plugin.setTickerRate(0);
  const ticker = new Create('ticker');
  let delivered = 0;
  const ids = [];
  for (let s = 0; s < subs; s++) ids.push(ticker.SubscribeInfo(() => { delivered++; }));
  const once = async () => {
    delivered = 0;
    c.gc();
    h.plugin.publish('ticker', { threads: 1, kind: 'info', info: 'burst', perThread: n });
    const t0 = nowMs();
    let firstTurn = -1;
    let beforeFirst = -1;
    setTimeout(() => {
      firstTurn = nowMs() - t0;
      beforeFirst = delivered;
    }, 0);
    let longest = 0;
    let last = delivered;
    const turn = () => {
      longest = Math.max(longest, delivered - last);
      last = delivered;
      if (delivered < n * subs) setImmediate(turn);
    };
    setImmediate(turn);
    await c.waitFor(() => delivered, n * subs);
    await c.waitFor(() => (firstTurn >= 0 ? 1 : 0), 1);
    return { first_turn_ms: firstTurn, before_first_turn: beforeFirst, longest_turn: longest };
  };
  return c.interleave(o, {
    addon: () => ({
      once,
      notes: { n, subs },
      cleanup: () => { for (const id of ids) ticker.UnsubscribeInfo(id); void kernel; },
    }),
  });
}

function share(o) {
  const costs = String(o.costs || '0.001,1').split(',').map(Number);
  const floodMs = 1500;
  const perChunk = 10;
  const everyMs = 5;
  const nowMs = () => c.nowNs() / 1e6;
  const { Kernel, Create } = c.loadAddon();
  const h = c.loadHarness();
  h.reset();
  h.plugin.setTickerRate(0);
  const kernel = new Kernel(c.kernelConfig);
  h.plugin.setTickerRate(0);
  const ticker = new Create('ticker');
  let published = [];  // publish time of each event, in order
  let inFlood = false;
  const lanes = costs.map(() => ({ got: 0, waits: [], busy: 0 }));
  const ids = costs.map((cost, k) => ticker.SubscribeInfo(() => {
    const lane = lanes[k];
    const t = nowMs();
    if (inFlood) lane.waits.push(t - published[lane.got]);
    lane.got++;
    spin(cost);
    if (inFlood) lane.busy += nowMs() - t;
  }));
  const once = async () => {
    for (const lane of lanes) Object.assign(lane, { got: 0, waits: [], busy: 0 });
    published = [];
    c.gc();
    inFlood = true;
    let maxGap = 0;
    let last = nowMs();
    const turn = () => {
      const t = nowMs();
      maxGap = Math.max(maxGap, t - last);
      last = t;
      if (inFlood) setImmediate(turn);
    };
    setImmediate(turn);
    const t0 = nowMs();
    await new Promise((resolve) => {
      const timer = setInterval(() => {
        const t = nowMs();
        for (let i = 0; i < perChunk; i++) published.push(t);
        h.plugin.publish('ticker', { threads: 1, kind: 'info', info: 'share', perThread: perChunk });
        if (t - t0 >= floodMs) {
          clearInterval(timer);
          resolve();
        }
      }, everyMs);
    });
    const floodEnd = nowMs();
    await new Promise((r) => setTimeout(r, 50));
    inFlood = false;
    const out = { loop_gap_ms: maxGap };
    lanes.forEach((lane, k) => {
      const sorted = lane.waits.slice().sort((a, b) => a - b);
      out[`p99_ms_${k}`] = sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * 0.99))] : NaN;
      out[`missing_${k}`] = published.length - lane.got;
      out[`share_${k}`] = lane.busy / (floodEnd - t0);
    });
    await c.waitFor(() => Math.min(...lanes.map((l) => l.got)), published.length);
    return out;
  };
  return c.interleave(o, {
    addon: () => ({
      once,
      notes: { costs_ms: costs, flood_ms: floodMs, events_per_s: (perChunk * 1000) / everyMs },
      cleanup: () => { for (const id of ids) ticker.UnsubscribeInfo(id); void kernel; },
    }),
  });
}

c.main((o) => {
  if (o.flood) return flood(o);
  if (o.share) return share(o);
  if (o.burst) return burst(o);
  const kind = o.kind === 'data' ? 'data' : 'info';
  const subs = o.subs || 1;
  const n = o.n || Math.round((o.long ? 200000 : 100000) / subs ** 0.65);
  const info = 'ticker event text';
  const dataBytes = Buffer.alloc(64, 0x5a);
  const checkEvents = 10000;

  // publish(count) blocks until the producer is done.
  const measurer = (publish, notes) => {
    let count = 0;
    let target = 0;
    let tEnd = 0;
    let checking = false;
    let gaps = 0;
    const ran = new Array(subs).fill(0);
    const seen = new Array(subs).fill(0);
    const onEventOf = (s) => () => {
      if (checking) {
        if (ran[s] !== seen[s]) gaps++;
        seen[s]++;
        queueMicrotask(() => { ran[s]++; });
      }
      if (++count === target) tEnd = c.nowNs();
    };
    const once = async (events) => {
      count = 0;
      target = events * subs;
      tEnd = 0;
      c.gc();
      const t0 = c.nowNs();
      publish(events);
      const t1 = c.nowNs();
      await c.waitFor(() => count, target);
      return { rate: target / ((tEnd - t0) / 1e9), producer: (t1 - t0) / events,
        producer_per_sub: (t1 - t0) / events / subs };
    };
    const m = {
      onEventOf,
      notes: { n, subs, kind, ...notes },
      warm: () => once(Math.min(n, 20000)),
      once: () => once(n),
      check: async () => {
        checking = true;
        gaps = 0;
        ran.fill(0);
        seen.fill(0);
        await once(checkEvents);
        checking = false;
        await new Promise((r) => setImmediate(r));
        return { microtask_gaps: gaps };
      },
    };
    return m;
  };

  const floorSide = (perItem) => () => {
    if (subs !== 1 && !perItem) throw new Error('the one-scope floor has one subscriber');
    const b = c.loadBaseline();
    let f = null;
    const m = measurer((events) => f.publish(events, kind === 'info' ? info : dataBytes.length), { perItem });
    const fns = Array.from({ length: subs }, (_, s) => m.onEventOf(s));
    f = new b.BatchFloor(subs === 1 ? fns[0] : fns, kind, perItem);
    m.cleanup = () => f.close();
    return m;
  };

  const makers = {
    addon: () => {
      const { Kernel, Create } = c.loadAddon();
      const h = c.loadHarness();
      h.reset();
      h.plugin.setTickerRate(0);
      const kernel = new Kernel(c.kernelConfig);
      h.plugin.setTickerRate(0);
      const ticker = new Create('ticker');
      const base = kind === 'info' ? { threads: 1, kind, info } : { threads: 1, kind, data: dataBytes };
      const m = measurer((events) => {
        const r = h.plugin.publish('ticker', { ...base, perThread: events });
        if (r && r.thrown) m.notes.thrown += r.thrown;
      }, { thrown: 0 });
      const ids = [];
      for (let s = 0; s < subs; s++) {
        const fn = m.onEventOf(s);
        ids.push(kind === 'info' ? ticker.SubscribeInfo(fn) : ticker.SubscribeData(fn));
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
    raw: () => {
      const b = c.loadBaseline();
      const ch = new b.Channel();
      const m = measurer((events) => (kind === 'info'
        ? ch.publishInfo(events, info)
        : ch.publishData(events, dataBytes.length)), {});
      for (let s = 0; s < subs; s++) {
        if (kind === 'info') ch.subscribeInfo(m.onEventOf(s));
        else ch.subscribeData(m.onEventOf(s));
      }
      m.cleanup = () => ch.close();
      return m;
    },
  };
  // Made after the addon side, whose kernel brings up the plugins.
  const floorThroughLibrary = () => {
    if (subs !== 1) throw new Error('the floor has one subscriber');
    const b = c.loadBaseline();
    const h = c.loadHarness();
    const base = kind === 'info' ? { threads: 1, kind, info } : { threads: 1, kind, data: dataBytes };
    const m = measurer((events) => h.plugin.publish('echo', { ...base, perThread: events }), {});
    const f = new b.BatchFloor(m.onEventOf(0), kind, true);
    f.attach('echo');
    m.cleanup = () => {
      f.detach('echo');
      f.close();
    };
    return m;
  };

  makers.floor = floorSide(true);
  if (subs === 1) {
    makers.floor_noscope = floorSide(false);
    makers.floor_lib = floorThroughLibrary;
  }
  return c.interleave(o, makers);
});
