'use strict';
// The end of a script environment: what it asked for (subscriptions on
// bindings of other environments, asynchronous tasks) ends with it, a
// binding that closes gives back the delivery targets of its pending calls,
// and the teardown's phases run in their order whether a worker is
// terminated, calls process.exit() or ends by itself. Each case runs in a
// process of its own, which must end by itself.
const test = require('node:test');
const assert = require('node:assert');
const { runChild, okChild, CHILD_PRELUDE } = require('./fixtures/plugin_common');
const { WAIT_MS } = require('../deadline');

// A child's own waits end at WAIT_MS; one that hangs after them (something
// keeps its event loop alive) is killed a little later, well before the
// test's limit.
const CHILD_LIMIT_MS = WAIT_MS + 15000;
const T = { timeout: 2 * CHILD_LIMIT_MS + 10000 };

// The worker's prelude: the addon and a task.
const WORKER_PRELUDE = `
  const { parentPort } = require('node:worker_threads');
  const addon = require(process.cwd() + '/index.js');
  const task = { tasker_id: 0, method_id: 0, plugin_id: '', grain_size: 0, split_size: 0,
    timeout_wait: 5, serialize_type: 1, distribute_type: 0, common_args: 'x', custom_args: [] };
`;

// Child source: starts a worker running `body` (after WORKER_PRELUDE),
// waits for its first message, terminates it and waits until the process
// tallies satisfy `settled` (source of a predicate over h.counts().total),
// then runs `after` and prints { made, during, again }.
const terminatedWorker = ({ body, settled, after }) => `${CHILD_PRELUDE}
  const { Worker } = require('node:worker_threads');
  (async () => {
    h.reset(); ensureKernel();
    const c = new addon.Create('echo');
    h.kernel.scriptAssign({ mode: 'hold' });
    const w = new Worker(${JSON.stringify(WORKER_PRELUDE)} + ${JSON.stringify(body)}, { eval: true });
    const made = await messageOf(w, 'the worker\\'s work made');
    const t = h.counts().total;
    const during = { pendingTasks: t.pendingTasks, liveTargets: t.liveTargets };
    await within(w.terminate(), 'the worker teardown');
    await polled(() => (${settled})(h.counts().total),
      () => 'the worker\\'s work ended with it (tallies now ' + JSON.stringify(h.counts().total) + ')');
    const again = (${after})(c);
    console.log(JSON.stringify({ made, during, again }));
    process.exit(0);
  })().catch((e) => { console.error(e.stack); process.exit(1); });
`;

const run = (source) => runChild(source, { timeoutMs: CHILD_LIMIT_MS });

// An environment that both subscribed (through a handle on another
// environment's Create) and assigned an asynchronous task: its teardown
// ends all of it, whichever it asked for first.
for (const order of [['subscribe', 'assign'], ['assign', 'subscribe']]) {
  test(`a worker that subscribed and assigned a task (${order.join(', then ')}), terminated: both end with it`, T, async () => {
    const out = okChild(await run(terminatedWorker({
      body: `
        // Through the main thread's Kernel object: the worker has none of its
        // own whose release would drop the task.
        const k = addon.GetKernel();
        const g = new addon.GetCreate('echo');
        const made = {};
        const steps = {
          subscribe: () => { made.info = g.SubscribeInfo(() => {}); made.data = g.SubscribeData(() => {}); },
          assign: () => { made.code = k.AssignTask(task, () => {}).return_code; },
        };
        for (const step of ${JSON.stringify(order)}) steps[step]();
        parentPort.postMessage(made);
        setInterval(() => {}, 1000);
      `,
      settled: '(t) => t.pendingTasks === 0 && t.liveTargets === 0',
      after: '(c) => ({ info: c.SubscribeInfo(() => {}), data: c.SubscribeData(() => {}) })',
    })));
    assert.deepStrictEqual(out, {
      made: { info: 1, data: 1, code: 0 },
      during: { pendingTasks: 1, liveTargets: 3 },
      // The worker's numbers are free again.
      again: { info: 1, data: 1 },
    });
  });
}

// A handle's subscription is the environment's only work: its teardown
// still ends it, for either stream.
for (const method of ['SubscribeInfo', 'SubscribeData']) {
  test(`a worker whose only work is a GetCreate ${method}, terminated: its number is free and its target gone`, T, async () => {
    const out = okChild(await run(terminatedWorker({
      body: `
        const g = new addon.GetCreate('echo');
        parentPort.postMessage(g.${method}(() => {}));
        setInterval(() => {}, 1000);
      `,
      settled: '(t) => t.liveTargets === 0',
      after: `(c) => c.${method}(() => {})`,
    })));
    assert.deepStrictEqual(out, { made: 1, during: { pendingTasks: 0, liveTargets: 1 }, again: 1 });
  });
}

