'use strict';
// The argument errors of kovren-js/promises follow Node's conventions: the
// class, the string code and the wording Node's own promise and iteration
// APIs use (checked against timers/promises and events.on of the running
// runtime where they refuse the same mistake), the kind of a wrong object
// named in the message, nothing started; and Node's AbortError for an abort
// whose signal has no reason.
const test = require('node:test');
const assert = require('node:assert');
const { EventEmitter, on } = require('node:events');
const timers = require('node:timers/promises');
const {
  addon, h, ensureKernel, promises, task, withCreate,
} = require('./fixtures/promises_common');

const { assignTask, directCall, subscribeInfo, subscribeData } = promises;
const TIMEOUT = { timeout: 60000 };

// What `make()` failed with, whether it threw or returned a rejected promise.
async function failureOf(make) {
  try {
    const p = make();
    return await (p && typeof p.then === 'function' ? p : Promise.resolve(p)).then(
      () => assert.fail('it did not fail'), (e) => e);
  } catch (e) {
    return e;
  }
}

const kernelIs = 'The "kernel" argument must be a Kernel object or a GetKernel() handle. Received';
const createIs = 'The "create" argument must be a Create or GetCreate object. Received';
const options = 'The "options" argument must be of type object. Received';
const signalIs = 'The "options.signal" property must be an instance of AbortSignal. Received';
const hwm = 'The value of "options.highWaterMark" is out of range. It must be';

test('argument errors: Node\'s classes, codes and messages, and nothing started', TIMEOUT, () => withCreate(async (c) => {
  const kernel = ensureKernel();
  const { signal } = new AbortController();
  const emitter = new EventEmitter();
  // [what, call, class, code, message, the runtime's own refusal of the same mistake]
  const cases = [
    ['assignTask without a kernel', () => assignTask(undefined, task()), TypeError, 'ERR_INVALID_ARG_TYPE', `${kernelIs} undefined`],
    ['assignTask through a Create', () => assignTask(c, task()), TypeError, 'ERR_INVALID_ARG_TYPE', `${kernelIs} an instance of Create`],
    ['assignTask through a number', () => assignTask(5, task()), TypeError, 'ERR_INVALID_ARG_TYPE', `${kernelIs} type number (5)`],
    ['assignTask, options a number', () => assignTask(kernel, task(), 5), TypeError, 'ERR_INVALID_ARG_TYPE', `${options} type number (5)`,
      () => timers.setTimeout(1, 1, 5)],
    ['assignTask, a signal that is not one', () => assignTask(kernel, task(), { signal: {} }), TypeError, 'ERR_INVALID_ARG_TYPE',
      `${signalIs} an instance of Object`, () => timers.setTimeout(1, 1, { signal: {} })],
    ['assignTask, a signal with a GetKernel() handle', () => assignTask(addon.GetKernel(), task(), { signal }), TypeError,
      'ERR_INVALID_ARG_TYPE', 'The "kernel" argument must be a Kernel object when options.signal is given (a GetKernel() handle cannot cancel). Received an instance of Object'],
    ['directCall through a Kernel', () => directCall(kernel, 1, 2, 'x'), TypeError, 'ERR_INVALID_ARG_TYPE', `${createIs} an instance of Kernel`],
    ['directCall, options a string', () => directCall(c, 1, 2, 'x', 'signal'), TypeError, 'ERR_INVALID_ARG_TYPE',
      `${options} type string ('signal')`, () => timers.setTimeout(1, 1, 'signal')],
    ['directCall, a signal that is a number', () => directCall(c, 1, 2, 'x', { signal: 5 }), TypeError, 'ERR_INVALID_ARG_TYPE',
      `${signalIs} type number (5)`, () => timers.setTimeout(1, 1, { signal: 5 })],
    ['subscribeInfo through a Kernel', () => subscribeInfo(kernel), TypeError, 'ERR_INVALID_ARG_TYPE', `${createIs} an instance of Kernel`],
    ['subscribeData of null', () => subscribeData(null), TypeError, 'ERR_INVALID_ARG_TYPE', `${createIs} null`],
    ['subscribeInfo, a signal that is a string', () => subscribeInfo(c, { signal: 'x' }), TypeError, 'ERR_INVALID_ARG_TYPE',
      `${signalIs} type string ('x')`],
    ['highWaterMark 0', () => subscribeInfo(c, { highWaterMark: 0 }), RangeError, 'ERR_OUT_OF_RANGE', `${hwm} >= 1. Received 0`,
      () => on(emitter, 'x', { highWaterMark: 0 })],
    ['highWaterMark -5', () => subscribeData(c, { highWaterMark: -5 }), RangeError, 'ERR_OUT_OF_RANGE', `${hwm} >= 1. Received -5`,
      () => on(emitter, 'x', { highWaterMark: -5 })],
    ['highWaterMark 1.5', () => subscribeInfo(c, { highWaterMark: 1.5 }), RangeError, 'ERR_OUT_OF_RANGE',
      `${hwm} an integer or Infinity. Received 1.5`, () => on(emitter, 'x', { highWaterMark: 1.5 })],
    ['highWaterMark NaN', () => subscribeInfo(c, { highWaterMark: NaN }), RangeError, 'ERR_OUT_OF_RANGE',
      `${hwm} an integer or Infinity. Received NaN`, () => on(emitter, 'x', { highWaterMark: NaN })],
    ['highWaterMark \'8\'', () => subscribeInfo(c, { highWaterMark: '8' }), TypeError, 'ERR_INVALID_ARG_TYPE',
      'The "options.highWaterMark" property must be of type number. Received type string (\'8\')',
      () => on(emitter, 'x', { highWaterMark: '8' })],
    ['overflow \'block\'', () => subscribeInfo(c, { overflow: 'block' }), TypeError, 'ERR_INVALID_ARG_VALUE',
      'The property \'options.overflow\' must be one of: \'error\', \'drop-oldest\', \'drop-newest\'. Received \'block\''],
  ];
  const before = { assigns: h.kernel.counters().assigns, calls: h.plugin.counters().plugins.echo.asyncCalls };
  for (const [what, make, cls, code, message, runtimeOwn] of cases) {
    const e = await failureOf(make);
    assert.strictEqual(e.constructor, cls, `${what}: class`);
    assert.deepStrictEqual(Object.getOwnPropertyDescriptor(e, 'code'),
      { value: code, writable: true, enumerable: true, configurable: true }, `${what}: code`);
    assert.strictEqual(e.message, message, `${what}: message`);
    assert.strictEqual(e.name, cls.name, `${what}: name`);
    // Where the first line of the stack is the error's own (V8), it reads as Node's do.
    const first = e.stack.split('\n')[0];
    if (first.startsWith(cls.name)) assert.strictEqual(first, `${cls.name} [${code}]: ${message}`, `${what}: stack`);
    if (runtimeOwn) {
      const own = await failureOf(runtimeOwn);
      assert.deepStrictEqual([own.constructor, own.code], [cls, code], `${what}: as the runtime's own API`);
    }
  }
  assert.strictEqual(h.kernel.counters().assigns, before.assigns, 'nothing was assigned');
  assert.strictEqual(h.plugin.counters().plugins.echo.asyncCalls, before.calls, 'nothing was dispatched');
  // A fresh Create's first number of each stream: none is held.
  assert.deepStrictEqual([c.SubscribeInfo(() => {}), c.SubscribeData(() => {})], [1, 1], 'nothing stayed subscribed');
  c.UnsubscribeInfo(1);
  c.UnsubscribeData(1);
}));

