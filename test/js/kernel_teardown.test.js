'use strict';
// Whole processes: the local kernel end to end, processes that must end by
// themselves, worker environments that go away with tasks outstanding, and
// process.exit() while kernel threads report.
const test = require('node:test');
const assert = require('node:assert');
const { runChild, notFound } = require('./fixtures/kernel_common');

const T = { timeout: 90000 };
const status = (code, info, id = 0) => ({ return_code: code, return_info: info, tasker_id: id });
const result = (code, info, id, st, data) =>
  ({ return_code: code, return_info: info, tasker_id: id, serialize_type: st, result_data: data });

function ok(r) {
  assert.strictEqual(r.error, undefined, `the child did not end by itself: ${r.error}`);
  assert.strictEqual(r.signal, null, r.stderr);
  assert.strictEqual(r.status, 0, r.stderr);
  assert.ok(r.result, r.stdout + r.stderr);
  return r.result;
}

test('end to end on the local kernel; the process ends by itself', T, () => {
  const r = ok(runChild('e2e'));
  assert.deepStrictEqual(r.syncEcho, result(0, 'ok', r.syncEcho.tasker_id, 1, 'echo me'));
  assert.deepStrictEqual(r.syncSplit, result(0, 'ok', r.syncSplit.tasker_id, 1, 'abc'));
  assert.deepStrictEqual(r.syncTimeout, status(-1, '同步任务处理超时！任务取消发起完成。'));
  assert.deepStrictEqual(r.viaGetKernel, result(0, 'ok', r.viaGetKernel.tasker_id, 1, 'via'));
  for (const key of ['asyncEcho', 'asyncSplit', 'asyncSlow']) {
    assert.deepStrictEqual(r[key], status(0, '异步任务下达完成。', r[key].tasker_id), key);
  }
  assert.deepStrictEqual(r.cancel, status(0, '任务取消发起完成。', r.asyncSlow.tasker_id));
  assert.deepStrictEqual(r.asyncResults, [
    result(0, 'ok', r.asyncEcho.tasker_id, 1, 'later'),
    result(0, 'ok', r.asyncSplit.tasker_id, 1, 'xy'),
    result(-9, 'task cancelled', r.asyncSlow.tasker_id, 1, ''),
  ]);
  assert.strictEqual(r.test, 3);
});

test('a replaced task lets go of its callback: the later task gets the result, the process ends', T, () => {
  const r = ok(runChild('replaced'));
  assert.deepStrictEqual(r.first, status(0, '异步任务下达完成。', 50));
  assert.deepStrictEqual(r.second, status(0, '异步任务下达完成。', 50));
  assert.strictEqual(r.report1, null);
  assert.strictEqual(r.report2, notFound(2, 50));
  assert.deepStrictEqual(r.calls, [['second', 'done']]);
});

test('a refused asynchronous task does not keep the process alive', T, () => {
  const r = ok(runChild('refused-exit'));
  assert.deepStrictEqual(r.r, status(-7, 'busy'));
});

test('a worker gone with tasks outstanding: their entries go with it', T, () => {
  const r = ok(runChild('worker-exit-pending'));
  assert.strictEqual(r.r.return_code, 0);
  assert.strictEqual(r.report, r.expected);
  assert.deepStrictEqual(r.cancel, status(-1, '任务取消发起失败！任务信息不存在！'));
});

test('a worker terminated with thousands of results queued: this thread\'s results still arrive, the process ends', T, () => {
  const r = ok(runChild('worker-exit-queued', { input: { n: 3000 } }));
  assert.strictEqual(r.n, 3000);
  assert.strictEqual(r.calls, 3003);
  assert.strictEqual(r.thrown, 0);
  assert.deepStrictEqual(r.got, r.own);
  assert.strictEqual(r.late, r.expected);
});

test('a worker\'s own Kernel object gone: the receiver stays, and this thread\'s object gets its results', T, () => {
  const r = ok(runChild('worker-own-kernel'));
  assert.strictEqual(r.receiverKept, true);
  assert.strictEqual(r.report, r.expected);
  assert.strictEqual(r.ownReport, null);
  assert.deepStrictEqual(r.got, [r.own]);
});

test('reports racing with a worker\'s teardown either find nothing or fail to queue', T, () => {
  const r = ok(runChild('teardown-race', { input: { rounds: 10 } }));
  for (const kind of Object.keys(r.texts)) assert.ok(['notFound', 'closing'].includes(kind), kind);
});

test('a report held after its entry while its worker is torn down leaves nothing behind, however its hand-on fails', T, () => {
  const r = ok(runChild('report-across-teardown'));
  assert.deepStrictEqual(r.rounds.map((x) => x.fault), [false, true]);
});

test('several environments with objects of their own, kernel threads reporting at once', T, () => {
  const r = ok(runChild('many-environments'));
  assert.strictEqual(r.replies.length, 4);
  for (const reply of r.replies) {
    assert.strictEqual(reply.calls.length, 150);
    assert.ok(reply.calls.every((c) => c === 1));
    assert.strictEqual(reply.wrong, 0);
    assert.strictEqual(reply.sync, 15);
  }
});

test('process.exit() while kernel threads report ends with the asked code and no signal', T, () => {
  const r = runChild('exit-while-reporting');
  assert.strictEqual(r.signal, null, r.stderr);
  assert.strictEqual(r.status, 3, r.stderr);
  assert.deepStrictEqual(r.result, { delivered: true });
});
