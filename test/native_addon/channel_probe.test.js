'use strict';
// Script checks of the delivery channel through its test-only probe addon:
// order and exactly-once delivery from several producer threads, fan-out to
// many subscribers' lanes (pushed by the producers, or fed by the channel), ticks and microtasks between two records, lanes
// served in turn (a result is not held behind a flood, the event loop gets
// its turns, also after a backlog queued at once), exceptions, the event
// loop kept alive exactly while something is pending, and teardown (workers
// terminated and process.exit with records queued).
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const probePath = process.env.KOVREN_CHANNEL_PROBE ||
  path.join(__dirname, '..', '..', 'build', 'Release', 'channel_probe.node');
const probe = require(probePath);

const until = async (pred, what, ms = 20000) => {
  const end = Date.now() + ms;
  while (!pred()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 5));
  }
};

// Busy for `ms` milliseconds: a slow subscriber.
const spin = (ms) => {
  const end = process.hrtime.bigint() + BigInt(Math.round(ms * 1e6));
  while (process.hrtime.bigint() < end);
};

// Runs `body` (source text, with `probe` in scope) in a child process.
// The script thread stays busy until the producers have queued everything,
// so what is asserted about the order of deliveries does not depend on how
// fast the producer threads run beside the script thread.
const awaitQueuedBlocking = (what) => {
  const end = Date.now() + 60000;
  while (probe.stats().running !== 0) {
    if (Date.now() > end) throw new Error(`timed out waiting for the producer to queue ${what}`);
  }
};

function child(body, opts = {}) {
  const src = `const probe = require(${JSON.stringify(probePath)});\n${body}`;
  return spawnSync(process.execPath, ['-e', src], { encoding: 'utf8', timeout: 60000, ...opts });
}

// The lane of subscriber c: every one pushed onto by the producers, or (as
// a stream's further subscribers) the first so and the others fed by their
// channel, also with the subscribers spread over two channels.
const LANES = {
  own: () => 'own',
  fanned: (c) => (c === 0 ? 'own' : 'fanned'),
  'fanned on two channels': (c) => (c % 3 === 0 ? 'own' : 'fanned'),
};
// 3 subscribers fit one small fan-out; 100 make a large one.
for (const [subscribers, threads, events, lanes] of [[3, 4, 5000, 'own'], [100, 2, 500, 'own'],
  [3, 4, 5000, 'fanned'], [100, 2, 500, 'fanned'], [7, 3, 3000, 'fanned on two channels']]) {
  test(`${subscribers} subscribers (lanes: ${lanes}) each get every event once, in each producer's order, with ticks and microtasks run between two events; their callbacks go once nothing refers to them`, async () => {
    const channels = [probe.channel(), probe.channel()];
    const two = lanes === 'fanned on two channels';
    const seen = [];
    const targets = [];
    for (let c = 0; c < subscribers; c++) {
      const ch = channels[two ? c % 2 : 0];
      const got = [];
      seen.push(got);
      let tickRan = true;
      let microtaskRan = true;
      targets.push(probe.target(ch, (seq, text) => {
        assert.ok(tickRan && microtaskRan, 'the previous event\'s tick and microtask ran before this event');
        assert.strictEqual(text, 'payload');
        tickRan = false;
        microtaskRan = false;
        process.nextTick(() => { tickRan = true; });
        Promise.resolve().then(() => { microtaskRan = true; });
        got.push(seq);
      }, LANES[lanes](c)));
    }
    probe.produce(targets, events, threads, 'payload');
    for (const t of targets) probe.dropTarget(t);
    await until(() => seen.every((g) => g.length === events * threads), 'every event at every subscriber');
    for (const got of seen) {
      const next = new Array(threads).fill(0);
      for (const seq of got) {
        const t = seq % threads;
        assert.strictEqual(Math.floor(seq / threads), next[t], `thread ${t} in order`);
        next[t]++;
      }
    }
    await until(() => probe.stats().running === 0 && probe.stats().payloads === 0, 'producers done, payloads freed');
    for (const ch of channels) probe.release(ch);
  });
}

test('a result reported after a flood of events to a slow subscriber is delivered long before the flood is', async () => {
  const ch = probe.channel();
  const events = 20000;
  let delivered = 0;
  let atResult = -1;
  const sub = probe.target(ch, () => { delivered++; spin(0.02); });
  const result = probe.target(ch, (v) => { assert.strictEqual(v, 7); atResult = delivered; }, 'tasks');
  probe.produce([sub], events, 1, 'x', { target: result, value: 7 });
  probe.dropTarget(sub);
  probe.dropTarget(result);
  awaitQueuedBlocking('the flood and the result');
  await until(() => atResult >= 0, 'the result');
  assert.ok(atResult < events / 2, `the result came after ${atResult} of ${events} events`);
  await until(() => delivered === events, 'the rest of the flood');
  await until(() => probe.stats().running === 0 && probe.stats().payloads === 0, 'producers done, payloads freed');
  probe.release(ch);
});

