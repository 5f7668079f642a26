'use strict';
// SubscribeInfo/SubscribeData and their unsubscribe calls: numbering and
// reuse, argument handling, fan-out with exact object shapes, and events
// already queued when a subscription ends.
const test = require('node:test');
const assert = require('node:assert');
const {
  withCreate, addon, h, ensureKernel, until, turn, runChild, CHILD_PRELUDE,
} = require('./fixtures/plugin_common');
const { assertReportOrder, byRuntime } = require('../runtime');

const TIMEOUT = { timeout: 60000 };

async function turns(n = 5) {
  for (let i = 0; i < n; i++) await turn();
}

function info(text, call = 1) {
  return h.plugin.raiseInfo('echo', { call, func: 2, form: 3, type: 4, info: text });
}

test('numbers start at 1 in each list independently', TIMEOUT, () => withCreate(async (c) => {
  assert.strictEqual(c.SubscribeInfo(() => {}), 1);
  assert.strictEqual(c.SubscribeInfo(() => {}), 2);
  assert.strictEqual(c.SubscribeData(() => {}), 1);
  assert.strictEqual(c.SubscribeData(() => {}), 2);
  for (const n of [1, 2]) {
    assert.strictEqual(c.UnsubscribeInfo(n), undefined);
    assert.strictEqual(c.UnsubscribeData(n), undefined);
  }
}));

test('ended numbers are reused in the order they ended: 1,2,3; end 2, 1; then 2,1,4', TIMEOUT, () => withCreate(async (c) => {
  const hits = [];
  const fn = (tag) => (o) => hits.push(`${tag}:${o.info}`);
  assert.deepStrictEqual([c.SubscribeInfo(fn('a')), c.SubscribeInfo(fn('b')), c.SubscribeInfo(fn('c'))], [1, 2, 3]);
  c.UnsubscribeInfo(2);
  c.UnsubscribeInfo(1);
  assert.deepStrictEqual([c.SubscribeInfo(fn('d')), c.SubscribeInfo(fn('e')), c.SubscribeInfo(fn('f'))], [2, 1, 4]);
  assert.strictEqual(info('x'), null);
  await until(() => hits.length === 4, 'four deliveries');
  // Different subscribers have no order among them.
  assert.deepStrictEqual(hits.sort(), ['c:x', 'd:x', 'e:x', 'f:x']);
  // A reused number ends the new subscription.
  c.UnsubscribeInfo(2);
  hits.length = 0;
  info('y');
  await until(() => hits.length === 3, 'three deliveries');
  await turns();
  assert.deepStrictEqual(hits.sort(), ['c:y', 'e:y', 'f:y']);
  for (const n of [1, 3, 4]) c.UnsubscribeInfo(n);
}));

test('unsubscribing numbers that are not active changes nothing', TIMEOUT, () => withCreate(async (c) => {
  const got = [];
  assert.strictEqual(c.SubscribeInfo((o) => got.push(o.info)), 1);
  assert.strictEqual(c.SubscribeData(() => {}), 1);
  assert.strictEqual(c.SubscribeData(() => {}), 2);
  for (const n of [99, 0, -1, 2, 2 ** 32 + 99]) assert.strictEqual(c.UnsubscribeInfo(n), undefined);
  info('still');
  await until(() => got.length === 1, 'delivery to subscription 1');
  c.UnsubscribeInfo(1);
  assert.strictEqual(c.UnsubscribeInfo(1), undefined);
  info('gone');
  await turns();
  assert.deepStrictEqual(got, ['still']);
  // The data list's 2 was untouched by the info unsubscribes above.
  assert.strictEqual(c.SubscribeData(() => {}), 3);
  for (const n of [1, 2, 3]) c.UnsubscribeData(n);
}));

