'use strict';
// The module's front door: exports, plain functions, class tables and the
// constructor checks of all three classes.
const test = require('node:test');
const assert = require('node:assert');
const addon = require('../../index.js');

const { Version, GetKernel, GetCreate, Kernel, Create } = addon;

test('exports come in their fixed order', () => {
  assert.deepStrictEqual(Object.keys(addon), ['Version', 'GetKernel', 'GetCreate', 'Kernel', 'Create']);
});

test('Version ignores its arguments', () => {
  assert.strictEqual(Version(), 'V0.3.1-Beta Build 20240925');
  assert.strictEqual(Version(1, 2), 'V0.3.1-Beta Build 20240925');
});

test('GetKernel returns a fresh handle with only AssignTask', () => {
  const a = GetKernel();
  const b = GetKernel(1, 2);
  assert.notStrictEqual(a, b);
  assert.notStrictEqual(a.AssignTask, b.AssignTask);
  assert.deepStrictEqual(Object.keys(a), ['AssignTask']);
  assert.strictEqual(typeof a.AssignTask, 'function');
});

test('GetKernel().AssignTask without any Kernel object reports the missing kernel', () => {
  // This file's process never builds a Kernel, so the current pointer is empty.
  for (const args of [[{}], [], [{}, () => {}], [1, 2, 3]]) {
    assert.deepStrictEqual(GetKernel().AssignTask(...args),
      { return_code: -1, return_info: 'AssignTask 对象 Kernel 为空！', tasker_id: 0 });
  }
});

test('classes cannot be called without new', () => {
  for (const C of [Kernel, Create, GetCreate]) {
    assert.throws(() => C({}), { name: 'TypeError', message: "Class constructors cannot be invoked without 'new'" });
  }
});

const METHODS = {
  Kernel: ['StartRemote', 'StopRemote', 'CheckConnect', 'GetTaskerID', 'CancelTask', 'AssignTask', 'Test', 'TestJson', 'TestAsync'],
  Create: ['DirectCall', 'SubscribeInfo', 'UnsubscribeInfo', 'SubscribeData', 'UnsubscribeData'],
  GetCreate: ['DirectCall', 'SubscribeInfo', 'UnsubscribeInfo', 'SubscribeData', 'UnsubscribeData'],
};

test('method tables: names, order and default attributes', () => {
  for (const [name, methods] of Object.entries(METHODS)) {
    const proto = addon[name].prototype;
    // The runtime adds "constructor" after the descriptors.
    assert.deepStrictEqual(Object.getOwnPropertyNames(proto).filter((n) => n !== 'constructor'), methods, name);
    for (const m of methods) {
      const d = Object.getOwnPropertyDescriptor(proto, m);
      assert.strictEqual(typeof d.value, 'function', `${name}.${m}`);
      assert.deepStrictEqual([d.writable, d.enumerable, d.configurable], [false, false, false], `${name}.${m}`);
    }
  }
});

const plainError = (message) => (err) => {
  assert.ok(err instanceof Error);
  assert.strictEqual(err.constructor, Error);
  assert.strictEqual(err.message, message);
  assert.strictEqual(err.code, undefined);
  return true;
};

test('constructor count and type checks, each in its own form', () => {
  const cases = [
    ['Kernel()', () => new Kernel(), plainError('JS_Kernel 入参数量异常！')],
    ['Kernel("x")', () => new Kernel('x'), plainError('JS_Kernel 入参类型异常！')],
    ['Kernel(5)', () => new Kernel(5), plainError('JS_Kernel 入参类型异常！')],
    ['Kernel(null)', () => new Kernel(null), plainError('JS_Kernel 入参类型异常！')],
    ['Create()', () => new Create(), plainError('JS_Create 入参数量异常！')],
    ['Create("a", "b")', () => new Create('a', 'b'), plainError('JS_Create 入参数量异常！')],
    ['Create(1)', () => new Create(1), plainError('JS_Create 入参类型异常！')],
    ['GetCreate()', () => new GetCreate(), plainError('JS_GetCreate 入参数量异常！')],
    ['GetCreate("a", "b")', () => new GetCreate('a', 'b'), plainError('JS_GetCreate 入参数量异常！')],
    // No type check of its own: the string read fails with the runtime's text.
    ['GetCreate(1)', () => new GetCreate(1), { message: 'A string was expected' }],
    ['GetCreate("nobody")', () => new GetCreate('nobody'), plainError('JS_GetCreate 实例 nobody 获取失败！')],
  ];
  for (const [label, make, expected] of cases) {
    assert.throws(make, expected, label);
  }
});

test('a function passes the Kernel type check and fails the configuration read', () => {
  assert.throws(() => new Kernel(function () {}), (err) => {
    assert.match(err.message, /^JS_Kernel 入参提取异常！/);
    return true;
  });
});
