'use strict';
// kovren-js/diagnostics: each kind of outstanding work (a task, a call, a
// subscription, a TestAsync callback) is listed in the environment that
// asked for it, with the object it was asked for through and what of it
// keeps the process alive, and is gone from the list once done; a worker
// sees its own entries and the main thread only counts them. Loading the
// entry leaves the root's exports and prototypes as they are, and it is
// reached by the package's name from CommonJS and ES modules.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { Worker } = require('node:worker_threads');
const { addon, h, CONFIG, root } = require('./fixtures/plugin_common');
const { arrival, messageOf, exitOf, polled } = require('../deadline');

// The running runtime, with the arguments it needs to run a script file.
const runtimeArgs = typeof Deno !== 'undefined' ? ['run', '-A'] : [];  // eslint-disable-line no-undef

// Taken before the entry is loaded, to compare with after.
const exportKeys = Reflect.ownKeys(addon);
const prototypes = Object.fromEntries(['Kernel', 'Create', 'GetCreate']
  .map((name) => [name, Reflect.ownKeys(addon[name].prototype)]));

const { outstandingWork } = require('../../diagnostics');

const { Kernel, Create, GetCreate, GetKernel } = addon;
const task = (over) => ({ tasker_id: 0, method_id: 0, plugin_id: '', grain_size: 1, split_size: 1,
  timeout_wait: 5, serialize_type: 0, distribute_type: 0, common_args: 'diag', custom_args: [], ...over });

h.reset();
h.plugin.setTickerRate(0);
const kernel = new Kernel(CONFIG);
const echo = new Create('echo');
const ticker = new Create('ticker');
const echoHandle = new GetCreate('echo');
const tickerHandle = new GetCreate('ticker');

const idle = {
  keepsProcessAlive: false, tasks: [], calls: [], subscriptions: [], testAsync: [], queuedDeliveries: 0,
  otherEnvironments: { tasks: 0, calls: 0, subscriptions: 0, testAsync: 0 },
};

// The snapshot without the ages (numbers that only grow), which are checked
// on their own.
function withoutAges(work) {
  const lists = ['tasks', 'calls', 'subscriptions', 'testAsync'];
  for (const list of lists) {
    for (const e of work[list]) {
      assert.strictEqual(typeof e.ageMs, 'number', list);
      assert.ok(e.ageMs >= 0, `${list}: age ${e.ageMs}`);
    }
  }
  return { ...work, ...Object.fromEntries(lists.map((l) => [l, work[l].map(({ ageMs, ...rest }) => rest)])) };
}

const later = (what) => {
  let settle;
  const done = arrival(what, (resolve) => { settle = resolve; });
  return { done, settle };
};

