'use strict';
// Tasker lifetime: with duplicate tasker ids, and over a kernel disposed of
// after its last reference went. A report names only the id, so
// while two tasks with one id are outstanding the kernel may still use
// either Tasker after the first report: neither may be freed before the
// second. The harness's held tasks are read through the pointers the addon
// gave the kernel (h.kernel.readHeld), which is what the kernel does when it
// runs or cancels a task. Under the AddressSanitizer build a Tasker freed
// too early is a reported use after free; in the plain build it reads as
// garbage.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { root, notFound } = require('./fixtures/kernel_common');

const T = { timeout: 120000 };
const LAYOUTS = ['one object', 'two objects', 'first collected'];
const status = (code, info, id = 0) => ({ return_code: code, return_info: info, tasker_id: id });

function runChild(input, env = process.env, scenario = 'duplicate-ids') {
  const r = spawnSync(process.execPath,
    ['--expose-gc', path.join(__dirname, 'fixtures', 'fault_child.js'), scenario, JSON.stringify(input)],
    { cwd: root, encoding: 'utf8', timeout: 60000, env });
  assert.strictEqual(r.error, undefined, `the child did not end by itself: ${r.error}\n${r.stderr}`);
  assert.strictEqual(r.signal, null, r.stderr);
  assert.strictEqual(r.status, 0, r.stderr);
  const line = r.stdout.split('\n').find((l) => l.startsWith('RESULT '));
  assert.ok(line, r.stdout + r.stderr);
  return JSON.parse(line.slice(7));
}

const fields = (t) => ({ taskerId: t.taskerId, pluginId: t.pluginId, commonArgs: t.commonArgs, timeoutWait: t.timeoutWait });
const taskerOf = (which) => ({ taskerId: 77, pluginId: `p-${which}`, commonArgs: `${which} task`, timeoutWait: 5 });

function check(r, layout) {
  assert.deepStrictEqual(r.first, status(0, '异步任务下达完成。', 77));
  assert.deepStrictEqual(r.second, status(0, '异步任务下达完成。', 77));
  assert.deepStrictEqual(r.heldBefore.map(fields), [taskerOf('first'), taskerOf('second')]);
  // The first report is taken for the earlier task; the kernel still holds
  // the later one and reads it intact.
  assert.strictEqual(r.report1, null);
  assert.deepStrictEqual(r.heldBetween.map(fields), [taskerOf('second')]);
  assert.deepStrictEqual(r.heldAfter, []);
  // A record whose last holder let go while its id was still outstanding is
  // kept for its Tasker (the replaced entry, the collected object's, and the
  // one the first report went to: which Tasker that report was for is
  // unknown), and freed with the id's last report.
  assert.strictEqual(r.keptBetween, layout === 'two objects' ? 1 : 2, 'records kept between the reports');
  assert.strictEqual(r.keptAfter, 0, 'records kept after the last report');
  if (layout === 'two objects') {
    // Each object's entry gets one result, the registered (later) one's
    // first.
    assert.strictEqual(r.report2, null);
    assert.deepStrictEqual(r.calls, [['second', 'one'], ['first', 'two']]);
  } else {
    // The later task's entry got the one result; the second report finds
    // none.
    assert.strictEqual(r.report2, notFound(1, 77));
    assert.deepStrictEqual(r.calls, [['second', 'one']]);
  }
}

test('two outstanding tasks with one id: the kernel reads the one it still holds intact', T, async (t) => {
  for (const layout of LAYOUTS) {
    await t.test(layout, () => check(runChild({ layout }), layout));
  }
});

// The kernel disposed of a while after the last DelRef, still reporting
// every task it was given (dispose_later): the Taskers of a collected
// object's tasks (assigned from a worker, so they did not hold it) stay
// valid until each is reported.
const DISPOSE_LAYOUTS = ['one object', 'two objects'];
const runDisposed = (layout, env = process.env, later = true) =>
  runChild({ layout, later }, env, 'disposed-later');

const zero = { keptTaskers: 0, pendingTasks: 0, pendingCalls: 0, liveTargets: 0, heldObjects: 0 };
function checkDisposed(r) {
  assert.deepStrictEqual(r.heldBefore, r.ids.filter((id) => id < 9100));
  assert.strictEqual(r.instanceAfter, false);
  assert.deepStrictEqual(r.reported, r.ids, 'each task reported once, with its own Tasker\'s id');
  assert.deepStrictEqual(r.countsAfter.total, zero, 'nothing kept once every task was reported');
}

test('a kernel disposed of after the last object went: every Tasker read intact by its report, then freed', T, async (t) => {
  for (const layout of DISPOSE_LAYOUTS) {
    await t.test(layout, () => checkDisposed(runDisposed(layout)));
    await t.test(`${layout}, disposed of at once`, () => checkDisposed(runDisposed(layout, process.env, false)));
  }
});

// The AddressSanitizer build: KOVREN_JS_ASAN_BUILD_DIR, or build-address.
const asanDir = path.resolve(root, process.env.KOVREN_JS_ASAN_BUILD_DIR || 'build-address');
const asanReady = fs.existsSync(path.join(asanDir, 'Release', 'harness.node')) &&
  fs.existsSync(path.join(asanDir, 'CMakeCache.txt')) &&
  /^KOVREN_SANITIZE:STRING=address$/m.test(fs.readFileSync(path.join(asanDir, 'CMakeCache.txt'), 'utf8'));

function libasan() {
  const r = spawnSync('g++', ['-print-file-name=libasan.so'], { encoding: 'utf8' });
  return r.status === 0 ? r.stdout.trim() : '';
}

// The sanitizer's runtime is preloaded into the child runtime, which works
// only for one linked against the system's C++ runtime (node); Bun and Deno
// carry their own.
const onNode = !process.versions.bun && typeof globalThis.Deno === 'undefined';

test('the same under AddressSanitizer: no use after free', {
  ...T,
  skip: !onNode ? 'the sanitizer runtime is preloaded into node only'
    : asanReady ? false : `no AddressSanitizer build in ${asanDir}`,
}, async (t) => {
  const env = {
    ...process.env,
    KOVREN_JS_BUILD_DIR: asanDir,
    LD_PRELOAD: libasan(),
    ASAN_OPTIONS: 'detect_leaks=0',
  };
  for (const layout of LAYOUTS) {
    await t.test(layout, () => check(runChild({ layout }, env), layout));
  }
  for (const layout of DISPOSE_LAYOUTS) {
    await t.test(`disposed of later, ${layout}`, () => checkDisposed(runDisposed(layout, env)));
  }
});
