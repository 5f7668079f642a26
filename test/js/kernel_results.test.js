'use strict';
// What ReturnTask does with a report: the texts it throws back into the
// kernel's thread, the TestAsync feed, concurrent reports from several kernel
// threads, results routed to the object that assigned the task, and the
// diagnostics methods.
const test = require('node:test');
const assert = require('node:assert');
const { addon, h, config, task, sleep, until, notFound } = require('./fixtures/kernel_common');

const T = { timeout: 30000 };
const status = (code, info, id = 0) => ({ return_code: code, return_info: info, tasker_id: id });
const result = (code, info, id, st, data) =>
  ({ return_code: code, return_info: info, tasker_id: id, serialize_type: st, result_data: data });

const k = new addon.Kernel(config());
const settle = () => {
  for (const id of h.kernel.heldTasks()) h.kernel.reportTask({ taskerId: id, d: -1 });
};
test.beforeEach(() => { settle(); h.reset(); h.kernel.scriptAssign({ mode: 'hold' }); });
test.after(settle);

test('an asynchronous result arrives once, whole; a second report finds nothing', T, async () => {
  const got = [];
  k.AssignTask(task({ tasker_id: 7 }), function (x) { got.push([this, x]); });
  assert.strictEqual(h.kernel.reportTask({
    a: 1, taskerId: 7, c: 0, d: 2, serializeType: 1, returnCode: 0, returnInfo: 'ok', resultData: '[1,2]',
  }), null);
  assert.strictEqual(h.kernel.reportTask({ taskerId: 7, d: 2 }), notFound(2, 7));
  await until(() => got.length === 1, 'the callback');
  await sleep(20);
  assert.strictEqual(got.length, 1);
  assert.strictEqual(got[0][0], undefined);
  assert.deepStrictEqual(Object.keys(got[0][1]), ['return_code', 'return_info', 'tasker_id', 'serialize_type', 'result_data']);
  assert.deepStrictEqual(got[0][1], result(0, 'ok', 7, 1, '[1,2]'));
});

test('codes, empty texts and embedded zero bytes pass through unchanged', T, async () => {
  const got = [];
  const rows = [
    [{ returnCode: -12, returnInfo: '', resultData: '' }, result(-12, '', 0, 0, '')],
    [{ returnCode: 3, serializeType: -1, returnInfo: 'i\0j', resultData: Buffer.from('a\0b\0') }, result(3, 'i\0j', 0, -1, 'a\0b\0')],
    [{ returnInfo: '完成', resultData: '数据' }, result(0, '完成', 0, 0, '数据')],
  ];
  for (const [report, expected] of rows) {
    const { tasker_id: id } = k.AssignTask(task(), (x) => got.push(x));
    expected.tasker_id = id;
    assert.strictEqual(h.kernel.reportTask({ ...report, taskerId: id }), null);
  }
  await until(() => got.length === rows.length, 'all callbacks');
  got.sort((p, q) => p.tasker_id - q.tasker_id);
  assert.deepStrictEqual(got, rows.map((r) => r[1]));
  assert.strictEqual(got[1].result_data.length, 4);
});

test('a hand-on that fails loses nothing: the next report of the id delivers', T, async () => {
  const failed = (d, id) => `ReturnTask 结果回调异常！${d} ${id} hand-on fault`;
  // Asynchronous: the entry stays with its callback, the failed report is
  // thrown back, and the next report of the id is the one delivered.
  const got = [];
  k.AssignTask(task({ tasker_id: 71 }), (x) => got.push(x));
  h.failHandOns(1);
  assert.strictEqual(h.kernel.reportTask({ taskerId: 71, d: 3, returnInfo: 'lost' }), failed(3, 71));
  assert.strictEqual(h.counts().here.pendingTasks, 1, 'the entry stays for another report');
  assert.strictEqual(h.kernel.reportTask({ taskerId: 71, d: 3, returnInfo: 'again' }), null);
  await until(() => got.length === 1, 'the callback of the second report');
  await sleep(20);
  assert.deepStrictEqual(got, [result(0, 'again', 71, 0, '')]);
  // Synchronous: the waiter is woken by the second report, not the first.
  h.failHandOns(1);
  h.kernel.reportLater({ taskerId: 72, d: 4, returnInfo: 'lost' }, 30);
  h.kernel.reportLater({ taskerId: 72, d: 4, returnInfo: 'again' }, 200);
  const r = k.AssignTask(task({ tasker_id: 72, timeout_wait: 10 }));
  assert.deepStrictEqual(r, result(0, 'again', 72, 0, ''));
  assert.deepStrictEqual(h.kernel.caught().filter((t) => /hand-on/.test(t)), [failed(3, 71), failed(4, 72)]);
});