test('the unsubscribe number goes through the 32-bit conversion; non-numbers throw', TIMEOUT, () => withCreate(async (c) => {
  assert.strictEqual(c.SubscribeInfo(() => {}), 1);
  assert.strictEqual(c.SubscribeInfo(() => {}), 2);
  for (const bad of [[], ['1'], [null], [1n], [{}]]) {
    assert.throws(() => c.UnsubscribeInfo(...bad), (e) => e instanceof Error && !/入参/.test(e.message));
    assert.throws(() => c.UnsubscribeData(...bad), Error);
  }
  c.UnsubscribeInfo(1.9);
  c.UnsubscribeInfo(2 ** 32 + 2);
  // Both ended: the next ones reuse 1 then 2.
  assert.strictEqual(c.SubscribeInfo(() => {}), 1);
  assert.strictEqual(c.SubscribeInfo(() => {}), 2);
  c.UnsubscribeInfo(1);
  c.UnsubscribeInfo(2);
}));

test('subscribing without a function throws and gives out no number', TIMEOUT, () => withCreate(async (c) => {
  for (const bad of [[], [5], ['f'], [null], [{}]]) {
    assert.throws(() => c.SubscribeInfo(...bad), Error);
    assert.throws(() => c.SubscribeData(...bad), Error);
  }
  assert.strictEqual(c.SubscribeInfo(() => {}), 1);
  assert.strictEqual(c.SubscribeData(() => {}), 1);
  // Extra arguments are ignored.
  assert.strictEqual(c.SubscribeInfo(() => {}, 'extra'), 2);
  c.UnsubscribeInfo(1); c.UnsubscribeInfo(2); c.UnsubscribeData(1);
}));

test('an event without subscribers is dropped quietly', TIMEOUT, () => withCreate(async () => {
  assert.strictEqual(info('nobody'), null);
  assert.strictEqual(h.plugin.raiseData('echo', { call: 1, size: 3, address: 5n }), null);
}));

test('an info event fans out to every subscriber, each with its own object', TIMEOUT, () => withCreate(async (c) => {
  const a = [];
  const b = [];
  c.SubscribeInfo(function (o) { a.push([this, o]); });
  c.SubscribeInfo(function (o) { b.push([this, o]); });
  assert.strictEqual(h.plugin.raiseInfo('echo', { call: -1, func: 2, form: 3, type: -4, info: 'x\0y 信息' }), null);
  await until(() => a.length === 1 && b.length === 1, 'both deliveries');
  await turns();
  assert.strictEqual(a.length, 1);
  assert.strictEqual(b.length, 1);
  assert.strictEqual(a[0][0], undefined);
  assert.strictEqual(b[0][0], undefined);
  assert.notStrictEqual(a[0][1], b[0][1]);
  for (const [, o] of [a[0], b[0]]) {
    assert.deepStrictEqual(Object.keys(o), ['call', 'func', 'form', 'type', 'info']);
    assert.deepStrictEqual(o, { call: -1, func: 2, form: 3, type: -4, info: 'x\0y 信息' });
  }
  c.UnsubscribeInfo(1); c.UnsubscribeInfo(2);
}));

test('data events: unsigned size, the address as a signed 64-bit BigInt', TIMEOUT, () => withCreate(async (c) => {
  const first = [];
  const second = [];
  const infos = [];
  c.SubscribeData((o) => first.push(o));
  c.SubscribeData((o) => second.push(o));
  c.SubscribeInfo((o) => infos.push(o));
  const cases = [
    [{ call: 1, func: 2, form: 3, type: 4, size: 4294967295, address: 0x123456789abcdef0n }, 4294967295, 0x123456789abcdef0n],
    [{ call: 5, func: 6, form: 7, type: 8, size: 0, address: 0xffffffffffffffffn }, 0, -1n],
    [{ call: 0, func: 0, form: 0, type: 0, size: 2147483648, address: 0n }, 2147483648, 0n],
  ];
  for (const [ev] of cases) assert.strictEqual(h.plugin.raiseData('echo', ev), null);
  await until(() => first.length === cases.length && second.length === cases.length, 'all data deliveries');
  // One subscriber's events arrive in the order they were queued.
  cases.forEach(([ev, size, data], i) => {
    for (const o of [first[i], second[i]]) {
      assert.deepStrictEqual(Object.keys(o), ['call', 'func', 'form', 'type', 'size', 'data']);
      assert.strictEqual(typeof o.data, 'bigint');
      assert.deepStrictEqual(o, { call: ev.call, func: ev.func, form: ev.form, type: ev.type, size, data });
    }
  });
  assert.strictEqual(infos.length, 0, 'data events do not reach info subscribers');
  c.UnsubscribeData(1); c.UnsubscribeData(2); c.UnsubscribeInfo(1);
}));

