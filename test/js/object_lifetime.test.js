'use strict';
// Results, events and registrations last as long as the script object that
// asked for them, on every runtime: a held Kernel's outstanding task keeps
// the process until its result is delivered, and a held Create stays
// attachable from a worker, through full collections; a Kernel or Create
// that nothing refers to any more is collected with its work, and then
// nothing arrives and GetCreate finds no instance (see "Other runtimes" in
// docs/api.md for how soon that happens where).
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const child = path.join(__dirname, 'fixtures', 'lifetime_child.cjs');
// The running runtime, with the arguments it needs to run a script file.
const runtimeArgs = typeof Deno !== 'undefined' ? ['run', '-A'] : [];  // eslint-disable-line no-undef

function run(scenario) {
  const r = spawnSync(process.execPath, [...runtimeArgs, child, scenario], { encoding: 'utf8', timeout: 30000 });
  assert.strictEqual(r.signal, null, `${scenario}: did not end by itself\n${r.stderr}`);
  assert.strictEqual(r.status, 0, `${scenario}: exit ${r.status}\n${r.stderr}`);
  return r.stdout.trim().split('\n').filter(Boolean);
}

test('what is outstanding lasts while its object is held, and goes with it', () => {
  const cases = [
    ['task held', ['result 300 from Kernel']],
    ['task dropped', []],
    ['create held', ['worker: from worker', 'main: x object']],
    ['create dropped', ['worker: threw JS_GetCreate 实例 echo 获取失败！']],
  ];
  for (const [scenario, lines] of cases) {
    assert.deepStrictEqual(run(scenario), lines, scenario);
  }
});