// Each row starts one piece of work and answers what the snapshot must show
// while it is outstanding and how it ends; once it has ended nothing is
// listed any more.
const rows = [
  {
    name: 'an asynchronous task',
    start() {
      h.kernel.scriptAssign({ mode: 'hold' });
      const result = later('the task result');
      const { tasker_id: id } = kernel.AssignTask(task(), result.settle);
      return {
        shows: { tasks: [{ taskerId: id, object: kernel, holdsObject: true, keepsProcessAlive: true }] },
        end: () => { h.kernel.reportTask({ taskerId: id }); return result.done; },
      };
    },
  },
  {
    name: 'an asynchronous task through GetKernel()',
    start() {
      h.kernel.scriptAssign({ mode: 'hold' });
      const result = later('the task result');
      const { tasker_id: id } = GetKernel().AssignTask(task(), result.settle);
      return {
        shows: { tasks: [{ taskerId: id, object: kernel, holdsObject: true, keepsProcessAlive: true }] },
        end: () => { h.kernel.reportTask({ taskerId: id }); return result.done; },
      };
    },
  },
  {
    // Its waiter gave up (1 s) and the cancel did nothing: the kernel still
    // owes the report, and nothing waits for it.
    name: 'a synchronous task that timed out',
    start() {
      h.kernel.scriptAssign({ mode: 'hold' });
      h.kernel.scriptCancel({ code: 0, text: 'noted' });
      const r = kernel.AssignTask(task({ tasker_id: 4711, timeout_wait: 1 }));
      assert.strictEqual(r.return_info, '同步任务处理超时！任务取消发起完成。');
      h.kernel.scriptCancel(null);
      return {
        shows: { keepsProcessAlive: false,
          tasks: [{ taskerId: 4711, object: kernel, holdsObject: false, keepsProcessAlive: false }] },
        end: () => { assert.strictEqual(h.kernel.reportTask({ taskerId: 4711 }), null); },
      };
    },
  },
  {
    name: 'a held call',
    start() {
      h.plugin.scriptAsync('echo', { mode: 'hold' });
      const result = later('the call result');
      const { caller_id: id } = JSON.parse(echo.DirectCall(1, 2, 'held', result.settle));
      return {
        shows: { calls: [{ callerId: id, plugin: 'echo', object: echo, holdsObject: true, keepsProcessAlive: true }] },
        end: () => { h.plugin.raiseCall('echo', { callerId: id }); return result.done; },
      };
    },
  },
  {
    name: 'a held call through GetCreate',
    start() {
      h.plugin.scriptAsync('echo', { mode: 'hold' });
      const result = later('the call result');
      const { caller_id: id } = JSON.parse(echoHandle.DirectCall(1, 2, 'held', result.settle));
      return {
        shows: { calls: [{ callerId: id, plugin: 'echo', object: echoHandle, holdsObject: true, keepsProcessAlive: true }] },
        end: () => { h.plugin.raiseCall('echo', { callerId: id }); return result.done; },
      };
    },
  },
  {
    // The plugin's threads are joined before raiseInfo returns, and this
    // thread delivers only once the test yields: both events wait.
    name: 'an info subscription with events queued',
    start() {
      const got = [];
      const n = ticker.SubscribeInfo((e) => got.push(e.info));
      h.plugin.raiseInfo('ticker', { info: 'one' });
      h.plugin.raiseInfo('ticker', { info: 'two' });
      return {
        shows: { subscriptions: [{ plugin: 'ticker', stream: 'info', number: n, queuedEvents: 2, object: ticker,
          holdsObject: true, keepsProcessAlive: true }] },
        end: async () => {
          await polled(() => got.length === 2, 'both info events');
          ticker.UnsubscribeInfo(n);
        },
      };
    },
  },
  {
    // A stream's second subscriber is fed by its channel: its events wait
    // on the channel's fan lane first, and count all the same.
    name: 'two info subscriptions with events queued',
    start() {
      const got = [[], []];
      const first = ticker.SubscribeInfo((e) => got[0].push(e.info));
      const second = ticker.SubscribeInfo((e) => got[1].push(e.info));
      h.plugin.raiseInfo('ticker', { info: 'one' });
      h.plugin.raiseInfo('ticker', { info: 'two' });
      const entry = (number) => ({ plugin: 'ticker', stream: 'info', number, queuedEvents: 2, object: ticker,
        holdsObject: true, keepsProcessAlive: true });
      return {
        shows: { subscriptions: [entry(first), entry(second)].sort((a, b) => a.number - b.number) },
        end: async () => {
          await polled(() => got.every((g) => g.length === 2), 'both info events at both subscribers');
          assert.deepStrictEqual(got, [['one', 'two'], ['one', 'two']]);
          ticker.UnsubscribeInfo(first);
          ticker.UnsubscribeInfo(second);
        },
      };
    },
  },
  {
    name: 'a data subscription through GetCreate',
    start() {
      const n = tickerHandle.SubscribeData(() => {});
      return {
        shows: { subscriptions: [{ plugin: 'ticker', stream: 'data', number: n, queuedEvents: 0, object: tickerHandle,
          holdsObject: true, keepsProcessAlive: true }] },
        end: () => tickerHandle.UnsubscribeData(n),
      };
    },
  },
  {
    // Fed by the next report of a task of the same object.
    name: 'a TestAsync registration',
    start() {
      const fed = [];
      kernel.TestAsync((a, id) => fed.push(id));
      return {
        shows: { testAsync: [{ object: kernel, holdsObject: true, keepsProcessAlive: true }] },
        end: async () => {
          h.kernel.scriptAssign({ mode: 'run' });
          assert.strictEqual(kernel.AssignTask(task()).return_code, 0);
          await polled(() => fed.length === 2, 'both TestAsync calls');
        },
      };
    },
  },
  {
    // Taken from its entry by the report, waiting for this thread.
    name: 'a task result reported, not delivered yet',
    start() {
      h.kernel.scriptAssign({ mode: 'hold' });
      const result = later('the task result');
      const { tasker_id: id } = kernel.AssignTask(task(), result.settle);
      h.kernel.reportTask({ taskerId: id });
      return { shows: { queuedDeliveries: 1 }, end: () => result.done };
    },
  },
];

