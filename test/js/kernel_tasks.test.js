'use strict';
// AssignTask and CancelTask: argument checks, the task object's conversion,
// every status they return, synchronous waits and their timeouts, results
// reported from inside the kernel's own AssignTask, late results, and a
// cancel from another environment while a task is on its way into the
// kernel.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const { addon, h, config, task, sleep, until, pause, notFound, root } = require('./fixtures/kernel_common');

const T = { timeout: 30000 };
const status = (code, info, id = 0) => ({ return_code: code, return_info: info, tasker_id: id });
const result = (code, info, id, st, data) =>
  ({ return_code: code, return_info: info, tasker_id: id, serialize_type: st, result_data: data });

const k = new addon.Kernel(config());
const noop = () => {};

// Held tasks keep their callbacks (and so the process) alive until reported:
// report whatever a test left held before the harness forgets it.
const settle = () => {
  for (const id of h.kernel.heldTasks()) h.kernel.reportTask({ taskerId: id, d: -1 });
};
test.beforeEach(() => { settle(); h.reset(); });
test.after(settle);

test('argument count and type statuses, checked before anything else', () => {
  const rows = [
    [() => k.AssignTask(), status(-1, '入参数量异常！')],
    [() => k.AssignTask(task(), noop, 1), status(-1, '入参数量异常！')],
    [() => k.AssignTask(42), status(-1, '入参类型异常！')],
    [() => k.AssignTask('task'), status(-1, '入参类型异常！')],
    [() => k.AssignTask(null, noop), status(-1, '入参类型异常！')],
    [() => k.CancelTask(), status(-1, '入参数量异常！')],
    [() => k.CancelTask(1, 2), status(-1, '入参数量异常！')],
    [() => k.CancelTask('1'), status(-1, '入参类型异常！')],
    [() => k.CancelTask(1n), status(-1, '入参类型异常！')],
    [() => addon.GetKernel().AssignTask(), status(-1, '入参数量异常！')],
    [() => addon.GetKernel().AssignTask(7), status(-1, '入参类型异常！')],
  ];
  for (const [call, expected] of rows) assert.deepStrictEqual(call(), expected, call.toString());
  assert.strictEqual(h.kernel.counters().assigns, 0);
  assert.strictEqual(h.kernel.counters().cancels, 0);
});

// Conversion of the task object, seen through the Tasker the kernel got.
const conversions = [
  ['all keys, split 3 with 3 parts', { split_size: 3, custom_args: ['a', 'b', 'c'] }, 0],
  ['split 3 with 2 parts', { split_size: 3, custom_args: ['a', 'b'] }, -1],
  ['split 1 with 2 parts', { split_size: 1, custom_args: ['a', 'b'] }, 0],
  ['split 0 with none', { split_size: 0, custom_args: [] }, 0],
  ['split 2 with 2 parts', { split_size: 2, custom_args: ['a', 'b'] }, 0],
  ['split 2 with 1 part', { split_size: 2, custom_args: ['a'] }, -1],
  ['split 2 with 3 parts', { split_size: 2, custom_args: ['a', 'b', 'c'] }, -1],
  ['split 2 with none', { split_size: 2, custom_args: [] }, -1],
  ['split -2 with 5 parts', { split_size: -2, custom_args: ['1', '2', '3', '4', '5'] }, 0],
  ['tasker_id a numeric string', { tasker_id: '7' }, -2],
  ['method_id a boolean', { method_id: true }, -2],
  ['plugin_id a number', { plugin_id: 3 }, -2],
  ['custom_args missing', { custom_args: undefined }, -2],
  ['custom_args array-like', { custom_args: { 0: 'a', length: 1 } }, -2],
  ['custom_args a string then a number', { custom_args: ['a', 1] }, -2],
  // eslint-disable-next-line no-sparse-arrays
  ['custom_args with a hole', { custom_args: ['a', , 'c'] }, -2],
  // A length the array does not fill: refused at its first hole, without
  // room made for the length it claims (that much would not fit in memory).
  ['custom_args sparse, length 2^32-1', { custom_args: Object.assign([], { length: 2 ** 32 - 1 }) }, -2],
  ['custom_args sparse after 3 elements', { custom_args: Object.assign(['a', 'b', 'c'], { length: 2 ** 31 }) }, -2],
  ['custom_args of 5000 elements', { custom_args: Array.from({ length: 5000 }, (_, i) => `p${i}`) }, 0],
  ['empty strings', { plugin_id: '', common_args: '' }, 0],
];

