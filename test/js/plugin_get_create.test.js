'use strict';
// new GetCreate(name): attaching to a registered Create, shared numbering and
// pending calls, use from a worker thread, and what an attached handle does
// once its Create is gone.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const { within } = require('../deadline');
const {
  addon, h, ensureKernel, until, collected, turn, expectedReply, root, withdrawalRefused,
} = require('./fixtures/plugin_common');

const { Create, GetCreate } = addon;
const TIMEOUT = { timeout: 60000 };

async function withCreate(body) {
  h.reset();
  ensureKernel();
  let c = new Create('echo');
  try {
    await body(c);
  } finally {
    c = null;
    await collected('echo');
  }
}

function throwsMessage(fn, message) {
  assert.throws(fn, (e) => e instanceof Error && e.message === message);
}

test('new GetCreate checks its argument count, fails the runtime\'s string conversion, and names an unregistered instance', TIMEOUT, () => withCreate(async () => {
  throwsMessage(() => new GetCreate(), 'JS_GetCreate 入参数量异常！');
  throwsMessage(() => new GetCreate('echo', 'echo'), 'JS_GetCreate 入参数量异常！');
  // No type check of its own: the runtime's string conversion fails.
  for (const bad of [1, null, {}, 1n]) {
    assert.throws(() => new GetCreate(bad), (e) => e instanceof Error && !/JS_GetCreate/.test(e.message));
  }
  throwsMessage(() => new GetCreate('ticker'), 'JS_GetCreate 实例 ticker 获取失败！');
  throwsMessage(() => new GetCreate('missing'), 'JS_GetCreate 实例 missing 获取失败！');
  assert.throws(() => GetCreate('echo'), TypeError);
}));

test('every handle shares the Create\'s numbering; any handle ends any subscription', TIMEOUT, () => withCreate(async (c) => {
  const g1 = new GetCreate('echo');
  const g2 = new GetCreate('echo');
  const got = [];
  assert.strictEqual(c.SubscribeInfo((o) => got.push(`c:${o.info}`)), 1);
  assert.strictEqual(g1.SubscribeInfo((o) => got.push(`g1:${o.info}`)), 2);
  assert.strictEqual(g2.SubscribeInfo((o) => got.push(`g2:${o.info}`)), 3);
  assert.strictEqual(g1.SubscribeData(() => {}), 1);
  assert.strictEqual(c.SubscribeData(() => {}), 2);
  h.plugin.raiseInfo('echo', { info: 'a' });
  await until(() => got.length === 3, 'three deliveries');
  assert.deepStrictEqual(got.sort(), ['c:a', 'g1:a', 'g2:a']);
  assert.strictEqual(g2.UnsubscribeInfo(2), undefined); // g1's, through g2
  assert.strictEqual(c.UnsubscribeInfo(3), undefined); // g2's, through the Create
  got.length = 0;
  h.plugin.raiseInfo('echo', { info: 'b' });
  await until(() => got.length === 1, 'one delivery');
  for (let i = 0; i < 5; i++) await turn();
  assert.deepStrictEqual(got, ['c:b']);
  assert.strictEqual(g1.SubscribeInfo(() => {}), 2);
  for (const n of [1, 2]) { g1.UnsubscribeInfo(n); g2.UnsubscribeData(n); }
}));

test('DirectCall through a GetCreate: identical replies, the Create\'s pending map', TIMEOUT, () => withCreate(async (c) => {
  const g = new GetCreate('echo');
  for (const args of [[], [1, 2], ['1', 2, 'x'], [1n, 2, 'x']]) {
    assert.strictEqual(g.DirectCall(...args), c.DirectCall(...args));
  }
  h.plugin.scriptSync('echo', Buffer.from('a\0b'));
  assert.strictEqual(g.DirectCall(1, 2, 'x'), 'a\0b');
  h.plugin.scriptAsync('echo', { mode: 'hold', code: 2 });
  let result = null;
  const reply = g.DirectCall(1, 2, 'x', (r) => { result = r; });
  const id = h.plugin.lastAsync().callerId;
  assert.strictEqual(reply, expectedReply(id, 2, 'DirectCall 异步任务下达完成。'));
  // Reported to the Create (the plugin's receiver), delivered to g's callback.
  assert.strictEqual(h.plugin.raiseCall('echo', { callerId: id, func: 1, resultData: 'r' }), null);
  await until(() => result, 'the result');
  assert.strictEqual(result.caller_id, id);
  assert.strictEqual(result.result_data, 'r');
}));