test('a Create collected with an unanswered asynchronous call made through a handle: the call\'s target goes back, the process ends by itself', T, async () => {
  const r = await run(`${CHILD_PRELUDE}
    (async () => {
      h.reset(); ensureKernel();
      h.plugin.scriptAsync('echo', { mode: 'hold' });
      let c = new addon.Create('echo');
      const g = new addon.GetCreate('echo');
      // The call holds the handle, not the Create, which can go.
      const reply = JSON.parse(g.DirectCall(1, 2, 'held', () => console.log('"called"')));
      const during = h.counts().total.liveTargets;
      c = null;
      await collected('echo');
      await polled(() => h.counts().total.liveTargets === 0,
        () => 'the held call\\'s target given back (live targets: ' + h.counts().total.liveTargets + ')');
      console.log(JSON.stringify({ code: reply.return_code, held: h.plugin.heldCalls('echo').length, during }));
      // Nothing is left to keep the event loop alive: the process ends here.
    })().catch((e) => { console.error(e.stack); process.exit(1); });
  `);
  assert.strictEqual(r.signal, null,
    `the process did not end by itself within ${CHILD_LIMIT_MS / 1000} s (killed; its event loop was kept alive)\n${r.stderr}`);
  assert.deepStrictEqual(okChild(r), { code: 0, held: 1, during: 1 });
});

// What each phase of a worker's teardown starts from, for each way a worker
// ends. The worker holds a Kernel, a Create and a handle on the main
// thread's Create; when it is ended from outside (or by process.exit) it
// also has a subscription and a call through the handle and a task of its
// own outstanding. The first phase ends the subscription and drops the task
// (the call waits for its report, on the main thread's binding); the second
// closes the channel, which lets go of every target still listed on it and
// frees those given back; the third releases the three objects; the fourth
// frees the cache.
const BUSY = [
  { phase: 'endWork', subscriptions: 1, tasks: 1, calls: 1, targets: 3, listed: 3, objects: 3 },
  { phase: 'closeChannel', subscriptions: 0, tasks: 0, calls: 1, targets: 3, listed: 3, objects: 3 },
  { phase: 'releaseObjects', subscriptions: 0, tasks: 0, calls: 1, targets: 1, listed: 0, objects: 3 },
  { phase: 'freeCache', subscriptions: 0, tasks: 0, calls: 1, targets: 1, listed: 0, objects: 0 },
];
const IDLE = [
  { phase: 'endWork', subscriptions: 0, tasks: 0, calls: 0, targets: 0, listed: 0, objects: 3 },
  { phase: 'closeChannel', subscriptions: 0, tasks: 0, calls: 0, targets: 0, listed: 0, objects: 3 },
  { phase: 'releaseObjects', subscriptions: 0, tasks: 0, calls: 0, targets: 0, listed: 0, objects: 3 },
  { phase: 'freeCache', subscriptions: 0, tasks: 0, calls: 0, targets: 0, listed: 0, objects: 0 },
];
const ENDINGS = [
  { how: 'terminate()', busy: true, end: 'setInterval(() => {}, 1000);', main: 'await within(w.terminate(), "the worker teardown");' },
  { how: 'process.exit()', busy: true, end: 'parentPort.once("message", () => process.exit(0));', main: 'w.postMessage("exit");' },
  { how: 'its natural end', busy: false, end: '', main: '' },
];
for (const ending of ENDINGS) {
  test(`a worker ended by ${ending.how}: its teardown's phases run in order, each after the work of the one before`, T, async () => {
    const out = okChild(await run(`${CHILD_PRELUDE}
      const { Worker } = require('node:worker_threads');
      (async () => {
        h.reset(); ensureKernel();
        const c = new addon.Create('echo');
        const busy = ${ending.busy};
        if (busy) { h.kernel.scriptAssign({ mode: 'hold' }); h.plugin.scriptAsync('echo', { mode: 'hold' }); }
        const w = new Worker(${JSON.stringify(WORKER_PRELUDE)} + \`
          const record = globalThis[Symbol.for('kovren_js.test_hooks')].recordTeardown();
          const k = new addon.Kernel(\${JSON.stringify(fx.CONFIG)});
          const g = new addon.GetCreate('echo');
          globalThis.held = [k, new addon.Create('ticker'), g];
          const s = g.SubscribeInfo(() => {});
          k.AssignTask(task, () => parentPort.postMessage({ record }));
          if (\${busy}) {
            g.DirectCall(1, 2, 'held', () => {});
            parentPort.postMessage({ record });
          } else {
            g.UnsubscribeInfo(s);
          }
          ${ending.end}
        \`, { eval: true });
        // Listened for first: a worker that ends by itself may exit in the
        // same turn that delivers its message.
        const exited = exitOf(w, 'the worker\\'s exit');
        const { record } = await messageOf(w, 'the worker\\'s work made');
        ${ending.main}
        await exited;
        const phases = await polled(() => { const p = h.teardownRecord(record); return p.length === 4 && p; },
          () => 'the four phases of the worker\\'s teardown (recorded so far: ' + JSON.stringify(h.teardownRecord(record)) + ')');
        console.log(JSON.stringify(phases));
        process.exit(0);
      })().catch((e) => { console.error(e.stack); process.exit(1); });
    `));
    assert.deepStrictEqual(out, ending.busy ? BUSY : IDLE);
  });
}
