'use strict';
// DirectCall in both forms and the delivery of asynchronous results through
// ReturnCall: replies byte for byte, conversions, the pending-call map's
// paths and the texts thrown back into the plugin's thread.
const test = require('node:test');
const assert = require('node:assert');
const {
  addon, h, ensureKernel, until, collected, expectedReply, runChild, CHILD_PRELUDE,
} = require('./fixtures/plugin_common');
const { runtime } = require('../runtime');

const TIMEOUT = { timeout: 60000 };
const COUNT_REPLY = '{"caller_id":0,"result_data":null,"return_code":-1,"return_info":"DirectCall 入参数量异常！"}';
const TYPE_REPLY = '{"caller_id":0,"result_data":null,"return_code":-1,"return_info":"DirectCall 入参类型异常！"}';

let c = null;

test.before(() => {
  h.reset();
  ensureKernel();
  c = new addon.Create('echo');
});

test.after(async () => {
  c = null;
  await collected('echo');
});

test.beforeEach(() => {
  h.reset();
});

function echo() {
  return h.plugin.counters().plugins.echo;
}

test('wrong argument counts return the count reply and touch nothing', () => {
  const f = () => assert.fail('never called');
  const ids = h.kernel.counters().callerIds;
  for (const args of [[], [1], [1, 2], [1, 2, 'x', f, 5], [1, 2, 'x', f, 5, 6]]) {
    assert.strictEqual(c.DirectCall(...args), COUNT_REPLY, `${args.length} arguments`);
  }
  assert.strictEqual(h.kernel.counters().callerIds, ids);
  assert.strictEqual(echo().syncCalls, 0);
  assert.strictEqual(echo().asyncCalls, 0);
});

test('wrong argument types return the type reply, in both forms', () => {
  const f = () => assert.fail('never called');
  const ids = h.kernel.counters().callerIds;
  const cases = [
    ['1', 2, 'x'], [1, 2, 3], [1n, 2, 'x'], [1, 2n, 'x'], [1, '2', 'x'],
    [1, 2, Buffer.from('x')], [1, 2, null], [undefined, 2, 'x'],
    [1, null, 'x', f], ['1', 2, 'x', f], [1, 2, 3, f],
  ];
  for (const args of cases) {
    assert.strictEqual(c.DirectCall(...args), TYPE_REPLY, String(args));
  }
  assert.strictEqual(h.kernel.counters().callerIds, ids);
  assert.strictEqual(echo().syncCalls + echo().asyncCalls, 0);
});

test('a callback that is not a function throws before any id is drawn', () => {
  const ids = h.kernel.counters().callerIds;
  for (const cb of [5, undefined, null, 'f', {}]) {
    assert.throws(() => c.DirectCall(1, 2, 'x', cb), (e) => e instanceof Error && !/DirectCall/.test(e.message));
  }
  assert.strictEqual(h.kernel.counters().callerIds, ids);
  assert.strictEqual(echo().asyncCalls, 0);
});

test('numbers reach the plugin through the 32-bit conversion', () => {
  const cases = [
    [1.9, -1.5, 1, -1],
    [2 ** 32 + 5, NaN, 5, 0],
    [Infinity, -Infinity, 0, 0],
    [2 ** 31, -(2 ** 31) - 1, -(2 ** 31), 2 ** 31 - 1],
    [-0, 4294967295, 0, -1],
    [2 ** 63, -(2 ** 63), 0, 0],
    [2 ** 63 + 4096, -(2 ** 63) - 4096, 4096, -4096],
    [2 ** 64 + 8192, 2 ** 63 - 1024, 8192, -1024],
  ];
  for (const [a, b, first, second] of cases) {
    c.DirectCall(a, b, 'n');
    const last = h.plugin.lastSync();
    assert.deepStrictEqual([last.first, last.second], [first, second], `${a}, ${b}`);
  }
  for (const [a, b, first, second] of cases) {
    h.plugin.scriptAsync('echo', { mode: 'refuse', code: -1 });
    c.DirectCall(a, b, 'n', () => {});
    const last = h.plugin.lastAsync();
    assert.deepStrictEqual([last.first, last.second], [first, second], `async ${a}, ${b}`);
  }
});

test('the text reaches the plugin as its UTF-8 bytes', () => {
  // The long ones have a character of several bytes across the end of the
  // short-string read buffer (256 bytes).
  const crossing = ['é', '€', '𝄞'].flatMap((ch) => [255, 256, 257]
    .map((total) => 'a'.repeat(total - Buffer.byteLength(ch)) + ch)
    .concat(`${'a'.repeat(254)}${ch}`, `${'a'.repeat(255)}${ch}z`));
  for (const text of ['', 'plain', 'héllo 世界', 'a\0b', ...crossing]) {
    c.DirectCall(0, 0, text);
    assert.deepStrictEqual(h.plugin.lastSync().bytes, Buffer.from(text, 'utf8'));
  }
});

