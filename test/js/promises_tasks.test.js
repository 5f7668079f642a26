'use strict';
// assignTask of kovren-js/promises: the task result, a task that failed in
// the kernel, each failure the addon returns or throws, and cancellation by
// AbortSignal before and while the task is pending, with the kernel's later
// report dropped.
const test = require('node:test');
const assert = require('node:assert');
const {
  addon, h, ensureKernel, until, promises, task, watchedController, state, settled,
} = require('./fixtures/promises_common');
const { within } = require('../deadline');

const { assignTask } = promises;
const TIMEOUT = { timeout: 60000 };

function fresh() {
  h.reset();
  return ensureKernel();
}

// The task is gone from the pending-task map: its report has come in.
const reported = (kernel, id) => () => kernel.CancelTask(id).return_info === '任务取消发起失败！任务信息不存在！';

test('resolves with the task result record, also through GetKernel(); a failed task rejects with its result', TIMEOUT, async () => {
  const kernel = fresh();
  const r = await within(assignTask(kernel, task({ common_args: 'promised' })), 'the task result');
  assert.deepStrictEqual(Object.keys(r), ['return_code', 'return_info', 'tasker_id', 'serialize_type', 'result_data']);
  assert.strictEqual(r.return_code, 0);
  assert.strictEqual(r.result_data, 'promised');
  assert.strictEqual((await within(assignTask(addon.GetKernel(), task({ common_args: 'handle' })), 'the task result through GetKernel()')).result_data, 'handle');

  // The kernel's own negative code rejects, with the whole result attached.
  h.kernel.scriptAssign({ mode: 'hold' });
  const p = assignTask(kernel, task());
  const [id] = h.kernel.heldTasks();
  assert.strictEqual(h.kernel.reportTask({ taskerId: id, returnCode: -3, returnInfo: 'failed', resultData: '' }), null);
  const s = await settled(p, 'the failed task to reject');
  assert.ok(s.error instanceof Error);
  assert.deepStrictEqual([s.error.message, s.error.code, s.error.return_code], ['failed', 'KOVREN_JS_FAILED', -3]);
  assert.deepStrictEqual(s.error.result, { return_code: -3, return_info: 'failed', tasker_id: id, serialize_type: 0, result_data: '' });
});

test('rejects with the returned failure status, assigning nothing that could call back', TIMEOUT, async () => {
  const kernel = fresh();
  const cases = [
    { name: 'refused by the kernel', script: { mode: 'refuse', code: -7, text: 'busy' }, t: task(), status: [-7, 'busy'] },
    { name: 'a key missing', t: { ...task(), common_args: undefined }, status: [-2, '任务参数异常！'] },
    { name: 'split_size against custom_args', t: task({ split_size: 2, custom_args: ['a'] }), status: [-1, '任务参数异常！'] },
    { name: 'not an object', t: 42, status: [-1, '入参类型异常！'] },
  ];
  for (const c of cases) {
    h.reset();
    if (c.script) h.kernel.scriptAssign(c.script);
    const e = await within(assignTask(kernel, c.t), `${c.name}: the rejection`).then(() => assert.fail(`${c.name}: resolved`), (err) => err);
    assert.ok(e instanceof Error, c.name);
    const [code, info] = c.status;
    assert.strictEqual(e.message, info, c.name);
    assert.strictEqual(e.code, 'KOVREN_JS_REFUSED', c.name);
    assert.strictEqual(e.return_code, code, c.name);
    assert.deepStrictEqual(e.status, { return_code: code, return_info: info, tasker_id: 0 }, c.name);
  }
  h.reset();
  // Through a GetKernel() handle: the same status, the same rejection.
  const viaHandle = await within(assignTask(addon.GetKernel(), 42), 'the rejection through GetKernel()').catch((err) => err);
  assert.deepStrictEqual([viaHandle.code, viaHandle.return_code, viaHandle.message], ['KOVREN_JS_REFUSED', -1, '入参类型异常！']);
});

test('rejects with what AssignTask throws, and for options it cannot use', TIMEOUT, async () => {
  const kernel = fresh();
  const before = h.kernel.counters().assigns;
  let thrown;
  try { addon.Kernel.prototype.AssignTask.call({}, task(), () => {}); } catch (err) { thrown = err; }
  assert.ok(thrown, 'AssignTask on a plain object throws');
  const wrongReceiver = await within(assignTask({ AssignTask: addon.Kernel.prototype.AssignTask, CancelTask() {} }, task()),
    'the rejection for a plain object').catch((err) => err);
  assert.strictEqual(wrongReceiver.constructor, thrown.constructor);
  assert.strictEqual(wrongReceiver.message, thrown.message);

  const { signal } = new AbortController();
  for (const [name, args, code] of [
    ['options not an object', [kernel, task(), 5], 'ERR_INVALID_ARG_TYPE'],
    ['a signal that is not one', [kernel, task(), { signal: { aborted: false } }], 'ERR_INVALID_ARG_TYPE'],
    ['a signal with a handle that cannot cancel', [addon.GetKernel(), task(), { signal }], 'ERR_INVALID_ARG_TYPE'],
  ]) {
    const e = await within(assignTask(...args), `${name}: the rejection`).then(() => assert.fail(`${name}: resolved`), (err) => err);
    assert.ok(e instanceof TypeError, name);
    assert.strictEqual(e.code, code, name);
  }
  assert.strictEqual(h.kernel.counters().assigns, before, 'nothing was assigned');
});