test('a task object that fails conversion returns its code (-1 or -2) and never reaches the kernel', () => {
  h.kernel.scriptAssign({ mode: 'hold' });
  for (const [name, over, code] of conversions) {
    const t = task(over);
    for (const key of Object.keys(over)) if (over[key] === undefined) delete t[key];
    const r = k.AssignTask(t, noop);
    if (code === 0) assert.strictEqual(r.return_code, 0, name);
    else assert.deepStrictEqual(r, status(code, '任务参数异常！'), name);
  }
  assert.strictEqual(h.kernel.counters().assigns, conversions.filter((c) => c[2] === 0).length,
    'only converted tasks reach the kernel');
});

test('a function without task properties, and a throwing getter, give -2 and throw nothing', () => {
  assert.deepStrictEqual(k.AssignTask(function () {}), status(-2, '任务参数异常！'));
  const t = task();
  Object.defineProperty(t, 'grain_size', { get() { throw new Error('getter'); } });
  assert.deepStrictEqual(k.AssignTask(t, noop), status(-2, '任务参数异常！'));
  // Inherited properties count.
  h.kernel.scriptAssign({ mode: 'hold' });
  assert.strictEqual(k.AssignTask(Object.create(task({ tasker_id: 77 })), noop).tasker_id, 77);
});

// Strings of 255, 256 and 257 UTF-8 bytes whose last character (2, 3 or 4
// bytes) starts before byte 256 and ends at or after it.
const crossingBuffer = [];
for (const ch of ['é', '€', '𝄞']) {
  const n = Buffer.byteLength(ch);
  for (const total of [255, 256, 257]) crossingBuffer.push('a'.repeat(total - n) + ch);
  crossingBuffer.push(`${'a'.repeat(255)}${ch}tail`, `${'a'.repeat(254)}${ch}`);
}

test('numbers go through the 32-bit conversion; strings whole', () => {
  h.kernel.scriptAssign({ mode: 'hold' });
  const rows = [
    [{ tasker_id: 7.9 }, (t) => t.taskerId === 7],
    [{ timeout_wait: 2 ** 32 + 5 }, (t) => t.timeoutWait === 5],
    [{ grain_size: NaN, split_size: Infinity }, (t) => t.grainSize === 0 && t.splitSize === 0],
    [{ method_id: -3.5 }, (t) => t.methodId === -3],
    [{ common_args: 'a\0b€', plugin_id: 'p' }, (t) => t.commonArgs === 'a\0b€' && t.commonArgsBytes.length === 6 && t.pluginId === 'p'],
    [{ serialize_type: 3, distribute_type: 4, custom_args: ['x', 'y'] },
      (t) => t.serializeType === 3 && t.distributeType === 4 && t.customArgs.join() === 'x,y'],
    [{ grain_size: 2 ** 63 + 4096, method_id: -(2 ** 63) - 4096, timeout_wait: 2 ** 63 },
      (t) => t.grainSize === 4096 && t.methodId === -4096 && t.timeoutWait === 0],
    // Around the end of the short-string read buffer, with a character of
    // several bytes across it.
    ...crossingBuffer.map((s) => [{ common_args: s, plugin_id: s, custom_args: ['x', s] },
      (t) => t.commonArgs === s && t.commonArgsBytes.length === Buffer.byteLength(s) &&
        t.pluginId === s && t.customArgs[1] === s]),
  ];
  for (const [over, check] of rows) {
    k.AssignTask(task(over), noop);
    const seen = h.kernel.lastTasker();
    assert.ok(check(seen), `${JSON.stringify(over)} -> ${JSON.stringify(seen)}`);
  }
});

