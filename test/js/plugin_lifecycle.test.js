'use strict';
// Lifetimes across threads: collection of Create objects while plugin
// threads publish, kernel references, worker environments torn down with
// subscriptions and pending calls, and process exit. Each case runs in its
// own process so that a crash shows up as a signal instead of taking the
// runner down.
const test = require('node:test');
const assert = require('node:assert');
const { runChild, okChild, CHILD_PRELUDE } = require('./fixtures/plugin_common');

const TIMEOUT = { timeout: 90000 };

// Worker source that attaches to `name`, subscribes to both streams, leaves
// one call pending and says "ready" once it has seen an event.
const WORKER = (name) => `
  const { parentPort } = require('node:worker_threads');
  const addon = require(process.cwd() + '/index.js');
  const g = new addon.GetCreate(${JSON.stringify(name)});
  let told = false;
  const seen = () => { if (!told) { told = true; parentPort.postMessage({ info, data, reply }); } };
  const info = g.SubscribeInfo(seen);
  const data = g.SubscribeData(seen);
  const reply = JSON.parse(g.DirectCall(1, 2, 'pending', () => {}));
`;

test('the kernel instance outlives its Kernel objects while a Create holds it', TIMEOUT, async () => {
  const out = okChild(await runChild(`${CHILD_PRELUDE}
    (async () => {
      h.reset();
      let k = new addon.Kernel(fx.CONFIG);
      const base = h.kernel.counters().refCount;
      let c = new addon.Create('echo');
      const withCreate = h.kernel.counters().refCount;
      k = null;
      await until(() => h.kernel.counters().refCount === withCreate - base, 'the Kernel object to go');
      const alive = h.kernel.counters().instance;
      // Asynchronous calls still draw caller ids from it.
      let result = null;
      c.DirectCall(1, 2, 'still', (r) => { result = r.result_data; });
      await until(() => result, 'the call result');
      c = null;
      await collected('echo');
      await until(() => !h.kernel.counters().instance, 'the kernel to be disposed');
      console.log(JSON.stringify({ base, withCreate, alive, result, after: h.kernel.counters().refCount }));
    })();
  `));
  assert.deepStrictEqual(out, { base: 1, withCreate: 2, alive: true, result: 'still', after: 0 });
});

test('Create objects collected over and over while the ticker publishes', TIMEOUT, async () => {
  const out = okChild(await runChild(`${CHILD_PRELUDE}
    (async () => {
      h.reset(); ensureKernel();
      h.plugin.setTickerRate(20000);
      let events = 0;
      for (let round = 0; round < 25; round++) {
        await (async () => {
          const c = new addon.Create('ticker');
          const g = new addon.GetCreate('ticker');
          const own = c.SubscribeInfo(() => { events++; });
          g.SubscribeData(() => { events++; });
          g.SubscribeInfo(() => { events++; });
          const start = events;
          await until(() => events > start + 3, 'ticker events');
          // The Create's own subscription holds it, so it ends here. The
          // handle's subscriptions and a call left pending through it hold
          // only the handle: the Create's collection has to end them.
          c.UnsubscribeInfo(own);
          h.plugin.scriptAsync('ticker', { mode: 'hold' });
          g.DirectCall(1, 1, 'left pending', () => {});
        })();
        await collected('ticker');
      }
      const thrown = h.plugin.caught().filter((t) => /Return(Info|Data)/.test(t));
      // Withdrawn with the last Create, unless the library refuses that.
      const receiverLeft = h.plugin.counters().plugins.ticker.callbackSet === withdrawalRefused();
      console.log(JSON.stringify({ gotEvents: events > 0, thrown, receiverLeft }));
    })();
  `));
  assert.deepStrictEqual(out, { gotEvents: true, thrown: [], receiverLeft: true });
});

// A worker's objects that its script still holds when it ends give back
// what they hold with its environment, without a collection: Node and Bun
// finalise them then, Deno never does, and the addon releases them at the
// environment's clean-up itself.
test('a worker\'s Kernel, Create and GetCreate, held to its end, give back the name and the kernel references', TIMEOUT, async () => {
  const out = okChild(await runChild(`${CHILD_PRELUDE}
    const { Worker } = require('node:worker_threads');
    (async () => {
      h.reset();
      const k = ensureKernel();
      const base = h.kernel.counters().refCount;
      const w = new Worker(\`
        const { parentPort } = require('node:worker_threads');
        const addon = require(process.cwd() + '/index.js');
        const create = new addon.Create('echo');
        // The handle shares the Create's core, which holds a kernel reference.
        globalThis.held = [new addon.Kernel(\${JSON.stringify(fx.CONFIG)}), create, new addon.GetCreate('echo')];
        parentPort.postMessage('made');
        setInterval(() => {}, 1000); // alive until terminated
      \`, { eval: true });
      await messageOf(w, 'the worker objects made');
      const during = { refCount: h.kernel.counters().refCount, attachable: attachable('echo') };
      await within(w.terminate(), 'the worker teardown');
      await polled(() => !attachable('echo') && h.kernel.counters().refCount === base, 'the worker objects released');
      const again = new addon.Create('echo');
      console.log(JSON.stringify({ base, during, again: again instanceof addon.Create, alive: !!k }));
      process.exit(0);
    })();
  `, { args: [] }));
  assert.deepStrictEqual(out, { base: 1, during: { refCount: 3, attachable: true }, again: true, alive: true });
});

