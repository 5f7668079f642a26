'use strict';
// A result or event callback that throws: the runtime's uncaught-exception
// handling gets the callback's own exception, as from a timer. Its banner
// starts at the callback's line, process.on('uncaughtException') sees the
// very value thrown, the lane's next delivery still arrives, and nothing of
// it goes through process.nextTick (which script code may replace).
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { arrival, messageOf, exitOf, polled } = require('../deadline');

const fixture = path.join(__dirname, 'fixtures', 'uncaught_child.js');
const fixtureLines = fs.readFileSync(fixture, 'utf8').split('\n');
const throwIndex = fixtureLines.findIndex((l) => l.endsWith('// throw site'));
const throwLine = throwIndex + 1;
const throwSource = fixtureLines[throwIndex];

const lanes = ['task', 'call', 'info', 'data', 'testasync'];
const secondOf = { task: 502, call: null, info: 2, data: 2, testasync: 603 };

function run(args, what) {
  const r = spawnSync(process.execPath, args, { encoding: 'utf8', timeout: 30000 });
  assert.strictEqual(r.error, undefined, `${what}: the child did not end by itself (${r.error})\n${r.stderr}`);
  assert.strictEqual(r.signal, null, `${what}: ended by ${r.signal}\n${r.stderr}`);
  return r;
}

const child = (lane, thrown, listen) =>
  run([fixture, lane, thrown, ...(listen ? ['listen'] : [])], `${lane} callback throwing ${thrown}`);

// Where the runtime's report of a value that is not an Error begins: the
// value's own line.
const fromValueLine = (stderr, value) => {
  const lines = stderr.split('\n');
  return lines.slice(lines.indexOf(String(value)));
};

// Nothing of the addon's own script code, nor a warning in place of the
// report.
function assertOnlyTheUsers(stderr, what) {
  assert.doesNotMatch(stderr, /nextTick|throw e;|DEP0168/, `${what}\n${stderr}`);
}

test('without a listener the banner starts at the callback\'s throwing line and the process ends with 1', async (t) => {
  for (const lane of lanes) {
    await t.test(lane, () => {
      const r = child(lane, 'error', false);
      const what = `${lane}: stderr`;
      assert.strictEqual(r.status, 1, `${what}\n${r.stderr}`);
      const lines = r.stderr.split('\n');
      assert.strictEqual(lines[0], `${fixture}:${throwLine}`, `${what}\n${r.stderr}`);
      assert.strictEqual(lines[1], throwSource, `${what}\n${r.stderr}`);
      // The caret stands under the throw statement of that line.
      const caret = lines[2].indexOf('^');
      assert.ok(caret >= throwSource.indexOf('throw') && caret < throwSource.indexOf(';'), `${what}\n${r.stderr}`);
      const message = lines.indexOf(`Error: ${lane} callback failed`);
      assert.ok(message > 2, `${what}\n${r.stderr}`);
      assert.match(lines[message + 1], new RegExp(`^    at deliver \\(${fixture.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&')}:${throwLine}:\\d+\\)$`),
        `${what}\n${r.stderr}`);
      assertOnlyTheUsers(r.stderr, what);
    });
  }
});

test('without a listener a thrown value that is not an Error is reported as a timer reports it', async (t) => {
  for (const [thrown, value] of [['number', 42], ['undefined', undefined]]) {
    const timer = run(['-e', `setTimeout(() => { throw ${value}; })`], `a timer throwing ${value}`);
    const expected = fromValueLine(timer.stderr, value);
    for (const lane of lanes) {
      await t.test(`${lane}: ${value}`, () => {
        const r = child(lane, thrown, false);
        const what = `${lane} throwing ${value}: stderr`;
        assert.strictEqual(r.status, timer.status, `${what}\n${r.stderr}`);
        assert.deepStrictEqual(fromValueLine(r.stderr, value), expected, `${what}\n${r.stderr}`);
        assertOnlyTheUsers(r.stderr, what);
      });
    }
  }
});

test('a listener gets the very value thrown, the lane\'s next delivery arrives, nextTick is never called', async (t) => {
  for (const thrown of ['error', 'number', 'undefined']) {
    for (const lane of lanes) {
      await t.test(`${lane}: ${thrown}`, () => {
        const r = child(lane, thrown, true);
        const what = `${lane} throwing ${thrown}`;
        assert.strictEqual(r.status, 0, `${what}\n${r.stderr}`);
        const line = r.stdout.split('\n').find((l) => l.startsWith('RESULT '));
        assert.ok(line, `${what}: no result line\n${r.stdout}${r.stderr}`);
        const got = JSON.parse(line.slice(7));
        assert.strictEqual(got.missing, undefined, `${what}: ${got.missing} did not arrive`);
        assert.strictEqual(got.seen.length, 2, what);
        if (secondOf[lane] !== null) assert.strictEqual(got.seen[1], secondOf[lane], what);
        assert.strictEqual(got.reports, 1, what);
        assert.strictEqual(got.same, true, `${what}: the listener got another value`);
        assert.strictEqual(got.origin, 'uncaughtException', what);
        assert.strictEqual(got.nextTickCallsSinceThrow, 0, `${what}: the replaced process.nextTick was called`);
        if (thrown === 'error') assert.match(got.stackTop[1], new RegExp(`uncaught_child\\.js:${throwLine}:`), what);
        assert.doesNotMatch(r.stderr, /DEP0168/, what);
      });
    }
  }
});

test('in a worker without a listener the worker ends with the error, and the main thread\'s events go on', async () => {
  const { Worker } = require('node:worker_threads');
  const { h, setUp } = require('./fixtures/core_env');
  const { addon } = setUp();
  const ticker = new addon.Create('ticker');
  const mainSeen = [];
  const n = ticker.SubscribeInfo((e) => mainSeen.push(e.call));
  const worker = new Worker(`
    const { parentPort } = require('node:worker_threads');
    const { GetCreate } = require(${JSON.stringify(path.resolve(__dirname, '..', '..', 'index.js'))});
    new GetCreate('ticker').SubscribeInfo((e) => { throw new Error('worker callback failed ' + e.call); });
    parentPort.postMessage('subscribed');
  `, { eval: true });
  await messageOf(worker, 'the worker\'s subscription');
  const error = arrival('the worker\'s error event', (resolve) => worker.once('error', resolve));
  const exit = exitOf(worker, 'the worker\'s exit');
  h.plugin.raiseInfo('ticker', { call: 1, info: 'x' });
  const err = await error;
  assert.ok(err instanceof Error);
  assert.strictEqual(err.message, 'worker callback failed 1');
  assert.strictEqual(await exit, 1);
  h.plugin.raiseInfo('ticker', { call: 2, info: 'y' });
  await polled(() => mainSeen.length >= 2, 'the main thread\'s second event', { everyMs: 5 });
  assert.deepStrictEqual(mainSeen, [1, 2]);
  ticker.UnsubscribeInfo(n);
});
