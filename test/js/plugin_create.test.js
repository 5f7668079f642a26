'use strict';
// new Create(name): argument checks, state checks in their fixed order, the
// failure texts, and the process-wide instance registry across collection and
// re-creation.
const test = require('node:test');
const assert = require('node:assert');
const {
  addon, h, ensureKernel, collected, attachable, runChild, CHILD_PRELUDE,
  withdrawalRefused,
} = require('./fixtures/plugin_common');

const { Create, GetCreate } = addon;
const TIMEOUT = { timeout: 60000 };

// With `pluginName` given (undefined too): the plugin the Error says it
// refused, in its plugin_name.
function throwsMessage(fn, message, ...pluginName) {
  assert.throws(fn, (e) => {
    assert.ok(e instanceof Error, 'an Error');
    assert.strictEqual(e.message, message);
    if (pluginName.length) assert.strictEqual(e.plugin_name, pluginName[0], message);
    return true;
  });
}

function echoCounters() {
  return h.plugin.counters().plugins.echo;
}

test.beforeEach(() => {
  h.reset();
  ensureKernel();
});

test('argument count and type are checked first, before any state', TIMEOUT, async () => {
  const cases = [
    [[], 'JS_Create 入参数量异常！'],
    [['echo', 'echo'], 'JS_Create 入参数量异常！'],
    [[1, 2], 'JS_Create 入参数量异常！'],
    [[1], 'JS_Create 入参类型异常！'],
    [[null], 'JS_Create 入参类型异常！'],
    [[{}], 'JS_Create 入参类型异常！'],
    [[Buffer.from('echo')], 'JS_Create 入参类型异常！'],
  ];
  // Even with the name registered and the service off, these never get that
  // far.
  let holder = new Create('echo');
  h.plugin.setService(false);
  const before = { ...echoCounters(), callerIds: h.kernel.counters().callerIds };
  for (const [args, message] of cases) {
    throwsMessage(() => new Create(...args), message, undefined);
  }
  assert.strictEqual(echoCounters().setCallbackCalls, before.setCallbackCalls);
  holder = null;
  h.plugin.setService(true);
  await collected('echo');
});

test('a registered name is refused before kernel, service and plugin are looked at', TIMEOUT, async () => {
  let first = new Create('echo');
  const calls = echoCounters().setCallbackCalls;
  h.plugin.setService(false);
  h.plugin.setPlugin('echo', false);
  throwsMessage(() => new Create('echo'), 'JS_Create 实例 echo 已经存在！', 'echo');
  assert.strictEqual(echoCounters().setCallbackCalls, calls);
  // The first object keeps working and stays attachable.
  h.plugin.setService(true);
  h.plugin.setPlugin('echo', null);
  assert.strictEqual(first.DirectCall(1, 2, 'still here'), 'still here');
  assert.strictEqual(new GetCreate('echo').DirectCall(1, 2, 'via get'), 'via get');
  first = null;
  await collected('echo');
});

test('service and plugin failures, in that order, with their texts and the plugin refused', TIMEOUT, async () => {
  const cases = [
    [{ service: false }, 'echo', 'JS_Create 插件尚未启用！'],
    [{ service: false, plugin: false }, 'echo', 'JS_Create 插件尚未启用！'],
    [{ plugin: false }, 'echo', 'JS_Create 插件获取失败！'],
    [{}, 'nope', 'JS_Create 插件获取失败！'],
    [{}, 'Echo', 'JS_Create 插件获取失败！'],
    [{}, '', 'JS_Create 插件获取失败！'],
    [{}, 'écho', 'JS_Create 插件获取失败！'],
  ];
  for (const [state, name, message] of cases) {
    h.reset();
    if (state.service === false) h.plugin.setService(false);
    if (state.plugin === false) h.plugin.setPlugin('echo', false);
    const refs = h.kernel.counters().refCount;
    throwsMessage(() => new Create(name), message, name);
    // A failed construction neither registers nor keeps a kernel reference.
    assert.strictEqual(h.kernel.counters().refCount, refs, `${name}: kernel reference given back`);
    assert.strictEqual(attachable(name), false, `${name}: not registered`);
  }
  assert.strictEqual(echoCounters().setCallbackCalls, 0);
});

test('names are compared byte by byte; the empty name is an ordinary name', TIMEOUT, async () => {
  let echo = new Create('echo');
  // Different bytes, different entries: not "already exists".
  throwsMessage(() => new Create('ECHO'), 'JS_Create 插件获取失败！');
  throwsMessage(() => new Create('echo '), 'JS_Create 插件获取失败！');
  throwsMessage(() => new GetCreate('ECHO'), 'JS_GetCreate 实例 ECHO 获取失败！');
  throwsMessage(() => new GetCreate(''), 'JS_GetCreate 实例  获取失败！');
  throwsMessage(() => new GetCreate('écho'), 'JS_GetCreate 实例 écho 获取失败！');
  // An embedded zero byte is part of the name; the Error message ends there.
  throwsMessage(() => new GetCreate('echo\0x'), 'JS_GetCreate 实例 echo');
  throwsMessage(() => new Create('echo\0x'), 'JS_Create 插件获取失败！', 'echo\0x');
  assert.ok(attachable('echo'));
  echo = null;
  await collected('echo');
});

