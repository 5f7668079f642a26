'use strict';
// Kernel objects joining the one kernel instance, the current object behind
// GetKernel(), what collection gives back (and when: not while the object's
// own tasks are pending), and the hand-over of the result receiver. Each scenario runs in a process of its own so the instance
// starts absent.
const test = require('node:test');
const assert = require('node:assert');
const { runChild, notFound } = require('./fixtures/kernel_common');

const T = { timeout: 60000 };
const status = (code, info, id = 0) => ({ return_code: code, return_info: info, tasker_id: id });

function ok(r) {
  assert.strictEqual(r.signal, null, r.stderr);
  assert.strictEqual(r.status, 0, r.stderr);
  assert.ok(r.result, r.stdout + r.stderr);
  return r.result;
}

test('GetKernel() gives fresh objects whose AssignTask looks up the current object at call time', T, () => {
  const r = ok(runChild('get-kernel'));
  assert.strictEqual(r.distinct, true);
  assert.deepStrictEqual(r.keys, [['AssignTask'], ['AssignTask']]);
  assert.strictEqual(r.proto, true);
  assert.deepStrictEqual(r.before, status(-1, 'AssignTask 对象 Kernel 为空！'));
  assert.deepStrictEqual(r.after, status(-7, 'busy'), 'a function taken before any Kernel existed');
  assert.deepStrictEqual(r.extra, status(-1, '入参数量异常！'));
});

test('two objects join one instance: one construction, two references, two registrations of the one receiver', T, () => {
  const r = ok(runChild('two-kernels'));
  const pick = ({ constructions, addRef, refCount, setCallbackCalls, distinctReceivers }) =>
    ({ constructions, addRef, refCount, setCallbackCalls, distinctReceivers });
  assert.deepStrictEqual(pick(r.afterA), { constructions: 1, addRef: 1, refCount: 1, setCallbackCalls: 1, distinctReceivers: 1 });
  assert.deepStrictEqual(pick(r.afterB), { constructions: 1, addRef: 2, refCount: 2, setCallbackCalls: 2, distinctReceivers: 1 });
  // The library is handed a receiver that lives for the process, not the
  // object, so whatever it does with the pointer it never reaches a freed one.
  assert.strictEqual(r.afterA.receiver, r.afterB.receiver, 'both register the process-lived receiver');
  assert.strictEqual(r.workers, 2, 'the second configuration is read but not used');
});

for (const [name, fault] of [['a std::exception', { what: 'nope' }], ['a non-standard exception', { nonStd: true }]]) {
  test(`the kernel constructor throwing ${name} leaves a current object without kernel`, T, () => {
    const r = ok(runChild('construct-fault', { input: fault }));
    assert.strictEqual(r.construct.constructFaults, 1);
    assert.strictEqual(r.construct.addRef, 0);
    assert.strictEqual(r.construct.setCallbackCalls, 0);
    assert.strictEqual(r.construct.instance, false);
    assert.deepStrictEqual(r.CheckConnect, { error: 'CheckConnect 对象 Kernel 为空！' });
    assert.deepStrictEqual(r.GetTaskerID, { error: 'GetTaskerID 对象 Kernel 为空！' });
    assert.deepStrictEqual(r.Test, { error: 'Test 对象 Kernel 为空！' });
    assert.deepStrictEqual(r.TestJson, { error: 'TestJson 对象 Kernel 为空！' });
    assert.deepStrictEqual(r.TestJsonCount, { error: 'TestJson 入参数量异常！' }, 'count is checked before the kernel');
    assert.deepStrictEqual(r.TestJsonType, { error: 'TestJson 入参类型异常！' });
    assert.deepStrictEqual(r.TestAsync, { error: 'TestAsync 对象 Kernel 为空！' });
    assert.deepStrictEqual(r.TestAsyncType, { error: 'TestAsync 入参类型异常！' });
    assert.deepStrictEqual(r.StartRemote, status(-1, '对象 Kernel 为空！'));
    assert.deepStrictEqual(r.StopRemote, status(-1, '对象 Kernel 为空！'));
    assert.deepStrictEqual(r.AssignTask, status(-1, '对象 Kernel 为空！'));
    assert.deepStrictEqual(r.AssignTaskCount, status(-1, '入参数量异常！'));
    assert.deepStrictEqual(r.AssignTaskType, status(-1, '入参类型异常！'));
    assert.deepStrictEqual(r.CancelTask, status(-1, '对象 Kernel 为空！'));
    assert.deepStrictEqual(r.CancelTaskType, status(-1, '入参类型异常！'));
    assert.deepStrictEqual(r.current, status(-1, '对象 Kernel 为空！'), 'the object is current');
    assert.deepStrictEqual(r.rejected, { error: 'JS_Kernel 入参提取异常！A string was expected' });
    assert.deepStrictEqual(r.stillCurrent, status(-1, '对象 Kernel 为空！'));
    assert.deepStrictEqual(r.joined, status(-7, 'busy'));
    assert.strictEqual(r.final.constructions, 1);
    assert.strictEqual(r.final.addRef, 1);
  });
}