test('from a worker: deliveries on the worker\'s thread, numbering shared with the Create', TIMEOUT, () => withCreate(async (c) => {
  const mainGot = [];
  assert.strictEqual(c.SubscribeInfo((o) => mainGot.push(o.info)), 1);
  h.plugin.scriptAsync('echo', { mode: 'hold' });
  const worker = new Worker(`
    const { parentPort, isMainThread, threadId } = require('node:worker_threads');
    const addon = require(${JSON.stringify(path.join(root, 'index.js'))});
    const g = new addon.GetCreate('echo');
    const info = g.SubscribeInfo((o) => parentPort.postMessage({ kind: 'info', info: o.info, isMainThread, threadId }));
    const data = g.SubscribeData((o) => parentPort.postMessage({ kind: 'data', size: o.size, isMainThread, threadId }));
    const reply = g.DirectCall(4, 5, 'from worker', (r) =>
      parentPort.postMessage({ kind: 'call', data: r.result_data, isMainThread, threadId }));
    parentPort.on('message', (m) => {
      if (m === 'unsubscribe-data') { g.UnsubscribeData(data); parentPort.postMessage({ kind: 'unsubscribed' }); }
    });
    parentPort.postMessage({ kind: 'ready', info, data, reply, threadId });
  `, { eval: true });
  const messages = [];
  worker.on('message', (m) => messages.push(m));
  try {
    const ready = await until(() => messages.find((m) => m.kind === 'ready'), 'the worker');
    assert.strictEqual(ready.info, 2);
    assert.strictEqual(ready.data, 1);
    const id = h.plugin.lastAsync().callerId;
    assert.strictEqual(ready.reply, expectedReply(id, 0, 'DirectCall 异步任务下达完成。'));

    h.plugin.raiseInfo('echo', { info: 'both' });
    h.plugin.raiseData('echo', { size: 9, address: 1n });
    h.plugin.raiseCall('echo', { callerId: id, func: 4, resultData: 'answer' });
    await until(() => messages.length >= 4 && mainGot.length === 1, 'worker deliveries');
    for (const m of messages.filter((x) => x.kind !== 'ready')) {
      assert.strictEqual(m.isMainThread, false);
      assert.strictEqual(m.threadId, ready.threadId);
    }
    assert.deepStrictEqual(messages.filter((m) => m.kind === 'call').map((m) => m.data), ['answer']);
    assert.deepStrictEqual(mainGot, ['both']);

    // The Create ends the worker's info subscription by its number.
    c.UnsubscribeInfo(2);
    worker.postMessage('unsubscribe-data');
    await until(() => messages.find((m) => m.kind === 'unsubscribed'), 'the worker unsubscribe');
    const before = messages.length;
    h.plugin.raiseInfo('echo', { info: 'main only' });
    h.plugin.raiseData('echo', { size: 1, address: 1n });
    await until(() => mainGot.length === 2, 'main delivery');
    for (let i = 0; i < 10; i++) await turn();
    assert.strictEqual(messages.length, before);
    // Both numbers are free again for the next subscriber, whoever it is.
    assert.strictEqual(c.SubscribeInfo(() => {}), 2);
    assert.strictEqual(c.SubscribeData(() => {}), 1);
    c.UnsubscribeInfo(1); c.UnsubscribeInfo(2); c.UnsubscribeData(1);
  } finally {
    await within(worker.terminate(), 'the worker teardown');
  }
}));

test('a GetCreate whose Create was collected throws on every method', TIMEOUT, async () => {
  h.reset();
  ensureKernel();
  let c = new Create('echo');
  const g = new GetCreate('echo');
  const n = g.SubscribeInfo(() => {});
  assert.strictEqual(n, 1);
  c = null;
  await collected('echo');
  const message = 'JS_GetCreate 实例 echo 获取失败！';
  throwsMessage(() => g.DirectCall(1, 2, 'x'), message);
  throwsMessage(() => g.DirectCall(1, 2, 'x', () => {}), message);
  throwsMessage(() => g.SubscribeInfo(() => {}), message);
  throwsMessage(() => g.SubscribeData(() => {}), message);
  throwsMessage(() => g.UnsubscribeInfo(n), message);
  throwsMessage(() => g.UnsubscribeData(1), message);
  // The subscription it made went with the Create: the plugin has no
  // receiver (or one that hands nothing on, where the library refused the
  // withdrawal), and a new Create starts its own numbering.
  assert.strictEqual(h.plugin.raiseInfo('echo', { info: 'x' }), withdrawalRefused() ? null : undefined);
  let fresh = new Create('echo');
  assert.strictEqual(fresh.SubscribeInfo(() => {}), 1);
  fresh.UnsubscribeInfo(1);
  // The old handle stays with the old Create.
  throwsMessage(() => g.DirectCall(1, 2, 'x'), message);
  fresh = null;
  await collected('echo');
});