test('a synchronous answer comes back unchanged', () => {
  const answers = [
    ['', ''],
    ['{"a":1,"b":[true,null]}', '{"a":1,"b":[true,null]}'],
    [Buffer.from([0x61, 0x00, 0x62]), 'a\0b'],
    ['结果 ok', '结果 ok'],
  ];
  for (const [scripted, expected] of answers) {
    h.plugin.scriptSync('echo', scripted);
    const got = c.DirectCall(7, 8, 'ignored');
    assert.strictEqual(got, expected);
    assert.strictEqual(got.length, expected.length);
  }
});

test('dispatched replies carry the caller id and the plugin code', async () => {
  for (const code of [0, 3]) {
    h.plugin.scriptAsync('echo', { mode: 'hold', code });
    const results = [];
    const reply = c.DirectCall(1, 2, 'held', (r) => results.push(r));
    const id = h.plugin.lastAsync().callerId;
    assert.strictEqual(reply, expectedReply(id, code, 'DirectCall 异步任务下达完成。'));
    assert.deepStrictEqual(h.plugin.heldCalls('echo'), [id]);
    assert.strictEqual(h.plugin.raiseCall('echo', { callerId: id, func: 1 }), null);
    await until(() => results.length === 1, 'the held result');
  }
});

test('a refused dispatch returns the failure reply and forgets the call', async () => {
  h.plugin.scriptAsync('echo', { mode: 'refuse', code: -5 });
  const reply = c.DirectCall(1, 2, 'x', () => assert.fail('never called'));
  assert.strictEqual(reply, '{"caller_id":0,"result_data":null,"return_code":-5,"return_info":"DirectCall 异步任务下达异常！"}');
  const id = h.plugin.lastAsync().callerId;
  assert.strictEqual(h.plugin.raiseCall('echo', { callerId: id, func: 4 }),
    `ReturnCall 调用回调异常！调用 4 ${id} 不存在！`);
});

test('a result is delivered once, with its properties in order, this undefined', async () => {
  h.plugin.scriptAsync('echo', { mode: 'hold' });
  const seen = [];
  const reply = c.DirectCall(2, 0, 'x', function (r) { seen.push([this, r]); });
  const id = h.plugin.lastAsync().callerId;
  assert.strictEqual(JSON.parse(reply).caller_id, id);
  assert.strictEqual(h.plugin.raiseCall('echo', {
    callerId: id, func: 2, serializeType: 1, returnCode: 0, returnInfo: 'ok', resultData: '[1,2]',
  }), null);
  await until(() => seen.length === 1, 'the result');
  const [self, r] = seen[0];
  assert.strictEqual(self, undefined);
  assert.deepStrictEqual(Object.keys(r), ['return_code', 'return_info', 'caller_id', 'serialize_type', 'result_data']);
  assert.deepStrictEqual(r, { return_code: 0, return_info: 'ok', caller_id: id, serialize_type: 1, result_data: '[1,2]' });
  // A second report of the same id is not found; the callback is not called again.
  assert.strictEqual(h.plugin.raiseCall('echo', { callerId: id, func: 2 }),
    `ReturnCall 调用回调异常！调用 2 ${id} 不存在！`);
  for (let i = 0; i < 5; i++) await new Promise((r2) => setImmediate(r2));
  assert.strictEqual(seen.length, 1);
});

test('ids never dispatched here are not found, with {1} = func and {2} = id', () => {
  for (const [callerId, func] of [[123456, 2], [-3, -7], [0, 0]]) {
    assert.strictEqual(h.plugin.raiseCall('echo', { callerId, func }),
      `ReturnCall 调用回调异常！调用 ${func} ${callerId} 不存在！`);
  }
});

test('values pass through unchanged: negative codes, zero bytes, UTF-8', async () => {
  h.plugin.scriptAsync('echo', { mode: 'hold' });
  let got = null;
  c.DirectCall(0, 0, 'x', (r) => { got = r; });
  const id = h.plugin.lastAsync().callerId;
  assert.strictEqual(h.plugin.raiseCall('echo', {
    callerId: id, func: 9, serializeType: -4, returnCode: -12,
    returnInfo: '失败 info', resultData: Buffer.from([0x7b, 0x00, 0x7d]),
  }), null);
  await until(() => got, 'the result');
  assert.deepStrictEqual(got, {
    return_code: -12, return_info: '失败 info', caller_id: id, serialize_type: -4, result_data: '{\0}',
  });
});

test('a result reported inside CallAsync arrives after DirectCall returned', async () => {
  h.plugin.scriptAsync('echo', {
    mode: 'report', code: 0,
    report: { func: 3, serializeType: 2, returnCode: 0, returnInfo: 'early', resultData: 'd' },
  });
  let returned = false;
  let sawReturned = null;
  const reply = c.DirectCall(3, 0, 'x', () => { sawReturned = returned; });
  returned = true;
  const id = h.plugin.lastAsync().callerId;
  assert.strictEqual(reply, expectedReply(id, 0, 'DirectCall 异步任务下达完成。'));
  assert.strictEqual(sawReturned, null, 'not called synchronously');
  await until(() => sawReturned !== null, 'the early result');
  assert.strictEqual(sawReturned, true);
});