test('an already aborted signal assigns nothing and rejects with its reason', TIMEOUT, async () => {
  const kernel = fresh();
  const before = h.kernel.counters();
  const plain = new AbortController();
  plain.abort();
  const e = await within(assignTask(kernel, task(), { signal: plain.signal }), 'the rejection for an aborted signal').catch((err) => err);
  assert.strictEqual(e, plain.signal.reason);
  assert.strictEqual(e.name, 'AbortError');
  const reason = new Error('stop');
  const own = new AbortController();
  own.abort(reason);
  assert.strictEqual(await within(assignTask(kernel, task(), { signal: own.signal }), 'the rejection with the signal\'s own reason').catch((err) => err), reason);
  const after = h.kernel.counters();
  assert.strictEqual(after.assigns, before.assigns);
  assert.strictEqual(after.taskerIds, before.taskerIds, 'no tasker id was drawn');
});

test('an abort while pending cancels the task, rejects with the reason and drops the report', TIMEOUT, async () => {
  const kernel = fresh();
  // The kernel holds the task, so the abort surely comes first.
  h.kernel.scriptAssign({ mode: 'hold' });
  const w = watchedController();
  const p = assignTask(kernel, task(), { signal: w.signal });
  const [id] = h.kernel.heldTasks();
  assert.strictEqual(await state(p), 'pending');
  assert.strictEqual(w.listeners(), 1);
  const reason = new Error('enough');
  w.controller.abort(reason);
  assert.strictEqual(h.kernel.lastCancelled(), id, 'CancelTask was called for the task');
  assert.deepStrictEqual(await state(p), { error: reason });
  assert.strictEqual(w.listeners(), 0, 'the abort listener is gone');
  // The kernel reports the cancelled task (code -9); the report goes nowhere.
  await until(reported(kernel, id), 'the cancelled task to be reported');

  // The same with the kernel running the task: it reports -9 on cancel.
  h.reset();
  const ac = new AbortController();
  const slow = assignTask(kernel, task({ method_id: 1, common_args: '60000' }), { signal: ac.signal });
  const tasker = h.kernel.lastTasker().taskerId;
  ac.abort();
  assert.strictEqual((await within(slow, 'the aborted running task\'s rejection').catch((err) => err)).name, 'AbortError');
  await until(reported(kernel, tasker), 'the cancelled task to be reported');
});

test('a cancel that fails still rejects with the reason; one that throws rejects with its error', TIMEOUT, async () => {
  const kernel = fresh();
  h.kernel.scriptAssign({ mode: 'hold' });
  h.kernel.scriptCancel({ code: -4, text: 'nope' });
  const ac = new AbortController();
  const p = assignTask(kernel, task(), { signal: ac.signal });
  ac.abort();
  assert.strictEqual(await within(p, 'the rejection after a failed cancel').catch((err) => err), ac.signal.reason);

  h.kernel.scriptCancel(null);
  h.kernel.throwFrom('CancelTask', { what: 'cancel broke' });
  const ac2 = new AbortController();
  const p2 = assignTask(kernel, task(), { signal: ac2.signal });
  ac2.abort();
  const e = await within(p2, 'the rejection after a throwing cancel').catch((err) => err);
  assert.ok(e instanceof Error);
  assert.strictEqual(e.message, 'cancel broke');
  h.kernel.throwFrom('CancelTask', null);
  for (const id of h.kernel.heldTasks()) h.kernel.reportTask({ taskerId: id });
});

test('a result delivered before the abort resolves, and the late abort cancels nothing', TIMEOUT, async () => {
  const kernel = fresh();
  const w = watchedController();
  const r = await within(assignTask(kernel, task({ common_args: 'first' }), { signal: w.signal }), 'the task result');
  assert.strictEqual(r.result_data, 'first');
  assert.strictEqual(w.listeners(), 0, 'settling removed the abort listener');
  const cancelled = h.kernel.lastCancelled();
  w.controller.abort();
  assert.strictEqual(h.kernel.lastCancelled(), cancelled);

  // A refusal also leaves nothing on the signal.
  h.kernel.scriptAssign({ mode: 'refuse', code: -7, text: 'busy' });
  const w2 = watchedController();
  assert.strictEqual((await within(assignTask(kernel, task(), { signal: w2.signal }), 'the refused task\'s rejection').catch((err) => err)).return_code, -7);
  assert.strictEqual(w2.listeners(), 0);
});

test('a task getter that aborts the signal: the task is cancelled and the promise rejects', TIMEOUT, async () => {
  const kernel = fresh();
  h.kernel.scriptAssign({ mode: 'hold' });
  const ac = new AbortController();
  const t = task();
  Object.defineProperty(t, 'common_args', { get() { ac.abort(); return 'x'; }, enumerable: true });
  const p = assignTask(kernel, t, { signal: ac.signal });
  assert.strictEqual(await within(p, 'the rejection for an abort from a getter').catch((err) => err), ac.signal.reason);
  const id = h.kernel.lastTasker().taskerId;
  assert.strictEqual(h.kernel.lastCancelled(), id);
  await until(reported(kernel, id), 'the cancelled task to be reported');
});