test('a successful Create registers with the plugin and holds one kernel reference', TIMEOUT, async () => {
  const refs = h.kernel.counters().refCount;
  let c = new Create('echo');
  assert.strictEqual(h.kernel.counters().refCount, refs + 1);
  const ec = echoCounters();
  assert.strictEqual(ec.setCallbackCalls, 1);
  assert.strictEqual(ec.callbackSet, true);
  c = null;
  await collected('echo');
  // Collection withdrew the registration (SetCallback(nullptr)) and gave the
  // kernel reference back. Where the library refuses the withdrawal, its
  // reports still reach the receiver, which hands them to nobody.
  await new Promise((r) => setImmediate(r));
  const refused = withdrawalRefused();
  assert.strictEqual(echoCounters().callbackSet, refused);
  assert.strictEqual(echoCounters().setCallbackCalls, refused ? 1 : 2);
  assert.strictEqual(h.kernel.counters().refCount, refs);
  assert.strictEqual(h.plugin.raiseInfo('echo', { info: 'nobody' }), refused ? null : undefined);
});

test('Create without new is a TypeError and builds nothing', () => {
  assert.throws(() => Create('echo'), TypeError);
  assert.strictEqual(echoCounters().setCallbackCalls, 0);
});

test('Create and GetCreate have the same five methods, in order', () => {
  const names = Object.getOwnPropertyNames(Create.prototype).filter((n) => n !== 'constructor');
  assert.deepStrictEqual(names, ['DirectCall', 'SubscribeInfo', 'UnsubscribeInfo', 'SubscribeData', 'UnsubscribeData']);
  const gnames = Object.getOwnPropertyNames(GetCreate.prototype).filter((n) => n !== 'constructor');
  assert.deepStrictEqual(gnames, names);
});

test('without a kernel instance nothing of the plugin library is called', TIMEOUT, async () => {
  const r = await runChild(`${CHILD_PRELUDE}
    h.reset();
    const out = [];
    for (const service of [true, false]) {
      h.plugin.setService(service);
      try { new addon.Create('echo'); out.push('constructed'); } catch (e) { out.push(e.message, e.plugin_name); }
    }
    out.push(h.plugin.counters().plugins.echo.setCallbackCalls);
    // Already registered is still reported first: no kernel needed for that
    // check, but a registration needs a kernel, so only the order is seen here.
    console.log(JSON.stringify(out));
  `);
  assert.strictEqual(r.signal, null, r.stderr);
  assert.strictEqual(r.code, 0, r.stderr);
  assert.deepStrictEqual(JSON.parse(r.stdout), [
    'JS_Create 对象 Kernel 为空！', 'echo', 'JS_Create 对象 Kernel 为空！', 'echo', 0,
  ]);
});

test('a collected Create frees its name: GetCreate no longer finds it, and a new Create registers with the plugin again', TIMEOUT, async () => {
  let c = new Create('echo');
  assert.ok(attachable('echo'));
  c = null;
  await collected('echo');
  throwsMessage(() => new GetCreate('echo'), 'JS_GetCreate 实例 echo 获取失败！');
  // The name is free again; the new object registers with the plugin again.
  const calls = echoCounters().setCallbackCalls;
  let again = new Create('echo');
  assert.strictEqual(echoCounters().setCallbackCalls, calls + 1);
  assert.strictEqual(new GetCreate('echo').DirectCall(0, 0, 'again'), 'again');
  again = null;
  await collected('echo');
});

test('collecting a failed construction leaves the later registration alone', TIMEOUT, async () => {
  h.plugin.setService(false);
  (() => { assert.throws(() => new Create('echo')); })();
  h.plugin.setService(true);
  let ok = new Create('echo');
  // Give the failed object every chance to be collected.
  for (let i = 0; i < 10; i++) {
    require('./fixtures/plugin_common').gc();
    await new Promise((r) => setImmediate(r));
  }
  assert.ok(attachable('echo'));
  assert.strictEqual(echoCounters().callbackSet, true);
  assert.strictEqual(h.plugin.raiseInfo('echo', { info: 'x' }), null);
  // Read here, so that no runtime may take the object for dead earlier.
  assert.ok(ok instanceof Create);
  ok = null;
  await collected('echo');
});
