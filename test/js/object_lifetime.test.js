'use strict';
// Outstanding work holds the object it was asked for through, on every
// runtime: an accepted task, a dispatched call, a live subscription and a
// registered TestAsync callback of a Kernel or Create object that no code
// reads are delivered through forced collections, and the object is
// collected once its work is done; an object with nothing outstanding is
// collected as before (GetKernel() emptied, the Create's name free); work
// from another environment holds only an object of its own environment.
// Every child must end by itself (see "What keeps the process alive" in
// docs/api.md).
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const child = path.join(__dirname, 'fixtures', 'lifetime_child.cjs');
// The running runtime, with the arguments it needs to run a script file.
const runtimeArgs = typeof Deno !== 'undefined' ? ['run', '-A'] : [];  // eslint-disable-line no-undef

function run(scenario) {
  const r = spawnSync(process.execPath, [...runtimeArgs, child, scenario], { encoding: 'utf8', timeout: 60000 });
  assert.strictEqual(r.signal, null, `${scenario}: did not end by itself\n${r.stdout}${r.stderr}`);
  assert.strictEqual(r.status, 0, `${scenario}: exit ${r.status}\n${r.stdout}${r.stderr}`);
  return r.stdout.trim().split('\n').filter(Boolean);
}

test('outstanding work holds its object until it is done; an object with none goes', () => {
  const cases = [
    // [scenario, what the child prints]
    ['task', ['task 300', 'collected']],
    ['promise', ['promise 300', 'collected']],
    ['test-async', ['test-async 1 2', 'collected']],
    ['call', ['call raised', 'collected']],
    ['subscription', ['subscription ticks', 'collected']],
    ['idle kernel', ['collected']],
    ['idle create', ['collected', 'name free: again']],
    ['held create', ['worker: from worker', 'main: x']],
    ['task from a worker', ['collected', 'late report refused', 'worker ended, got []']],
    ['call from a worker, Create gone', ['collected', 'late result refused', 'worker ended, got []']],
    ['call from a worker, Create held', ['held while pending: 1', 'worker ended, got ["raised"]', 'held afterwards: 0, main: x']],
  ];
  for (const [scenario, lines] of cases) {
    assert.deepStrictEqual(run(scenario), lines, scenario);
  }
});
