'use strict';
// kovren-js/promises leaves nothing holding the process: a process (and its
// worker threads) that awaited every promise form, had some aborted and
// ended its iterations by break, throw and signal, ends by itself with code
// 0. Each scenario runs in a process of its own (the kernel is
// process-wide), killed and named if it is still running at its deadline.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { WAIT_MS } = require('../deadline');

const DEADLINE_MS = WAIT_MS;
const TIMEOUT = { timeout: 2 * DEADLINE_MS };

function run(scenario) {
  const r = spawnSync(process.execPath, [path.join(__dirname, 'fixtures', 'promises_child.js'), scenario], {
    encoding: 'utf8', timeout: DEADLINE_MS, env: process.env,
  });
  const out = `--- stdout\n${r.stdout}\n--- stderr\n${r.stderr}`;
  assert.strictEqual(r.signal, null, `the "${scenario}" process did not end by itself within ${DEADLINE_MS} ms\n${out}`);
  assert.strictEqual(r.status, 0, `the "${scenario}" process failed\n${out}`);
  const line = r.stdout.split('\n').find((l) => l.startsWith('RESULT '));
  assert.ok(line, `the "${scenario}" process printed no result\n${out}`);
  return JSON.parse(line.slice('RESULT '.length));
}

const SETTLED = {
  task: 'task', refused: -1, failedTask: 'KOVREN_JS_FAILED -9', call: 'call', slowTask: 'AbortError', infoBreak: 3, dataAbort: 'AbortError',
  infoThrow: 'stop at true',
};

test('a process that settled every promise and ended every iteration exits by itself', TIMEOUT, () => {
  assert.deepStrictEqual(run('settle'), SETTLED);
});

test('worker threads using the module get their results on their own threads and exit by themselves', TIMEOUT, () => {
  const { reports } = run('workers');
  assert.strictEqual(reports.length, 2);
  const threads = new Set();
  for (const [i, { code, threadId, attached, ...rest }] of reports.entries()) {
    assert.strictEqual(code, 0, `worker ${i + 1} exit code`);
    assert.deepStrictEqual(rest, SETTLED, `worker ${i + 1}`);
    assert.strictEqual(attached, `worker ${i + 1}`);
    threads.add(threadId);
  }
  assert.strictEqual(threads.size, 2, 'two distinct worker threads');
});
