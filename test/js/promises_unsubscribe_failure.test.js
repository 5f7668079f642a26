'use strict';
// subscribeInfo of kovren-js/promises when unsubscribing throws: every way
// the iteration ends still answers every waiting next(), the failure is a
// rejection of the promise that asked for the end (never an uncaught
// exception), and the iteration ends. Over a stand-in handle whose
// Unsubscribe throws, and over a worker's GetCreate whose Create the main
// thread dropped and collected.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const { WAIT_MS, messageOf, within } = require('../deadline');
const {
  addon, h, ensureKernel, until, collected, withCreate,
} = require('./fixtures/promises_common');
const { ENDINGS, runEnding } = require('./fixtures/unsubscribe_failure');

// A worker's row waits on its answers for up to two deadlines (the loop's
// end, then the answers after it) before it reports.
const REPORT_MS = 3 * WAIT_MS;
const TIMEOUT = { timeout: 2 * REPORT_MS };
const REFUSED = 'unsubscribe refused';
const COLLECTED = 'JS_GetCreate 实例 echo 获取失败！';

const raise = (text) => h.plugin.raiseInfo('echo', { call: 1, func: 2, form: 3, type: 4, info: text });

// A handle over `c` whose UnsubscribeInfo throws after it has ended the
// subscription (so that `c` holds nothing afterwards, whatever the
// iteration does with the failure); it counts the calls.
function refusingHandle(c) {
  const calls = [];
  const handle = {
    SubscribeInfo: (fn) => c.SubscribeInfo(fn),
    UnsubscribeInfo: (n) => {
      calls.push(n);
      c.UnsubscribeInfo(n);
      throw new Error(REFUSED);
    },
  };
  return { handle, calls };
}

// One worker per ending, each with a Create of its own for the main thread to
// drop when the worker asks.
async function endInWorker(name) {
  h.reset();
  ensureKernel();
  let c = new addon.Create('echo');
  const worker = new Worker(path.join(__dirname, 'fixtures', 'unsubscribe_failure_worker.js'), {
    workerData: { ending: name },
  });
  const exited = new Promise((resolve) => worker.once('exit', resolve));
  try {
    for (;;) {
      const m = await messageOf(worker, `${name}: the worker's next request or its report`, REPORT_MS);
      if (m.report) return { report: m.report, code: await within(exited, `${name}: the worker's exit after its report`) };
      if (m.ask === 'raise') {
        assert.strictEqual(raise(m.text), null, `${name}: "${m.text}" handed on`);
      } else {
        assert.strictEqual(m.ask, 'drop', `${name}: a request the worker may make`);
        c = null;
        await collected('echo');
      }
      worker.postMessage('done');
    }
  } finally {
    c = null;
    await within(worker.terminate(), `${name}: the worker's teardown`);
    await collected('echo');
  }
}

test('a worker\'s GetCreate whose Create was collected: each ending answers every next() and rejects once', TIMEOUT, async () => {
  for (const [name, ending] of Object.entries(ENDINGS)) {
    if (ending.eventsAfterGone) continue;
    const { report, code } = await endInWorker(name);
    assert.deepStrictEqual(report, { lines: ending.expect(COLLECTED), unhandled: [] }, name);
    assert.strictEqual(code, 0, `${name}: the worker ended by itself`);
  }
});

test('a handle whose Unsubscribe throws: each ending answers every next() and rejects once', TIMEOUT, () => withCreate(async (c) => {
  for (const [name, ending] of Object.entries(ENDINGS)) {
    const { handle, calls } = refusingHandle(c);
    const report = await runEnding(name, handle, {
      gone: async () => {},
      raise: async (text) => { assert.strictEqual(raise(text), null, `${name}: "${text}" handed on`); },
      failed: () => until(() => calls.length > 0, `${name}: the unsubscribe`),
    });
    assert.deepStrictEqual(report, { lines: ending.expect(REFUSED), unhandled: [] }, name);
    assert.strictEqual(calls.length, 1, `${name}: one unsubscribe`);
  }
}));