test('a tasker id of 0 or less is drawn from the kernel', () => {
  h.kernel.scriptAssign({ mode: 'hold' });
  for (const id of [0, -3.5, -1]) {
    const before = h.kernel.counters().taskerIds;
    const r = k.AssignTask(task({ tasker_id: id }), noop);
    assert.strictEqual(h.kernel.counters().taskerIds, before + 1);
    assert.ok(r.tasker_id > 0);
    assert.deepStrictEqual(r, status(0, '异步任务下达完成。', r.tasker_id));
    assert.strictEqual(h.kernel.lastTasker().taskerId, r.tasker_id, 'the kernel gets the drawn id');
  }
  const own = k.AssignTask(task({ tasker_id: 4242 }), noop);
  assert.strictEqual(own.tasker_id, 4242);
});

test('a callback that is not a function throws the runtime error, after drawing an id, registering nothing', () => {
  for (const bad of [5, undefined, null, 'f', {}]) {
    const before = h.kernel.counters();
    assert.throws(() => k.AssignTask(task(), bad), { message: 'Invalid argument' }, String(bad));
    const after = h.kernel.counters();
    assert.strictEqual(after.taskerIds, before.taskerIds + 1);
    assert.strictEqual(after.assigns, before.assigns, 'the kernel is not called');
  }
  assert.throws(() => k.AssignTask(task({ tasker_id: 31 }), 5));
  assert.deepStrictEqual(k.CancelTask(31), status(-1, '任务取消发起失败！任务信息不存在！'));
});

test('a refused task returns the kernel\'s code and text and never calls back', T, async () => {
  h.kernel.scriptAssign({ mode: 'refuse', code: -7, text: 'busy' });
  let called = 0;
  assert.deepStrictEqual(k.AssignTask(task({ tasker_id: 61 }), () => called++), status(-7, 'busy'));
  assert.deepStrictEqual(k.AssignTask(task({ tasker_id: 62 })), status(-7, 'busy'));
  assert.deepStrictEqual(k.CancelTask(61), status(-1, '任务取消发起失败！任务信息不存在！'), 'the entry went');
  assert.strictEqual(h.kernel.reportTask({ taskerId: 61, d: 1 }), notFound(1, 61));
  await sleep(20);
  assert.strictEqual(called, 0);
});

test('synchronous: a result reported inside the kernel call is returned, even with timeout 0', () => {
  for (const timeout of [0, -1, 5]) {
    h.kernel.scriptAssign({
      mode: 'report',
      report: { a: 1, c: 0, d: 2, serializeType: 4, returnCode: -3, returnInfo: '', resultData: 'x\0y' },
    });
    const r = k.AssignTask(task({ tasker_id: 70, timeout_wait: timeout }));
    assert.deepStrictEqual(r, result(-3, '', 70, 4, 'x\0y'));
    assert.deepStrictEqual(Object.keys(r), ['return_code', 'return_info', 'tasker_id', 'serialize_type', 'result_data']);
    assert.deepStrictEqual(k.CancelTask(70), status(-1, '任务取消发起失败！任务信息不存在！'), 'the waiter removed the entry');
  }
});

test('synchronous: a result from a kernel thread ends the wait at once', T, () => {
  // The real kernel answers from its workers well within the timeout.
  const r = k.AssignTask(task({ common_args: 'fast', timeout_wait: 20 }));
  assert.deepStrictEqual(r, result(0, 'ok', r.tasker_id, 1, 'fast'));
});

