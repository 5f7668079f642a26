'use strict';
// directCall of kovren-js/promises: the call result through Create and
// GetCreate, each failure reply and thrown error, and an abort before and
// while the call is pending (the plugin's late result is dropped).
const test = require('node:test');
const assert = require('node:assert');
const {
  withCreate, addon, h, promises, watchedController, state, settled,
} = require('./fixtures/promises_common');
const { within } = require('../deadline');

const { directCall } = promises;
const TIMEOUT = { timeout: 60000 };

const asyncCalls = () => h.plugin.counters().plugins.echo.asyncCalls;

test('resolves with the call result record, through Create and GetCreate', TIMEOUT, () => withCreate(async (c) => {
  const r = await within(directCall(c, 1, 2, 'promised'), 'the call result');
  assert.deepStrictEqual(Object.keys(r), ['return_code', 'return_info', 'caller_id', 'serialize_type', 'result_data']);
  assert.strictEqual(r.result_data, 'promised');
  assert.strictEqual(r.caller_id, h.plugin.lastAsync().callerId);
  assert.strictEqual((await within(directCall(new addon.GetCreate('echo'), 3, 4, 'attached'), 'the call result through GetCreate')).result_data, 'attached');
}));

test('rejects with the failure reply: argument types and a refused dispatch', TIMEOUT, () => withCreate(async (c) => {
  const reply = (code, info) => ({ caller_id: 0, result_data: null, return_code: code, return_info: info });
  const cases = [
    { name: 'first not a number', args: ['1', 2, 'x'], reply: reply(-1, 'DirectCall 入参类型异常！') },
    { name: 'second a BigInt', args: [1, 2n, 'x'], reply: reply(-1, 'DirectCall 入参类型异常！') },
    { name: 'text not a string', args: [1, 2, 3], reply: reply(-1, 'DirectCall 入参类型异常！') },
    { name: 'refused by the plugin', script: { mode: 'refuse', code: -5 }, args: [1, 2, 'x'], reply: reply(-5, 'DirectCall 异步任务下达异常！') },
  ];
  for (const k of cases) {
    h.reset();
    if (k.script) h.plugin.scriptAsync('echo', k.script);
    const e = await within(directCall(c, ...k.args), `${k.name}: the rejection`).then(() => assert.fail(`${k.name}: resolved`), (err) => err);
    assert.ok(e instanceof Error, k.name);
    assert.strictEqual(e.message, k.reply.return_info, k.name);
    assert.strictEqual(e.code, 'KOVREN_JS_REFUSED', k.name);
    assert.strictEqual(e.return_code, k.reply.return_code, k.name);
    assert.deepStrictEqual(e.reply, k.reply, k.name);
  }
}));

test('rejects with what DirectCall throws, and for options it cannot use', TIMEOUT, () => withCreate(async (c) => {
  const before = asyncCalls();
  let thrown;
  try { addon.Create.prototype.DirectCall.call({}, 1, 2, 'x', () => {}); } catch (err) { thrown = err; }
  assert.ok(thrown, 'DirectCall on a plain object throws');
  const e = await within(directCall({ DirectCall: addon.Create.prototype.DirectCall }, 1, 2, 'x'), 'the rejection for a plain object').catch((err) => err);
  assert.strictEqual(e.constructor, thrown.constructor);
  assert.strictEqual(e.message, thrown.message);
  for (const options of [1, 'signal', { signal: {} }]) {
    const bad = await within(directCall(c, 1, 2, 'x', options), `the rejection of options ${String(options)}`).catch((err) => err);
    assert.ok(bad instanceof TypeError, String(options));
    assert.strictEqual(bad.code, 'ERR_INVALID_ARG_TYPE');
  }
  assert.strictEqual(asyncCalls(), before, 'nothing was dispatched');
}));

test('an already aborted signal dispatches nothing and rejects with its reason', TIMEOUT, () => withCreate(async (c) => {
  const before = asyncCalls();
  const ac = new AbortController();
  ac.abort('not now');
  assert.strictEqual(await within(directCall(c, 1, 2, 'x', { signal: ac.signal }), 'the rejection for an aborted signal').catch((err) => err), 'not now');
  assert.strictEqual(asyncCalls(), before);
}));

test('an abort while pending rejects with the reason; the late result is dropped', TIMEOUT, () => withCreate(async (c) => {
  h.plugin.scriptAsync('echo', { mode: 'hold' });
  const w = watchedController();
  const p = directCall(c, 1, 2, 'held', { signal: w.signal });
  const [callerId] = h.plugin.heldCalls('echo');
  assert.strictEqual(await state(p), 'pending');
  w.controller.abort();
  const s = await state(p);
  assert.strictEqual(s.error, w.signal.reason);
  assert.strictEqual(s.error.name, 'AbortError');
  assert.strictEqual(w.listeners(), 0, 'the abort listener is gone');
  // The plugin's result still comes, and goes nowhere.
  assert.strictEqual(h.plugin.raiseCall('echo', { callerId, resultData: 'late' }), null);
  assert.deepStrictEqual(await state(p), { error: w.signal.reason });
  // A second report of the id finds no pending call: it was delivered.
  assert.match(h.plugin.raiseCall('echo', { callerId }), /不存在/);
}));

test('a result delivered before the abort resolves; settling leaves nothing on the signal', TIMEOUT, () => withCreate(async (c) => {
  const w = watchedController();
  const s = await settled(directCall(c, 1, 2, 'first', { signal: w.signal }), 'the call result');
  assert.strictEqual(s.value.result_data, 'first');
  assert.strictEqual(w.listeners(), 0);
  w.controller.abort();
  h.plugin.scriptAsync('echo', { mode: 'refuse', code: -5 });
  const w2 = watchedController();
  assert.strictEqual((await within(directCall(c, 1, 2, 'x', { signal: w2.signal }), 'the refused call\'s rejection').catch((err) => err)).return_code, -5);
  assert.strictEqual(w2.listeners(), 0);
}));