test('workers torn down with subscriptions and pending calls while the ticker publishes', TIMEOUT, async () => {
  const out = okChild(await runChild(`${CHILD_PRELUDE}
    const { Worker } = require('node:worker_threads');
    (async () => {
      h.reset(); ensureKernel();
      h.plugin.setTickerRate(20000);
      const c = new addon.Create('ticker');
      h.plugin.scriptAsync('ticker', { mode: 'hold' });
      const rounds = [];
      for (let i = 0; i < 8; i++) {
        const w = new Worker(${JSON.stringify(WORKER('ticker'))}, { eval: true });
        const ready = await messageOf(w, 'round ' + i + ': the worker subscribed and called');
        await within(w.terminate(), 'round ' + i + ': the worker teardown');
        // Left: the target of the worker's pending call, which its entry holds.
        await cleanedUp('round ' + i + ': its subscriptions gone', (t) => t.liveTargets === 1);
        // The teardown ended both subscriptions: their numbers are free again.
        const info = c.SubscribeInfo(() => {});
        const data = c.SubscribeData(() => {});
        c.UnsubscribeInfo(info); c.UnsubscribeData(data);
        // The pending call waits only for the plugin's report, which is told
        // that the environment is closing.
        const late = h.plugin.raiseCall('ticker', { callerId: ready.reply.caller_id, func: 1 });
        rounds.push([ready.info === info, ready.data === data, late === 'ReturnCall 调用回调异常！1 ' + ready.reply.caller_id + ' ReturnCall 调用回调异常！16']);
      }
      const thrown = h.plugin.caught().filter((t) => /Return(Info|Data)/.test(t));
      console.log(JSON.stringify({ rounds: rounds.every((r) => r.every(Boolean)), sample: rounds[0], thrown }));
      process.exit(0);
    })();
  `));
  assert.deepStrictEqual(out, { rounds: true, sample: [true, true, true], thrown: [] });
});

test('process.exit() while the ticker publishes and calls are pending', TIMEOUT, async () => {
  const r = await runChild(`${CHILD_PRELUDE}
    const { Worker } = require('node:worker_threads');
    h.reset(); ensureKernel();
    h.plugin.setTickerRate(20000);
    const c = new addon.Create('ticker');
    h.plugin.scriptAsync('ticker', { mode: 'hold' });
    c.DirectCall(1, 2, 'pending', () => {});
    const w = new Worker(${JSON.stringify(WORKER('ticker'))}, { eval: true });
    let events = 0;
    c.SubscribeInfo(() => { if (++events === 50) process.exit(7); });
    c.SubscribeData(() => {});
  `);
  assert.strictEqual(r.signal, null, r.stderr);
  assert.strictEqual(r.code, 7, r.stderr);
});

test('process.exit() in the main thread while workers hold subscriptions and pending calls', TIMEOUT, async () => {
  const r = await runChild(`${CHILD_PRELUDE}
    const { Worker } = require('node:worker_threads');
    h.reset(); ensureKernel();
    h.plugin.setTickerRate(20000);
    const c = new addon.Create('ticker');
    h.plugin.scriptAsync('ticker', { mode: 'hold' });
    const workers = [0, 1, 2].map(() => new Worker(${JSON.stringify(WORKER('ticker'))}, { eval: true }));
    let ready = 0;
    for (const w of workers) w.on('message', () => { if (++ready === workers.length) process.exit(0); });
  `);
  assert.strictEqual(r.signal, null, r.stderr);
  assert.strictEqual(r.code, 0, r.stderr);
});

test('natural exit while the ticker still publishes, with the exit code asked for', TIMEOUT, async () => {
  const r = await runChild(`${CHILD_PRELUDE}
    const { Worker } = require('node:worker_threads');
    h.reset(); ensureKernel();
    h.plugin.setTickerRate(20000);
    // The Create stays registered, so the ticker keeps publishing to it
    // until the very end; nothing of it holds the loop open.
    globalThis.keep = new addon.Create('ticker');
    h.plugin.scriptAsync('ticker', { mode: 'hold' });
    const w = new Worker(${JSON.stringify(WORKER('ticker'))}, { eval: true });
    w.once('message', async () => {
      await within(w.terminate(), 'the worker teardown'); // its pending call and subscriptions end with it
      let n = 0;
      const s = keep.SubscribeInfo(() => { if (++n === 20) keep.UnsubscribeInfo(s); });
      process.exitCode = 3;
    });
  `);
  assert.strictEqual(r.signal, null, r.stderr);
  assert.strictEqual(r.code, 3, r.stderr);
});