test('each kind of outstanding work is listed with its object and what keeps the process alive, and not once done', async () => {
  assert.deepStrictEqual(withoutAges(outstandingWork()), idle, 'before');
  for (const row of rows) {
    const { shows, end } = row.start();
    const expected = { ...idle, keepsProcessAlive: true, ...shows };
    const during = outstandingWork();
    assert.deepStrictEqual(withoutAges(during), expected, row.name);
    // The entry's object is the very object, not a copy.
    for (const list of ['tasks', 'calls', 'subscriptions', 'testAsync']) {
      for (const [i, e] of during[list].entries()) assert.strictEqual(e.object, expected[list][i].object, row.name);
    }
    await end();
    h.kernel.scriptAssign({ mode: 'run' });
    h.plugin.scriptAsync('echo', { mode: 'run' });
    await polled(() => !outstandingWork().keepsProcessAlive, `${row.name}: the end of its last delivery`);
    assert.deepStrictEqual(withoutAges(outstandingWork()), idle, `${row.name}, once done`);
  }
});

test('entries come oldest first, and their ages grow', async () => {
  h.kernel.scriptAssign({ mode: 'hold' });
  const results = [];
  // Each assigned at least well past the clock's resolution (a few
  // milliseconds) after the one before, so their ages differ.
  const pause = () => new Promise((resolve) => setTimeout(resolve, 30));
  const ids = [];
  for (let i = 0; i < 3; i++) {
    ids.push(kernel.AssignTask(task(), (r) => results.push(r.tasker_id)).tasker_id);
    await pause();
  }
  h.kernel.scriptAssign({ mode: 'run' });
  const first = outstandingWork().tasks;
  await pause();
  const second = outstandingWork().tasks;
  assert.deepStrictEqual(second.map((t) => t.taskerId), ids, 'oldest first');
  for (const t of second) {
    const before = first.find((f) => f.taskerId === t.taskerId);
    assert.ok(t.ageMs > before.ageMs, `task ${t.taskerId}: ${before.ageMs} then ${t.ageMs}`);
  }
  for (const id of ids) h.kernel.reportTask({ taskerId: id });
  await polled(() => results.length === 3, 'the three results');
});

// The worker assigns through GetKernel() to this thread's Kernel object,
// calls and subscribes through its own GetCreate objects, and reports what
// it sees (objects by their class).
const workerSource = `
  const { parentPort } = require('node:worker_threads');
  const { GetKernel, GetCreate } = require(${JSON.stringify(root)});
  const { outstandingWork } = require(${JSON.stringify(path.join(root, 'diagnostics'))});
  const seen = () => {
    const w = outstandingWork();
    for (const list of ['tasks', 'calls', 'subscriptions', 'testAsync']) {
      w[list] = w[list].map(({ ageMs, object, ...rest }) => ({ ...rest, object: object && object.constructor.name }));
    }
    return w;
  };
  const echo = new GetCreate('echo');
  const ticker = new GetCreate('ticker');
  let left = 2;
  // Looked at once the last callback has returned: during it, its own
  // delivery is still under way.
  const done = () => { if (--left === 0) setImmediate(() => parentPort.postMessage({ after: seen() })); };
  const { tasker_id: taskerId } = GetKernel().AssignTask(${JSON.stringify(task())}, done);
  const { caller_id: callerId } = JSON.parse(echo.DirectCall(1, 2, 'from worker', done));
  const number = ticker.SubscribeInfo(() => {});
  parentPort.postMessage({ taskerId, callerId, number, during: seen() });
  parentPort.once('message', () => { ticker.UnsubscribeInfo(number); });
`;