test('events queued before an unsubscribe are still delivered, later ones are not', TIMEOUT, () => withCreate(async (c) => {
  const got = [];
  const n = c.SubscribeInfo((o) => got.push(o.call));
  for (let i = 0; i < 3; i++) assert.strictEqual(info('q', i), null);
  // Still on the same turn: nothing delivered yet, all three queued.
  assert.deepStrictEqual(got, []);
  c.UnsubscribeInfo(n);
  info('after', 99);
  await until(() => got.length === 3, 'the three queued events');
  await turns();
  assert.deepStrictEqual(got, [0, 1, 2]);
}));

test('bulk publishing from native threads reaches every subscriber exactly once per event', TIMEOUT, () => withCreate(async (c) => {
  const counts = [0, 0];
  c.SubscribeInfo(() => { counts[0]++; });
  c.SubscribeInfo(() => { counts[1]++; });
  const out = h.plugin.publish('echo', { threads: 4, perThread: 250, kind: 'info', info: 'bulk' });
  assert.strictEqual(out.thrown, 0, JSON.stringify(out.texts));
  await until(() => counts[0] === 1000 && counts[1] === 1000, 'all bulk deliveries');
  c.UnsubscribeInfo(1); c.UnsubscribeInfo(2);
}));

test('a subscriber that throws: uncaught, and the next event is still delivered', TIMEOUT, async () => {
  const r = await runChild(`${CHILD_PRELUDE}
    h.reset(); ensureKernel();
    const c = new addon.Create('echo');
    const seen = [];
    process.on('uncaughtException', (e) => { seen.push('uncaught:' + e.message); });
    const n = c.SubscribeInfo((o) => { seen.push(o.info); if (o.info === 'first') throw new Error('boom'); });
    h.plugin.raiseInfo('echo', { info: 'first' });
    h.plugin.raiseInfo('echo', { info: 'second' });
    const done = () => {
      if (seen.length < 3) return setImmediate(done);
      c.UnsubscribeInfo(n);
      console.log(JSON.stringify(seen));
    };
    setImmediate(done);
  `, { args: ['--expose-gc'] });
  assert.strictEqual(r.signal, null, r.stderr);
  assert.strictEqual(r.code, 0, r.stderr);
  assertReportOrder(JSON.parse(r.stdout.trim()), ['first', 'uncaught:boom', 'second'], (l) => l.startsWith('uncaught:'));
  assert.doesNotMatch(r.stderr, /DEP0168/);
});

test('an active subscription keeps the process alive; unsubscribing lets it exit', TIMEOUT, async () => {
  const r = await runChild(`${CHILD_PRELUDE}
    h.reset(); ensureKernel();
    const c = new addon.Create('echo');
    const n = c.SubscribeData((o) => {
      console.log('data ' + o.size);
      c.UnsubscribeData(n);
    });
    let turns = 0;
    const tick = () => {
      if (++turns < 5) return setImmediate(tick);
      h.plugin.raiseData('echo', { size: 42, address: 1n });
    };
    setImmediate(tick);
  `);
  assert.strictEqual(r.signal, null, r.stderr);
  assert.strictEqual(r.code, 0, r.stderr);
  assert.strictEqual(r.stdout.trim(), 'data 42');
});