test('the default plugin path: reported from the plugin thread', async () => {
  const results = [];
  for (let i = 0; i < 20; i++) c.DirectCall(i, 0, `t${i}`, (r) => results.push(r.result_data));
  await until(() => results.length === 20, 'twenty results');
  assert.deepStrictEqual(results.slice().sort(), Array.from({ length: 20 }, (_, i) => `t${i}`).sort());
});

test('a refused call does not keep the process alive; a held one does until reported', TIMEOUT, async () => {
  const refused = await runChild(`${CHILD_PRELUDE}
    h.reset(); ensureKernel();
    const c = new addon.Create('echo');
    h.plugin.scriptAsync('echo', { mode: 'refuse', code: -2 });
    console.log(c.DirectCall(1, 2, 'x', () => {}));
  `);
  assert.strictEqual(refused.signal, null, refused.stderr);
  assert.strictEqual(refused.code, 0, refused.stderr);
  assert.strictEqual(refused.stdout.trim(), expectedReply(0, -2, 'DirectCall 异步任务下达异常！'));

  const held = await runChild(`${CHILD_PRELUDE}
    h.reset(); ensureKernel();
    const c = new addon.Create('echo');
    h.plugin.scriptAsync('echo', { mode: 'hold' });
    c.DirectCall(1, 2, 'x', (r) => { console.log('delivered ' + r.result_data); });
    const id = h.plugin.lastAsync().callerId;
    // Nothing else keeps the loop alive: only the pending call does. Report
    // it from a native thread a few turns later.
    let turns = 0;
    const tick = () => {
      if (++turns < 5) return setImmediate(tick);
      h.plugin.raiseCall('echo', { callerId: id, func: 1, resultData: 'late' });
    };
    setImmediate(tick);
  `);
  assert.strictEqual(held.signal, null, held.stderr);
  assert.strictEqual(held.code, 0, held.stderr);
  assert.strictEqual(held.stdout.trim(), 'delivered late');
});

// Two calls of a worker: one result reported as soon as terminate() has
// resolved, the other once the worker's environment is cleaned up (its
// subscription, the marker, has gone with its channel). On Node and Bun both
// are refused with the closing status, once each; on Deno the first may come
// before the clean-up, while the channel still accepts it (and drops it at
// the clean-up: it is never delivered).
test('a result for a call whose worker is gone reports the closing status once', TIMEOUT, async () => {
  const r = await runChild(`${CHILD_PRELUDE}
    const { Worker } = require('node:worker_threads');
    h.reset(); ensureKernel();
    const c = new addon.Create('echo');
    h.plugin.scriptAsync('echo', { mode: 'hold' });
    const w = new Worker(\`
      const { parentPort } = require('node:worker_threads');
      const addon = require(\${JSON.stringify(require.resolve('./index.js'))});
      const g = new addon.GetCreate('echo');
      g.SubscribeInfo(() => {});
      const call = () => JSON.parse(g.DirectCall(1, 2, 'from worker', () => { parentPort.postMessage('delivered'); })).caller_id;
      parentPort.postMessage([call(), call()]);
    \`, { eval: true });
    messageOf(w, 'the worker calls sent').then(async ([soon, later]) => {
      w.on('message', (m) => console.log('unexpected ' + m));
      await within(w.terminate(), 'the worker teardown');
      const raise = (id) => h.plugin.raiseCall('echo', { callerId: id, func: 2 });
      const atOnce = [raise(soon), raise(soon)];
      // Left: the target of the later call, which its entry holds.
      await cleanedUp('its subscription gone', (t) => t.liveTargets === 1);
      const cleaned = [raise(later), raise(later)];
      for (let i = 0; i < 10; i++) await turn();
      console.log(JSON.stringify({ soon, later, atOnce, cleaned, alive: !!c }));
    });
  `);
  assert.strictEqual(r.signal, null, r.stderr);
  assert.strictEqual(r.code, 0, r.stderr);
  const { soon, later, atOnce, cleaned } = JSON.parse(r.stdout.trim());
  const refused = (id) => [`ReturnCall 调用回调异常！2 ${id} ReturnCall 调用回调异常！16`, `ReturnCall 调用回调异常！调用 2 ${id} 不存在！`];
  assert.deepStrictEqual(cleaned, refused(later));
  if (runtime === 'deno' && atOnce[0] === null) {
    assert.deepStrictEqual(atOnce, [null, refused(soon)[1]]);
  } else {
    assert.deepStrictEqual(atOnce, refused(soon));
  }
});