test("a worker's entries are listed in the worker and counted in the main thread", async (t) => {
  h.kernel.scriptAssign({ mode: 'hold' });
  h.plugin.scriptAsync('echo', { mode: 'hold' });
  const w = new Worker(workerSource, { eval: true });
  t.after(() => w.terminate());
  const exited = exitOf(w, 'the worker to end');
  const { taskerId, callerId, number, during } = await messageOf(w, "the worker's first look");
  h.kernel.scriptAssign({ mode: 'run' });
  h.plugin.scriptAsync('echo', { mode: 'run' });
  assert.deepStrictEqual(during, { ...idle, keepsProcessAlive: true,
    // The Kernel object lives here: the worker's task cannot hold it.
    tasks: [{ taskerId, object: null, holdsObject: false, keepsProcessAlive: true }],
    calls: [{ callerId, plugin: 'echo', object: 'GetCreate', holdsObject: true, keepsProcessAlive: true }],
    subscriptions: [{ plugin: 'ticker', stream: 'info', number, queuedEvents: 0, object: 'GetCreate',
      holdsObject: true, keepsProcessAlive: true }] });
  assert.deepStrictEqual(withoutAges(outstandingWork()), { ...idle,
    otherEnvironments: { tasks: 1, calls: 1, subscriptions: 1, testAsync: 0 } });

  const after = messageOf(w, "the worker's look once its results arrived");
  h.kernel.reportTask({ taskerId });
  h.plugin.raiseCall('echo', { callerId });
  // Its subscription stays until it ends it.
  assert.deepStrictEqual((await after).after, { ...idle, keepsProcessAlive: true,
    subscriptions: during.subscriptions });
  w.postMessage('end');
  assert.strictEqual(await exited, 0);
  assert.deepStrictEqual(withoutAges(outstandingWork()), idle);
});

test('the entry adds nothing to the exports, the prototypes or the enumerable globals', () => {
  assert.deepStrictEqual(Reflect.ownKeys(addon), exportKeys);
  assert.deepStrictEqual(exportKeys, ['Version', 'GetKernel', 'GetCreate', 'Kernel', 'Create']);
  for (const [name, keys] of Object.entries(prototypes)) {
    assert.deepStrictEqual(Reflect.ownKeys(addon[name].prototype), keys, name);
  }
  const hook = Object.getOwnPropertyDescriptor(globalThis, Symbol.for('kovren_js.diagnostics'));
  assert.strictEqual(typeof hook.value, 'function');
  assert.strictEqual(hook.enumerable, false);
  // Script code cannot put another function in its place.
  assert.deepStrictEqual([hook.writable, hook.configurable], [false, false]);
  assert.throws(() => Object.defineProperty(globalThis, Symbol.for('kovren_js.diagnostics'), { value: () => ({}) }), TypeError);
});

test('reached by the package name as an ES module and through require', () => {
  const r = spawnSync(process.execPath, [...runtimeArgs, path.join(__dirname, 'fixtures', 'diagnostics_by_name.mjs')],
    { cwd: root, encoding: 'utf8', timeout: 60000 });
  assert.strictEqual(r.status, 0, r.stderr);
  assert.deepStrictEqual(JSON.parse(r.stdout), { keys: ['outstandingWork'], same: true, keepsProcessAlive: false });
});