test('synchronous timeout: cancel issued, or cancel refused with the kernel\'s text', () => {
  h.kernel.scriptAssign({ mode: 'hold' });
  h.kernel.scriptCancel({ code: 0, text: 'fine' });
  assert.deepStrictEqual(k.AssignTask(task({ tasker_id: 80, timeout_wait: 0 })), status(-1, '同步任务处理超时！任务取消发起完成。'));
  assert.strictEqual(h.kernel.lastCancelled(), 80);
  h.kernel.scriptCancel({ code: -4, text: 'nope' });
  assert.deepStrictEqual(k.AssignTask(task({ tasker_id: 81, timeout_wait: 0 })), status(-4, '同步任务处理超时！任务取消发起失败！nope'));
  assert.strictEqual(h.kernel.lastCancelled(), 81);
  // Both entries stay until their late reports.
  h.kernel.scriptCancel({ code: 0, text: 'fine' });
  assert.deepStrictEqual(k.CancelTask(80), status(0, '任务取消发起完成。', 80));
});

test('a late synchronous result is discarded and its entry removed', () => {
  h.kernel.scriptAssign({ mode: 'hold' });
  h.kernel.scriptCancel({ code: 0, text: 'fine' });
  assert.deepStrictEqual(k.AssignTask(task({ tasker_id: 90, timeout_wait: 0 })), status(-1, '同步任务处理超时！任务取消发起完成。'));
  assert.strictEqual(h.kernel.reportTask({ taskerId: 90, d: 1, returnInfo: 'late', resultData: 'big' }), null);
  assert.deepStrictEqual(k.CancelTask(90), status(-1, '任务取消发起失败！任务信息不存在！'));
  assert.strictEqual(h.kernel.reportTask({ taskerId: 90, d: 1 }), notFound(1, 90));
});

test('asynchronous: a result reported inside the kernel call arrives only after AssignTask returned', T, async () => {
  h.kernel.scriptAssign({
    mode: 'report',
    report: { a: 1, d: 2, serializeType: 1, returnCode: 0, returnInfo: 'ok', resultData: '[1,2]' },
  });
  const got = [];
  let returned = false;
  const r = k.AssignTask(task({ tasker_id: 7 }), function (x) { got.push({ returned, self: this, x }); });
  returned = true;
  assert.deepStrictEqual(r, status(0, '异步任务下达完成。', 7));
  assert.strictEqual(got.length, 0);
  await until(() => got.length === 1, 'the callback');
  await sleep(20);
  assert.strictEqual(got.length, 1);
  assert.strictEqual(got[0].returned, true);
  assert.strictEqual(got[0].self, undefined);
  assert.deepStrictEqual(Object.keys(got[0].x), ['return_code', 'return_info', 'tasker_id', 'serialize_type', 'result_data']);
  assert.deepStrictEqual(got[0].x, result(0, 'ok', 7, 1, '[1,2]'));
});

test('CancelTask finds the pending task by its 32-bit id, issues the cancel or returns the kernel\'s refusal, and leaves the task pending', () => {
  h.kernel.scriptAssign({ mode: 'hold' });
  assert.deepStrictEqual(k.CancelTask(999), status(-1, '任务取消发起失败！任务信息不存在！'));
  k.AssignTask(task({ tasker_id: 1 }), noop);
  h.kernel.scriptCancel({ code: 0, text: 'fine' });
  assert.deepStrictEqual(k.CancelTask(1.7), status(0, '任务取消发起完成。', 1), '1.7 looks up id 1');
  assert.strictEqual(h.kernel.lastCancelled(), 1);
  assert.deepStrictEqual(k.CancelTask(1), status(0, '任务取消发起完成。', 1), 'the task stays pending after a cancel');
  h.kernel.scriptCancel({ code: -4, text: 'nope' });
  assert.deepStrictEqual(k.CancelTask(1), status(-4, '任务取消发起失败！nope'));
  h.kernel.scriptCancel(null);
  // The kernel's own cancel finds the held task and reports it cancelled.
  k.AssignTask(task({ tasker_id: 2 }), noop);
  assert.deepStrictEqual(k.CancelTask(2), status(0, '任务取消发起完成。', 2));
});