test('a report nobody waits for throws the not-found text with parameters 4 and 2', () => {
  for (const [d, id] of [[0, 12345], [-1, 1], [2147483647, -2147483648]]) {
    assert.strictEqual(h.kernel.reportTask({ taskerId: id, d }), notFound(d, id));
  }
  assert.ok(h.kernel.caught().includes(notFound(0, 12345)), 'the text reaches the kernel');
});

test('TestAsync: the next handed-on result feeds f twice, exactly, then never again', T, async () => {
  const calls = [];
  const f = (...args) => calls.push(args);
  const taskGot = [];
  k.AssignTask(task({ tasker_id: 34 }), (x) => taskGot.push(x.tasker_id));
  assert.strictEqual(k.TestAsync(f), 'TestAsync(12,34,56,78,90,0,任务处理完成。,TestAsync)');
  // A report for nobody's task does not feed it.
  assert.strictEqual(h.kernel.reportTask({ a: 12, taskerId: 4040, c: 56, d: 78, serializeType: 90 }), notFound(78, 4040));
  assert.strictEqual(h.kernel.reportTask({
    a: 12, taskerId: 34, c: 56, d: 78, serializeType: 90, returnCode: 5, returnInfo: 'not fed', resultData: 'TestAsync',
  }), null);
  k.AssignTask(task({ tasker_id: 35 }), (x) => taskGot.push(x.tasker_id));
  assert.strictEqual(h.kernel.reportTask({ a: 1, taskerId: 35, c: 1, d: 1, serializeType: 1 }), null);
  await until(() => calls.length >= 2 && taskGot.length === 2, 'the feed');
  await sleep(20);
  assert.deepStrictEqual(calls, [
    [12, 35, 56, 78, 90, 0, '任务处理完成。', 'TestAsync'],
    [12, 36, 56, 78, 90, 0, '任务处理完成。', 'TestAsync'],
  ]);
  assert.deepStrictEqual(taskGot, [34, 35]);
});

test('TestAsync: a hand-on that fails does not feed f; the report that hands the result on does', T, async () => {
  const fed = [];
  const got = [];
  k.AssignTask(task({ tasker_id: 81 }), (x) => got.push(x.return_info));
  k.TestAsync((...a) => fed.push(a.slice(0, 2)));
  h.failHandOns(1);
  assert.strictEqual(h.kernel.reportTask({ a: 1, taskerId: 81, d: 3, returnInfo: 'lost' }),
    `ReturnTask 结果回调异常！3 81 hand-on fault`);
  assert.strictEqual(h.kernel.reportTask({ a: 2, taskerId: 81, d: 3, returnInfo: 'again' }), null);
  await until(() => got.length === 1 && fed.length >= 2, 'the result and the feed of the second report');
  await sleep(20);
  assert.deepStrictEqual(got, ['again']);
  assert.deepStrictEqual(fed, [[2, 82], [2, 83]], 'the failed report fed f');
});

test('TestAsync: a second callback before the feed is ignored; after it, a new one is taken', T, async () => {
  const fCalls = [];
  const gCalls = [];
  const f = (...a) => fCalls.push(a[1]);
  const g = (...a) => gCalls.push(a[1]);
  k.TestAsync(f);
  k.TestAsync(g, 'extra arguments are ignored');
  k.AssignTask(task({ tasker_id: 100 }), () => {});
  h.kernel.reportTask({ taskerId: 100 });
  await until(() => fCalls.length === 2, 'f twice');
  k.TestAsync(g);
  k.AssignTask(task({ tasker_id: 200 }), () => {});
  h.kernel.reportTask({ taskerId: 200 });
  await until(() => gCalls.length === 2, 'g twice');
  await sleep(20);
  assert.deepStrictEqual(fCalls, [101, 102]);
  assert.deepStrictEqual(gCalls, [201, 202]);
});

test('TestAsync: fed by a discarded late synchronous result too, with wrap-around ids', T, async () => {
  const calls = [];
  h.kernel.scriptCancel({ code: 0, text: 'fine' });
  k.AssignTask(task({ tasker_id: 2147483647, timeout_wait: 0 }));
  k.TestAsync((...a) => calls.push(a.slice(0, 2)));
  assert.strictEqual(h.kernel.reportTask({ a: 9, taskerId: 2147483647 }), null);
  await until(() => calls.length === 2, 'the feed');
  assert.deepStrictEqual(calls, [[9, -2147483648], [9, -2147483647]]);
});