test('collecting any Kernel object, rejected or not current, empties the current pointer', T, () => {
  const r = ok(runChild('gc-current'));
  const empty = status(-1, 'AssignTask 对象 Kernel 为空！');
  assert.deepStrictEqual(r.start, status(-7, 'busy'));
  assert.deepStrictEqual(r.afterRejected, empty);
  assert.deepStrictEqual(r.othersWork, [status(-7, 'busy'), status(-7, 'busy')], 'living objects keep working');
  assert.deepStrictEqual(r.again, status(-7, 'busy'), 'a new object becomes current');
  assert.deepStrictEqual(r.afterNonCurrent, empty);
  assert.strictEqual(r.counters.delRef, 1, 'the rejected object held no reference');
  assert.strictEqual(r.counters.refCount, 2);
});

test('the last holder collected gives back one reference and the kernel goes', T, () => {
  const r = ok(runChild('delref'));
  assert.strictEqual(r.before.refCount, 1);
  assert.strictEqual(r.after.delRef, 1);
  assert.strictEqual(r.after.disposals, 1);
  assert.strictEqual(r.after.instance, false);
  assert.strictEqual(r.after.receiver, null, 'no instance, no receiver');
  assert.strictEqual(r.after.setCallbackCalls, 1, 'registered once, never withdrawn');
  assert.strictEqual(r.rebuilt.constructions, 2);
  assert.strictEqual(r.rebuilt.refCount, 1);
});

test('constructions at the same moment in several environments build one instance', T, () => {
  const workers = 6;
  const r = ok(runChild('concurrent-construct', { input: { workers } }));
  assert.deepStrictEqual(r.kinds, Array(workers).fill('number'));
  assert.strictEqual(r.counters.constructions, 1);
  assert.strictEqual(r.counters.addRef, workers);
  assert.strictEqual(r.counters.refCount, workers);
  assert.strictEqual(r.counters.setCallbackCalls, workers);
  assert.strictEqual(r.end.delRef, workers);
  assert.strictEqual(r.end.disposals, 1);
  assert.strictEqual(r.end.receiver, null);
});

test('an object goes only once its own task\'s result is in; a report after that finds nothing', T, () => {
  const r = ok(runChild('receiver-handover'));
  assert.strictEqual(r.heldB, true, 'not collected while its task is pending');
  assert.strictEqual(r.reportA, null);
  assert.strictEqual(r.reportB, null, 'the dropped object\'s task is delivered');
  assert.deepStrictEqual(r.got, [['a', 501], ['b', 502]]);
  assert.strictEqual(r.receiverAfterB, true, 'the receiver stays registered');
  assert.strictEqual(r.lateB, notFound(3, 502), 'a report after the object went finds nothing');
  assert.deepStrictEqual(r.bulk, { calls: 200, thrown: 0, delivered: 200 });
});
