'use strict';
// A report settles exactly the task it was made for. The moment ReturnTask
// is entered decides which pending task the report is for; a task assigned
// afterwards under the same id (chosen by the script, or an id the kernel
// handed out again as soon as the report began) is a new task with its own
// report and its own result, and its Tasker stays intact while the kernel
// has it. The report is stopped right after its entry by the addon's test
// hook (held until released, or paused), so the assignment really comes in
// between; under AddressSanitizer a Tasker freed too early is a reported use
// after free, in the plain build it reads as garbage through the kernel's
// pointer (h.kernel.readHeld).
const test = require('node:test');
const assert = require('node:assert');
const { addon, h, config, task, until } = require('./fixtures/kernel_common');

const ROUNDS = 200;
// One configuration for every test here: whichever constructs the kernel
// instance first gives it the echo plugin the call test needs.
const withEcho = () => config({ plugins: [{ work: true, name: 'echo', version: '1' }] });
const T = { timeout: 120000 };

// Held: the second task is assigned while the report is known to be inside.
// Paused: it is assigned at once, so it may also come first, in which case
// it replaces the first task's entry and takes the report (the first task is
// then never answered, as for any replaced entry).
const rows = [
  { name: 'held after entry, the script assigns the same id', stop: 'held', reuse: 'script' },
  { name: 'paused after entry, the script assigns the same id', stop: 'paused', reuse: 'script' },
  { name: 'held after entry, the kernel hands the id out again', stop: 'held', reuse: 'kernel' },
];

async function round(k, row, n) {
  const calls = [];
  const scriptId = 70000 + n;
  const first = k.AssignTask(task({ tasker_id: row.reuse === 'script' ? scriptId : 0, common_args: `first ${n}` }),
    (r) => calls.push(['first', r.tasker_id, r.result_data]));
  assert.strictEqual(first.return_code, 0, `round ${n}: the first task was refused`);
  const id = first.tasker_id;
  h.stopReports(1, row.stop === 'paused' ? 300 : 0);
  h.kernel.reportLater({ taskerId: id, returnInfo: 'ok', resultData: `for first ${n}` }, 0);
  if (row.stop === 'held') await until(() => h.heldReports() === 1, `round ${n}: the report stopped after its entry`);
  if (row.reuse === 'kernel') {
    await until(() => h.kernel.freeIds().at(-1) === id, `round ${n}: the kernel freeing the id of the report in progress`);
  }

  const second = k.AssignTask(task({ tasker_id: row.reuse === 'script' ? scriptId : 0, common_args: `second ${n}` }),
    (r) => calls.push(['second', r.tasker_id, r.result_data]));
  assert.strictEqual(second.return_code, 0, `round ${n}: the second task was refused`);
  if (row.reuse === 'kernel') {
    assert.strictEqual(second.tasker_id, id, `round ${n}: the kernel did not hand the reported id out again`);
  }
  h.releaseReports();
  await until(() => calls.length === 1 && h.heldReports() === 0, `round ${n}: the first report's result`);

  // Who got the first report: the task it was made for, unless the second
  // came before the report's entry (only possible when paused).
  const secondFirst = calls[0][0] === 'second';
  if (row.stop === 'held' || !secondFirst) {
    assert.deepStrictEqual(calls, [['first', id, `for first ${n}`]], `round ${n}: the report reached another task`);
  } else {
    assert.deepStrictEqual(calls, [['second', id, `for first ${n}`]], `round ${n}`);
  }
  // The kernel still has the second task, and reads it intact.
  assert.deepStrictEqual(h.kernel.readHeld().map((t) => t.commonArgs), [`second ${n}`],
    `round ${n}: the task the kernel still holds`);
  const thrown = h.kernel.reportTask({ taskerId: id, returnInfo: 'ok', resultData: `for second ${n}` });
  if (row.stop === 'held' || !secondFirst) {
    assert.strictEqual(thrown, null, `round ${n}: the second report found no task`);
    await until(() => calls.length === 2, `round ${n}: the second task's result`);
    assert.deepStrictEqual(calls[1], ['second', id, `for second ${n}`], `round ${n}`);
  } else {
    // The second took the first report; its own finds nothing.
    assert.match(String(thrown), /不存在/, `round ${n}`);
  }
  return k;
}

for (const row of rows) {
  test(`a report settles exactly its own task: ${row.name}`, T, async () => {
    h.reset();
    if (row.reuse === 'kernel') h.unfriendly('reuse_at_entry');
    const k = new addon.Kernel(withEcho());
    h.kernel.scriptAssign({ mode: 'hold' });
    try {
      for (let n = 0; n < ROUNDS; n++) await round(k, row, n);
      // Every record the reports let go of is freed: nothing pending, nothing
      // kept for a Tasker once the threads that reported have ended.
      await until(() => {
        const c = h.counts().total;
        return c.pendingTasks === 0 && c.keptTaskers === 0 && c.liveTargets === 0;
      }, 'no pending task, kept record or callback left');
      assert.deepStrictEqual(h.kernel.heldTasks(), []);
    } finally {
      h.releaseReports();
      h.stopReports(0);
      h.reset();
    }
    k.CheckConnect();
  });
}

test('a call result settles exactly its own call: the plugin hands the id out again as its report begins', T, async () => {
  h.reset();
  h.unfriendly('reuse_at_entry');
  const k = new addon.Kernel(withEcho());
  const echo = new addon.Create('echo');
  h.plugin.scriptAsync('echo', { mode: 'hold' });
  try {
    for (let n = 0; n < 50; n++) {
      const calls = [];
      const first = JSON.parse(echo.DirectCall(1, 2, `first ${n}`, (r) => calls.push(['first', r.caller_id, r.result_data])));
      const id = first.caller_id;
      h.stopReports(1);
      h.plugin.raiseCallLater('echo', { callerId: id, returnCode: 0, returnInfo: 'ok', resultData: `for first ${n}` });
      await until(() => h.heldReports() === 1, `call round ${n}: the report stopped after its entry`);
      await until(() => h.kernel.freeIds().at(-1) === id, `call round ${n}: the plugin freeing the id of the report in progress`);
      const second = JSON.parse(echo.DirectCall(1, 2, `second ${n}`, (r) => calls.push(['second', r.caller_id, r.result_data])));
      assert.strictEqual(second.caller_id, id, `call round ${n}: the plugin did not hand the id out again`);
      h.releaseReports();
      await until(() => calls.length === 1, `call round ${n}: the first call's result`);
      assert.deepStrictEqual(calls, [['first', id, `for first ${n}`]]);
      assert.strictEqual(h.plugin.raiseCall('echo', { callerId: id, returnCode: 0, returnInfo: 'ok', resultData: `for second ${n}` }), null,
        `call round ${n}: the second call's report found no call`);
      await until(() => calls.length === 2, `call round ${n}: the second call's result`);
      assert.deepStrictEqual(calls[1], ['second', id, `for second ${n}`]);
    }
  } finally {
    h.releaseReports();
    h.stopReports(0);
    h.reset();
  }
  k.CheckConnect();
  echo.UnsubscribeInfo(0);  // reads the binding until its calls are in
});