test('a quick subscriber beside a slow one on the same events gets them all while the slow one falls behind, and the slow one is not starved', async () => {
  const ch = probe.channel();
  const events = 2000;
  let quick = 0;
  let slow = 0;
  let slowAtQuickDone = -1;
  const targets = [
    probe.target(ch, () => { if (++quick === events) slowAtQuickDone = slow; }),
    probe.target(ch, () => { slow++; spin(0.2); }, 'fanned'),
  ];
  probe.produce(targets, events, 1, 'x');
  for (const t of targets) probe.dropTarget(t);
  awaitQueuedBlocking('every event');
  await until(() => slowAtQuickDone >= 0, 'every event at the quick subscriber');
  // Served by turns of one callback each, the two would stay within one event.
  assert.ok(slowAtQuickDone < events / 2, `the slow subscriber had ${slowAtQuickDone} of ${events} when the quick one had all`);
  await until(() => slow === events, 'every event at the slow subscriber');
  await until(() => probe.stats().running === 0 && probe.stats().payloads === 0, 'producers done, payloads freed');
  probe.release(ch);
});

test('timers and immediates get their turn within a long backlog of deliveries', async () => {
  const ch = probe.channel();
  const events = 3000;
  let delivered = 0;
  const ran = {};
  const sub = probe.target(ch, () => {
    if (delivered++ === 0) {
      setImmediate(() => { ran.immediate = delivered; });
      setTimeout(() => { ran.timer = delivered; }, 0);
    }
    spin(0.1);
  });
  probe.produce([sub], events, 1, 'x');
  probe.dropTarget(sub);
  await until(() => ran.immediate !== undefined && ran.timer !== undefined, 'the immediate and the timer');
  // The runtime's own limit of calls in a row is 1000.
  assert.ok(ran.immediate < 500, `the immediate ran after ${ran.immediate} events`);
  assert.ok(ran.timer < 500, `the timer ran after ${ran.timer} events`);
  await until(() => delivered === events, 'the rest of the flood');
  await until(() => probe.stats().running === 0 && probe.stats().payloads === 0, 'producers done, payloads freed');
  probe.release(ch);
});

// Queued in full before the script thread delivers any of it: long lanes
// (one subscriber) and many lanes (a fan-out to 64). However long, the
// backlog is worked off in runs of the wake-up that each end at the
// channel's own bound of steps and let the loop turn, never at the
// runtime's limit of calls in a row.
for (const [subscribers, events, lanes] of [[1, 60000, 'own'], [64, 4000, 'own'], [64, 4000, 'fanned']]) {
  test(`a backlog of ${events} events to each of ${subscribers} subscribers (lanes: ${lanes}), queued at once, is worked off in runs of a bounded number of deliveries`, async () => {
    const ch = probe.channel();
    const seen = [];
    const targets = [];
    for (let c = 0; c < subscribers; c++) {
      const got = [];
      seen.push(got);
      targets.push(probe.target(ch, (seq) => { got.push(seq); }, LANES[lanes](c)));
    }
    probe.produce(targets, events, 1, 'x');
    for (const t of targets) probe.dropTarget(t);
    awaitQueuedBlocking('every event');
    await until(() => seen.every((g) => g.length === events), 'every event at every subscriber', 60000);
    for (const got of seen) assert.ok(got.every((seq, i) => seq === i), 'each subscriber got its events once, in order');
    const turns = probe.turns(ch);
    assert.ok(turns.relays > 0, 'the loop was given its turns');
    // Node runs at most 1000 calls in a row; a run it ended shows 999 or so.
    const bound = Math.min(probe.turnSteps, 900);
    assert.ok(turns.longestRun <= bound,
      `${turns.longestRun} deliveries in one run of the wake-up (at most ${bound})`);
    await until(() => probe.stats().payloads === 0, 'payloads freed');
    probe.release(ch);
  });
}

test('a subscriber whose callback throws costs the other subscribers of that event nothing', () => {
  const r = child(`
    const ch = probe.channel();
    const got = [[], [], []];
    process.on('uncaughtException', (e) => { got[1].push('threw ' + e.message); });
    const targets = got.map((g, i) => probe.target(ch, (seq) => {
      if (i === 1 && seq === 1) throw new Error('boom');
      g.push(seq);
    }, i === 0 ? 'own' : 'fanned'));
    probe.produce(targets, 3, 1, 'x');
    for (const t of targets) probe.dropTarget(t);
    setTimeout(() => { console.log(JSON.stringify(got)); probe.release(ch); }, 300);
  `);
  assert.strictEqual(r.status, 0, r.stderr);
  assert.deepStrictEqual(JSON.parse(r.stdout), [[0, 1, 2], [0, 'threw boom', 2], [0, 1, 2]]);
});