test('TestAsync argument checks, and its function is created only for a function', () => {
  assert.throws(() => k.TestAsync(), { message: 'TestAsync 入参数量异常！' });
  for (const bad of ['x', 1, {}, null]) {
    assert.throws(() => k.TestAsync(bad), { message: 'TestAsync 入参类型异常！' });
  }
});

test('many kernel threads report many tasks at once: every callback exactly once', T, async () => {
  const n = 2000;
  const counts = new Map();
  const ids = [];
  for (let i = 0; i < n; i++) {
    const r = k.AssignTask(task({ common_args: String(i) }), (x) => counts.set(x.tasker_id, (counts.get(x.tasker_id) || 0) + 1));
    ids.push(r.tasker_id);
  }
  const bulk = h.kernel.reportTasks({ ids: [...ids, ...ids.slice(0, 100)], threads: 8, d: 3, returnInfo: 'bulk' });
  assert.strictEqual(bulk.calls, n + 100);
  assert.strictEqual(bulk.delivered, n + 100);
  assert.strictEqual(bulk.thrown, 100, 'each duplicate report finds nothing');
  for (const text of Object.keys(bulk.texts)) assert.match(text, /^ReturnTask 结果回调异常！任务 3 \d+ 不存在！$/);
  await until(() => counts.size === n, 'every callback');
  await sleep(20);
  assert.ok([...counts.values()].every((c) => c === 1));
  assert.deepStrictEqual([...counts.keys()].sort((a, b) => a - b), [...ids].sort((a, b) => a - b));
});

test('results reach the object that assigned the task, whichever object is registered', T, async () => {
  const first = k;
  const second = new addon.Kernel(config());
  const got = [];
  const a = first.AssignTask(task({ tasker_id: 401 }), (x) => got.push(['first', x.tasker_id]));
  const b = second.AssignTask(task({ tasker_id: 402 }), (x) => got.push(['second', x.tasker_id]));
  assert.strictEqual(h.kernel.reportTask({ taskerId: a.tasker_id }), null);
  assert.strictEqual(h.kernel.reportTask({ taskerId: b.tasker_id }), null);
  // Synchronous on the object that is not registered, reported from inside.
  h.kernel.scriptAssign({ mode: 'report', report: { returnInfo: 'inside', resultData: 'r' } });
  assert.deepStrictEqual(first.AssignTask(task({ tasker_id: 403 })), result(0, 'inside', 403, 0, 'r'));
  h.kernel.scriptAssign({ mode: 'hold' });
  // The non-registered object's own TestAsync is fed by its own result.
  const fed = [];
  first.TestAsync((...x) => fed.push(x[1]));
  first.AssignTask(task({ tasker_id: 404 }), () => {});
  h.kernel.reportTask({ taskerId: 404 });
  await until(() => got.length === 2 && fed.length === 2, 'both results and the feed');
  assert.deepStrictEqual(got.sort(), [['first', 401], ['second', 402]]);
  assert.deepStrictEqual(fed, [405, 406]);
  assert.strictEqual(h.kernel.counters().addRef, 1, 'one more reference, for the second object');
});

test('StartRemote, StopRemote, CheckConnect, GetTaskerID, Test and TestJson return what the kernel answers', () => {
  assert.deepStrictEqual(k.StartRemote(), status(-1, 'no remote client enabled'));
  assert.deepStrictEqual(k.StopRemote('ignored'), status(0, ''));
  assert.strictEqual(k.CheckConnect(), false);
  const before = h.kernel.counters().taskerIds;
  const id = k.GetTaskerID(1, 2);
  assert.strictEqual(typeof id, 'number');
  assert.ok(id > 0);
  assert.strictEqual(h.kernel.counters().taskerIds, before + 1);
  assert.strictEqual(k.Test(), h.kernel.counters().workerThreads);
  assert.strictEqual(k.TestJson('{"a":1}'), '{"echo":"{\\"a\\":1}"}');
  assert.strictEqual(k.TestJson('{}', 1), '{"echo":"{}"}');
  assert.strictEqual(k.TestJson('a\0b'), '{"echo":"a\\u0000b"}');
  assert.throws(() => k.TestJson(), { message: 'TestJson 入参数量异常！' });
  assert.throws(() => k.TestJson(123), { message: 'TestJson 入参类型异常！' });
  assert.throws(() => k.TestJson(null), { message: 'TestJson 入参类型异常！' });
});

test('the class has the nine methods in order', () => {
  assert.deepStrictEqual(Object.getOwnPropertyNames(addon.Kernel.prototype).filter((n) => n !== 'constructor'), [
    'StartRemote', 'StopRemote', 'CheckConnect', 'GetTaskerID',
    'CancelTask', 'AssignTask', 'Test', 'TestJson', 'TestAsync',
  ]);
});