test('a cancelled asynchronous task is reported through its callback once', T, async () => {
  h.kernel.scriptAssign({ mode: 'hold' });
  const got = [];
  const r = k.AssignTask(task(), (x) => got.push(x));
  assert.deepStrictEqual(k.CancelTask(r.tasker_id), status(0, '任务取消发起完成。', r.tasker_id));
  await until(() => got.length === 1, 'the cancelled report');
  assert.deepStrictEqual(got[0], result(-9, 'task cancelled', r.tasker_id, 1, ''));
  assert.deepStrictEqual(k.CancelTask(r.tasker_id), status(-1, '任务取消发起失败！任务信息不存在！'));
});

test('a task a worker assigns through GetKernel() cannot be cancelled before the kernel has it', T, async () => {
  // The kernel pauses inside AssignTask before it looks at the Tasker; the
  // main thread's CancelTask in that window must not hand it the Tasker.
  h.kernel.scriptAssign({ mode: 'run', pauseMs: 400 });
  const id = 4242;
  const reached = new Int32Array(new SharedArrayBuffer(4));
  const src = `
    const { workerData, parentPort } = require('node:worker_threads');
    const addon = require(${JSON.stringify(path.join(root, 'index.js'))});
    const reached = new Int32Array(workerData.sab);
    Atomics.store(reached, 0, 1);
    Atomics.notify(reached, 0);
    const task = { tasker_id: ${id}, method_id: 1, plugin_id: '', grain_size: 0, split_size: 0,
      timeout_wait: 5, serialize_type: 1, distribute_type: 0, common_args: '10000', custom_args: [] };
    const status = addon.GetKernel().AssignTask(task, (r) => parentPort.postMessage({ result: r }));
    parentPort.postMessage({ status });
  `;
  const w = new Worker(src, { eval: true, workerData: { sab: reached.buffer } });
  const got = [];
  w.on('message', (m) => got.push(m));
  try {
    assert.notStrictEqual(Atomics.wait(reached, 0, 0, 20000), 'timed-out', 'the worker did not reach AssignTask');
    pause(100);
    const during = k.CancelTask(id);
    const cancelledDuring = h.kernel.lastCancelled();
    const assigned = await until(() => got.find((m) => m.status), 'the worker\'s AssignTask status');
    assert.deepStrictEqual(assigned.status, status(0, '异步任务下达完成。', id));
    assert.deepStrictEqual(during, status(-1, '任务取消发起失败！任务信息不存在！'), 'not found while the kernel has not accepted it');
    assert.strictEqual(cancelledDuring, null, 'the kernel was handed no Tasker to cancel');
    // Once accepted it is found from every environment.
    assert.deepStrictEqual(k.CancelTask(id), status(0, '任务取消发起完成。', id));
    const reported = await until(() => got.find((m) => m.result), 'the cancelled task\'s result in the worker');
    assert.deepStrictEqual(reported.result, result(-9, 'task cancelled', id, 1, ''));
  } finally {
    await w.terminate();
  }
});

test('GetKernel().AssignTask runs on the current object with the same checks and results', T, async () => {
  h.kernel.scriptAssign({ mode: 'hold' });
  const via = addon.GetKernel();
  const got = [];
  const r = via.AssignTask(task({ tasker_id: 300 }), (x) => got.push(x.tasker_id));
  assert.deepStrictEqual(r, status(0, '异步任务下达完成。', 300));
  assert.strictEqual(h.kernel.reportTask({ taskerId: 300, d: 0 }), null);
  await until(() => got.length === 1, 'the callback');
  assert.deepStrictEqual(got, [300]);
  h.kernel.scriptAssign({ mode: 'refuse', code: -5, text: 'no' });
  assert.deepStrictEqual(via.AssignTask(task()), status(-5, 'no'));
});