test('an exception from one event goes to the uncaught handler and later events still arrive', () => {
  const r = child(`
    let n = 0;
    process.on('uncaughtException', (e) => { console.log('caught ' + e.message); });
    const ch = probe.channel();
    const t = probe.target(ch, (seq) => {
      n++;
      if (seq === 1) throw new Error('boom');
      if (n === 3) { console.log('third ' + seq); probe.release(ch); }
    });
    probe.produce([t], 3, 1, 'x');
    probe.dropTarget(t);
  `);
  assert.strictEqual(r.status, 0, r.stderr);
  assert.match(r.stdout, /caught boom\nthird 2\n/);
});

test('the event loop stays alive exactly while something is pending', () => {
  const cases = [
    // A subscriber keeps the process alive until its target is given up.
    ['subscriber', `
      const ch = probe.channel();
      const t = probe.target(ch, (s) => { console.log('event ' + s); probe.dropTarget(t); });
      probe.produce([t], 1, 1, 'x');`, /^event 0\n$/],
    // A channel with nothing pending does not.
    ['idle channel', 'probe.channel(); console.log("done");', /^done\n$/],
    // It does while a result is outstanding, and lets go once it is delivered.
    ['pending result', `
      const ch = probe.channel();
      probe.pending(ch, (v) => console.log('result ' + v), 7, 300);
      probe.pending(ch, (v) => console.log('result ' + v), 8, 100, 'calls');`, /^result 8\nresult 7\n$/],
    // The same on the environment's shared channel, from two threads.
    ['environment channel', `
      const ch = probe.envChannel();
      probe.pending(ch, (v) => console.log('result ' + v), 7, 200);
      probe.pending(ch, (v) => console.log('result ' + v), 8, 50);`, /^result 8\nresult 7\n$/],
    // A target keeps it alive until it is given up.
    ['target', `
      const ch = probe.channel();
      const t = probe.target(ch, () => {});
      setTimeout(() => { console.log('drop'); probe.dropTarget(t); }, 100);`, /^drop\n$/],
  ];
  for (const [name, body, out] of cases) {
    const r = child(body, { timeout: 10000 });
    assert.strictEqual(r.status, 0, `${name}: ${r.stderr}`);
    assert.match(r.stdout, out, name);
  }
});

test('a callback that is not a function is refused with the runtime\'s error', () => {
  const ch = probe.channel();
  for (const bad of [5, undefined, null, 'f', {}]) {
    for (const lane of ['own', 'fanned', 'tasks', 'calls']) {
      assert.throws(() => probe.target(ch, bad, lane), { message: 'Invalid argument' });
    }
  }
  probe.release(ch);
});

test('teardown with records queued: nothing is delivered after, every record is freed, no crash', async () => {
  const { Worker } = require('node:worker_threads');
  for (let round = 0; round < 4; round++) {
    const w = new Worker(`
      const { parentPort } = require('node:worker_threads');
      const probe = require(${JSON.stringify(probePath)});
      const ch = probe.channel();
      const subs = [0, 1, 2].map((c) => probe.target(ch, () => { for (let i = 0; i < 1e4; i++); }, c ? 'fanned' : 'own'));
      probe.pending(ch, () => {}, 1, 5);
      probe.pending(ch, () => {}, 2, 2000, 'calls');
      probe.pending(probe.envChannel(), () => {}, 3, 1);
      probe.pending(probe.envChannel(), () => {}, 4, 2000);
      probe.produce(subs, 20000, 2, 'a text longer than the short string buffer');
      const shared = probe.channel();
      const targets = [0, 1].map((c) => probe.target(shared, () => {}, c ? 'fanned' : 'own'));
      const result = probe.target(shared, () => {}, 'tasks');
      probe.produce(targets, 20000, 1, 'x', { target: result, value: 1 });
      probe.dropTarget(targets[0]);
      probe.dropTarget(result);
      parentPort.postMessage('go');
    `, { eval: true });
    await new Promise((resolve) => w.once('message', resolve));
    await new Promise((r) => setTimeout(r, 20 + round * 10));
    await w.terminate();
  }
  await until(() => probe.stats().running === 0, 'producer threads to end');
  await until(() => probe.stats().payloads === 0, 'every payload freed');

  const r = child(`
    const ch = probe.channel();
    probe.produce([probe.target(ch, () => {})], 200000, 2, 'x');
    setTimeout(() => process.exit(3), 20);
  `);
  assert.strictEqual(r.status, 3, r.stderr);
  assert.strictEqual(r.signal, null);
});
