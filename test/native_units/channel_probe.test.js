'use strict';
// Script checks of the delivery channel through its test-only probe addon:
// order and exactly-once delivery from several producer threads, fan-out to
// many channels, ticks and microtasks between two records, exceptions, the
// event loop kept alive exactly while something is pending, and teardown
// (workers terminated and process.exit with records queued).
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const probePath = process.env.KOVREN_CHANNEL_PROBE ||
  path.join(__dirname, '..', '..', 'build', 'Release', 'channel_probe.node');
const probe = require(probePath);

const until = async (pred, ms = 20000) => {
  const end = Date.now() + ms;
  while (!pred()) {
    if (Date.now() > end) throw new Error('timed out');
    await new Promise((r) => setTimeout(r, 5));
  }
};

// Runs `body` (source text, with `probe` in scope) in a child process.
function child(body, opts = {}) {
  const src = `const probe = require(${JSON.stringify(probePath)});\n${body}`;
  return spawnSync(process.execPath, ['-e', src], { encoding: 'utf8', timeout: 60000, ...opts });
}

test('every event reaches every channel once, in each producer\'s order, with ticks and microtasks run between two events', async () => {
  const threads = 4;
  const events = 5000;
  const channels = [];
  const seen = [];
  for (let c = 0; c < 3; c++) {
    const got = [];
    seen.push(got);
    let tickRan = true;
    let microtaskRan = true;
    const ch = probe.channel((seq, text) => {
      assert.ok(tickRan && microtaskRan, 'the previous event\'s tick and microtask ran before this event');
      assert.strictEqual(text, 'payload');
      tickRan = false;
      microtaskRan = false;
      process.nextTick(() => { tickRan = true; });
      Promise.resolve().then(() => { microtaskRan = true; });
      got.push(seq);
    });
    channels.push(ch);
  }
  probe.produce(channels, events, threads, 'payload');
  await until(() => seen.every((g) => g.length === events * threads));
  for (const got of seen) {
    const next = new Array(threads).fill(0);
    for (const seq of got) {
      const t = seq % threads;
      assert.strictEqual(Math.floor(seq / threads), next[t], `thread ${t} in order`);
      next[t]++;
    }
  }
  await until(() => probe.stats().running === 0);
  for (const ch of channels) probe.release(ch);
  await until(() => probe.stats().payloads === 0);
});

// 3 subscribers fit the event's own slots; 100 need further slot blocks.
for (const subscribers of [3, 100]) {
  test(`${subscribers} subscribers sharing one channel as targets each get every event in order; their callbacks go once nothing refers to them`, async () => {
    const ch = probe.channel(() => assert.fail('the channel\'s own callback is not used'));
    const events = subscribers > 10 ? 500 : 3000;
    const got = Array.from({ length: subscribers }, () => []);
    const targets = got.map((g) => probe.target(ch, (seq, text) => { assert.strictEqual(text, 'p'); g.push(seq); }));
    probe.produceTargets(ch, targets, events, 'p');
    for (const t of targets) probe.dropTarget(t);
    await until(() => got.every((g) => g.length === events));
    for (const g of got) assert.deepStrictEqual(g, Array.from({ length: events }, (_, i) => i));
    await until(() => probe.stats().running === 0 && probe.stats().payloads === 0);
    probe.release(ch);
    assert.throws(() => probe.target(ch, 5), { message: 'Invalid argument' });
  });
}

test('a subscriber whose callback throws costs the other subscribers of that event nothing', () => {
  const r = child(`
    const ch = probe.channel(() => {});
    const got = [[], [], []];
    process.on('uncaughtException', (e) => { got[1].push('threw ' + e.message); });
    const targets = got.map((g, i) => probe.target(ch, (seq) => {
      if (i === 1 && seq === 1) throw new Error('boom');
      g.push(seq);
    }));
    probe.produceTargets(ch, targets, 3, 'x');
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
    const ch = probe.channel((seq) => {
      n++;
      if (seq === 1) throw new Error('boom');
      if (n === 3) { console.log('third ' + seq); probe.release(ch); }
    });
    probe.produce([ch], 3, 1, 'x');
  `);
  assert.strictEqual(r.status, 0, r.stderr);
  assert.match(r.stdout, /caught boom\nthird 2\n/);
});

test('the event loop stays alive exactly while something is pending', () => {
  const cases = [
    // A subscriber channel keeps the process alive until it is released.
    ['released subscriber channel', `
      const ch = probe.channel((s) => { console.log('event ' + s); probe.release(ch); });
      probe.produce([ch], 1, 1, 'x');`, /^event 0\n$/],
    // A results channel with nothing pending does not.
    ['idle results channel', 'probe.results(); console.log("done");', /^done\n$/],
    // It does while a result is outstanding, and lets go once it is delivered.
    ['pending result', `
      const ch = probe.results();
      probe.pending(ch, (v) => console.log('result ' + v), 7, 300);
      probe.pending(ch, (v) => console.log('result ' + v), 8, 100);`, /^result 8\nresult 7\n$/],
    // The same on the environment's shared channel, from two threads.
    ['environment channel', `
      const ch = probe.envChannel();
      probe.pending(ch, (v) => console.log('result ' + v), 7, 200);
      probe.pending(ch, (v) => console.log('result ' + v), 8, 50);`, /^result 8\nresult 7\n$/],
    // A target keeps it alive until it is given up.
    ['target', `
      const ch = probe.results();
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
  for (const bad of [5, undefined, null, 'f', {}]) {
    assert.throws(() => probe.channel(bad), { message: 'Invalid argument' });
  }
});

test('teardown with records queued: nothing is delivered after, every record is freed, no crash', async () => {
  const { Worker } = require('node:worker_threads');
  for (let round = 0; round < 4; round++) {
    const w = new Worker(`
      const { parentPort } = require('node:worker_threads');
      const probe = require(${JSON.stringify(probePath)});
      const chs = [0, 1, 2].map(() => probe.channel(() => { for (let i = 0; i < 1e4; i++); }));
      const r = probe.results();
      probe.pending(r, () => {}, 1, 5);
      probe.pending(r, () => {}, 2, 2000);
      probe.pending(probe.envChannel(), () => {}, 3, 1);
      probe.pending(probe.envChannel(), () => {}, 4, 2000);
      probe.produce(chs, 20000, 2, 'a text longer than the short string buffer');
      const shared = probe.channel(() => {});
      const targets = [0, 1].map(() => probe.target(shared, () => {}));
      probe.produceTargets(shared, targets, 20000, 'x');
      probe.dropTarget(targets[0]);
      parentPort.postMessage('go');
    `, { eval: true });
    await new Promise((resolve) => w.once('message', resolve));
    await new Promise((r) => setTimeout(r, 20 + round * 10));
    await w.terminate();
  }
  await until(() => probe.stats().running === 0);
  await until(() => probe.stats().payloads === 0);

  const r = child(`
    const ch = probe.channel(() => {});
    probe.produce([ch], 200000, 2, 'x');
    setTimeout(() => process.exit(3), 20);
  `);
  assert.strictEqual(r.status, 3, r.stderr);
  assert.strictEqual(r.signal, null);
});