// Fan-out shares one payload among many subscribers: every subscriber still
// gets every event once, each publishing thread's events in their order.
for (const kind of ['info', 'data']) {
  test(`64 ${kind} subscribers: each event exactly once per subscriber, in each thread's order`, TIMEOUT, () => withCreate(async (c) => {
    const subscribe = kind === 'info' ? (f) => c.SubscribeInfo(f) : (f) => c.SubscribeData(f);
    const unsubscribe = kind === 'info' ? (n) => c.UnsubscribeInfo(n) : (n) => c.UnsubscribeData(n);
    const threads = 3, perThread = 400, subs = 64;
    const seen = [];
    const numbers = [];
    let total = 0;
    let disorder = 0;
    for (let s = 0; s < subs; s++) {
      const last = new Array(threads).fill(-1);
      const counts = new Map();
      seen.push(counts);
      numbers.push(subscribe((o) => {
        // call = the event's index in its thread, func = the thread.
        if (o.call !== last[o.func] + 1) disorder++;
        last[o.func] = o.call;
        const key = `${o.func}:${o.call}`;
        counts.set(key, (counts.get(key) || 0) + 1);
        total++;
      }));
    }
    const out = h.plugin.publish('echo', { threads, perThread, kind, info: 'fan', data: Buffer.from('fan') });
    assert.strictEqual(out.thrown, 0, JSON.stringify(out.texts));
    await until(() => total === subs * threads * perThread, 'every delivery');
    await turns();
    assert.strictEqual(total, subs * threads * perThread);
    assert.strictEqual(disorder, 0);
    for (const counts of seen) {
      assert.strictEqual(counts.size, threads * perThread);
      assert.ok([...counts.values()].every((n) => n === 1));
    }
    numbers.forEach(unsubscribe);
  }));
}

// One event fans out to two environments; the worker's script thread is
// blocked with its share queued and is then terminated. This thread's
// subscribers get everything, the worker's subscriptions end with it.
test('fan-out across environments: a worker terminated with events queued', TIMEOUT, async () => {
  const r = await runChild(`${CHILD_PRELUDE}
    const { Worker } = require('node:worker_threads');
    (async () => {
      h.reset(); ensureKernel();
      const c = new addon.Create('echo');
      const block = new SharedArrayBuffer(4);
      const w = new Worker(\`
        const { parentPort, workerData } = require('node:worker_threads');
        const { GetCreate } = require(${JSON.stringify(require.resolve('../../index.js'))});
        const g = new GetCreate('echo');
        const numbers = [];
        for (let i = 0; i < 8; i++) numbers.push(g.SubscribeInfo(() => {}));
        parentPort.postMessage(numbers);
        Atomics.wait(new Int32Array(workerData.block), 0, 0);
      \`, { eval: true, workerData: { block } });
      const workerNumbers = await messageOf(w, 'the worker subscription numbers');
      let got = 0;
      const mine = [c.SubscribeInfo(() => { got++; }), c.SubscribeInfo(() => { got++; })];
      const out = h.plugin.publish('echo', { threads: 2, perThread: 2000, kind: 'info', info: 'both' });
      await within(w.terminate(), 'the worker teardown');
      // Deno leaves a terminated worker blocked until its wait ends, and
      // cleans it up only then: its subscriptions are all still there.
      const beforeWake = h.counts().total.liveTargets;
      Atomics.notify(new Int32Array(block), 0);
      // Left: this thread's two subscriptions.
      await cleanedUp('its subscriptions gone', (t) => t.liveTargets === 2);
      const giveUp = Date.now() + WAIT_MS;
      while (got < 2 * 4000) {
        if (Date.now() > giveUp) throw new Error('did not arrive: ' + (8000 - got) + ' of the 8000 events for this thread');
        await new Promise((res) => setImmediate(res));
      }
      // The worker's numbers are free again, oldest ended first.
      const again = c.SubscribeInfo(() => {});
      const after = h.plugin.publish('echo', { threads: 1, perThread: 10, kind: 'info', info: 'after' });
      mine.forEach((n) => c.UnsubscribeInfo(n)); c.UnsubscribeInfo(again);
      console.log(JSON.stringify({ workerNumbers, mine, beforeWake, again, got, thrown: out.thrown + after.thrown }));
    })();
  `);
  assert.strictEqual(r.signal, null, r.stderr);
  assert.strictEqual(r.code, 0, r.stderr);
  const out = JSON.parse(r.stdout.trim());
  assert.deepStrictEqual(out.workerNumbers, [1, 2, 3, 4, 5, 6, 7, 8]);
  assert.deepStrictEqual(out.mine, [9, 10]);
  assert.strictEqual(out.beforeWake, byRuntime({ node: 2, bun: 2, deno: 10 }), 'live subscriptions once terminate() resolved');
  assert.ok(out.workerNumbers.includes(out.again), `reused number, got ${out.again}`);
  assert.strictEqual(out.got, 2 * 4000);
  assert.strictEqual(out.thrown, 0);
});
