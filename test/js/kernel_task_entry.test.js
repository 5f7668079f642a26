'use strict';
// AssignTask's entry: a method like the class's others (its shape, and its
// receiver and constructor errors, are CancelTask's), that looks at nothing
// of the task before the receiver and kernel checks, and hands the kernel
// the task's own data whatever built-ins script code replaced before or
// after the addon was loaded.
const test = require('node:test');
const assert = require('node:assert');
const { addon, h, config, task, runChild, resultOf } = require('./fixtures/kernel_common');
const { countedTask } = require('./fixtures/counted_task');

const child = (scenario, input) => resultOf(runChild(scenario, { child: 'task_entry_child.js', input }));
const status = (code, info, id = 0) => ({ return_code: code, return_info: info, tasker_id: id });

h.reset();
const kernel = new addon.Kernel(config());
const proto = addon.Kernel.prototype;

test('AssignTask has the shape of CancelTask', () => {
  const own = Object.getOwnPropertyDescriptor(proto, 'AssignTask');
  const other = Object.getOwnPropertyDescriptor(proto, 'CancelTask');
  assert.deepStrictEqual({ ...own, value: typeof own.value }, { ...other, value: 'function' });
  assert.deepStrictEqual(Reflect.ownKeys(own.value), Reflect.ownKeys(other.value));
  for (const key of Reflect.ownKeys(other.value)) {
    const mine = Object.getOwnPropertyDescriptor(own.value, key);
    const theirs = Object.getOwnPropertyDescriptor(other.value, key);
    assert.deepStrictEqual(Object.keys(mine), Object.keys(theirs), String(key));
    for (const attribute of ['writable', 'enumerable', 'configurable']) {
      assert.strictEqual(mine[attribute], theirs[attribute], `${String(key)} ${attribute}`);
    }
  }
  assert.strictEqual(own.value.name, 'AssignTask');
  assert.strictEqual(own.value.length, other.value.length);
  assert.strictEqual(own.value.toString(), other.value.toString().replace('CancelTask', 'AssignTask'));
  assert.strictEqual(Object.getPrototypeOf(own.value), Object.getPrototypeOf(other.value));
  assert.ok(!('prototype' in own.value) || 'prototype' in other.value);
  // Its place among the methods is unchanged.
  assert.deepStrictEqual(Object.getOwnPropertyNames(proto).filter((k) => k !== 'constructor'), ['StartRemote',
    'StopRemote', 'CheckConnect', 'GetTaskerID', 'CancelTask', 'AssignTask', 'Test', 'TestJson', 'TestAsync']);
});

// What a call throws, as "<constructor name>: <message>".
const refusal = (f) => {
  try {
    f();
  } catch (e) {
    return `${e && e.constructor && e.constructor.name}: ${e && e.message}`;
  }
  return 'no throw';
};

test('a wrong receiver or `new` is refused as CancelTask refuses it, before anything of the task is read', () => {
  const receivers = [
    ['no receiver', undefined],
    ['a plain object', {}],
    ['an object inheriting from a Kernel object', Object.create(kernel)],
    ['the prototype', proto],
    ['a GetKernel() handle', addon.GetKernel()],
    ['a function', () => {}],
  ];
  for (const [name, receiver] of receivers) {
    const expected = refusal(() => proto.CancelTask.call(receiver, 1));
    assert.notStrictEqual(expected, 'no throw', name);
    for (const withCallback of [false, true]) {
      const { task: t, looks } = countedTask(task());
      const args = withCallback ? [t, () => {}] : [t];
      const label = `${name}${withCallback ? ', with a callback' : ''}`;
      assert.strictEqual(refusal(() => proto.AssignTask.apply(receiver, args)), expected, label);
      assert.deepStrictEqual(looks, [], `${label}: the task is not looked at`);
    }
  }
  const detached = kernel.AssignTask;
  const { task: t, looks } = countedTask(task());
  assert.strictEqual(refusal(() => detached(t, () => {})), refusal(() => (0, kernel.CancelTask)(1)));
  assert.deepStrictEqual(looks, []);
  for (const withCallback of [false, true]) {
    const counted = countedTask(task());
    const made = withCallback
      ? () => new kernel.AssignTask(counted.task, () => {})
      : () => new kernel.AssignTask(counted.task);
    assert.strictEqual(refusal(made), refusal(() => new kernel.CancelTask(1)), `new, callback ${withCallback}`);
    assert.deepStrictEqual(counted.looks, [], `new, callback ${withCallback}: the task is not looked at`);
  }
});