// A signal by shape, as the options accept it, that carries no reason.
function reasonlessSignal(aborted) {
  const target = new EventTarget();
  const signal = {
    aborted,
    addEventListener: (...a) => target.addEventListener(...a),
    removeEventListener: (...a) => target.removeEventListener(...a),
  };
  const abort = () => {
    signal.aborted = true;
    target.dispatchEvent(new Event('abort'));
  };
  return { signal, abort };
}

test('an abort whose signal has no reason rejects with Node\'s AbortError', TIMEOUT, () => withCreate(async (c) => {
  const kernel = ensureKernel();
  const isAbortError = (e, what) => {
    assert.ok(e instanceof Error, what);
    assert.deepStrictEqual([e.name, e.code, e.message], ['AbortError', 'ABORT_ERR', 'The operation was aborted'], what);
  };
  const runtimeOwn = await timers.setTimeout(60000, 1, { signal: reasonlessSignal(true).signal }).catch((e) => e);
  assert.deepStrictEqual([runtimeOwn.name, runtimeOwn.code], ['AbortError', 'ABORT_ERR'], 'the runtime\'s own');

  const starts = {
    assignTask: (signal) => assignTask(kernel, task(), { signal }),
    directCall: (signal) => directCall(c, 1, 2, 'x', { signal }),
    subscribeInfo: (signal) => subscribeInfo(c, { signal }).next(),
  };
  for (const [what, start] of Object.entries(starts)) {
    isAbortError(await failureOf(() => start(reasonlessSignal(true).signal)), `${what}, already aborted`);
  }
  h.kernel.scriptAssign({ mode: 'hold' });
  h.plugin.scriptAsync('echo', { mode: 'hold' });
  const later = reasonlessSignal(false);
  const pending = Object.entries(starts).map(([what, start]) => [what, start(later.signal).catch((e) => e)]);
  later.abort();
  for (const [what, p] of pending) isAbortError(await p, `${what}, aborted while pending`);
  assert.deepStrictEqual(h.kernel.heldTasks(), [], 'the task was cancelled');
  for (const callerId of h.plugin.heldCalls('echo')) h.plugin.raiseCall('echo', { callerId });
}));
