'use strict';
// Times the delivery channel against one plain thread-safe function call per
// event and subscriber, through the probe addon: deliveries per second on
// the script thread and the producer's nanoseconds per event, at 1 and 64
// subscribers ("plain": a thread-safe function per subscriber, a call and a
// copy per event and subscriber; "channels": a channel per subscriber;
// "lanes": every subscriber a lane of one channel, as the subscribers of an
// environment are; both with one shared payload per event). Medians over
// the rounds.
// Run: node bench/channel_bench.js [events] [rounds]
// (64 subscribers get a sixteenth of the events).
const path = require('node:path');

const probe = require(process.env.KOVREN_CHANNEL_PROBE ||
  path.join(__dirname, '..', 'build', 'Release', 'channel_probe.node'));
const events = Number(process.argv[2] || 400000);
const text = 'info text'; // 9 bytes

function run(kind, subscribers, n) {
  return new Promise((resolve) => {
    let delivered = 0;
    const total = n * subscribers;
    let chs = [];
    const start = process.hrtime.bigint();
    const finish = () => {
      const secs = Number(process.hrtime.bigint() - start) / 1e9;
      const poll = () => {
        const s = probe.stats();
        if (s.running !== 0) return setImmediate(poll);
        for (const ch of chs) probe.release(ch);
        resolve({ kind, subscribers, eventsPerSec: n / secs, deliveriesPerSec: total / secs,
          producerNs: s.producerNs / s.produced });
      };
      poll();
    };
    const cb = () => { if (++delivered === total) finish(); };
    const cbs = Array.from({ length: subscribers }, () => cb);
    if (kind === 'lanes' || kind === 'channels') {
      chs = kind === 'lanes' ? [probe.channel()] : cbs.map(() => probe.channel());
      const targets = cbs.map((f, i) => probe.target(chs[i % chs.length], f));
      probe.produce(targets, n, 1, text);
      for (const t of targets) probe.dropTarget(t);
    } else {
      probe.plainProduce(cbs, n, text);
    }
  });
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const rounds = Number(process.argv[3] || 5);

(async () => {
  const runs = new Map();
  for (let round = 0; round <= rounds; round++) {
    for (const subs of [1, 64]) {
      for (const kind of ['plain', 'channels', 'lanes']) {
        const r = await run(kind, subs, subs === 64 ? Math.floor(events / 16) : events);
        if (round === 0) continue; // warm-up
        const key = `${kind}/${subs}`;
        if (!runs.has(key)) runs.set(key, []);
        runs.get(key).push(r);
      }
    }
  }
  // The script thread's cost of binding one pending task's callback,
  // until the runtime has let go of it (a released function is finalised
  // in a later turn of the loop).
  const bind = {};
  for (const kind of ['function', 'target']) {
    const per = [];
    for (let round = 0; round <= rounds; round++) {
      const n = 20000;
      const start = process.hrtime.bigint();
      probe.bindCost(kind, () => {}, n);
      await new Promise((r) => setImmediate(r));
      await new Promise((r) => setImmediate(r));
      if (round > 0) per.push(Number(process.hrtime.bigint() - start) / n);
    }
    bind[kind] = Math.round(median(per));
  }
  console.log(`binding a task callback, ns per task until released: thread-safe function ${bind.function}, channel target ${bind.target}`);
  // Medians over the rounds; the machine may be shared.
  console.table([...runs.values()].map((rs) => {
    const ns = median(rs.map((r) => r.producerNs));
    return {
      kind: rs[0].kind, subscribers: rs[0].subscribers,
      'events/s': Math.round(median(rs.map((r) => r.eventsPerSec))),
      'deliveries/s': Math.round(median(rs.map((r) => r.deliveriesPerSec))),
      'producer ns/event': Math.round(ns),
      'producer ns/event/subscriber': Number((ns / rs[0].subscribers).toFixed(1)),
    };
  }));
})();