test('on a Kernel object without a kernel the task is not looked at, in any form', () => {
  const r = child('no-kernel');
  assert.deepStrictEqual(r.CancelTask, status(-1, '对象 Kernel 为空！'));
  for (const form of ['sync', 'async', 'GetKernel() sync', 'GetKernel() async']) {
    assert.deepStrictEqual(r[form], { status: status(-1, '对象 Kernel 为空！'), reads: [], looks: [] }, form);
  }
});

test('the task is looked at only through its properties, in order, each once', () => {
  h.kernel.scriptAssign({ mode: 'refuse', code: -7, text: 'kept' });
  try {
    for (const [form, assign] of [['sync', (t) => kernel.AssignTask(t)], ['async', (t) => kernel.AssignTask(t, () => {})],
      ['GetKernel()', (t) => addon.GetKernel().AssignTask(t, () => {})]]) {
      const { task: t, reads, looks } = countedTask(task({ custom_args: ['a'] }));
      assert.deepStrictEqual(assign(t), status(-7, 'kept'), form);
      const keys = ['tasker_id', 'method_id', 'plugin_id', 'grain_size', 'split_size', 'timeout_wait',
        'serialize_type', 'distribute_type', 'common_args', 'custom_args'];
      assert.deepStrictEqual(reads, keys, form);
      assert.deepStrictEqual(looks, keys.map((k) => `get ${k}`), form);
    }
  } finally {
    h.kernel.scriptAssign({ mode: 'run' });
  }
});

// Each row in a process of its own: the built-ins are replaced before the
// addon is loaded, each form runs with them replaced, and what the kernel
// received is read once they are back.
const tampered = ['String.prototype methods', 'Array.prototype methods', 'Array iteration', 'Reflect',
  'Function.prototype.call, apply and bind', 'Object.prototype accessors named like task fields',
  'process.nextTick', 'all of them'];
const kernelView = (t) => ({
  taskerId: t.tasker_id, methodId: t.method_id, pluginId: t.plugin_id, grainSize: t.grain_size,
  splitSize: t.split_size, timeoutWait: t.timeout_wait, serializeType: t.serialize_type,
  distributeType: t.distribute_type, commonArgs: t.common_args,
  customArgs: t.custom_args.map((s) => Buffer.from(s, 'utf8').toString('utf8')),
});
for (const name of tampered) {
  test(`replaced built-ins: ${name}`, () => {
    const r = child('tampered', name);
    const forms = ['sync', 'async', 'GetKernel() sync', 'GetKernel() async'];
    for (let i = 0; i < forms.length; i++) {
      const seen = r.seen[i];
      const { commonArgsBytes, ...kernelSaw } = seen.kernel;
      assert.deepStrictEqual(kernelSaw, kernelView(r.expected[i]), `${forms[i]}: what the kernel received`);
      assert.deepStrictEqual(Buffer.from(commonArgsBytes.data), Buffer.from(r.expected[i].common_args, 'utf8'), forms[i]);
      assert.deepStrictEqual(seen.status, status(-7, 'kept'), forms[i]);
      assert.deepStrictEqual(seen.ownKeys, ['return_code', 'return_info', 'tasker_id'], forms[i]);
      assert.deepStrictEqual(seen.calls, [], `${forms[i]}: a replacement was called`);
    }
    const { echoed } = r;
    assert.deepStrictEqual(r.accepted, status(0, '异步任务下达完成。', echoed.tasker_id));
    assert.deepStrictEqual(r.result, {
      value: { return_code: 0, return_info: 'ok', tasker_id: echoed.tasker_id,
        serialize_type: echoed.serialize_type, result_data: echoed.common_args },
      ownKeys: ['return_code', 'return_info', 'tasker_id', 'serialize_type', 'result_data'],
    });
    assert.deepStrictEqual(r.acceptCalls, [], 'a replacement was called while the task was assigned and reported');
  });
}
